// Runs tollvane-cli's kernel commands on small files, good and bad.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kernels/kernels.h"
#include "platform/imaging/bmp.h"
#include "platform/imaging/ppm.h"

namespace fs = std::filesystem;
using tollvane::imaging::Picture;

namespace {

// Each test gets a folder named after the process id. SetUp fills it with inputs of known sizes
// and TearDown removes it. run starts the binary named by TOLLVANE_CLI and returns its exit code.
class Cli : public ::testing::Test {
protected:
    fs::path dir;
    void SetUp() override {
        dir = fs::temp_directory_path() / ("tollvane-cli-test-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        Picture p;
        p.width = 5;
        p.height = 3;
        // 5 × 3 pixels at three bytes each is 45 bytes. The values run 0, 5, …, 220, so every byte
        // differs.
        for (int i = 0; i < 45; ++i) p.pixels.push_back(static_cast<uint8_t>(i * 5));
        std::string err;
        ASSERT_TRUE(tollvane::imaging::WritePpm(path("in.ppm"), p, err));
        ASSERT_TRUE(tollvane::imaging::WriteBmp(path("in.bmp"), p, err));
        // Sizes match the commands below. YUY2 takes 2 bytes per pixel (4 × 2 × 2 = 16), I420 1.5
        // (4 × 2 × 3 / 2 = 12) and the mosaic 1 (8 × 6 = 48).
        write(path("frame.yuy2"), std::string(4 * 2 * 2, '\x80'));
        write(path("frame.i420"), std::string(4 * 2 * 3 / 2, '\x80'));
        write(path("mosaic.raw"), std::string(8 * 6, '\x64'));
        // good.params mixes whole-line and trailing comments. short.params gives uv_gains three
        // numbers where good.params gives four, and ExitCodes expects both bad.params and
        // short.params to fail.
        write(path("good.params"), "# tuning\nbrightness = 4  # brighter\nuv_gains = 64 0 0 64\n");
        write(path("bad.params"), "sharpness = 3\n");
        write(path("short.params"), "uv_gains = 1 2 3\n");
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string path(const std::string& name) const { return (dir / name).string(); }
    static void write(const std::string& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
    int run(const std::string& args) const {
        // Output is thrown away; only the exit status is judged.
        std::string cmd = std::string(TOLLVANE_CLI) + " " + args + " >/dev/null 2>&1";
        int rc = std::system(cmd.c_str());
        // std::system returns a wait status. A normal exit yields its code, and death by a signal
        // maps to 128 plus the signal number, as shells report it, so a crash cannot be mistaken
        // for 0, 1 or 2.
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : 128 + WTERMSIG(rc);
    }
};

struct CliCase {
    const char* args;  // {d} is replaced by the test folder
    int exit;
};

std::string expand(std::string s, const std::string& d) {
    // Searches again from the start after each replacement, so the folder path must not itself
    // contain {d}.
    for (std::size_t p; (p = s.find("{d}")) != std::string::npos;) s.replace(p, 3, d);
    return s;
}

}  // namespace

TEST_F(Cli, ExitCodes) {
    // Exit 0 means success, 1 a rejected input, size, option or output path, and 2 an unknown
    // command. An 8 × 6 mosaic needs exactly 48 bytes, so width 7 (42 bytes) and height 8 (64
    // bytes) fail. YUY2 at 4 × 3 needs 24 bytes but only 16 are present, and I420 refuses the odd
    // width 3. resize is expected to reject in.ppm and double to reject in.bmp.
    const CliCase cases[] = {
        {"--help", 0},
        {"develop --width 8 --height 6 {d}/mosaic.raw {d}/o.bmp", 0},
        {"develop --width 8 --height 6 --params {d}/good.params --negative --monochrome {d}/mosaic.raw {d}/o.bmp", 0},
        {"develop --width 8 --height 6 --params {d}/bad.params {d}/mosaic.raw {d}/o.bmp", 1},
        {"develop --width 8 --height 6 --params {d}/short.params {d}/mosaic.raw {d}/o.bmp", 1},
        {"develop --width 8 --height 6 --params {d}/none.params {d}/mosaic.raw {d}/o.bmp", 1},
        {"develop --width 7 --height 6 {d}/mosaic.raw {d}/o.bmp", 1},
        {"develop --width 8 --height 8 {d}/mosaic.raw {d}/o.bmp", 1},
        {"develop --width x --height 6 {d}/mosaic.raw {d}/o.bmp", 1},
        {"develop --height 6 {d}/mosaic.raw {d}/o.bmp", 1},
        {"develop --width 8 --height 6 {d}/missing.raw {d}/o.bmp", 1},
        {"develop --width 8 --height 6 --sharp {d}/mosaic.raw {d}/o.bmp", 1},
        {"yuy2 --width 4 --height 2 {d}/frame.yuy2 {d}/o.bmp", 0},
        {"yuy2 --width 4 --height 3 {d}/frame.yuy2 {d}/o.bmp", 1},
        {"i420 --width 4 --height 2 {d}/frame.i420 {d}/o.bmp", 0},
        {"i420 --width 3 --height 2 {d}/frame.i420 {d}/o.bmp", 1},
        {"resize --width 9 --height 4 {d}/in.bmp {d}/o.bmp", 0},
        {"resize --width 0 --height 4 {d}/in.bmp {d}/o.bmp", 1},
        {"resize --width 9 --height 4 {d}/in.ppm {d}/o.bmp", 1},
        {"double {d}/in.ppm {d}/o.ppm", 0},
        {"double {d}/in.bmp {d}/o.ppm", 1},
        {"gains --ev 130 --red 130 --green 128 --blue 0 {d}/in.ppm {d}/o.ppm", 0},
        {"gains --ev -1 --red 128 --green 128 --blue 128 {d}/in.ppm {d}/o.ppm", 1},
        {"reduce {d}/in.ppm {d}/o.ppm", 1},  // 5 x 3 is too small
        {"rotate {d}/in.ppm {d}/o.ppm", 0},
        {"mirror {d}/in.ppm {d}/o.ppm", 0},
        {"mirror {d}/in.ppm", 1},
        {"mirror {d}/in.ppm {d}/no/such/dir/o.ppm", 1},
        {"nosuchcommand", 2},
    };
    // The failing case is printed with its {d} placeholders still in place.
    for (const auto& c : cases) EXPECT_EQ(run(expand(c.args, dir.string())), c.exit) << c.args;
}

TEST_F(Cli, RotateWritesRotatedPicture) {
    // The command's output is compared with rotate_clockwise run directly on the same pixels, so
    // the file round trip must not change them.
    ASSERT_EQ(run("rotate " + path("in.ppm") + " " + path("r.ppm")), 0);
    Picture in, out;
    std::string err;
    ASSERT_TRUE(tollvane::imaging::ReadPpm(path("in.ppm"), in, err));
    ASSERT_TRUE(tollvane::imaging::ReadPpm(path("r.ppm"), out, err));
    // A clockwise turn swaps the sides: 5 × 3 becomes 3 × 5.
    ASSERT_EQ(out.width, 3);
    ASSERT_EQ(out.height, 5);
    std::vector<uint8_t> expect(in.pixels.size());
    tollvane::kernels::rotate_clockwise(in.pixels.data(), 5, 3, expect.data());
    EXPECT_EQ(out.pixels, expect);
}

TEST_F(Cli, YuyBmpLayout) {
    ASSERT_EQ(run("yuy2 --width 4 --height 2 " + path("frame.yuy2") + " " + path("o.bmp")), 0);
    std::ifstream f(path("o.bmp"), std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), {});
    // 54 header bytes plus two rows of 4 × 3 = 12 bytes, which already fill whole 4-byte groups.
    ASSERT_EQ(b.size(), 54u + 2 * 12);
    // The pixel-data offset field at byte 10 must point right after the 54-byte header.
    EXPECT_EQ(b[10], 54);
    // Byte 22 is the low byte of the height field; 2 rather than a negative value means rows are
    // stored bottom-up.
    EXPECT_EQ(b[22], 2);  // positive height
}

TEST(Imaging, BmpRoundTripPadsRows) {
    Picture p;
    p.width = 3;
    p.height = 2;
    for (int i = 0; i < 18; ++i) p.pixels.push_back(static_cast<uint8_t>(i));
    auto bytes = tollvane::imaging::EncodeBmp(p);
    // Each 3-pixel row is 9 bytes, padded to 12, giving 54 + 2 × 12 = 78 bytes. Decoding must drop
    // the padding and give back exactly the 18 pixel bytes.
    EXPECT_EQ(bytes.size(), 54u + 2 * 12);
    Picture q;
    std::string err;
    ASSERT_TRUE(tollvane::imaging::DecodeBmp(bytes.data(), bytes.size(), q, err)) << err;
    EXPECT_EQ(q.pixels, p.pixels);
    // Cutting 4 bytes leaves the last row short, which DecodeBmp must reject.
    bytes.resize(bytes.size() - 4);
    EXPECT_FALSE(tollvane::imaging::DecodeBmp(bytes.data(), bytes.size(), q, err));
}

TEST(Imaging, PpmHeaderForms) {
    struct Case {
        std::string text;
        bool ok;
    };
    // Accepted: binary P6 with maxval 255, with or without comments between fields. Rejected: a
    // 16-bit maxval, ASCII P3, too few pixel bytes for 2 × 1, zero width, a width beyond any int,
    // and no whitespace after the maxval.
    const Case cases[] = {
        {"P6\n1 1\n255\nabc", true},
        {"P6 # comment\n1 # w\n1\n255\nabc", true},
        {"P6\n1 1\n65535\nabcdef", false},
        {"P3\n1 1\n255\n1 2 3", false},
        {"P6\n2 1\n255\nabc", false},
        {"P6\n0 1\n255\n", false},
        {"P6\n99999999999 1\n255\n", false},
        {"P6\n1 1\n255", false},
    };
    for (const auto& c : cases) {
        Picture p;
        std::string err;
        EXPECT_EQ(tollvane::imaging::DecodePpm(reinterpret_cast<const uint8_t*>(c.text.data()),
                                               c.text.size(), p, err),
                  c.ok)
            << c.text;
    }
}
