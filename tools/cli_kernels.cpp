// Engineering commands that run the image kernels and the raw development
// on files.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernels/kernels.h"
#include "platform/imaging/bmp.h"
#include "platform/imaging/ppm.h"
#include "tools/cli.h"
#include "win/raw/RAW8ToRGB24.h"

namespace tollvane::cli {

namespace {

using imaging::Picture;

// Any failure of a command: its message goes to stderr, the exit code is 1.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Largest picture a command will make, so that a typo cannot ask for
// terabytes.
constexpr uint64_t kMaxPixels = uint64_t{1} << 28;

// Parses the whole string as a T with std::from_chars, which accepts no leading whitespace or '+'.
// So " 5", "+5" and "12x" all fail; the last fails because p stops before end. An empty string is
// rejected too.
template <typename T>
bool parse_number(const std::string& s, T& out) {
    const char* end = s.data() + s.size();
    auto [p, ec] = std::from_chars(s.data(), end, out);
    return ec == std::errc() && p == end && !s.empty();
}

// Parses s and checks it against the inclusive range lo..hi. On failure it throws a Failure that
// names the option and both bounds: number<int>("0", "--width", 1, 1 << 20) throws "--width: '0'
// is not a number from 1 to 1048576".
template <typename T>
T number(const std::string& s, const std::string& what, T lo, T hi) {
    T v{};
    if (!parse_number(s, v) || v < lo || v > hi)
        throw Failure(what + ": '" + s + "' is not a number from " + std::to_string(lo) + " to " +
                      std::to_string(hi));
    return v;
}

// Splits arguments into "--name value" options, "--flag" flags and files.
struct Args {
    // The map entry is overwritten, so when a valued option is given twice the last value wins.
    std::map<std::string, std::string> options;
    // Flags are appended as they are seen, so a repeated flag appears more than once; has_flag
    // only asks whether it appears at all.
    std::vector<std::string> flags;
    // Plain arguments kept in command-line order; the commands index them as input first, then
    // output.
    std::vector<std::string> files;
};

// Walks the arguments once. A word longer than two characters that starts with "--" must be in
// valued or in flags, or the command fails; a valued option takes the next argument as its value
// even if that starts with "--". Anything else, including "-x" and a bare "--", is a file. For
// {"--width", "640", "a", "b"} with nfiles 2 this gives options {width: 640} and files {a, b}. The
// file count must equal nfiles exactly.
Args parse_args(const std::vector<std::string>& in, const std::vector<std::string>& valued,
                const std::vector<std::string>& flags, std::size_t nfiles, const char* usage) {
    Args a;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const std::string& s = in[i];
        if (s.size() > 2 && s.rfind("--", 0) == 0) {
            std::string name = s.substr(2);
            if (std::find(valued.begin(), valued.end(), name) != valued.end()) {
                if (i + 1 >= in.size()) throw Failure("option " + s + " needs a value");
                // The pre-increment moves past the value so the loop does not read it again as a
                // file or option.
                a.options[name] = in[++i];
            } else if (std::find(flags.begin(), flags.end(), name) != flags.end()) {
                a.flags.push_back(name);
            } else {
                throw Failure("unknown option " + s + "\nusage: " + usage);
            }
        } else {
            a.files.push_back(s);
        }
    }
    if (a.files.size() != nfiles) throw Failure(std::string("wrong number of files\nusage: ") + usage);
    return a;
}

bool has_flag(const Args& a, const std::string& f) {
    return std::find(a.flags.begin(), a.flags.end(), f) != a.flags.end();
}

// Looks up a required size option and accepts 1 to 1 << 20 (1048576). With both sides capped
// there, w * h in check_pixels stays under 2^40 and cannot overflow uint64_t.
int dimension(const Args& a, const std::string& name) {
    auto it = a.options.find(name);
    if (it == a.options.end()) throw Failure("--" + name + " is required");
    return number<int>(it->second, "--" + name, 1, 1 << 20);
}

// Caps w * h at kMaxPixels, which is 2^28 pixels: 16384 x 16384 passes exactly, while 16385 x
// 16384 fails.
void check_pixels(uint64_t w, uint64_t h) {
    if (w * h > kMaxPixels) throw Failure("picture of " + std::to_string(w) + " x " + std::to_string(h) + " is too large");
}

// Reads the whole file and requires its length to equal size exactly, so both short and long files
// fail, with both counts in the message.
std::vector<uint8_t> read_exact(const std::string& path, uint64_t size, const std::string& what) {
    std::vector<uint8_t> data;
    std::string err;
    if (!imaging::ReadFile(path, data, err)) throw Failure(err);
    if (data.size() != size)
        throw Failure(path + ": wrong file size " + std::to_string(data.size()) + " bytes, expected " +
                      std::to_string(size) + " for " + what);
    return data;
}

// These three wrappers turn the imaging calls' bool-plus-message result into a Failure, so command
// bodies can run as straight-line code.
Picture read_ppm(const std::string& path) {
    Picture p;
    std::string err;
    if (!imaging::ReadPpm(path, p, err)) throw Failure(err);
    return p;
}
void write_ppm(const std::string& path, const Picture& p) {
    std::string err;
    if (!imaging::WritePpm(path, p, err)) throw Failure(err);
}
void write_bmp(const std::string& path, const Picture& p) {
    std::string err;
    if (!imaging::WriteBmp(path, p, err)) throw Failure(err);
}

// Checks the pixel cap before allocating, then sizes pixels to w * h * 3 bytes, three per pixel,
// zero-filled by resize. The product is taken in size_t.
Picture sized(int w, int h) {
    check_pixels(static_cast<uint64_t>(w), static_cast<uint64_t>(h));
    Picture p;
    p.width = w;
    p.height = h;
    p.pixels.resize(static_cast<std::size_t>(w) * h * 3);
    return p;
}

// Runs a command body and maps the outcome to an exit code: 0 when it returns, 1 after printing a
// Failure's message or an out-of-memory note. Other exceptions pass through to main, which also
// prints them and returns 1.
int guarded(const char* name, const std::function<void()>& body) {
    try {
        body();
        return 0;
    } catch (const Failure& e) {
        std::fprintf(stderr, "tollvane-cli %s: %s\n", name, e.what());
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "tollvane-cli %s: out of memory\n", name);
    }
    return 1;
}

