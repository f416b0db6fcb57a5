// ResizeBilinear. Positions and weights are computed once per column and
// per row with the reference's expressions; the end columns and rows get
// the weights (1, 0) on the same sample, which reproduces the copy exactly
// (s × 1 + s × 0 = s), so the inner loops need no branch.
//
// Destination rows are made from two horizontally resized source rows,
// kept in a two-row cache per thread, so there is no intermediate picture.
// The vertical step of a row uses one pair of weights for every sample;
// for most rows it is done with three byte tables (below) instead of
// double arithmetic, with the same bytes.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#if defined(__x86_64__)
#include "kernels/avx512.h"
#endif

#include "kernels/dispatch.h"
#include "kernels/kernels.h"
#include "kernels/parallel.h"
#include "kernels/simd.h"

namespace tollvane::kernels {

namespace {

struct Tap {
    std::vector<int> k0, k1;
    std::vector<double> w0, w1;
};

Tap make_taps(int dstLen, int srcLen, bool vertical) {
    Tap t;
    t.k0.resize(dstLen);
    t.k1.resize(dstLen);
    t.w0.resize(dstLen);
    t.w1.resize(dstLen);
    for (int j = 0; j < dstLen; ++j) {
        double x = dstLen > 1 ? static_cast<double>(j) / (dstLen - 1) * (srcLen - 1) : 0.0;
        int k = static_cast<int>(x);
        if (j == 0 || j == dstLen - 1 || srcLen == 1) {
            t.k0[j] = t.k1[j] = k;
            t.w0[j] = 1.0;
            t.w1[j] = 0.0;
        } else {
            double f = x - k;
            t.k0[j] = k;
            t.k1[j] = vertical ? static_cast<int>(x + 1) : k + 1;
            t.w0[j] = 1 - f;
            t.w1[j] = f;
        }
    }
    return t;
}

TOLLVANE_CLONES
void horizontal_row(const uint8_t* s, uint8_t* m, int dw, const int* k0, const double* w0,
                    const double* w1) {
    for (int j = 0; j < dw; ++j) {
        const uint8_t* a = s + static_cast<std::size_t>(k0[j]) * 3;
        // k1 is k0 + 1 except at the copied ends, where its weight is 0 and
        // k0 itself is read instead (keeps the read inside the row).
        const uint8_t* b = w1[j] != 0.0 ? a + 3 : a;
        for (int ch = 0; ch < 3; ++ch)
            m[j * 3 + ch] = static_cast<uint8_t>(static_cast<int>(a[ch] * w0[j] + b[ch] * w1[j]));
    }
}

TOLLVANE_CLONES
void vertical_row(const uint8_t* a, const uint8_t* b, uint8_t* d, std::size_t n, double w0,
                  double w1) {
    for (std::size_t c = 0; c < n; ++c)
        d[c] = static_cast<uint8_t>(static_cast<int>(a[c] * w0 + b[c] * w1));
}

// The vertical step a·w0 + b·w1 (doubles, truncated) by tables. With
// b = a + d the exact value is a + d·w1 + a·δ, δ = w0 + w1 − 1 (|δ| ≤ 2⁻⁵³),
// and the double result lies within 2⁻⁴² of a + d·w1. So when d·w1 is more
// than 2⁻⁴¹ away from an integer the byte is a + ⌊d·w1⌋, whatever a is:
// up[d] = ⌊d·w1⌋ and down[d] = ⌈d·w1⌉ (for b = a − d) hold for every a.
// Equal samples (d = 0: a·w0 + a·w1 may land just below a) take same[a],
// evaluated in doubles. A row with any d too close to an integer is not
// tabled (exact = false) and is done in doubles.
struct VerticalTables {
    alignas(64) uint8_t up[256];
    alignas(64) uint8_t down[256];
    alignas(64) uint8_t same[256];
    bool exact = false;
};

void build_vertical_tables(double w0, double w1, VerticalTables& t) {
    // The product d·w1 in doubles is within 2⁻⁴⁵ of the exact one, far
    // inside the margin: a fraction found above it is above 2⁻⁴¹ exactly.
    constexpr double kMargin = 0x1p-40;
    t.exact = false;
    for (int d = 1; d < 256; ++d) {
        const double x = w1 * d;
        const double fl = std::floor(x);
        const double frac = x - fl;
        if (frac < kMargin || frac > 1 - kMargin) return;
        t.up[d] = static_cast<uint8_t>(fl);
        t.down[d] = static_cast<uint8_t>(fl + 1);
    }
    t.up[0] = t.down[0] = 0;
    for (int a = 0; a < 256; ++a) t.same[a] = static_cast<uint8_t>(static_cast<int>(a * w0 + a * w1));
    t.exact = true;
}

void vertical_tables_plain(const uint8_t* a, const uint8_t* b, uint8_t* d, std::size_t n,
                           const VerticalTables& t) {
    for (std::size_t c = 0; c < n; ++c) {
        const int x = a[c], y = b[c];
        d[c] = static_cast<uint8_t>(x == y ? t.same[x] : y > x ? x + t.up[y - x] : x - t.down[x - y]);
    }
}

#if defined(__x86_64__)
TOLLVANE_AVX512_BEGIN
// vertical_tables_plain, 64 samples a step; returns the samples done.
TOLLVANE_AVX512
std::size_t vertical_tables_avx512(const uint8_t* a, const uint8_t* b, uint8_t* d, std::size_t n,
                                   const VerticalTables& t) {
    __m512i up[4], down[4], same[4];
    for (int q = 0; q < 4; ++q) {
        up[q] = _mm512_load_si512(t.up + 64 * q);
        down[q] = _mm512_load_si512(t.down + 64 * q);
        same[q] = _mm512_load_si512(t.same + 64 * q);
    }
    std::size_t c = 0;
    for (; c + 64 <= n; c += 64) {
        const __m512i x = _mm512_loadu_si512(a + c), y = _mm512_loadu_si512(b + c);
        const __mmask64 rising = _mm512_cmpgt_epu8_mask(y, x);
        const __mmask64 equal = _mm512_cmpeq_epi8_mask(x, y);
        const __m512i diff = _mm512_or_si512(_mm512_subs_epu8(y, x), _mm512_subs_epu8(x, y));
        const __mmask64 diffHigh = _mm512_movepi8_mask(diff);
        __m512i r = _mm512_sub_epi8(x, avx512::lookup256(down, diff, diffHigh));
        r = _mm512_mask_add_epi8(r, rising, x, avx512::lookup256(up, diff, diffHigh));
        r = _mm512_mask_mov_epi8(r, equal, avx512::lookup256(same, x));
        _mm512_storeu_si512(d + c, r);
    }
    return c;
}

// Groups of 8 destination columns for the vector horizontal step: base is
// the byte where the group's 64-byte source window starts, idx holds in the
// low byte of dword i the offset of column i's left pixel in the window.
// A group whose pixels (and right neighbours) do not fit the window, and
// the columns after the last whole group, are left to horizontal_row.
struct HGroup {
    alignas(64) uint8_t idx[64];
    int base = 0;
    bool usable = false;
};

std::vector<HGroup> make_groups(const Tap& h, int dw) {
    std::vector<HGroup> groups(static_cast<std::size_t>(dw / 8));
    for (std::size_t g = 0; g < groups.size(); ++g) {
        HGroup& gr = groups[g];
        const int j0 = static_cast<int>(8 * g), kb = h.k0[j0];
        std::memset(gr.idx, 0, sizeof gr.idx);
        gr.base = 3 * kb;
        gr.usable = 3 * (h.k0[j0 + 7] - kb) + 5 <= 63;
        for (int i = 0; i < 8 && gr.usable; ++i) gr.idx[4 * i] = static_cast<uint8_t>(3 * (h.k0[j0 + i] - kb));
    }
    return groups;
}

// Output byte 3i + c of a group: channel c of column i, from the blue-green
// bytes (B0..7 G0..7) or the red ones (+ 64).
constexpr avx512::Index64 kInterleave24 = avx512::make_index([](int j) {
    const int i = j / 3, c = j % 3;
    return j >= 24 ? 0 : c == 0 ? i : c == 1 ? 8 + i : 64 + i;
});

// horizontal_row with 8 columns a step in doubles: the same products and
// sums (a·w0 + b·w1, truncated). At the copied ends w1 is 0, so whatever b
// is read (the next pixel, or 0 past the row's end) adds nothing.
TOLLVANE_AVX512
void horizontal_row_avx512(const uint8_t* s, uint8_t* m, int sw, int dw, const HGroup* groups, const int* k0,
                           const double* w0, const double* w1) {
    const std::size_t rowBytes = static_cast<std::size_t>(sw) * 3;
    const __m512i interleave = avx512::load_index(kInterleave24);
    const __mmask64 lowDwordBytes = 0x11111111;
    const int n = dw / 8;
    for (int g = 0; g < n; ++g) {
        const HGroup& gr = groups[g];
        uint8_t* out = m + 24 * g;
        if (!gr.usable) {
            horizontal_row(s, out, 8, k0 + 8 * g, w0 + 8 * g, w1 + 8 * g);
            continue;
        }
        const std::size_t left = rowBytes - static_cast<std::size_t>(gr.base);
        const __m512i window = left >= 64 ? _mm512_loadu_si512(s + gr.base)
                                          : _mm512_maskz_loadu_epi8((__mmask64{1} << left) - 1, s + gr.base);
        const __m512i idx = _mm512_load_si512(gr.idx);
        const __m512d W0 = _mm512_loadu_pd(w0 + 8 * g), W1 = _mm512_loadu_pd(w1 + 8 * g);
        __m256i ch[3];
        #pragma GCC unroll 3
        for (int c = 0; c < 3; ++c) {
            const __m512i ia = _mm512_add_epi8(idx, _mm512_set1_epi8(static_cast<char>(c)));
            const __m512i ib = _mm512_add_epi8(idx, _mm512_set1_epi8(static_cast<char>(c + 3)));
            const __m512d A = _mm512_cvtepi32_pd(
                _mm512_castsi512_si256(_mm512_maskz_permutexvar_epi8(lowDwordBytes, ia, window)));
            const __m512d B = _mm512_cvtepi32_pd(
                _mm512_castsi512_si256(_mm512_maskz_permutexvar_epi8(lowDwordBytes, ib, window)));
            ch[c] = _mm512_cvttpd_epi32(_mm512_add_pd(_mm512_mul_pd(A, W0), _mm512_mul_pd(B, W1)));
        }
        const __m128i bg = _mm512_cvtepi32_epi8(_mm512_inserti64x4(_mm512_castsi256_si512(ch[0]), ch[1], 1));
        const __m128i r = _mm512_cvtepi32_epi8(_mm512_castsi256_si512(ch[2]));
        const __m512i bgr = _mm512_permutex2var_epi8(_mm512_castsi128_si512(bg), interleave, _mm512_castsi128_si512(r));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm512_castsi512_si128(bgr));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm512_extracti32x4_epi32(bgr, 1));
    }
    horizontal_row(s, m + 24 * n, dw - 8 * n, k0 + 8 * n, w0 + 8 * n, w1 + 8 * n);
}
TOLLVANE_AVX512_END
#endif

