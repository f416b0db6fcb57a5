// Every YUY2 (Y, U, V) triple with the chroma changing from pair to pair
// and the two Y of a pair swapped irregularly, so that each triple meets
// the vector paths at many positions within a step (the every-triple test
// in kernels_test.cpp keeps one chroma pair per row).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kernels/dispatch.h"
#include "kernels/kernels.h"
#include "kernels/reference.h"

namespace k = tollvane::kernels;
namespace ref = tollvane::kernels::reference;

namespace {

class Yuy2Mixed : public ::testing::TestWithParam<k::SimdLevel> {
protected:
    void SetUp() override { k::set_simd_ceiling(GetParam()); }
    void TearDown() override { k::set_simd_ceiling(k::SimdLevel::avx512); }
};

TEST_P(Yuy2Mixed, EveryTripleAtShiftingPositions) {
    // 128 × 65536 pairs: for each j, Y = 2j and 2j + 1 with every chroma
    // pair once (an odd multiplier permutes the 65536 values).
    const std::size_t pairs = 128u * 65536u;
    const int w = 4096, h = static_cast<int>(pairs * 2 / w);
    std::vector<uint8_t> in(pairs * 4);
    for (std::size_t kp = 0; kp < pairs; ++kp) {
        const uint32_t j = static_cast<uint32_t>(kp >> 16);
        const uint32_t uv = (static_cast<uint32_t>(kp) * 40503u + j * 12345u) & 0xFFFFu;
        const bool swap = ((kp ^ (kp >> 3) ^ (kp >> 7)) & 1) != 0;
        uint8_t* q = &in[kp * 4];
        q[0] = static_cast<uint8_t>(2 * j + (swap ? 1 : 0));
        q[1] = static_cast<uint8_t>(uv >> 8);
        q[2] = static_cast<uint8_t>(2 * j + (swap ? 0 : 1));
        q[3] = static_cast<uint8_t>(uv & 255);
    }
    std::vector<uint8_t> a(pairs * 6), b(a.size());
    k::Yuy2ToBgr24(in.data(), w, h, a.data());
    ref::Yuy2ToBgr24(in.data(), w, h, b.data());
    EXPECT_TRUE(a == b);
    // The same bytes as one row of odd width, so pairs straddle rows.
    const int w2 = 4097, h2 = static_cast<int>(pairs * 2 / w2);
    std::vector<uint8_t> c(static_cast<std::size_t>(w2) * h2 * 3), d(c.size());
    k::Yuy2ToBgr24(in.data(), w2, h2, c.data());
    ref::Yuy2ToBgr24(in.data(), w2, h2, d.data());
    EXPECT_TRUE(c == d);
}

INSTANTIATE_TEST_SUITE_P(Levels, Yuy2Mixed,
                         ::testing::Values(k::SimdLevel::plain, k::SimdLevel::avx2, k::SimdLevel::avx512));

}  // namespace
