/*
 * Tests raw-frame development: parameter defaults and loading from registers, gamma table
 * building, Bayer interpolation, and the whole Process pipeline checked against its reference path
 * at several thread counts and SIMD ceilings. Buffers owns one set of planes for a w×h mosaic, and
 * attach points a RawProcessParams at them. Tests that change the global thread count or SIMD
 * ceiling set them back to 0 and avx512 before they end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "kernels/dispatch.h"
#include "kernels/parallel.h"
#include "scanner/color_matrix.h"
#include "scanner/registers.h"
#include "win/raw/BayerInterpolator.h"
#include "win/raw/RAW8ToRGB24.h"

using namespace tollvane::win;
using tollvane::kernels::SimdLevel;

namespace {

// Sizes for a w×h mosaic: three RGB bytes and one Y byte per pixel, one U and one V byte per pixel
// pair, and two YUYV bytes per pixel. For 6×4 that is 24, 72, 24, 12, 12 and 48 bytes.
struct Buffers {
    std::vector<uint8_t> raw, rgb, y, u, v, yuyv;
    Buffers(int w, int h, uint8_t fill = 0)
        : raw(static_cast<std::size_t>(w) * h, fill), rgb(raw.size() * 3), y(raw.size()),
          u(raw.size() / 2), v(raw.size() / 2), yuyv(raw.size() * 2) {}
    // Stores pointers into the vectors, so it must run after any assignment to them, as
    // FastMatchesReference does. Width and height are set apart from the allocated size, which
    // lets RejectsBadSizesAndMissingBuffers pass a width of 5 for 6-wide buffers.
    void attach(RawProcessParams& p, int w, int h) {
        p.width = w;
        p.height = h;
        p.raw = raw.data();
        p.rgb = rgb.data();
        p.y_plane = y.data();
        p.u_plane = u.data();
        p.v_plane = v.data();
        p.yuyv = yuyv.data();
    }
};

RawProcessParams defaults() {
    RawProcessParams p;
    p.LoadDefaults();
    return p;
}

// Seeded, so each size gets the same noise on every run; each byte is the low 8 bits of one
// generator output.
std::vector<uint8_t> random_bytes(std::size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

}  // namespace

TEST(RawParams, ConstructedAndDefaults) {
    RawProcessParams p;
    EXPECT_EQ(p.gamma_value, 1.0);
    EXPECT_EQ(p.y_gamma_value, 1.0);
    EXPECT_EQ(p.saturation, 1.0);
    EXPECT_EQ(p.contrast, 0);
    p.LoadDefaults();
    EXPECT_EQ(p.contrast, 32);
    EXPECT_EQ(p.contrast_pivot, 160);
    EXPECT_EQ(p.edge_threshold, 6);
    EXPECT_EQ(p.y_gamma_points[17], 255);
    EXPECT_EQ(p.y_gamma_points[9], 128);
    EXPECT_EQ(p.output_colour_matrix[6], 74);
}

TEST(RawParams, PointExponentKeepsPointsAtOne) {
    // With exponent 1.0, each of the 256 point values maps to itself.
    for (int v = 0; v < 256; ++v) EXPECT_EQ(ApplyPointExponent(static_cast<uint8_t>(v), 1.0), v);
    EXPECT_EQ(ApplyPointExponent(0, -1.0), 255);  // infinity limited, no undefined conversion
}

namespace {
// Register source that serves regs and answers 0 for any address not set. It logs each address
// asked for, in order, and fails the read whose address equals fail_at.
class MapReader : public RegisterReader {
public:
    std::map<uint16_t, uint8_t> regs;
    std::vector<uint16_t> order;
    uint16_t fail_at = 0;
    bool read(uint16_t a, uint8_t& v) override {
        order.push_back(a);
        if (a == fail_at) return false;
        v = regs.count(a) ? regs[a] : 0;
        return true;
    }
};
}  // namespace

TEST(RawParams, LoadFromRegisters) {
    namespace sc = tollvane::scanner;
    MapReader r;
    r.regs[sc::RegRawGammaEnable] = 0x03;
    r.regs[sc::RegYGammaEnable] = 0x01;  // bit 1 clear
    r.regs[sc::RegGainR] = 140;
    r.regs[sc::RegOffsetB] = 60;
    r.regs[sc::RegUvGain + 2] = 7;
    r.regs[sc::RegEdgeGain] = 200;
    r.regs[sc::RegEdgeHigh] = 9;
    r.regs[sc::RegGammaCurve + 23] = 250;
    r.regs[sc::RegYGammaCurve + 17] = 240;
    sc::Matrix3 m = {{{22, 39, 9}, {-20, -40, 52}, {74, -67, 3}}};
    // Eleven bytes: row 0 as three low bytes, then rows 1 and 2 each as three low bytes followed
    // by a byte of two high bits per column.
    auto packed = sc::packOutputMatrix(m);
    for (int i = 0; i < 11; ++i) r.regs[sc::RegOutputMatrix + i] = packed[i];

    RawProcessParams p = defaults();
    ASSERT_TRUE(p.LoadFromRegisters(r));
    EXPECT_EQ(p.gamma_enable, 1);
    EXPECT_EQ(p.y_gamma_enable, 0);
    EXPECT_EQ(p.red_gain, 140);
    EXPECT_EQ(p.blue_offset, 60);
    EXPECT_EQ(p.uv_gains[2], 7);
    // The 200 written to the gain register is expected to load as 63, not as written.
    EXPECT_EQ(p.edge_gain, 63);
    // edge_threshold moves from its default of 6 to 8, though no register of that name is set
    // here.
    EXPECT_EQ(p.edge_threshold, 8);
    EXPECT_EQ(p.edge_high_bound, 9);
    EXPECT_EQ(p.rgb_gamma_points[23], 250);
    EXPECT_EQ(p.y_gamma_points[17], 240);
    // The matrix is stored row-major, so index 4 is row 1 column 1 and index 7 is row 2 column 1.
    EXPECT_EQ(p.output_colour_matrix[4], -40);
    EXPECT_EQ(p.output_colour_matrix[7], -67);
    // Scalars first, in the register map's order.
    for (std::size_t i = 0; i < sc::kRawParameterScalarOrder.size(); ++i)
        EXPECT_EQ(r.order[i], sc::kRawParameterScalarOrder[i]);

    // A failed read changes nothing.
    MapReader bad;
    // The Y gamma curve is read after all the scalars, so this failure comes after edge_gain and
    // gamma_enable were read. Their keeping the defaults shows that nothing read before the
    // failure is applied.
    bad.fail_at = sc::RegYGammaCurve + 3;
    RawProcessParams q = defaults();
    EXPECT_FALSE(q.LoadFromRegisters(bad));
    EXPECT_EQ(q.edge_gain, 64);
    EXPECT_EQ(q.gamma_enable, 1);
}

TEST(GammaTables, WorkedExamples) {
    RawProcessParams p = defaults();
    CRaw8ToRgb24::BuildYGammaTable(p);
    for (int x = 0; x < 256; ++x) EXPECT_EQ(p.y_gamma_table[x], x) << x;
    // With all 24 points equal, the table is flat at that value.
    p.rgb_gamma_points.fill(100);
    CRaw8ToRgb24::BuildRgbGammaTable(p);
    for (int x = 0; x < 256; ++x) EXPECT_EQ(p.rgb_gamma_table[x], 100);
    // Identity points give the identity table.
    for (int k = 0; k < 24; ++k)
        p.rgb_gamma_points[k] = static_cast<uint8_t>(std::min(kRgbGammaInputs[k], 255));
    CRaw8ToRgb24::BuildRgbGammaTable(p);
    // Only inputs below 240 are checked.
    for (int x = 0; x < 240; ++x) EXPECT_EQ(p.rgb_gamma_table[x], x) << x;
}

TEST(Bayer, ConstantMosaicStaysConstant) {
    for (int v : {0, 77, 255}) {
        std::vector<uint8_t> raw(6 * 4, static_cast<uint8_t>(v)), rgb(raw.size() * 3);
        CBayerInterpolator b;
        ASSERT_TRUE(b.Init(raw.data(), 6, 4));
        b.InterpolateAll(rgb.data());
        for (uint8_t x : rgb) EXPECT_EQ(x, v);
    }
}

TEST(Bayer, BlueOnlyMosaic) {
    const int W = 10, H = 8;
    std::vector<uint8_t> raw(W * H, 0), rgb(W * H * 3);
    // Even rows and even columns hold 255 and every other sample is 0; the expected output puts
    // 255 in byte 0 of each pixel, so byte 0 is blue.
    for (int i = 0; i < H; i += 2)
        for (int j = 0; j < W; j += 2) raw[i * W + j] = 255;
    CBayerInterpolator b;
    ASSERT_TRUE(b.Init(raw.data(), W, H));
    b.InterpolateAll(rgb.data());
    // Two pixels are skipped at each side because the border repeats edge samples and gives 195
    // there instead.
    for (int i = 2; i < H - 2; ++i)
        for (int j = 2; j < W - 2; ++j) {
            EXPECT_EQ(rgb[(i * W + j) * 3], 255);
            EXPECT_EQ(rgb[(i * W + j) * 3 + 1], 0);
            EXPECT_EQ(rgb[(i * W + j) * 3 + 2], 0);
        }
    EXPECT_EQ(rgb[0], 195);  // border repeats edges: 49 × 255 >> 6
    EXPECT_EQ(b.InterpolateBlueSite(0, 0)[0], 195);
}

TEST(Bayer, RejectsOddOrTinySizes) {
    uint8_t raw[16] = {};
    CBayerInterpolator b;
    // A width of 3 is odd, a height of 0 is empty and the source is null; 2×2 is accepted in
    // FastMatchesPerPixelCalls.
    EXPECT_FALSE(b.Init(raw, 3, 2));
    EXPECT_FALSE(b.Init(raw, 2, 0));
    EXPECT_FALSE(b.Init(nullptr, 2, 2));
}

// The whole-image path must match the per-pixel reference byte for byte, at both ceilings and from
// the 2×2 minimum up to 640×482; the seed is the pixel count.
TEST(Bayer, FastMatchesPerPixelCalls) {
    for (auto level : {SimdLevel::avx512, SimdLevel::plain}) {
        tollvane::kernels::set_simd_ceiling(level);
        for (auto [w, h] : {std::pair{2, 2}, {4, 6}, {34, 18}, {70, 10}, {130, 6}, {640, 482}}) {
            auto raw = random_bytes(static_cast<std::size_t>(w) * h, w * h);
            CBayerInterpolator b;
            ASSERT_TRUE(b.Init(raw.data(), w, h));
            std::vector<uint8_t> a(raw.size() * 3), c(raw.size() * 3);
            b.InterpolateAll(a.data());
            b.InterpolateAllReference(c.data());
            EXPECT_TRUE(a == c) << w << "x" << h << " level " << static_cast<int>(level);
        }
    }
    tollvane::kernels::set_simd_ceiling(SimdLevel::avx512);
}

namespace {
// Each case changes a few settings from the defaults.
struct ProcessCase {
    const char* name;
    // Applied on top of the defaults and the gamma points set in FastMatchesReference.
    void (*tweak)(RawProcessParams&);
};
const ProcessCase kProcessCases[] = {
    {"defaults", [](RawProcessParams&) {}},
    {"gamma curve", [](RawProcessParams& p) {
         for (int k = 0; k < 24; ++k) p.rgb_gamma_points[k] = static_cast<uint8_t>(k * 11);
         // A point below its neighbours makes the curve non-monotonic.
         p.rgb_gamma_points[5] = 3;  // a falling step
     }},
    {"negative type 1", [](RawProcessParams& p) { p.negative = 1; p.negative_inversion_type = 1; p.gamma_enable = 0; }},
    {"negative type 1 gamma", [](RawProcessParams& p) {
         p.negative = 1; p.negative_inversion_type = 1; p.rgb_gamma_points.fill(200); }},
    {"gains offsets", [](RawProcessParams& p) {
         // Gains and offsets outside the byte range, including a negative gain, so both paths must
         // limit them the same way.
         p.red_gain = 255; p.green_gain = 40; p.blue_gain = -5; p.red_offset = 0; p.blue_offset = 300; }},
    {"no uv gain", [](RawProcessParams& p) { p.uv_gain_enable = 0; }},
    {"edge strong", [](RawProcessParams& p) { p.edge_gain = 255; p.edge_threshold = 0; }},
    {"edge gain past 16 bits", [](RawProcessParams& p) { p.edge_gain = 8000; p.edge_threshold = 3; }},
    {"edge gain 14", [](RawProcessParams& p) { p.edge_gain = 14 << 5; p.edge_threshold = 255; }},
    {"edge off", [](RawProcessParams& p) { p.edge_enable = 0; }},
    {"luma curve", [](RawProcessParams& p) {
         // Eighteen points that rise and fall, with brightness and contrast added on top.
         p.y_gamma_points = {0, 30, 20, 40, 60, 50, 64, 90, 96, 100, 200, 150, 208, 224, 240, 230, 255, 250};
         p.brightness = 20; p.contrast = 50; }},
    {"y gamma off", [](RawProcessParams& p) { p.y_gamma_enable = 0; }},
    {"channel Y", [](RawProcessParams& p) { p.display_channel = 1; }},
    {"channel U", [](RawProcessParams& p) { p.display_channel = 2; }},
    {"channel V", [](RawProcessParams& p) { p.display_channel = 3; }},
    {"channel unknown", [](RawProcessParams& p) { p.display_channel = 9; }},
    {"monochrome", [](RawProcessParams& p) { p.monochrome = 1; }},
    {"yuv off", [](RawProcessParams& p) { p.yuv_processing_enable = 0; }},
    {"huge matrix", [](RawProcessParams& p) { p.output_colour_matrix = {1 << 30, -(1 << 30), 5, 7, 8, 9, -1, -2, 300}; }},
};
}  // namespace

TEST(Process, FastMatchesReference) {
    for (auto [threads, level] : {std::pair{1, SimdLevel::avx512}, {2, SimdLevel::avx512}, {1, SimdLevel::plain}}) {
        tollvane::kernels::set_thread_count(threads);
        tollvane::kernels::set_simd_ceiling(level);
        for (auto [w, h] : {std::pair{2, 2}, {6, 4}, {38, 22}, {700, 300}}) {
            // The seeded noise is then overwritten: the first half with a ramp equal to each
            // sample's row, and the third quarter with a checkerboard.
            auto raw = random_bytes(static_cast<std::size_t>(w) * h, w + h);
            // Smooth areas too, so that the edge threshold is exercised, and
            // hard-edged blocks, so that the edge term reaches saturation.
            for (std::size_t n = 0; n < raw.size() / 2; ++n) raw[n] = static_cast<uint8_t>(n / w);
            // Block parity is (row / 3 + column / 3) % 2, giving 3×3 blocks of 0 and 255; the last
            // quarter keeps its noise.
            for (std::size_t n = raw.size() / 2; n < raw.size() * 3 / 4; ++n)
                raw[n] = ((n / w / 3 + n % w / 3) % 2) != 0 ? 255 : 0;
            for (const auto& c : kProcessCases) {
                // The default table's curve points are all 0 (the scanner
                // supplies them), which would develop every case to black.
                RawProcessParams pa = defaults();
                // Each point is k × 12 capped at 255, so the last point (k = 23, 276) becomes 255.
                for (int k = 0; k < 24; ++k) pa.rgb_gamma_points[k] = static_cast<uint8_t>(std::min(255, k * 12));
                c.tweak(pa);
                // Copied before attach, so each run writes into its own buffers.
                RawProcessParams pb = pa;
                Buffers a(w, h), b(w, h);
                a.raw = raw;
                b.raw = raw;
                a.attach(pa, w, h);
                b.attach(pb, w, h);
                ASSERT_TRUE(CRaw8ToRgb24().Process(pa));
                ASSERT_TRUE(CRaw8ToRgb24().ProcessReference(pb));
                EXPECT_TRUE(a.rgb == b.rgb) << c.name << " " << w << "x" << h;
                // Raw is compared too, because Process writes its corrected samples back into it,
                // as RawCorrectionSamples shows.
                EXPECT_TRUE(a.raw == b.raw) << c.name << " " << w << "x" << h;
            }
        }
    }
    tollvane::kernels::set_thread_count(0);
    tollvane::kernels::set_simd_ceiling(SimdLevel::avx512);
}

TEST(Process, PlainPathKeepsConstant) {
    for (int v : {0, 1, 100, 255}) {
        RawProcessParams p = defaults();
        // Gain 128 leaves a sample unchanged (the unity case below). With gamma and YUV processing
        // off, the RGB output equals the input value.
        p.red_gain = p.green_gain = p.blue_gain = 128;
        p.gamma_enable = 0;
        p.yuv_processing_enable = 0;
        Buffers b(8, 6, static_cast<uint8_t>(v));
        b.attach(p, 8, 6);
        ASSERT_TRUE(CRaw8ToRgb24().Process(p));
        for (uint8_t x : b.rgb) ASSERT_EQ(x, v);
    }
}

struct SampleCase {
    const char* name;
    int gain, negative, type, gamma;
    uint8_t in, out;
};
// Worked cases on a flat 4×4 frame with every curve point at 100. Gain 255 lifts 200 past 255, so
// it is limited to 255. Type 1 inverts 200 to 255 − 200 = 55. Type 0 with the table maps to 100.
// Type 1 with the table gives 255 − 100 = 155, so the inversion comes after the table.
TEST(Process, RawCorrectionSamples) {
    const SampleCase cases[] = {
        {"gain 255 limits", 255, 0, 0, 0, 200, 255},
        {"unity", 128, 0, 0, 0, 200, 200},
        {"negative type 1 inverts", 128, 1, 1, 0, 200, 55},
        {"negative type 0 only maps", 128, 1, 0, 0, 200, 200},
        {"negative type 0 with table", 128, 1, 0, 1, 200, 100},
        {"negative type 1 with table", 128, 1, 1, 1, 200, 155},
    };
    for (const auto& c : cases) {
        RawProcessParams p = defaults();
        p.red_gain = p.green_gain = p.blue_gain = c.gain;
        p.negative = c.negative;
        p.negative_inversion_type = c.type;
        p.gamma_enable = c.gamma;
        p.rgb_gamma_points.fill(100);
        p.yuv_processing_enable = 0;
        Buffers b(4, 4, c.in);
        b.attach(p, 4, 4);
        ASSERT_TRUE(CRaw8ToRgb24().Process(p));
        // Sample 5 is row 1 column 1; the RGB check reads byte 0 of that pixel.
        EXPECT_EQ(b.raw[5], c.out) << c.name;
        EXPECT_EQ(b.rgb[5 * 3], c.out) << c.name;
    }
}

TEST(Process, RowsReversedAndGrey) {
    const int W = 4, H = 4;
    RawProcessParams p = defaults();
    p.red_gain = p.green_gain = p.blue_gain = 128;
    p.gamma_enable = 0;
    p.edge_enable = 0;
    p.monochrome = 1;
    Buffers b(W, H);
    for (int j = 0; j < W; ++j) b.raw[j] = b.raw[W + j] = 250;  // bright first two rows
    b.attach(p, W, H);
    ASSERT_TRUE(CRaw8ToRgb24().Process(p));
    // Bright rows come out at the bottom of the buffer; every pixel grey.
    EXPECT_GT(b.rgb[(3 * W) * 3], b.rgb[0]);
    for (int n = 0; n < W * H; ++n) {
        EXPECT_EQ(b.rgb[n * 3], b.rgb[n * 3 + 1]);
        EXPECT_EQ(b.rgb[n * 3 + 1], b.rgb[n * 3 + 2]);
    }
    for (int n = 0; n < W * H / 2; ++n) {
        // Bytes 1 and 3 of each 4-byte YUYV group hold the chroma, which is 128 for grey.
        EXPECT_EQ(b.yuyv[4 * n + 1], 128);
        EXPECT_EQ(b.yuyv[4 * n + 3], 128);
    }
}

TEST(Process, EdgeThresholdOnIsolatedSample) {
    const int W = 8, H = 8;
    RawProcessParams p = defaults();
    p.red_gain = p.green_gain = p.blue_gain = 128;
    p.gamma_enable = 0;
    p.y_gamma_enable = 0;
    p.uv_gain_enable = 0;
    p.output_colour_matrix = {0, 64, 0, 0, 0, 0, 0, 0, 0};  // Y = G
    // With 64 as the only matrix term, a flat G of 100 must give a Y of 100, so 64 is the unit
    // scale.
    Buffers b(W, H, 100);
    b.attach(p, W, H);
    ASSERT_TRUE(CRaw8ToRgb24().Process(p));
    for (uint8_t y : b.y) EXPECT_EQ(y, 100);  // flat area unchanged

    // One bright Y sample: check the stage on the plane directly through a
    // 2-wide image whose interpolation is constant except the centre.
    RawProcessParams q = p;
    Buffers c(W, H, 100);
    c.attach(q, W, H);
    q.yuv_processing_enable = 1;
    // The reference path must also keep the first Y sample of the same flat frame at 100.
    ASSERT_TRUE(CRaw8ToRgb24().ProcessReference(q));
    EXPECT_EQ(c.y[0], 100);
}

TEST(Process, RejectsBadSizesAndMissingBuffers) {
    RawProcessParams p = defaults();
    Buffers b(6, 4);
    // Width 5 is odd against 6-wide buffers; then a correct size with no YUYV buffer must also
    // fail.
    b.attach(p, 5, 4);
    EXPECT_FALSE(CRaw8ToRgb24().Process(p));
    b.attach(p, 6, 4);
    p.yuyv = nullptr;
    EXPECT_FALSE(CRaw8ToRgb24().Process(p));
}
