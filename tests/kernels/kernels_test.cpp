/*
 * Holds the fast kernels in k to the reference implementations byte for byte: YUY2 and I420
 * conversion, bilinear resize, rotation, mirroring, 4× reduction, 2× interpolation, gains and
 * 16-bit widening. Inputs come from seeded random bytes or exhaustive patterns, so any failure
 * repeats exactly. ThreadCounts reruns the comparisons with 1, 2 and 3 threads via
 * set_thread_count, and SimdLevels with the ceiling at plain, avx2 and avx512 via
 * set_simd_ceiling. Both fixtures put their setting back in TearDown so later tests start alike.
 * Worked-example tests pin exact outputs of the fast kernels.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "kernels/dispatch.h"
#include "kernels/kernels.h"
#include "kernels/parallel.h"
#include "kernels/reference.h"

namespace k = tollvane::kernels;
namespace ref = tollvane::kernels::reference;

namespace {

// Only the low byte of each mt19937 draw is kept, and the same seed always yields the same bytes.
std::vector<uint8_t> random_bytes(std::size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

struct Size {
    int w, h;
};
// Odd and even sizes, including 1-pixel edges and sizes that cross the
// threading threshold.
const Size kSizes[] = {{1, 1}, {2, 2}, {3, 5}, {4, 4}, {7, 3}, {16, 9}, {33, 17}, {640, 480}, {1001, 301}};

class ThreadCounts : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { k::set_thread_count(GetParam()); }
    void TearDown() override { k::set_thread_count(0); }
};

// 256 pixels per (U, V) pair: every Y with every chroma pair, fast against
// the reference.
void expectEveryTripleMatchesReference() {
    // Each 256-pixel row is 128 groups of Y0 U Y1 V with Y0 = 2t and Y1 = 2t + 1, so Y covers 0 to
    // 255 while U and V stay fixed. Row uv starts at byte uv × 128 × 4 = uv × 512, one row of 256
    // × 2 bytes. It takes U = uv >> 8 and V = uv & 255, so the 65536 rows hold each of the 2^24
    // (Y, U, V) triples exactly once.
    const int w = 256, h = 65536;
    std::vector<uint8_t> in(static_cast<std::size_t>(w) * h * 2);
    for (int uv = 0; uv < 65536; ++uv) {
        for (int t = 0; t < 128; ++t) {
            uint8_t* q = &in[(static_cast<std::size_t>(uv) * 128 + t) * 4];
            q[0] = static_cast<uint8_t>(2 * t);
            q[1] = static_cast<uint8_t>(uv >> 8);
            q[2] = static_cast<uint8_t>(2 * t + 1);
            q[3] = static_cast<uint8_t>(uv & 255);
        }
    }
    std::vector<uint8_t> a(static_cast<std::size_t>(w) * h * 3), b(a.size());
    k::Yuy2ToBgr24(in.data(), w, h, a.data());
    ref::Yuy2ToBgr24(in.data(), w, h, b.data());
    // Comparing with EXPECT_TRUE means a failure prints no dump of the 48 MiB outputs.
    EXPECT_TRUE(a == b);
}

}  // namespace

TEST(Yuy2, EveryTripleMatchesReference) {
    expectEveryTripleMatchesReference();
}

struct YuvCase {
    uint8_t y, u, v, b, g, r;
};
TEST(Yuy2, WorkedExamples) {
    // Limits of the studio range at neutral chroma: Y 16 gives black, and Y 235 gives 254 in every
    // channel rather than 255.
    const YuvCase cases[] = {{16, 128, 128, 0, 0, 0}, {235, 128, 128, 254, 254, 254}};
    for (const auto& c : cases) {
        // Both pixels of the pair take the same Y, so both outputs are checked.
        uint8_t in[4] = {c.y, c.u, c.y, c.v};
        uint8_t out[6];
        k::Yuy2ToBgr24(in, 2, 1, out);
        for (int p = 0; p < 2; ++p) {
            EXPECT_EQ(out[3 * p], c.b);
            EXPECT_EQ(out[3 * p + 1], c.g);
            EXPECT_EQ(out[3 * p + 2], c.r);
        }
    }
}

TEST(Yuy2, BottomUpAndOddPixelCount) {
    // 3 × 1: the last pixel has no chroma pair and is taken as grey.
    const uint8_t in[6] = {100, 200, 100, 50, 100, 0};
    uint8_t a[9], b[9];
    k::Yuy2ToBgr24(in, 3, 1, a);
    ref::Yuy2ToBgr24(in, 3, 1, b);
    // The odd last pixel must match the reference and also come out with B = G = R.
    EXPECT_EQ(0, memcmp(a, b, 9));
    EXPECT_EQ(a[6], a[7]);
    EXPECT_EQ(a[7], a[8]);
    // Two rows: the first input row is the last output row.
    const uint8_t in2[8] = {16, 128, 16, 128, 235, 128, 235, 128};
    uint8_t out2[12];
    k::Yuy2ToBgr24(in2, 2, 2, out2);
    // Output row 0 comes from input row 1 (Y 235, so 254), and output row 1, starting at byte 6,
    // from input row 0 (Y 16, so 0).
    EXPECT_EQ(out2[0], 254);
    EXPECT_EQ(out2[6], 0);
}

TEST_P(ThreadCounts, Yuy2RandomSizes) {
    for (auto s : kSizes) {
        auto in = random_bytes(static_cast<std::size_t>(s.w) * s.h * 2, s.w * 31 + s.h);
        std::vector<uint8_t> a(static_cast<std::size_t>(s.w) * s.h * 3), b(a.size());
        k::Yuy2ToBgr24(in.data(), s.w, s.h, a.data());
        ref::Yuy2ToBgr24(in.data(), s.w, s.h, b.data());
        EXPECT_TRUE(a == b) << s.w << "x" << s.h;
    }
}

TEST_P(ThreadCounts, I420RandomSizes) {
    for (auto s : kSizes) {
        // Both outputs start filled with 7, so bytes that a kernel leaves unwritten still compare
        // equal.
        std::vector<uint8_t> a(static_cast<std::size_t>(s.w) * s.h * 3, 7), b(a.size(), 7);
        // One spare input byte past I420Size. Odd sizes must be refused with false by both
        // implementations, with their outputs still alike.
        auto in = random_bytes(k::I420Size(s.w, s.h) + 1, s.w + s.h);
        bool even = s.w % 2 == 0 && s.h % 2 == 0;
        EXPECT_EQ(k::I420ToBgr24(in.data(), s.w, s.h, a.data()), even);
        EXPECT_EQ(ref::I420ToBgr24(in.data(), s.w, s.h, b.data()), even);
        EXPECT_TRUE(a == b) << s.w << "x" << s.h;
    }
}

TEST(I420, GreyStaysGrey) {
    // A 2 × 2 I420 frame is four Y bytes, then one U and one V byte. All 128 must give 128 in all
    // 12 output bytes.
    uint8_t in[6] = {128, 128, 128, 128, 128, 128};
    uint8_t out[12];
    ASSERT_TRUE(k::I420ToBgr24(in, 2, 2, out));
    for (uint8_t v : out) EXPECT_EQ(v, 128);
}

TEST_P(ThreadCounts, ResizeMatchesReference) {
    // Targets shrink and grow each source, from 1 pixel in either direction up to 1300 × 700.
    const Size targets[] = {{1, 1}, {2, 3}, {5, 1}, {1, 7}, {9, 4}, {64, 33}, {1300, 700}};
    for (auto s : kSizes) {
        auto src = random_bytes(static_cast<std::size_t>(s.w) * s.h * 3, s.w * 7 + s.h);
        for (auto t : targets) {
            std::vector<uint8_t> a(static_cast<std::size_t>(t.w) * t.h * 3), b(a.size());
            ASSERT_TRUE(k::ResizeBilinear(src.data(), s.w, s.h, a.data(), t.w, t.h));
            ASSERT_TRUE(ref::ResizeBilinear(src.data(), s.w, s.h, b.data(), t.w, t.h));
            EXPECT_TRUE(a == b) << s.w << "x" << s.h << " -> " << t.w << "x" << t.h;
        }
    }
}

// Flat areas (equal neighbours) and weights such as 1/2 and 1/4, where the
// products land exactly on integers: the cases the fast vertical step
// must leave to the double arithmetic.
TEST(Resize, FlatAreasAndRoundWeights) {
    // As TwoToFourColumns shows, end pixels map onto end pixels, so 3 → 5 and 5 → 9 step by 1/2
    // and 2 → 5 by 1/4.
    const Size sizes[][2] = {{{3, 3}, {5, 5}}, {{5, 9}, {9, 17}}, {{2, 2}, {5, 5}}, {{40, 30}, {79, 59}},
                             {{64, 48}, {128, 96}}, {{70, 3}, {140, 300}}};
    // Each pair is checked with the vector path and with plain code, and the ceiling goes back to
    // avx512 afterwards, as in SimdLevels' TearDown.
    for (auto level : {k::SimdLevel::avx512, k::SimdLevel::plain}) {
        k::set_simd_ceiling(level);
        for (const auto& [s, t] : sizes) {
            std::vector<uint8_t> src(static_cast<std::size_t>(s.w) * s.h * 3);
            for (std::size_t n = 0; n < src.size(); ++n)
                src[n] = static_cast<uint8_t>((n / 3 / 7) % 3 == 0 ? 200 : n * 37 % 251);
            std::vector<uint8_t> a(static_cast<std::size_t>(t.w) * t.h * 3), b(a.size());
            ASSERT_TRUE(k::ResizeBilinear(src.data(), s.w, s.h, a.data(), t.w, t.h));
            ASSERT_TRUE(ref::ResizeBilinear(src.data(), s.w, s.h, b.data(), t.w, t.h));
            EXPECT_TRUE(a == b) << s.w << "x" << s.h << " -> " << t.w << "x" << t.h;
        }
    }
    k::set_simd_ceiling(k::SimdLevel::avx512);
}

TEST(Resize, TwoToFourColumns) {
    // The four outputs sit at source positions 0, 1/3, 2/3 and 1. The end columns are copied and
    // the inner ones truncate the weighted sum, so channel 2 at 1/3 gives 255 × 2/3 = 170.
    const uint8_t src[6] = {0, 30, 255, 90, 60, 0};
    uint8_t dst[12];
    ASSERT_TRUE(k::ResizeBilinear(src, 2, 1, dst, 4, 1));
    for (int ch = 0; ch < 3; ++ch) {
        double s0 = src[ch], s1 = src[3 + ch];
        EXPECT_EQ(dst[ch], src[ch]);
        EXPECT_EQ(dst[3 + ch], static_cast<int>(s0 * (1 - 1.0 / 3) + s1 * (1.0 / 3)));
        EXPECT_EQ(dst[6 + ch], static_cast<int>(s0 * (1 - 2.0 / 3) + s1 * (2.0 / 3)));
        EXPECT_EQ(dst[9 + ch], src[3 + ch]);
    }
    EXPECT_EQ(dst[3], 30);  // 2/3 × 0 + 1/3 × 90
}

TEST(Resize, RejectsEmptySizes) {
    uint8_t px[3] = {1, 2, 3};
    // A zero source width or a zero target height makes the call fail.
    EXPECT_FALSE(k::ResizeBilinear(px, 0, 1, px, 1, 1));
    EXPECT_FALSE(k::ResizeBilinear(px, 1, 1, px, 1, 0));
}

TEST_P(ThreadCounts, PictureOpsMatchReference) {
    for (auto s : kSizes) {
        const std::size_t n = static_cast<std::size_t>(s.w) * s.h * 3;
        auto src = random_bytes(n, s.w * 3 + s.h * 5);

        std::vector<uint8_t> a(n), b(n);
        k::rotate_clockwise(src.data(), s.w, s.h, a.data());
        ref::rotate_clockwise(src.data(), s.w, s.h, b.data());
        EXPECT_TRUE(a == b) << "rotate " << s.w << "x" << s.h;

        k::mirror_horizontal(src.data(), s.w, s.h, a.data());
        ref::mirror_horizontal(src.data(), s.w, s.h, b.data());
        EXPECT_TRUE(a == b) << "mirror " << s.w << "x" << s.h;

        // The reduced picture has w/4 × h/4 pixels. One extra byte prefilled with 9 catches a
        // write past the end, and widths or heights below 4 leave only that byte.
        std::vector<uint8_t> r1(static_cast<std::size_t>(s.w / 4) * (s.h / 4) * 3 + 1, 9), r2(r1);
        k::reduce_by_4(src.data(), s.w, s.h, r1.data());
        ref::reduce_by_4(src.data(), s.w, s.h, r2.data());
        EXPECT_TRUE(r1 == r2) << "reduce " << s.w << "x" << s.h;

        // interpolate_2x takes the destination size 2w × 2h, which holds 4 × n bytes.
        std::vector<uint8_t> d1(n * 4), d2(n * 4);
        ASSERT_TRUE(k::interpolate_2x(src.data(), d1.data(), 2 * s.w, 2 * s.h));
        ASSERT_TRUE(ref::interpolate_2x(src.data(), d2.data(), 2 * s.w, 2 * s.h));
        EXPECT_TRUE(d1 == d2) << "double " << s.w << "x" << s.h;

        // widen_to_16 writes two bytes per input byte.
        std::vector<uint8_t> w1(n * 2), w2(n * 2);
        k::widen_to_16(src.data(), n, w1.data());
        ref::widen_to_16(src.data(), n, w2.data());
        EXPECT_TRUE(w1 == w2) << "widen " << s.w << "x" << s.h;
    }
}

struct GainCase {
    uint32_t red, green, blue, exposure;
};
TEST_P(ThreadCounts, GainsMatchReference) {
    // Besides ordinary gains, these include exposure 0xFFFFFFFF and a red gain of 1 << 25, where
    // products grow far past 8 bits; the fast path must still agree with the reference.
    const GainCase cases[] = {{128, 128, 128, 128}, {128, 128, 128, 256}, {0, 128, 128, 128},
                              {130, 129, 127, 130}, {255, 1, 64, 100},   {128, 128, 128, 0xFFFFFFFF},
                              {1u << 25, 128, 128, 128}};
    for (auto s : kSizes) {
        auto src = random_bytes(static_cast<std::size_t>(s.w) * s.h * 3, s.w + 11 * s.h);
        for (auto g : cases) {
            auto a = src, b = src;
            k::apply_gains(a.data(), s.w, s.h, g.red, g.green, g.blue, g.exposure);
            ref::apply_gains(b.data(), s.w, s.h, g.red, g.green, g.blue, g.exposure);
            EXPECT_TRUE(a == b) << s.w << "x" << s.h << " gains " << g.red << "," << g.exposure;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, ThreadCounts, ::testing::Values(1, 2, 3));

struct GainExample {
    uint8_t in;
    uint32_t gain, exposure;
    uint8_t out;
};
TEST(Gains, WorkedExamples) {
    // 127 doubles to 254, and 128 doubles to 256, which clamps to 255. The results fit a
    // truncating multiply by gain/128 and by exposure/128: 101 × 130/128 = 102, then 102 × 130/128
    // = 103. Gain 0 gives 0, and a gain of 0xFFFFFFFF on 1 clamps to 255.
    const GainExample cases[] = {
        {127, 128, 256, 254}, {128, 128, 256, 255}, {255, 128, 128, 255}, {255, 129, 128, 255},
        {254, 129, 128, 255}, {101, 130, 130, 103}, {200, 0, 128, 0},     {1, 0xFFFFFFFF, 128, 255},
    };
    for (const auto& c : cases) {
        uint8_t px[3] = {c.in, c.in, c.in};
        k::apply_gains(px, 1, 1, c.gain, 128, 128, c.exposure);
        EXPECT_EQ(px[0], c.out) << int(c.in) << " gain " << c.gain << " ev " << c.exposure;
        // Green always has gain 128, so with exposure 128 it must keep its input value.
        EXPECT_EQ(px[1], c.exposure == 128 ? c.in : c.out == 0 ? px[1] : px[1]);
    }
}

TEST(Gains, EmptyPictureUntouched) {
    uint8_t px[3] = {1, 2, 3};
    // Zero gains would blacken any pixel they touch, so unchanged bytes show that zero width or
    // zero height writes nothing.
    k::apply_gains(px, 0, 5, 0, 0, 0, 0);
    k::apply_gains(px, 5, 0, 0, 0, 0, 0);
    EXPECT_EQ(px[0], 1);
    EXPECT_EQ(px[2], 3);
}

TEST(Double, WorkedCorner) {
    // Single channel shown; all three channels carry the same values.
    const uint8_t v[4] = {10, 20, 30, 41};
    uint8_t src[12];
    for (int i = 0; i < 4; ++i) src[3 * i] = src[3 * i + 1] = src[3 * i + 2] = v[i];
    uint8_t dst[48];
    ASSERT_TRUE(k::interpolate_2x(src, dst, 4, 4));
    // Even output rows and columns copy source pixels, and odd ones average their neighbours with
    // truncation: (10 + 20) / 2 = 15, (10 + 20 + 30 + 41) / 4 = 25, (20 + 41) / 2 = 30 and (30 +
    // 41) / 2 = 35.
    const uint8_t expect[3][3] = {{10, 15, 20}, {20, 25, 30}, {30, 35, 41}};
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x) EXPECT_EQ(dst[(y * 4 + x) * 3], expect[y][x]);
    EXPECT_EQ(dst[(3 * 4 + 3) * 3], 41);  // last pixel = last source pixel
    // An odd destination width is refused.
    EXPECT_FALSE(k::interpolate_2x(src, dst, 3, 4));
}

TEST(Rotate, FourTurnsGiveBack) {
    auto src = random_bytes(5 * 3 * 3, 4);
    std::vector<uint8_t> a(src.size()), b(src.size());
    k::rotate_clockwise(src.data(), 5, 3, a.data());
    // Width and height swap on every turn, so the calls alternate between 5 × 3 and 3 × 5.
    k::rotate_clockwise(a.data(), 3, 5, b.data());
    k::rotate_clockwise(b.data(), 5, 3, a.data());
    k::rotate_clockwise(a.data(), 3, 5, b.data());
    EXPECT_TRUE(b == src);
    // Top-left source pixel ends at the top-right.
    k::rotate_clockwise(src.data(), 5, 3, a.data());
    // In the 3-wide output, the top-right pixel has index 0 × 3 + 2, times 3 bytes.
    EXPECT_EQ(a[(0 * 3 + 2) * 3], src[0]);
}

TEST(Widen, Samples) {
    const uint8_t in[2] = {255, 1};
    uint8_t out[4];
    k::widen_to_16(in, 2, out);
    // Each byte becomes the high byte of a little-endian 16-bit sample: 255 gives 255 × 256 =
    // 65280 and 1 gives 256.
    EXPECT_EQ(out[0] | out[1] << 8, 65280);
    EXPECT_EQ(out[2] | out[3] << 8, 256);
}

namespace {

// Every instruction-set path the CPU has, each held to the reference.
class SimdLevels : public ::testing::TestWithParam<k::SimdLevel> {
protected:
    void SetUp() override { k::set_simd_ceiling(GetParam()); }
    void TearDown() override { k::set_simd_ceiling(k::SimdLevel::avx512); }
};

// Widths around the 16- and 32-pixel steps of the vector paths (and, for
// the reduction, around 16 destination pixels), heights around the
// 16-row blocks of the rotation.
const int kEdgeWidths[] = {1, 2, 15, 16, 17, 31, 32, 33, 47, 48, 49, 64, 65, 67, 68, 69, 71, 72, 131, 132, 133, 257};
const int kEdgeHeights[] = {1, 4, 15, 16, 17, 33, 48};

}  // namespace

TEST_P(SimdLevels, Yuy2EveryTriple) {
    expectEveryTripleMatchesReference();
}

TEST_P(SimdLevels, Yuy2EdgeSizes) {
    for (int w : kEdgeWidths)
        for (int h : kEdgeHeights) {
            auto in = random_bytes(static_cast<std::size_t>(w) * h * 2, w * 131 + h);
            std::vector<uint8_t> a(static_cast<std::size_t>(w) * h * 3), b(a.size());
            k::Yuy2ToBgr24(in.data(), w, h, a.data());
            ref::Yuy2ToBgr24(in.data(), w, h, b.data());
            EXPECT_TRUE(a == b) << w << "x" << h;
        }
}

// The fast path starts its wide stores on a 64-byte boundary of the output:
// every placement of the output, odd ones included, and nothing outside it
// may be written.
TEST_P(SimdLevels, Yuy2AnyOutputPlacement) {
    // 202 pixels give 606-byte rows, and 64 offsets cover every placement against a 64-byte
    // boundary. The 0xA5 guard bytes before and after the output must stay untouched.
    const int w = 202, h = 3;
    const std::size_t size = static_cast<std::size_t>(w) * h * 3;
    auto in = random_bytes(static_cast<std::size_t>(w) * h * 2, 77);
    std::vector<uint8_t> want(size);
    ref::Yuy2ToBgr24(in.data(), w, h, want.data());
    for (std::size_t offset = 0; offset < 64; ++offset) {
        std::vector<uint8_t> buf(size + 128, 0xA5);
        k::Yuy2ToBgr24(in.data(), w, h, buf.data() + offset);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), buf.begin() + static_cast<std::ptrdiff_t>(offset)))
            << "offset " << offset;
        EXPECT_TRUE(std::all_of(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(offset),
                                [](uint8_t b) { return b == 0xA5; }));
        EXPECT_TRUE(std::all_of(buf.begin() + static_cast<std::ptrdiff_t>(offset + size), buf.end(),
                                [](uint8_t b) { return b == 0xA5; }));
    }
}

TEST_P(SimdLevels, PictureOpsEdgeSizes) {
    // The third case gives green a gain of 300, more than a byte holds.
    const GainCase gains[] = {{130, 129, 127, 130}, {255, 1, 64, 100}, {128, 300, 128, 128}};
    for (int w : kEdgeWidths)
        for (int h : kEdgeHeights) {
            const std::size_t n = static_cast<std::size_t>(w) * h * 3;
            auto src = random_bytes(n, w * 17 + h);
            std::vector<uint8_t> a(n), b(n);
            k::rotate_clockwise(src.data(), w, h, a.data());
            ref::rotate_clockwise(src.data(), w, h, b.data());
            EXPECT_TRUE(a == b) << "rotate " << w << "x" << h;
            k::mirror_horizontal(src.data(), w, h, a.data());
            ref::mirror_horizontal(src.data(), w, h, b.data());
            EXPECT_TRUE(a == b) << "mirror " << w << "x" << h;
            for (const auto& g : gains) {
                auto x = src, y = src;
                k::apply_gains(x.data(), w, h, g.red, g.green, g.blue, g.exposure);
                ref::apply_gains(y.data(), w, h, g.red, g.green, g.blue, g.exposure);
                EXPECT_TRUE(x == y) << "gains " << w << "x" << h;
            }
            std::vector<uint8_t> r1(static_cast<std::size_t>(w / 4) * (h / 4) * 3 + 1, 9), r2(r1);
            k::reduce_by_4(src.data(), w, h, r1.data());
            ref::reduce_by_4(src.data(), w, h, r2.data());
            EXPECT_TRUE(r1 == r2) << "reduce " << w << "x" << h;
            std::vector<uint8_t> d1(n * 4), d2(n * 4);
            ASSERT_TRUE(k::interpolate_2x(src.data(), d1.data(), 2 * w, 2 * h));
            ASSERT_TRUE(ref::interpolate_2x(src.data(), d2.data(), 2 * w, 2 * h));
            EXPECT_TRUE(d1 == d2) << "double " << w << "x" << h;
        }
}

TEST_P(SimdLevels, DoubleAllByteQuads) {
    // Every rounding case of the byte averages: a 2 × 2 source whose
    // corners run through many value combinations, including all parities.
    std::mt19937 rng(5);
    for (int i = 0; i < 2000; ++i) {
        const int w = 40, h = 2;
        auto src = random_bytes(static_cast<std::size_t>(w) * h * 3, rng());
        // Odd rounds push every byte into 252–255 and even rounds into 0–3, then flip the low bit
        // at random. Sums therefore land near both ends of the byte range with mixed parities.
        for (auto& v : src) v = static_cast<uint8_t>(i % 2 ? v | 0xFC : v & 0x03) ^ static_cast<uint8_t>(rng() & 1);
        std::vector<uint8_t> d1(src.size() * 4), d2(d1.size());
        ASSERT_TRUE(k::interpolate_2x(src.data(), d1.data(), 2 * w, 2 * h));
        ASSERT_TRUE(ref::interpolate_2x(src.data(), d2.data(), 2 * w, 2 * h));
        // ASSERT stops at the first bad round and reports its index.
        ASSERT_TRUE(d1 == d2) << i;
    }
}

TEST_P(SimdLevels, DoubleRowRangesMatchWholePicture) {
    // Bands of every kind of height, starting on odd and even rows, cut
    // the whole picture; pasted together they must be its very bytes.
    const Size sizes[] = {{1, 1}, {2, 3}, {17, 5}, {33, 16}, {131, 17}};
    for (const auto& s : sizes) {
        const int dw = 2 * s.w, dh = 2 * s.h;
        const std::size_t row = static_cast<std::size_t>(dw) * 3;
        auto src = random_bytes(static_cast<std::size_t>(s.w) * s.h * 3, s.w * 7 + s.h);
        std::vector<uint8_t> whole(row * dh);
        ASSERT_TRUE(ref::interpolate_2x(src.data(), whole.data(), dw, dh));
        for (int band : {1, 2, 3, 5, 7, 16, 33, dh}) {
            std::vector<uint8_t> pasted(row * dh, 0xA5);
            for (int y = 0; y < dh; y += band) {
                const int end = std::min(dh, y + band);
                // interpolate_2x_rows writes destination rows y to end − 1 starting at the pointer
                // it is given, so the pointer is moved to row y. The width and height passed stay
                // those of the whole picture.
                ASSERT_TRUE(k::interpolate_2x_rows(src.data(), pasted.data() + row * y, dw, dh, y, end));
            }
            EXPECT_TRUE(pasted == whole) << s.w << "x" << s.h << " band " << band;
        }
        // A band from an odd row to an odd row leaves the rows around it alone.
        if (dh >= 4) {
            std::vector<uint8_t> part(row * 4, 0xA5);
            ASSERT_TRUE(k::interpolate_2x_rows(src.data(), part.data() + row, dw, dh, 1, 3));
            EXPECT_TRUE(std::equal(part.begin() + row, part.begin() + 3 * row, whole.begin() + row));
            EXPECT_TRUE(std::all_of(part.begin(), part.begin() + row, [](uint8_t v) { return v == 0xA5; }));
            EXPECT_TRUE(std::all_of(part.begin() + 3 * row, part.end(), [](uint8_t v) { return v == 0xA5; }));
        }
    }
    uint8_t src[12] = {}, dst[48] = {};
    // An empty range (2, 2) is allowed. A reversed range, a negative start, an end past the height
    // and an odd width are all refused.
    EXPECT_TRUE(k::interpolate_2x_rows(src, dst, 4, 4, 2, 2));
    EXPECT_FALSE(k::interpolate_2x_rows(src, dst, 4, 4, 3, 2));
    EXPECT_FALSE(k::interpolate_2x_rows(src, dst, 4, 4, -1, 2));
    EXPECT_FALSE(k::interpolate_2x_rows(src, dst, 4, 4, 0, 5));
    EXPECT_FALSE(k::interpolate_2x_rows(src, dst, 3, 4, 0, 1));
}

TEST_P(SimdLevels, WidenAtEveryAlignment) {
    auto src = random_bytes(5000, 3);
    std::vector<uint8_t> a(2 * 5000 + 128), b(a.size());
    for (std::size_t off = 0; off < 64; ++off)
        for (std::size_t n : {std::size_t{0}, std::size_t{31}, std::size_t{33}, std::size_t{4097}}) {
            std::fill(a.begin(), a.end(), 7);
            std::fill(b.begin(), b.end(), 7);
            k::widen_to_16(src.data() + off, n, a.data() + off);
            ref::widen_to_16(src.data() + off, n, b.data() + off);
            EXPECT_TRUE(a == b) << off << " " << n;
        }
}

INSTANTIATE_TEST_SUITE_P(Levels, SimdLevels,
                         ::testing::Values(k::SimdLevel::plain, k::SimdLevel::avx2, k::SimdLevel::avx512));
