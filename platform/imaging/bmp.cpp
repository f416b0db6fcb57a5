/*
 * Converts between uncompressed 24-bit BMP bytes and a Picture whose rows carry no padding, and
 * reads and writes whole files. ReadBmp chains ReadFile into DecodeBmp and prefixes any decode
 * error with the path. WriteBmp chains EncodeBmp into WriteFile. DecodeBmp checks the headers and
 * that the pixel data fits before copying rows out of their padded stride. EncodeBmp writes fixed
 * 54-byte headers and pads each row.
 */
#include "platform/imaging/bmp.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>

namespace tollvane::imaging {

namespace {
uint32_t le32(const uint8_t* p) {
    // The top byte is widened first, so a shift by 24 cannot land in the sign bit of int.
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void put32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
void put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}
}  // namespace

bool ReadFile(const std::string& path, std::vector<uint8_t>& data, std::string& error) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    // Reads the whole file. Reaching the end is expected, so only bad() counts as a read failure.
    data.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    if (f.bad()) {
        error = "cannot read " + path;
        return false;
    }
    return true;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& data, std::string& error) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // Closing flushes the buffered data, so a late write error shows up in the stream state
    // checked next.
    f.close();
    if (!f) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

bool DecodeBmp(const uint8_t* d, std::size_t size, Picture& out, std::string& error) {
    // 54 bytes are the 14-byte file header plus the 40-byte info header.
    if (size < 54 || d[0] != 'B' || d[1] != 'M') {
        error = "not a BMP file";
        return false;
    }
    // The pixel data offset is at 10, info header size at 14, width at 18, height at 22, bit count
    // at 28 and compression at 30.
    const uint32_t offset = le32(d + 10);
    const uint32_t headerSize = le32(d + 14);
    const int32_t w = static_cast<int32_t>(le32(d + 18));
    const int32_t hRaw = static_cast<int32_t>(le32(d + 22));
    if (headerSize < 40 || le16(d + 28) != 24 || le32(d + 30) != 0) {
        error = "only uncompressed 24-bit BMP files are supported";
        return false;
    }
    // A negative height marks a top-down file. Its magnitude is taken in 64 bits, and the most
    // negative value is refused.
    if (w <= 0 || hRaw == 0 || hRaw == std::numeric_limits<int32_t>::min()) {
        error = "BMP has an invalid size";
        return false;
    }
    const uint64_t h = hRaw < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(hRaw)) : static_cast<uint64_t>(hRaw);
    const uint64_t rowBytes = static_cast<uint64_t>(w) * 3;
    // Rows are padded to a multiple of 4. A width of 5 gives 15 bytes of pixels and a stride of
    // 16, so 3 rows need 16 × 2 + 15 = 47 bytes.
    const uint64_t stride = (rowBytes + 3) & ~uint64_t{3};
    // The last row need not carry its padding.
    const uint64_t need = stride * (h - 1) + rowBytes;
    // offset > size is tested first, so size - offset cannot wrap.
    if (offset < 54 || offset > size || need > size - offset) {
        error = "BMP pixel data is truncated";
        return false;
    }
    out.width = w;
    out.height = static_cast<int>(h);
    out.pixels.resize(rowBytes * h);
    for (uint64_t r = 0; r < h; ++r)
        std::memcpy(out.pixels.data() + r * rowBytes, d + offset + r * stride, rowBytes);
    return true;
}

bool ReadBmp(const std::string& path, Picture& out, std::string& error) {
    std::vector<uint8_t> data;
    if (!ReadFile(path, data, error)) return false;
    if (!DecodeBmp(data.data(), data.size(), out, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

std::vector<uint8_t> EncodeBmp(const Picture& pic) {
    const std::size_t rowBytes = static_cast<std::size_t>(pic.width) * 3;
    const std::size_t stride = (rowBytes + 3) & ~std::size_t{3};
    // The file size and data offset written below both include the 54 header bytes. The four zero
    // fields after the image size are the resolutions and colour counts.
    const std::size_t pixelBytes = stride * pic.height;
    std::vector<uint8_t> v;
    v.reserve(54 + pixelBytes);
    v.push_back('B');
    v.push_back('M');
    put32(v, static_cast<uint32_t>(54 + pixelBytes));
    put32(v, 0);
    put32(v, 54);
    put32(v, 40);
    put32(v, static_cast<uint32_t>(pic.width));
    put32(v, static_cast<uint32_t>(pic.height));
    put16(v, 1);
    put16(v, 24);
    put32(v, 0);
    put32(v, static_cast<uint32_t>(pixelBytes));
    for (int i = 0; i < 4; ++i) put32(v, 0);
    for (int r = 0; r < pic.height; ++r) {
        const uint8_t* row = pic.pixels.data() + static_cast<std::size_t>(r) * rowBytes;
        v.insert(v.end(), row, row + rowBytes);
        // Zero padding up to the stride, for example one byte per row at width 5.
        v.insert(v.end(), stride - rowBytes, 0);
    }
    return v;
}

bool WriteBmp(const std::string& path, const Picture& pic, std::string& error) {
    return WriteFile(path, EncodeBmp(pic), error);
}

}  // namespace tollvane::imaging