void vertical_step(const uint8_t* a, const uint8_t* b, uint8_t* d, std::size_t n, double w0, double w1,
                   VerticalTables& tables) {
    if (w1 == 0.0) {  // a·1 + b·0 = a exactly
        std::memcpy(d, a, n);
        return;
    }
    build_vertical_tables(w0, w1, tables);
    if (!tables.exact) {
        vertical_row(a, b, d, n, w0, w1);
        return;
    }
    std::size_t c = 0;
#if defined(__x86_64__)
    if (simd_level() == SimdLevel::avx512) c = vertical_tables_avx512(a, b, d, n, tables);
#endif
    vertical_tables_plain(a + c, b + c, d + c, n - c, tables);
}

// Destination row j straight from the source, sample by sample, for when
// not even the row cache can be had.
void direct_row(const uint8_t* src, int sw, int j, uint8_t* d, int dw, const Tap& h, const Tap& v) {
    auto mid = [&](int k, int col, int ch) {
        const uint8_t* s = src + (static_cast<std::size_t>(k) * sw + h.k0[col]) * 3 + ch;
        const uint8_t b = h.w1[col] != 0.0 ? s[3] : s[0];
        return static_cast<uint8_t>(static_cast<int>(s[0] * h.w0[col] + b * h.w1[col]));
    };
    for (int col = 0; col < dw; ++col)
        for (int ch = 0; ch < 3; ++ch) {
            const uint8_t a = mid(v.k0[j], col, ch);
            const uint8_t b = v.w1[j] != 0.0 ? mid(v.k1[j], col, ch) : a;
            d[col * 3 + ch] = static_cast<uint8_t>(static_cast<int>(a * v.w0[j] + b * v.w1[j]));
        }
}

}  // namespace

