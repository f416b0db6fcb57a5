/*
 * Parses and writes binary PPM images (P6, maxval 255) to and from a Picture of packed RGB bytes.
 * DecodePpm reads the magic, then three header numbers through header_number, checks them, and
 * copies the pixel bytes; ReadPpm and WritePpm only add file input and output around DecodePpm and
 * EncodePpm.
 */
#include "platform/imaging/ppm.h"

#include <cctype>
#include <cstring>
#include <string>

namespace tollvane::imaging {

namespace {
// Skips whitespace and '#' comments, then reads one decimal number.
bool header_number(const uint8_t* d, std::size_t size, std::size_t& pos, uint64_t& value) {
    // After a comment the loop starts again, so whitespace following it and any further comment
    // lines are also skipped.
    for (;;) {
        while (pos < size && std::isspace(d[pos])) ++pos;
        if (pos < size && d[pos] == '#') {
            while (pos < size && d[pos] != '\n' && d[pos] != '\r') ++pos;
            continue;
        }
        break;
    }
    if (pos >= size || !std::isdigit(d[pos])) return false;
    value = 0;
    while (pos < size && std::isdigit(d[pos])) {
        value = value * 10 + (d[pos++] - '0');
        // The cap keeps width and height small enough that w * h * 3 (at most 3e12) fits in 64
        // bits and both fit in an int later.
        if (value > 1000000) return false;
    }
    return true;
}
}  // namespace

bool DecodePpm(const uint8_t* d, std::size_t size, Picture& out, std::string& error) {
    if (size < 2 || d[0] != 'P' || d[1] != '6') {
        error = "not a binary PPM (P6) file";
        return false;
    }
    std::size_t pos = 2;
    uint64_t w = 0, h = 0, maxval = 0;
    if (!header_number(d, size, pos, w) || !header_number(d, size, pos, h) ||
        !header_number(d, size, pos, maxval)) {
        error = "PPM header is malformed";
        return false;
    }
    if (maxval != 255) {
        error = "only PPM files with maxval 255 are supported";
        return false;
    }
    if (w == 0 || h == 0) {
        error = "PPM has an empty size";
        return false;
    }
    // Exactly one whitespace byte ends the header.
    if (pos >= size || !std::isspace(d[pos])) {
        error = "PPM header is malformed";
        return false;
    }
    // Only one separator byte is consumed, so pixel data whose first byte is 0x20 or 0x0A is not
    // eaten as whitespace.
    ++pos;
    const uint64_t need = w * h * 3;
    // pos is at most size here, so the subtraction cannot wrap; bytes after the pixel data are
    // ignored. A 2×1 image needs 6 bytes.
    if (need > size - pos) {
        error = "PPM pixel data is truncated";
        return false;
    }
    out.width = static_cast<int>(w);
    out.height = static_cast<int>(h);
    out.pixels.assign(d + pos, d + pos + need);
    return true;
}

bool ReadPpm(const std::string& path, Picture& out, std::string& error) {
    std::vector<uint8_t> data;
    if (!ReadFile(path, data, error)) return false;
    if (!DecodePpm(data.data(), data.size(), out, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

std::vector<uint8_t> EncodePpm(const Picture& pic) {
    // For a 640×480 picture the header is "P6\n640 480\n255\n", which DecodePpm reads back.
    std::string header = "P6\n" + std::to_string(pic.width) + " " + std::to_string(pic.height) + "\n255\n";
    std::vector<uint8_t> v(header.begin(), header.end());
    v.insert(v.end(), pic.pixels.begin(), pic.pixels.end());
    return v;
}

bool WritePpm(const std::string& path, const Picture& pic, std::string& error) {
    return WriteFile(path, EncodePpm(pic), error);
}

}  // namespace tollvane::imaging
