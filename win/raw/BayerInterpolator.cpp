/*
 * Demosaics an 8-bit Bayer mosaic into 24-bit BGR, with blue samples at even rows and columns, red
 * at odd ones and green elsewhere. Allocate sizes a buffer with a two-sample border on each side,
 * and Fill copies the raw samples into it with reflected edges. Then either the per-site
 * Interpolate calls or InterpolateAll produce pixels. Every kernel weighs its neighbours with
 * weights summing to 64 and shifts the sum right by 6. InterpolateAll processes row pairs in
 * parallel, using the AVX-512 path for 32 cells at a time when the CPU reports it.
 */
#include "win/raw/BayerInterpolator.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "kernels/dispatch.h"
#include "kernels/parallel.h"
#include "kernels/simd.h"

#if defined(__x86_64__)
#include "kernels/avx512.h"
#endif

namespace tollvane::win {

namespace {

// Padded index → raw index: the border repeats the edge samples.
inline int border(int r, int n) {
    // Maps a padded row or column r to a raw index by reflecting about the edge; with n = 4, r =
    // 0..7 maps to 1, 0, 0, 1, 2, 3, 3, 2.
    if (r < 2) return 1 - r;
    if (r < n + 2) return r - 2;
    return 2 * n + 1 - r;
}

inline uint8_t to_value(int sum) {
    // Divides by 64. Every kernel here has weights summing to 64 over samples of at most 255, so v
    // is a weighted average in 0..255.
    int v = sum >> 6;
    return static_cast<uint8_t>(v > 254 ? 255 : v);
}

// One output row pair (raw rows i, i + 1) of the mosaic. p points at the
// padded sample of raw (i, 0); s is the padded stride. Kernels as in the
// per-pixel calls, written over whole rows so that they vectorise.
TOLLVANE_CLONES
void demosaic_rows(const uint8_t* p, std::ptrdiff_t s, int width, uint8_t* out0, uint8_t* out1) {
    // Each cell is two columns wide and writes two BGR pixels (6 bytes) to each of the two output
    // rows. Reads reach two rows and two columns beyond the cell, and the padding supplies those
    // at the edges.
    const int cells = width / 2;
    for (int c = 0; c < cells; ++c) {
        // Blue site at (i, 2c): centre b.
        const uint8_t* b = p + 2 * c;
        // Blue at its own site: the centre weighs 36, the four same-colour samples two away 6
        // each, and the four diagonal ones two away 1 each; 36 + 24 + 4 = 64.
        int blue = 36 * b[0] + 6 * (b[-2] + b[2] + b[-2 * s] + b[2 * s]) +
                   (b[-2 * s - 2] + b[-2 * s + 2] + b[2 * s - 2] + b[2 * s + 2]);
        // Green from the four direct neighbours at 14 each and eight samples a knight's move away
        // at 1 each: 56 + 8 = 64.
        int green = 14 * (b[-1] + b[1] + b[-s] + b[s]) +
                    (b[-s - 2] + b[-s + 2] + b[s - 2] + b[s + 2] + b[-2 * s - 1] + b[-2 * s + 1] +
                     b[2 * s - 1] + b[2 * s + 1]);
        // The four diagonal neighbours are red sites, weighed 4 x 16 = 64.
        int red = 16 * (b[-s - 1] + b[-s + 1] + b[s - 1] + b[s + 1]);
        uint8_t* o = out0 + 6 * c;
        o[0] = to_value(blue);
        o[1] = to_value(green);
        o[2] = to_value(red);

        // Green on a blue row at (i, 2c + 1).
        const uint8_t* g = b + 1;
        // On a blue row the left and right neighbours are blue and those above and below are red.
        // So blue takes the horizontal weights and red the vertical ones, 2 x 24 + 4 x 4 = 64
        // each. Green weighs its own sample 24, diagonal greens 8 and greens two away 2.
        blue = 24 * (g[-1] + g[1]) + 4 * (g[-2 * s - 1] + g[-2 * s + 1] + g[2 * s - 1] + g[2 * s + 1]);
        green = 24 * g[0] + 8 * (g[-s - 1] + g[-s + 1] + g[s - 1] + g[s + 1]) +
                2 * (g[-2] + g[2] + g[-2 * s] + g[2 * s]);
        red = 24 * (g[-s] + g[s]) + 4 * (g[-s - 2] + g[-s + 2] + g[s - 2] + g[s + 2]);
        o[3] = to_value(blue);
        o[4] = to_value(green);
        o[5] = to_value(red);

        // Green on a red row at (i + 1, 2c).
        const uint8_t* h = b + s;
        // On the red row the roles swap: blue sits above and below, and red sits left and right.
        blue = 24 * (h[-s] + h[s]) + 4 * (h[-s - 2] + h[-s + 2] + h[s - 2] + h[s + 2]);
        green = 24 * h[0] + 8 * (h[-s - 1] + h[-s + 1] + h[s - 1] + h[s + 1]) +
                2 * (h[-2] + h[2] + h[-2 * s] + h[2 * s]);
        red = 24 * (h[-1] + h[1]) + 4 * (h[-2 * s - 1] + h[-2 * s + 1] + h[2 * s - 1] + h[2 * s + 1]);
        o = out1 + 6 * c;
        o[0] = to_value(blue);
        o[1] = to_value(green);
        o[2] = to_value(red);

        // Red site at (i + 1, 2c + 1).
        const uint8_t* r = h + 1;
        // The red site mirrors the blue site with the two colours exchanged.
        red = 36 * r[0] + 6 * (r[-2] + r[2] + r[-2 * s] + r[2 * s]) +
              (r[-2 * s - 2] + r[-2 * s + 2] + r[2 * s - 2] + r[2 * s + 2]);
        green = 14 * (r[-1] + r[1] + r[-s] + r[s]) +
                (r[-s - 2] + r[-s + 2] + r[s - 2] + r[s + 2] + r[-2 * s - 1] + r[-2 * s + 1] +
                 r[2 * s - 1] + r[2 * s + 1]);
        blue = 16 * (r[-s - 1] + r[-s + 1] + r[s - 1] + r[s + 1]);
        o[3] = to_value(blue);
        o[4] = to_value(green);
        o[5] = to_value(red);
    }
}

#if defined(__x86_64__)
TOLLVANE_AVX512_BEGIN
namespace avx = kernels::avx512;

// Sample (dr, dc) from the cell corner (i, 2c) of 32 cells in 16-bit lanes:
// lane k holds cell c0 + k. A 64-byte load starting on an even column gives
// the even columns in the low bytes of its words and the odd ones in the
// high bytes.
TOLLVANE_AVX512 inline __m512i sample(const uint8_t* p, std::ptrdiff_t s, int dr, int dc) {
    // dc & ~1 rounds down to even: -1 becomes -2, 1 becomes 0 and 3 becomes 2. For odd dc the
    // wanted byte is then the high byte of each word, taken by the shift; for even dc it is the
    // low byte, taken by the mask. Lane k thus reads column 2k + dc from the cell corner.
    const int even = dc & ~1;  // −2, 0 or 2
    const __m512i v = _mm512_loadu_si512(p + dr * s + even);
    return (dc & 1) ? _mm512_srli_epi16(v, 8) : _mm512_and_si512(v, _mm512_set1_epi16(0xFF));
}

// Lane-wise 16-bit helpers. mullo keeps the low 16 bits, which hold the whole product because the
// sums stay at most 64 x 255 = 16320.
TOLLVANE_AVX512 inline __m512i add(__m512i a, __m512i b) { return _mm512_add_epi16(a, b); }
TOLLVANE_AVX512 inline __m512i add4(__m512i a, __m512i b, __m512i c, __m512i d) {
    return _mm512_add_epi16(_mm512_add_epi16(a, b), _mm512_add_epi16(c, d));
}
TOLLVANE_AVX512 inline __m512i mul(__m512i a, int k) {
    return _mm512_mullo_epi16(a, _mm512_set1_epi16(static_cast<short>(k)));
}
// A logical shift by 6, the lane form of to_value without its clamp.
TOLLVANE_AVX512 inline __m512i done(__m512i sum) { return _mm512_srli_epi16(sum, 6); }

// The four kernels of demosaic_rows for 32 cells at a time (all sums are at
// most 64 × 255, so they fit 16-bit lanes and need no clamp after >> 6).
// Returns the number of cells done; the rest is left to the plain loop.
TOLLVANE_AVX512
int demosaic_rows_avx512(const uint8_t* p, std::ptrdiff_t s, int width, uint8_t* out0, uint8_t* out1) {
    // Offsets are taken from the cell corner, so the green at (0, 1) centres on S(0, 1) and the
    // red site's reach extends to S(3, 3). Each S call is its own 64-byte load.
    const int cells = width / 2;
    int c = 0;
    // The loads of a step reach 66 bytes past the step's first column: the
    // padded row has 2 of them beyond the picture.
    for (; c + 32 <= cells; c += 32) {
        const uint8_t* q = p + 2 * c;
#define S(dr, dc) sample(q, s, dr, dc)
        // Blue site (0, 0).
        const __m512i bB = done(add(add(mul(S(0, 0), 36), mul(add4(S(0, -2), S(0, 2), S(-2, 0), S(2, 0)), 6)),
                                    add4(S(-2, -2), S(-2, 2), S(2, -2), S(2, 2))));
        const __m512i bG = done(add(mul(add4(S(0, -1), S(0, 1), S(-1, 0), S(1, 0)), 14),
                                    add(add4(S(-1, -2), S(-1, 2), S(1, -2), S(1, 2)),
                                        add4(S(-2, -1), S(-2, 1), S(2, -1), S(2, 1)))));
        const __m512i bR = done(mul(add4(S(-1, -1), S(-1, 1), S(1, -1), S(1, 1)), 16));
        // Green on the blue row (0, 1).
        const __m512i gB = done(add(mul(add(S(0, 0), S(0, 2)), 24), mul(add4(S(-2, 0), S(-2, 2), S(2, 0), S(2, 2)), 4)));
        const __m512i gG = done(add(add(mul(S(0, 1), 24), mul(add4(S(-1, 0), S(-1, 2), S(1, 0), S(1, 2)), 8)),
                                    mul(add4(S(0, -1), S(0, 3), S(-2, 1), S(2, 1)), 2)));
        const __m512i gR = done(add(mul(add(S(-1, 1), S(1, 1)), 24), mul(add4(S(-1, -1), S(-1, 3), S(1, -1), S(1, 3)), 4)));
        // Green on the red row (1, 0).
        const __m512i hB = done(add(mul(add(S(0, 0), S(2, 0)), 24), mul(add4(S(0, -2), S(0, 2), S(2, -2), S(2, 2)), 4)));
        const __m512i hG = done(add(add(mul(S(1, 0), 24), mul(add4(S(0, -1), S(0, 1), S(2, -1), S(2, 1)), 8)),
                                    mul(add4(S(1, -2), S(1, 2), S(-1, 0), S(3, 0)), 2)));
        const __m512i hR = done(add(mul(add(S(1, -1), S(1, 1)), 24), mul(add4(S(-1, -1), S(-1, 1), S(3, -1), S(3, 1)), 4)));
        // Red site (1, 1).
        const __m512i rR = done(add(add(mul(S(1, 1), 36), mul(add4(S(1, -1), S(1, 3), S(-1, 1), S(3, 1)), 6)),
                                    add4(S(-1, -1), S(-1, 3), S(3, -1), S(3, 3))));
        const __m512i rG = done(add(mul(add4(S(1, 0), S(1, 2), S(0, 1), S(2, 1)), 14),
                                    add(add4(S(0, -1), S(0, 3), S(2, -1), S(2, 3)),
                                        add4(S(-1, 0), S(-1, 2), S(3, 0), S(3, 2)))));
        const __m512i rB = done(mul(add4(S(0, 0), S(0, 2), S(2, 0), S(2, 2)), 16));

        // The first call writes the even output row from the blue-site and green-on-blue results,
        // the second the odd row. In each call, a channel's even-column lanes come before its
        // odd-column lanes.
        avx::store_bgr_pairs(out0 + 6 * c, bB, gB, bG, gG, bR, gR);
        avx::store_bgr_pairs(out1 + 6 * c, hB, rB, hG, rG, hR, rR);
#undef S
    }
    // c is a multiple of 32 and at most cells; width 100 (50 cells) returns 32.
    return c;
}
TOLLVANE_AVX512_END
#endif

void demosaic(const uint8_t* p, std::ptrdiff_t s, int width, uint8_t* out0, uint8_t* out1) {
    int c = 0;
#if defined(__x86_64__)
    // The vector path runs only when simd_level reports avx512; otherwise c stays 0.
    if (kernels::simd_level() == kernels::SimdLevel::avx512) c = demosaic_rows_avx512(p, s, width, out0, out1);
#endif
    // The plain loop starts where the vector loop stopped: for width 100 it gets p + 64 and width
    // 36, the last 18 cells.
    demosaic_rows(p + 2 * c, s, width - 2 * c, out0 + 6 * c, out1 + 6 * c);
}

}  // namespace

bool CBayerInterpolator::Init(const uint8_t* raw, int width, int height) {
    // Allocate is called with its scratch arguments left at their declared defaults. The result is
    // false when raw is null or sizing fails, and Fill is then not run.
    if (!raw || !Allocate(width, height)) return false;
    Fill(raw);
    return true;
}

bool CBayerInterpolator::Allocate(int width, int height, uint8_t* scratch, std::size_t scratchBytes) {
    // Any earlier buffer is dropped first, so a failed call leaves no buffer set.
    padded_ = nullptr;
    owned_.reset();
    // Sizes must be even and at least 2. The border adds 4 to each side, so 640 x 480 gives a
    // stride of 644 and 484 rows.
    if (width < 2 || height < 2 || width % 2 != 0 || height % 2 != 0) return false;
    width_ = width;
    height_ = height;
    stride_ = width + 4;
    rows_ = height + 4;
    const std::size_t bytes = PaddedBytes(width, height);
    // A large enough scratch buffer is used in place and not owned, so it must outlive the reads
    // made through this object. Otherwise a new buffer is owned, and an allocation failure returns
    // false instead of throwing.
    if (scratch != nullptr && scratchBytes >= bytes) {
        padded_ = scratch;
        return true;
    }
    owned_.reset(new (std::nothrow) uint8_t[bytes]);
    padded_ = owned_.get();
    return padded_ != nullptr;
}

void CBayerInterpolator::Fill(const uint8_t* raw) {
    // Needs a successful Allocate first. Each padded row r is filled from raw row border(r, h):
    // the middle w bytes are copied as is, and the two bytes on each side reflect the row's first
    // and last two samples, the same mapping border uses for rows. Each r writes only its own row.
    uint8_t* dst = padded_;
    const int w = width_, h = height_, st = stride_;
    kernels::parallel_for(static_cast<std::size_t>(rows_), static_cast<std::size_t>(st),
                          [&](std::size_t r0, std::size_t r1) {
        for (std::size_t r = r0; r < r1; ++r) {
            const uint8_t* src = raw + static_cast<std::size_t>(border(static_cast<int>(r), h)) * w;
            uint8_t* d = dst + r * st;
            d[0] = src[1];
            d[1] = src[0];
            std::memcpy(d + 2, src, static_cast<std::size_t>(w));
            d[w + 2] = src[w - 1];
            d[w + 3] = src[w - 2];
        }
    });
}

const uint8_t* CBayerInterpolator::finish() {
    // Converts the three sums to BGR in out_ and returns a pointer to it. The next Interpolate
    // call overwrites out_, so callers copy the three bytes at once.
    out_[0] = to_value(sum_blue_);
    out_[1] = to_value(sum_green_);
    out_[2] = to_value(sum_red_);
    return out_;
}

// The three kernel shapes of a colour site: centre (36, 6, 1), cross (14, 1)
// and diagonal (16).
#define CENTRE_KERNEL(i, j)                                                              \
    (36 * P(i, j, 0, 0) + 6 * (P(i, j, 0, -2) + P(i, j, 0, 2) + P(i, j, -2, 0) +         \
                               P(i, j, 2, 0)) +                                          \
     (P(i, j, -2, -2) + P(i, j, -2, 2) + P(i, j, 2, -2) + P(i, j, 2, 2)))
// Weight totals are all 64: cross 4 x 14 + 8, diagonal 4 x 16, green 24 + 4 x 8 + 4 x 2, and
// horizontal and vertical 2 x 24 + 4 x 4.
#define CROSS_KERNEL(i, j)                                                               \
    (14 * (P(i, j, 0, -1) + P(i, j, 0, 1) + P(i, j, -1, 0) + P(i, j, 1, 0)) +            \
     (P(i, j, -1, -2) + P(i, j, -1, 2) + P(i, j, 1, -2) + P(i, j, 1, 2) + P(i, j, -2, -1) + \
      P(i, j, -2, 1) + P(i, j, 2, -1) + P(i, j, 2, 1)))
#define DIAGONAL_KERNEL(i, j) \
    (16 * (P(i, j, -1, -1) + P(i, j, -1, 1) + P(i, j, 1, -1) + P(i, j, 1, 1)))
#define GREEN_KERNEL(i, j)                                                                 \
    (24 * P(i, j, 0, 0) +                                                                  \
     8 * (P(i, j, -1, -1) + P(i, j, -1, 1) + P(i, j, 1, -1) + P(i, j, 1, 1)) +             \
     2 * (P(i, j, 0, -2) + P(i, j, 0, 2) + P(i, j, -2, 0) + P(i, j, 2, 0)))
#define HORIZONTAL_KERNEL(i, j) \
    (24 * (P(i, j, 0, -1) + P(i, j, 0, 1)) + \
     4 * (P(i, j, -2, -1) + P(i, j, -2, 1) + P(i, j, 2, -1) + P(i, j, 2, 1)))
#define VERTICAL_KERNEL(i, j) \
    (24 * (P(i, j, -1, 0) + P(i, j, 1, 0)) + \
     4 * (P(i, j, -1, -2) + P(i, j, -1, 2) + P(i, j, 1, -2) + P(i, j, 1, 2)))

// The same weights as demosaic_rows for one pixel, at the raw row and column that
// InterpolateAllReference passes.
const uint8_t* CBayerInterpolator::InterpolateBlueSite(int i, int j) {
    sum_blue_ = CENTRE_KERNEL(i, j);
    sum_green_ = CROSS_KERNEL(i, j);
    sum_red_ = DIAGONAL_KERNEL(i, j);
    return finish();
}

// The blue site's kernels with red and blue exchanged.
const uint8_t* CBayerInterpolator::InterpolateRedSite(int i, int j) {
    sum_red_ = CENTRE_KERNEL(i, j);
    sum_green_ = CROSS_KERNEL(i, j);
    sum_blue_ = DIAGONAL_KERNEL(i, j);
    return finish();
}

const uint8_t* CBayerInterpolator::InterpolateGreenOnBlueRow(int i, int j) {
    sum_blue_ = HORIZONTAL_KERNEL(i, j);
    sum_green_ = GREEN_KERNEL(i, j);
    sum_red_ = VERTICAL_KERNEL(i, j);
    return finish();
}

const uint8_t* CBayerInterpolator::InterpolateGreenOnRedRow(int i, int j) {
    sum_blue_ = VERTICAL_KERNEL(i, j);
    sum_green_ = GREEN_KERNEL(i, j);
    sum_red_ = HORIZONTAL_KERNEL(i, j);
    return finish();
}

// A serial walk over 2 x 2 cells that calls the four per-site functions and copies each result
// before the next call overwrites it. rgb must hold width x height x 3 bytes.
void CBayerInterpolator::InterpolateAllReference(uint8_t* rgb) {
    const std::size_t rowBytes = static_cast<std::size_t>(width_) * 3;
    for (int i = 0; i < height_; i += 2) {
        for (int j = 0; j < width_; j += 2) {
            uint8_t* p00 = rgb + i * rowBytes + static_cast<std::size_t>(j) * 3;
            uint8_t* p10 = p00 + rowBytes;
            std::memcpy(p00, InterpolateBlueSite(i, j), 3);
            std::memcpy(p00 + 3, InterpolateGreenOnBlueRow(i, j + 1), 3);
            std::memcpy(p10, InterpolateGreenOnRedRow(i + 1, j), 3);
            std::memcpy(p10 + 3, InterpolateRedSite(i + 1, j + 1), 3);
        }
    }
}

void CBayerInterpolator::InterpolateRowPair(int i, uint8_t* out0, uint8_t* out1) const {
    // Padded row i + 2, column 2 holds raw (i, 0). i must be even so the pair starts on a blue
    // row.
    demosaic(padded_ + static_cast<std::size_t>(i + 2) * stride_ + 2, stride_, width_, out0, out1);
}

void CBayerInterpolator::InterpolateAll(uint8_t* rgb) const {
    const std::size_t rowBytes = static_cast<std::size_t>(width_) * 3;
    // One work item per row pair, height / 2 of them. Each item writes only its own two output
    // rows, so the ranges never touch the same bytes.
    kernels::parallel_for(static_cast<std::size_t>(height_ / 2), rowBytes * 2 * 8,
                          [&](std::size_t c0, std::size_t c1) {
        for (std::size_t c = c0; c < c1; ++c) {
            std::size_t i = 2 * c;
            InterpolateRowPair(static_cast<int>(i), rgb + i * rowBytes, rgb + (i + 1) * rowBytes);
        }
    });
}

}  // namespace tollvane::win