bool ResizeBilinear(const uint8_t* src, int sw, int sh, uint8_t* dst, int dw, int dh) {
    if (sw < 1 || sh < 1 || dw < 1 || dh < 1) return false;
    const std::size_t midStride = static_cast<std::size_t>(dw) * 3;
    Tap h, v;
    try {
        h = make_taps(dw, sw, false);
        v = make_taps(dh, sh, true);
    } catch (const std::bad_alloc&) {
        return false;
    }
#if defined(__x86_64__)
    // Column groups for the vector horizontal step (none: the plain loop).
    std::vector<HGroup> groups;
    if (simd_level() == SimdLevel::avx512) {
        try {
            groups = make_groups(h, dw);
        } catch (const std::bad_alloc&) {
            groups.clear();
        }
    }
#endif
    parallel_for(static_cast<std::size_t>(dh), midStride * 3, [&](std::size_t r0, std::size_t r1) {
        // Two cached rows and the tables of this pass.
        std::unique_ptr<uint8_t[]> rows(new (std::nothrow) uint8_t[2 * midStride]);
        std::unique_ptr<VerticalTables> tables(new (std::nothrow) VerticalTables);
        if (!rows || !tables) {
            for (std::size_t j = r0; j < r1; ++j) direct_row(src, sw, static_cast<int>(j), dst + j * midStride, dw, h, v);
            return;
        }
        uint8_t* cache[2] = {rows.get(), rows.get() + midStride};
        int cached[2] = {-1, -1};
        // The horizontally resized source row k, from the cache or made now
        // in place of the entry that does not hold row `keep`.
        auto row = [&](int k, int keep) -> const uint8_t* {
            for (int e = 0; e < 2; ++e)
                if (cached[e] == k) return cache[e];
            const int e = cached[0] == keep ? 1 : 0;
            const uint8_t* srow = src + static_cast<std::size_t>(k) * sw * 3;
#if defined(__x86_64__)
            if (!groups.empty())
                horizontal_row_avx512(srow, cache[e], sw, dw, groups.data(), h.k0.data(), h.w0.data(), h.w1.data());
            else
#endif
                horizontal_row(srow, cache[e], dw, h.k0.data(), h.w0.data(), h.w1.data());
            cached[e] = k;
            return cache[e];
        };
        for (std::size_t j = r0; j < r1; ++j) {
            const int k0 = v.k0[j], k1 = v.k1[j];
            const bool two = v.w1[j] != 0.0;
            const uint8_t* a = row(k0, two ? k1 : -1);
            const uint8_t* b = two ? row(k1, k0) : a;
            vertical_step(a, b, dst + j * midStride, midStride, v.w0[j], v.w1[j], *tables);
        }
    });
    return true;
}

}  // namespace tollvane::kernels