// ---- develop -------------------------------------------------------------

using win::RawProcessParams;

// Splits on runs of isspace, so leading, trailing and repeated whitespace produce no empty words
// and a blank string gives an empty vector. The cast to unsigned char keeps bytes above 127 from
// reaching isspace as negative values.
std::vector<std::string> split_words(const std::string& s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        std::size_t j = i;
        while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// Applies a text file of "key = value" lines to p. Each known key maps to a setter bound to one
// field of p, and lines are checked one at a time; the first bad line throws with "path:line".
// Keys may repeat, and a later line overrides an earlier one. Fields the file does not name keep
// the values already in p.
void apply_params_file(const std::string& path, RawProcessParams& p) {
    std::vector<uint8_t> data;
    std::string err;
    if (!imaging::ReadFile(path, data, err)) throw Failure(err);
    using Setter = std::function<void(const std::vector<std::string>&, const std::string&)>;
    // Each factory returns a setter holding a reference to one field of p. The setters live in
    // keys, which is local to this call, so they never outlive p.
    auto i32 = [](int32_t& f) -> Setter {
        return [&f](const std::vector<std::string>& v, const std::string& where) {
            if (v.size() != 1) throw Failure(where + ": expected one value");
            // Takes the full int32_t range, so flag fields such as gamma_enable accept any
            // integer, not just 0 or 1.
            f = number<int32_t>(v[0], where, std::numeric_limits<int32_t>::min(),
                                std::numeric_limits<int32_t>::max());
        };
    };
    // Like i32 but with a caller-given inclusive range; display_channel, for example, takes 0 to
    // 3.
    auto ranged = [](int32_t& f, int32_t lo, int32_t hi) -> Setter {
        return [&f, lo, hi](const std::vector<std::string>& v, const std::string& where) {
            if (v.size() != 1) throw Failure(where + ": expected one value");
            f = number<int32_t>(v[0], where, lo, hi);
        };
    };
    auto u8 = [](uint8_t& f) -> Setter {
        return [&f](const std::vector<std::string>& v, const std::string& where) {
            if (v.size() != 1) throw Failure(where + ": expected one value");
            // Parsed as int and range-checked before narrowing, so "256" fails instead of wrapping
            // to 0.
            f = static_cast<uint8_t>(number<int>(v[0], where, 0, 255));
        };
    };
    auto dbl = [](double& f) -> Setter {
        return [&f](const std::vector<std::string>& v, const std::string& where) {
            if (v.size() != 1) throw Failure(where + ": expected one value");
            double d = 0;
            // The test is written negated so that NaN, which fails both comparisons, is rejected.
            // Anything at or beyond ±1e9, infinities included, is rejected too.
            if (!parse_number(v[0], d) || !(d > -1e9 && d < 1e9))
                throw Failure(where + ": '" + v[0] + "' is not a number");
            f = d;
        };
    };
    // The count comes from the target array's size, so the file must give exactly that many values
    // on one line.
    auto u8list = [](uint8_t* f, std::size_t n) -> Setter {
        return [f, n](const std::vector<std::string>& v, const std::string& where) {
            if (v.size() != n) throw Failure(where + ": expected " + std::to_string(n) + " values");
            for (std::size_t i = 0; i < n; ++i) f[i] = static_cast<uint8_t>(number<int>(v[i], where, 0, 255));
        };
    };
    // A fixed count of values (9 for the colour matrices), each in -65536 to 65536.
    auto i32list = [](int32_t* f, std::size_t n) -> Setter {
        return [f, n](const std::vector<std::string>& v, const std::string& where) {
            if (v.size() != n) throw Failure(where + ": expected " + std::to_string(n) + " values");
            for (std::size_t i = 0; i < n; ++i)
                f[i] = number<int32_t>(v[i], where, -65536, 65536);
        };
    };
    const std::map<std::string, Setter> keys = {
        {"gamma_enable", i32(p.gamma_enable)},
        {"negative", i32(p.negative)},
        {"gamma_value", dbl(p.gamma_value)},
        {"red_gain", i32(p.red_gain)},
        {"green_gain", i32(p.green_gain)},
        {"blue_gain", i32(p.blue_gain)},
        {"red_offset", i32(p.red_offset)},
        {"green_offset", i32(p.green_offset)},
        {"blue_offset", i32(p.blue_offset)},
        {"brightness", i32(p.brightness)},
        {"contrast", i32(p.contrast)},
        {"contrast_pivot", i32(p.contrast_pivot)},
        {"saturation", dbl(p.saturation)},
        {"hue", dbl(p.hue)},
        {"edge_gain", i32(p.edge_gain)},
        {"edge_enable", i32(p.edge_enable)},
        {"edge_high_bound", u8(p.edge_high_bound)},
        {"edge_low_bound", u8(p.edge_low_bound)},
        {"edge_threshold", u8(p.edge_threshold)},
        {"y_gamma_enable", i32(p.y_gamma_enable)},
        {"uv_gain_enable", i32(p.uv_gain_enable)},
        {"monochrome", i32(p.monochrome)},
        {"y_gamma_value", dbl(p.y_gamma_value)},
        {"display_channel", ranged(p.display_channel, 0, 3)},
        {"rgb_gamma_points", u8list(p.rgb_gamma_points.data(), p.rgb_gamma_points.size())},
        {"y_gamma_points", u8list(p.y_gamma_points.data(), p.y_gamma_points.size())},
        {"uv_gains", u8list(p.uv_gains.data(), p.uv_gains.size())},
        {"input_colour_matrix", i32list(p.input_colour_matrix.data(), 9)},
        {"output_colour_matrix", i32list(p.output_colour_matrix.data(), 9)},
        {"colour_killer_high", u8(p.colour_killer_high)},
        {"colour_killer_low", u8(p.colour_killer_low)},
        {"yuv_processing_enable", i32(p.yuv_processing_enable)},
        {"negative_inversion_type", ranged(p.negative_inversion_type, 0, 1)},
    };
    std::string text(data.begin(), data.end());
    std::size_t start = 0;
    int lineNo = 0;
    // Iterates over lines split at '\n'. Using <= lets a final line without a newline, and an
    // empty file, still run once; setting start to size + 1 when no newline is left ends the loop.
    // For "a=1\nb=2" the lines are "a=1", then "b=2".
    while (start <= text.size()) {
        std::size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        start = nl == std::string::npos ? text.size() + 1 : nl + 1;
        ++lineNo;
        // Everything from '#' on is a comment. It is removed before the blank test, so a
        // comment-only line is skipped.
        if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        if (split_words(line).empty()) continue;
        const std::string where = path + ":" + std::to_string(lineNo);
        // Only the first '=' splits key from value. The key side must be exactly one word, so "red
        // gain = 3" fails.
        auto eq = line.find('=');
        if (eq == std::string::npos) throw Failure(where + ": expected 'key = value'");
        auto keyWords = split_words(line.substr(0, eq));
        if (keyWords.size() != 1) throw Failure(where + ": expected 'key = value'");
        auto it = keys.find(keyWords[0]);
        if (it == keys.end()) throw Failure(where + ": unknown key '" + keyWords[0] + "'");
        // The value side is split into words and the setter checks their count; where gets the key
        // name added for the setter's messages.
        it->second(split_words(line.substr(eq + 1)), where + " (" + keyWords[0] + ")");
    }
}

// Develops an 8-bit raw mosaic of W x H samples into a BMP. Parameters come in layers: defaults,
// then the --params file, then --negative and --monochrome, which override whatever the file set.
int run_develop(std::vector<std::string> args) {
    return guarded("develop", [&] {
        Args a = parse_args(args, {"width", "height", "params"}, {"negative", "monochrome"}, 2,
                            "develop --width W --height H [--params FILE] [--negative] [--monochrome] IN.raw OUT.bmp");
        const int W = dimension(a, "width"), H = dimension(a, "height");
        // Odd sizes are refused here, before any file is read.
        if (W % 2 != 0 || H % 2 != 0)
            throw Failure("raw width and height must be even, got " + std::to_string(W) + " x " + std::to_string(H));
        // Checks the cap before reading, so an oversized request fails without loading the file.
        check_pixels(W, H);
        RawProcessParams p;
        p.LoadDefaults();
        if (auto it = a.options.find("params"); it != a.options.end()) apply_params_file(it->second, p);
        if (has_flag(a, "negative")) p.negative = 1;
        if (has_flag(a, "monochrome")) p.monochrome = 1;
        const std::size_t n = static_cast<std::size_t>(W) * H;
        // One byte per sample, so the file must hold exactly W * H bytes; 640 x 480 needs 307200.
        std::vector<uint8_t> raw = read_exact(a.files[0], n, std::to_string(W) + " x " + std::to_string(H) + " raw samples");
        Picture out = sized(W, H);
        // Scratch planes for Process: y holds n bytes, u and v n / 2 each, and yuyv 2n. p stores
        // only pointers, and these vectors and raw stay alive in this scope until Process returns.
        std::vector<uint8_t> y(n), u(n / 2), v(n / 2), yuyv(n * 2);
        p.width = W;
        p.height = H;
        p.raw = raw.data();
        p.rgb = out.pixels.data();
        p.y_plane = y.data();
        p.u_plane = u.data();
        p.v_plane = v.data();
        p.yuyv = yuyv.data();
        // A false return from Process is reported as an out-of-memory failure, and nothing is
        // written.
        if (!win::CRaw8ToRgb24().Process(p)) throw Failure("development failed (out of memory)");
        write_bmp(a.files[1], out);
    });
}

// ---- YUV -----------------------------------------------------------------

int run_yuy2(std::vector<std::string> args) {
    // YUY2 input is two bytes per pixel, so a 640 x 480 frame must be exactly 614400 bytes.
    return guarded("yuy2", [&] {
        Args a = parse_args(args, {"width", "height"}, {}, 2, "yuy2 --width W --height H IN OUT.bmp");
        const int W = dimension(a, "width"), H = dimension(a, "height");
        check_pixels(W, H);
        auto in = read_exact(a.files[0], static_cast<uint64_t>(W) * H * 2, "YUY2");
        Picture out = sized(W, H);
        kernels::Yuy2ToBgr24(in.data(), W, H, out.pixels.data());
        write_bmp(a.files[1], out);
    });
}

int run_i420(std::vector<std::string> args) {
    // I420 needs even sizes; the expected file size comes from kernels::I420Size.
    return guarded("i420", [&] {
        Args a = parse_args(args, {"width", "height"}, {}, 2, "i420 --width W --height H IN OUT.bmp");
        const int W = dimension(a, "width"), H = dimension(a, "height");
        if (W % 2 != 0 || H % 2 != 0) throw Failure("I420 width and height must be even");
        check_pixels(W, H);
        auto in = read_exact(a.files[0], kernels::I420Size(W, H), "I420");
        Picture out = sized(W, H);
        kernels::I420ToBgr24(in.data(), W, H, out.pixels.data());
        write_bmp(a.files[1], out);
    });
}

// ---- Pictures --------------------------------------------------------------

int run_resize(std::vector<std::string> args) {
    // The input size comes from the BMP itself and the output size from the options, so the two
    // may differ in either direction. A false return from ResizeBilinear is reported as out of
    // memory.
    return guarded("resize", [&] {
        Args a = parse_args(args, {"width", "height"}, {}, 2, "resize --width W --height H IN.bmp OUT.bmp");
        const int W = dimension(a, "width"), H = dimension(a, "height");
        Picture in;
        std::string err;
        if (!imaging::ReadBmp(a.files[0], in, err)) throw Failure(err);
        Picture out = sized(W, H);
        if (!kernels::ResizeBilinear(in.pixels.data(), in.width, in.height, out.pixels.data(), W, H))
            throw Failure("resize failed (out of memory)");
        write_bmp(a.files[1], out);
    });
}

int run_double(std::vector<std::string> args) {
    // The output is twice the input each way and is checked against the pixel cap; interpolate_2x
    // gets the output size, not the input size.
    return guarded("double", [&] {
        Args a = parse_args(args, {}, {}, 2, "double IN.ppm OUT.ppm");
        Picture in = read_ppm(a.files[0]);
        Picture out = sized(in.width * 2, in.height * 2);
        kernels::interpolate_2x(in.pixels.data(), out.pixels.data(), out.width, out.height);
        write_ppm(a.files[1], out);
    });
}

int run_gains(std::vector<std::string> args) {
    // Missing gain options default to 128, which the command's help calls unity; given ones may be
    // any uint32_t. The picture is changed in place and written back as PPM.
    return guarded("gains", [&] {
        Args a = parse_args(args, {"ev", "red", "green", "blue"}, {}, 2,
                            "gains --ev E --red R --green G --blue B IN.ppm OUT.ppm");
        auto gain = [&](const std::string& name) -> uint32_t {
            auto it = a.options.find(name);
            if (it == a.options.end()) return 128;
            return number<uint32_t>(it->second, "--" + name, 0, std::numeric_limits<uint32_t>::max());
        };
        uint32_t ev = gain("ev"), r = gain("red"), g = gain("green"), b = gain("blue");
        Picture pic = read_ppm(a.files[0]);
        kernels::apply_gains(pic.pixels.data(), pic.width, pic.height, r, g, b, ev);
        write_ppm(a.files[1], pic);
    });
}

int run_reduce(std::vector<std::string> args) {
    return guarded("reduce", [&] {
        Args a = parse_args(args, {}, {}, 2, "reduce IN.ppm OUT.ppm");
        Picture in = read_ppm(a.files[0]);
        // Sides of at least 4 guarantee at least a 1 x 1 result. The output sides are floored, so
        // a 10 x 7 picture becomes 2 x 1.
        if (in.width < 4 || in.height < 4) throw Failure("picture must be at least 4 x 4 to reduce");
        Picture out = sized(in.width / 4, in.height / 4);
        kernels::reduce_by_4(in.pixels.data(), in.width, in.height, out.pixels.data());
        write_ppm(a.files[1], out);
    });
}

int run_rotate(std::vector<std::string> args) {
    return guarded("rotate", [&] {
        Args a = parse_args(args, {}, {}, 2, "rotate IN.ppm OUT.ppm");
        Picture in = read_ppm(a.files[0]);
        // A quarter turn swaps the sides, so the output is height x width.
        Picture out = sized(in.height, in.width);
        kernels::rotate_clockwise(in.pixels.data(), in.width, in.height, out.pixels.data());
        write_ppm(a.files[1], out);
    });
}

int run_mirror(std::vector<std::string> args) {
    return guarded("mirror", [&] {
        Args a = parse_args(args, {}, {}, 2, "mirror IN.ppm OUT.ppm");
        Picture in = read_ppm(a.files[0]);
        Picture out = sized(in.width, in.height);
        kernels::mirror_horizontal(in.pixels.data(), in.width, in.height, out.pixels.data());
        write_ppm(a.files[1], out);
    });
}

// One entry per command in this file, each pairing a name and help line with the function that
// runs it.
const Registrar kRegistrars[] = {
    Registrar({"develop", "develop a raw mosaic into a 24-bit BMP", run_develop}),
    Registrar({"yuy2", "convert a YUY2 frame to a 24-bit BMP", run_yuy2}),
    Registrar({"i420", "convert an I420 frame to a 24-bit BMP", run_i420}),
    Registrar({"resize", "bilinear resize of a 24-bit BMP", run_resize}),
    Registrar({"double", "double a PPM picture in both directions", run_double}),
    Registrar({"gains", "apply exposure and colour gains (128 = unity) to a PPM", run_gains}),
    Registrar({"reduce", "take every fourth pixel of every fourth row of a PPM", run_reduce}),
    Registrar({"rotate", "rotate a PPM a quarter turn clockwise", run_rotate}),
    Registrar({"mirror", "mirror a PPM left to right", run_mirror}),
};

}  // namespace

}  // namespace tollvane::cli
