// Gains, decimation, rotation, mirroring, doubling and widening of packed
// 3-byte pictures. Each is a single pass; whole pictures are split by rows
// over the cores.
#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>

#include "kernels/avx512.h"
#endif

#include "kernels/dispatch.h"
#include "kernels/kernels.h"
#include "kernels/parallel.h"
#include "kernels/simd.h"

namespace tollvane::kernels {

namespace {

inline std::size_t px(int x, int y, int w) {
    return (static_cast<std::size_t>(y) * w + x) * 3;
}

uint8_t gain_stage(uint32_t c, uint32_t gain) {
    uint64_t p = static_cast<uint64_t>(c) * gain;
    return p >= 32641 ? 255 : static_cast<uint8_t>(p >> 7);
}

TOLLVANE_CLONES
void gains_rows(uint8_t* p, std::size_t pixels, const uint8_t (*lut)[256]) {
    for (std::size_t i = 0; i < pixels; ++i) {
        p[3 * i] = lut[0][p[3 * i]];
        p[3 * i + 1] = lut[1][p[3 * i + 1]];
        p[3 * i + 2] = lut[2][p[3 * i + 2]];
    }
}

TOLLVANE_CLONES
void double_row(const uint8_t* s0, const uint8_t* s1, uint8_t* d0, uint8_t* d1, int w);

// Output pixels of source columns [x_begin, w); s1 is the next source row
// (or s0 itself on the last row).
void double_row_from(const uint8_t* s0, const uint8_t* s1, uint8_t* d0, uint8_t* d1, int w,
                     int x_begin) {
    for (int x = x_begin; x < w; ++x) {
        int x1 = x + 1 < w ? x + 1 : x;
        for (int ch = 0; ch < 3; ++ch) {
            int a = s0[x * 3 + ch], b = s0[x1 * 3 + ch];
            int c = s1[x * 3 + ch], e = s1[x1 * 3 + ch];
            d0[x * 6 + ch] = static_cast<uint8_t>(a);
            d0[x * 6 + 3 + ch] = static_cast<uint8_t>((a + b) / 2);
            d1[x * 6 + ch] = static_cast<uint8_t>((a + c) / 2);
            d1[x * 6 + 3 + ch] = static_cast<uint8_t>((a + b + c + e) / 4);
        }
    }
}

TOLLVANE_CLONES
void double_row(const uint8_t* s0, const uint8_t* s1, uint8_t* d0, uint8_t* d1, int w) {
    double_row_from(s0, s1, d0, d1, w, 0);
}

TOLLVANE_CLONES
void widen_block(const uint8_t* src, std::size_t n, uint8_t* dst) {
    uint16_t tmp[1024];
    for (std::size_t i0 = 0; i0 < n; i0 += 1024) {
        std::size_t m = std::min<std::size_t>(1024, n - i0);
        for (std::size_t i = 0; i < m; ++i) tmp[i] = static_cast<uint16_t>(src[i0 + i] << 8);
        // Bytes 0, v whatever the host's byte order.
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(dst + 2 * i0, tmp, 2 * m);
        } else {
            for (std::size_t i = 0; i < m; ++i) {
                dst[2 * (i0 + i)] = 0;
                dst[2 * (i0 + i) + 1] = src[i0 + i];
            }
        }
    }
}

#if defined(__x86_64__)
TOLLVANE_AVX512_BEGIN
// AVX-512 (BW + VBMI) versions. The byte permutes (vpermb, vpermt2b) move
// 3-byte pixels in one instruction; CPUs without them use the loops above.
bool has_avx512() { return simd_level() == SimdLevel::avx512; }

using avx512::Index64;
using avx512::load_index;
using avx512::make_index;
// Pixels of two 16-pixel registers alternated (a0 b0 a1 b1 ...), output
// bytes 0-63 and 64-95; indices ≥ 64 pick from the second register.
constexpr int alternate(int j) {
    const int g = j / 6, k = j % 6;
    return k < 3 ? g * 3 + k : 64 + g * 3 + k - 3;
}
constexpr Index64 kAlternate0 = make_index([](int j) { return alternate(j); });
constexpr Index64 kAlternate1 = make_index([](int j) { return j < 32 ? alternate(64 + j) : 0; });
// Every fourth pixel of 192 bytes: pixels 0-10 from the first two
// registers, 11-15 from the third.
constexpr Index64 kEvery4A = make_index([](int j) { return j < 33 ? (j / 3) * 12 + j % 3 : 0; });
constexpr Index64 kEvery4B = make_index([](int j) { return j >= 33 && j < 48 ? (j / 3) * 12 + j % 3 - 128 : 0; });

constexpr __mmask64 kMask48 = (__mmask64{1} << 48) - 1;


// Masked loads and stores are slow on lines that are not in cache, so
// the vector paths use full 64-byte ones and let each store's extra 16
// bytes be overwritten by the next; only the last store of a row (and a
// load that could leave the picture) is masked.
TOLLVANE_AVX512 inline __m512i load48(const uint8_t* p, bool masked) {
    return masked ? _mm512_maskz_loadu_epi8(kMask48, p) : _mm512_loadu_si512(p);
}
TOLLVANE_AVX512 inline void store48(uint8_t* p, __m512i v, bool masked) {
    if (masked) _mm512_mask_storeu_epi8(p, kMask48, v);
    else _mm512_storeu_si512(p, v);
}

// Mirror by 64-byte destination windows aligned to the cache line, so every
// store is one whole line and can be a streaming store (no read of the
// destination line first). A window starting at row byte P0 = 3m + f takes
// its bytes from 69 source bytes starting at 3(w − 1 − m) − 66, loaded as
// two registers 5 bytes apart; the permute depends only on f.
constexpr int mirror_source(int f, int j) {
    const int v = 66 - 3 * ((f + j) / 3) + (f + j) % 3;
    return v < 64 ? v : 64 + v - 5;
}
constexpr Index64 kMirrorWindow[3] = {make_index([](int j) { return mirror_source(0, j); }),
                                      make_index([](int j) { return mirror_source(1, j); }),
                                      make_index([](int j) { return mirror_source(2, j); })};

TOLLVANE_AVX512 inline __m512i mirror_window(const uint8_t* s, int w, const __m512i* idx, std::size_t p0) {
    const std::size_t m = p0 / 3, base = 3 * (static_cast<std::size_t>(w) - 1 - m) - 66;
    const __m512i a = _mm512_loadu_si512(s + base), b = _mm512_loadu_si512(s + base + 5);
    return _mm512_permutex2var_epi8(a, idx[p0 % 3], b);
}

TOLLVANE_AVX512
void mirror_row_avx512(const uint8_t* s, uint8_t* d, int w) {
    const std::size_t rowBytes = 3 * static_cast<std::size_t>(w);
    const __m512i idx[3] = {load_index(kMirrorWindow[0]), load_index(kMirrorWindow[1]),
                            load_index(kMirrorWindow[2])};
    // Windows from the row's end backwards, so that the source is read
    // front to back: the hardware prefetcher follows ascending streams much
    // better (the other order ran at half the speed).
    std::size_t head = 0, n = 0;
    if (w >= 23 + 22) {
        head = (64 - (reinterpret_cast<std::uintptr_t>(d) & 63)) & 63;
        // A window's source must start inside the row: m ≤ w − 23.
        while (head + 64 * (n + 1) <= rowBytes && (head + 64 * n) / 3 + 23 <= static_cast<std::size_t>(w)) ++n;
    }
    for (std::size_t p0 = rowBytes; p0-- > head + 64 * n;) d[p0] = s[3 * (w - 1 - p0 / 3) + p0 % 3];
    for (std::size_t k = n; k-- > 0;) {
        const std::size_t p0 = head + 64 * k;
        _mm512_stream_si512(reinterpret_cast<__m512i*>(d + p0), mirror_window(s, w, idx, p0));
    }
    if (n > 0 && head != 0) _mm512_mask_storeu_epi8(d, (__mmask64{1} << head) - 1, mirror_window(s, w, idx, 0));
    else for (std::size_t p0 = head; p0-- > 0;) d[p0] = s[3 * (w - 1 - p0 / 3) + p0 % 3];
    _mm_sfence();  // the streaming stores are weakly ordered
}

// next: bytes from the row s to the next row the reduction reads.
TOLLVANE_AVX512
void reduce_row_avx512(const uint8_t* s, uint8_t* d, int dw, std::uintptr_t next) {
    const __m512i ia = load_index(kEvery4A), ib = load_index(kEvery4B);
    const __mmask64 fromThird = kMask48 & ~((__mmask64{1} << 33) - 1);
    int x = 0;
    // 16 output pixels read 192 bytes; the last group is done plainly so no
    // load reaches past the row.
    for (; x + 17 <= dw; x += 16) {
        const uint8_t* p = s + 12 * static_cast<std::size_t>(x);
        // The same lines of the next row read: a new stream every four
        // rows is one the hardware prefetcher has to find again each time.
        const auto ahead = reinterpret_cast<std::uintptr_t>(p) + next;
        _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(ahead + 64), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(ahead + 128), _MM_HINT_T0);
        const __m512i a = _mm512_loadu_si512(p), b = _mm512_loadu_si512(p + 64),
                      c = _mm512_loadu_si512(p + 128);
        __m512i r = _mm512_permutex2var_epi8(a, ia, b);
        r = _mm512_mask_permutexvar_epi8(r, fromThird, ib, c);
        store48(d + 3 * x, r, x + 32 > dw);
    }
    for (; x < dw; ++x) std::memcpy(d + 3 * x, s + 12 * static_cast<std::size_t>(x), 3);
}

TOLLVANE_AVX512 inline __m512i floor_avg(__m512i a, __m512i b, __m512i one) {
    return _mm512_sub_epi8(_mm512_avg_epu8(a, b), _mm512_and_si512(_mm512_xor_si512(a, b), one));
}

// One source row pair to two output rows (see double_row); pixel x + 1 must
// exist for the SIMD part, the last group and the last pixel go plainly.
TOLLVANE_AVX512
void double_row_avx512(const uint8_t* s0, const uint8_t* s1, uint8_t* d0, uint8_t* d1, int w,
                       bool last_row) {
    const __m512i one = _mm512_set1_epi8(1);
    const __m512i alt0 = load_index(kAlternate0), alt1 = load_index(kAlternate1);
    int x = 0;
    for (; x + 16 < w; x += 16) {
        const std::size_t o = 3 * static_cast<std::size_t>(x);
        // Pixel x + 16 exists, so a load runs at most 15 bytes past the
        // row: only when s1 is the picture's last row must it be masked.
        const bool edge = last_row && x + 23 > w;
        const __m512i a = load48(s0 + o, edge), b = load48(s0 + o + 3, edge);
        const __m512i c = load48(s1 + o, edge), e = load48(s1 + o + 3, edge);
        const __m512i h = floor_avg(a, b, one), v = floor_avg(a, c, one), hc = floor_avg(c, e, one);
        // ⌊(a+b+c+e)/4⌋ = ⌊(h + hc + carry)/2⌋, carry when both pairs were odd.
        const __m512i odd = _mm512_and_si512(_mm512_and_si512(_mm512_xor_si512(a, b), _mm512_xor_si512(c, e)), one);
        const __m512i dd = _mm512_sub_epi8(_mm512_avg_epu8(h, hc),
                                           _mm512_and_si512(_mm512_xor_si512(h, hc), _mm512_xor_si512(odd, one)));
        _mm512_storeu_si512(d0 + 2 * o, _mm512_permutex2var_epi8(a, alt0, h));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d0 + 2 * o + 64),
                            _mm512_castsi512_si256(_mm512_permutex2var_epi8(a, alt1, h)));
        _mm512_storeu_si512(d1 + 2 * o, _mm512_permutex2var_epi8(v, alt0, dd));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d1 + 2 * o + 64),
                            _mm512_castsi512_si256(_mm512_permutex2var_epi8(v, alt1, dd)));
    }
    double_row_from(s0, s1, d0, d1, w, x);
}

TOLLVANE_AVX512
void gains_avx512(uint8_t* p, std::size_t bytes, const uint8_t (*lut)[256]) {
    __m512i t[3][4];
    for (int ch = 0; ch < 3; ++ch)
        for (int q = 0; q < 4; ++q) t[ch][q] = _mm512_loadu_si512(lut[ch] + 64 * q);
    // Channel of byte j in the k-th register of a 192-byte group: (k + j) % 3.
    __mmask64 m[3][3] = {};
    for (int k = 0; k < 3; ++k)
        for (int j = 0; j < 64; ++j) m[k][(k + j) % 3] |= __mmask64{1} << j;
    std::size_t i = 0;
    // Unrolled, so that the tables and masks stay in registers.
    for (; i + 192 <= bytes; i += 192) {
        #pragma GCC unroll 3
        for (int k = 0; k < 3; ++k) {
            const __m512i v = _mm512_loadu_si512(p + i + 64 * k);
            const __mmask64 high = _mm512_movepi8_mask(v);
            __m512i r = _mm512_setzero_si512();
            #pragma GCC unroll 3
            for (int ch = 0; ch < 3; ++ch) {
                // 256-entry table: two 128-entry permutes, chosen by bit 7.
                const __m512i lo = _mm512_permutex2var_epi8(t[ch][0], v, t[ch][1]);
                const __m512i hi = _mm512_permutex2var_epi8(t[ch][2], v, t[ch][3]);
                r = _mm512_mask_mov_epi8(r, m[k][ch], _mm512_mask_blend_epi8(high, lo, hi));
            }
            _mm512_storeu_si512(p + i + 64 * k, r);
        }
    }
    gains_rows(p + i, (bytes - i) / 3, lut);
}

struct alignas(64) Dwords16 {
    int32_t v[16];
};
constexpr Dwords16 make_swap(int bit, bool upper) {
    Dwords16 r{};
    for (int j = 0; j < 16; ++j)
        r.v[j] = upper ? ((j & bit) ? 16 + j : (j | bit)) : ((j & bit) ? 16 + (j ^ bit) : j);
    return r;
}
// The middle stages (bits 4 and 2) on dwords.
constexpr Dwords16 kSwap[2][2] = {{make_swap(4, false), make_swap(4, true)},
                                  {make_swap(2, false), make_swap(2, true)}};

// First and last transpose stages on bytes: the first also spreads 3-byte
// pixels to dwords, the last packs them back (rows i and i | bit, element
// j of a row being pixel j).
constexpr int spread_source(int bit, bool upper, int j4) {
    const int j = j4 / 4, c = j4 % 4;
    if (c == 3) return 0;
    if (!upper) return (j & bit) ? 64 + 3 * (j ^ bit) + c : 3 * j + c;
    return (j & bit) ? 64 + 3 * j + c : 3 * (j | bit) + c;
}
constexpr int pack_source(int bit, bool upper, int j3) {
    const int j = j3 / 3, c = j3 % 3;
    if (j >= 16) return 0;
    if (!upper) return (j & bit) ? 64 + 4 * (j ^ bit) + c : 4 * j + c;
    return (j & bit) ? 64 + 4 * j + c : 4 * (j | bit) + c;
}
constexpr Index64 kSpread[2] = {make_index([](int j) { return spread_source(8, false, j); }),
                                make_index([](int j) { return spread_source(8, true, j); })};
constexpr Index64 kPack[2] = {make_index([](int j) { return pack_source(1, false, j); }),
                              make_index([](int j) { return pack_source(1, true, j); })};

// 16 × 16 transpose: each stage swaps one bit between the row index and the
// pixel index. r holds 16 rows of 16 packed pixels and gets the same back.
// The loops are unrolled so that r lives in registers (rolled, every
// permute went through the stack).
TOLLVANE_AVX512 inline void transpose16(__m512i* r) {
    {
        const __m512i va = load_index(kSpread[0]), vb = load_index(kSpread[1]);
        #pragma GCC unroll 16
        for (int i = 0; i < 8; ++i) {
            const __m512i a = r[i], b = r[i | 8];
            r[i] = _mm512_permutex2var_epi8(a, va, b);
            r[i | 8] = _mm512_permutex2var_epi8(a, vb, b);
        }
    }
    #pragma GCC unroll 16
    for (int s = 0; s < 2; ++s) {
        const int bit = 4 >> s;
        const __m512i va = _mm512_load_si512(kSwap[s][0].v), vb = _mm512_load_si512(kSwap[s][1].v);
        #pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) {
            if (i & bit) continue;
            const __m512i a = r[i], b = r[i | bit];
            r[i] = _mm512_permutex2var_epi32(a, va, b);
            r[i | bit] = _mm512_permutex2var_epi32(a, vb, b);
        }
    }
    const __m512i va = load_index(kPack[0]), vb = load_index(kPack[1]);
    #pragma GCC unroll 16
    for (int i = 0; i < 16; i += 2) {
        const __m512i a = r[i], b = r[i | 1];
        r[i] = _mm512_permutex2var_epi8(a, va, b);
        r[i | 1] = _mm512_permutex2var_epi8(a, vb, b);
    }
}

// Source columns x0..x0+15, rows y0..y0+15 to their places in the 16
// destination rows starting at `rows` (rows of H pixels, back to back).
TOLLVANE_AVX512
void rotate_block_avx512(const uint8_t* src, int W, int H, int x0, int y0, uint8_t* rows) {
    __m512i r[16];
    // A full 64-byte load is cheaper than a masked one; only the block at the
    // very end of the picture could read past it.
    const bool tail = px(x0, y0 + 15, W) + 64 > px(0, H, W);
    // Lowest source row first: it lands leftmost in dst.
    if (tail) {
        for (int i = 0; i < 16; ++i) r[i] = _mm512_maskz_loadu_epi8(kMask48, src + px(x0, y0 + 15 - i, W));
    } else {
        #pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) r[i] = _mm512_loadu_si512(src + px(x0, y0 + 15 - i, W));
    }
    transpose16(r);
    #pragma GCC unroll 16
    for (int j = 0; j < 16; ++j) {
        // Two plain stores: masked stores that miss the cache are slow.
        uint8_t* d = rows + px(H - 16 - y0, j, H);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), _mm512_castsi512_si256(r[j]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32), _mm512_extracti32x4_epi32(r[j], 2));
    }
}

// One strip of 16 × `blocks` source columns, walked down the picture; each
// block goes straight to its 16 destination rows. (Staging a strip in a
// buffer and copying it out, with or without streaming stores, was slower
// once the transpose kept its rows in registers.)
//
// Neither walk is one the hardware prefetcher follows: the source is read
// with a stride of a row, and each destination row is written downwards
// in 48-byte pieces. So each block asks for the lines of the block below
// it, source and destination (for writing). Asking for a whole step of
// the strip at once was slower: most of those requests had to wait.
__attribute__((target("prfchw"))) TOLLVANE_AVX512
void rotate_strip_avx512(const uint8_t* src, int W, int H, int x0, int blocks, uint8_t* dst) {
    int y = 0;
    for (; y + 16 <= H; y += 16) {
        const bool below = y + 32 <= H;
        for (int c = 0; c < blocks; ++c) {
            const int xc = x0 + 16 * c;
            if (below) {
                for (int i = 0; i < 16; ++i) {
                    const uint8_t* p = src + px(xc, y + 16 + i, W);
                    // 48 bytes touch two lines at most: the one of the
                    // last byte and the previous block's last one (or the
                    // block starts a line, which then holds its last byte).
                    if (c == 0) _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0);
                    _mm_prefetch(reinterpret_cast<const char*>(p + 47), _MM_HINT_T0);
                }
                for (int j = 0; j < 16; ++j) {
                    uint8_t* d = dst + px(H - 32 - y, xc + j, H);
                    __builtin_prefetch(d, 1, 3);
                    __builtin_prefetch(d + 47, 1, 3);
                }
            }
            rotate_block_avx512(src, W, H, xc, y, dst + px(0, xc, H));
        }
    }
    for (; y < H; ++y)
        for (int j = 0; j < 16 * blocks; ++j)
            std::memcpy(dst + px(H - 1 - y, x0 + j, H), src + px(x0 + j, y, W), 3);
}

TOLLVANE_AVX512
void widen_avx512(const uint8_t* src, std::size_t n, uint8_t* dst) {
    std::size_t i = 0;
    // Streaming stores (no read of the destination first) need 64-byte
    // alignment: finish the head plainly.
    while (i < n && (reinterpret_cast<std::uintptr_t>(dst + 2 * i) & 63) != 0 && i < 32) {
        dst[2 * i] = 0;
        dst[2 * i + 1] = src[i];
        ++i;
    }
    const bool aligned = (reinterpret_cast<std::uintptr_t>(dst + 2 * i) & 63) == 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
        const __m512i w = _mm512_slli_epi16(_mm512_cvtepu8_epi16(v), 8);
        if (aligned) _mm512_stream_si512(reinterpret_cast<__m512i*>(dst + 2 * i), w);
        else _mm512_storeu_si512(dst + 2 * i, w);
    }
    _mm_sfence();
    for (; i < n; ++i) {
        dst[2 * i] = 0;
        dst[2 * i + 1] = src[i];
    }
}
TOLLVANE_AVX512_END
#endif

}  // namespace

void reduce_by_4(const uint8_t* src, int sw, int sh, uint8_t* dst) {
    const int dw = sw / 4, dh = sh / 4;
    if (dw < 1 || dh < 1) return;
    parallel_for(static_cast<std::size_t>(dh), static_cast<std::size_t>(dw) * 12,
                 [&](std::size_t y0, std::size_t y1) {
        for (std::size_t y = y0; y < y1; ++y) {
            const uint8_t* s = src + px(0, static_cast<int>(4 * y), sw);
            uint8_t* d = dst + px(0, static_cast<int>(y), dw);
#if defined(__x86_64__)
            if (has_avx512()) {
                reduce_row_avx512(s, d, dw, static_cast<std::uintptr_t>(sw) * 12);
                continue;
            }
#endif
            for (int x = 0; x < dw; ++x) std::memcpy(d + 3 * x, s + 12 * static_cast<std::size_t>(x), 3);
        }
    });
}

void apply_gains(uint8_t* rgb, int w, int h, uint32_t red, uint32_t green, uint32_t blue,
                 uint32_t exposure) {
    if (w < 1 || h < 1) return;
    // Both stages folded into one table per channel; the exposure result is
    // an 8-bit value before the channel gain, exactly as in two passes.
    uint8_t lut[3][256];
    const uint32_t gains[3] = {red, green, blue};
    for (int ch = 0; ch < 3; ++ch) {
        for (uint32_t c = 0; c < 256; ++c) {
            uint8_t v = static_cast<uint8_t>(c);
            if (exposure != 128) v = gain_stage(v, exposure);
            if (gains[ch] != 128) v = gain_stage(v, gains[ch]);
            lut[ch][c] = v;
        }
    }
    if (exposure == 128 && red == 128 && green == 128 && blue == 128) return;
    const std::size_t pixels = static_cast<std::size_t>(w) * h;
    parallel_for(pixels, 3, [&](std::size_t p0, std::size_t p1) {
#if defined(__x86_64__)
        if (has_avx512()) return gains_avx512(rgb + p0 * 3, (p1 - p0) * 3, lut);
#endif
        gains_rows(rgb + p0 * 3, p1 - p0, lut);
    });
}

void rotate_clockwise(const uint8_t* src, int W, int H, uint8_t* dst) {
    if (W < 1 || H < 1) return;
    // Strips of 16 source columns (16 destination rows), done in 16 × 16
    // blocks.
    constexpr int T = 16;
    auto plain = [&](int x0, int x1, int y0, int y1) {
        for (int x = x0; x < x1; ++x) {
            const uint8_t* s = src + px(x, y0, W);
            uint8_t* d = dst + px(H - 1 - y0, x, H);
            const std::size_t srcStride = static_cast<std::size_t>(W) * 3;
            for (int y = y0; y < y1; ++y, d -= 3, s += srcStride) std::memcpy(d, s, 3);
        }
    };
    const int strips = (W + T - 1) / T;
    parallel_for(static_cast<std::size_t>(strips), static_cast<std::size_t>(H) * T * 3,
                 [&](std::size_t b0, std::size_t b1) {
#if defined(__x86_64__)
        if (has_avx512()) {
            // 128 columns per strip: each source row is visited for six
            // lines at a time.
            constexpr int kBlocks = 8;
            std::size_t b = b0;
            // Whole groups of full strips only (the last strip of the picture
            // may be narrower).
            for (; b + kBlocks <= b1 && static_cast<int>(b + kBlocks) * T <= W; b += kBlocks)
                rotate_strip_avx512(src, W, H, static_cast<int>(b) * T, kBlocks, dst);
            for (; b < b1; ++b) {
                const int x0 = static_cast<int>(b) * T;
                if (x0 + T <= W) rotate_strip_avx512(src, W, H, x0, 1, dst);
                else plain(x0, W, 0, H);
            }
            return;
        }
#endif
        // Other CPUs: tiles of 256 × 256 pixels, so that the lines and pages
        // of both pictures that a tile touches stay in L2 and in the TLB.
        constexpr int G = 16, R = 256;
        for (std::size_t g0 = b0; g0 < b1; g0 += G) {
            const std::size_t g1 = std::min(b1, g0 + G);
            for (int y0 = 0; y0 < H; y0 += R) {
                const int y1 = std::min(H, y0 + R);
                for (std::size_t b = g0; b < g1; ++b) {
                    const int x0 = static_cast<int>(b) * T, x1 = std::min(W, x0 + T);
                    plain(x0, x1, y0, y1);
                }
            }
        }
    });
}

void mirror_horizontal(const uint8_t* src, int W, int H, uint8_t* dst) {
    if (W < 1 || H < 1) return;
    parallel_for(static_cast<std::size_t>(H), static_cast<std::size_t>(W) * 3,
                 [&](std::size_t y0, std::size_t y1) {
        for (std::size_t y = y0; y < y1; ++y) {
            const uint8_t* s = src + px(0, static_cast<int>(y), W);
#if defined(__x86_64__)
            if (has_avx512()) {
                mirror_row_avx512(s, dst + px(0, static_cast<int>(y), W), W);
                continue;
            }
#endif
            uint8_t* d = dst + px(W - 1, static_cast<int>(y), W);
            for (int x = 0; x < W; ++x, s += 3, d -= 3) {
                d[0] = s[0];
                d[1] = s[1];
                d[2] = s[2];
            }
        }
    });
}

bool interpolate_2x_rows(const uint8_t* src, uint8_t* dst, int dw, int dh, int r0, int r1) {
    if (dw < 2 || dh < 2 || dw % 2 != 0 || dh % 2 != 0) return false;
    if (r0 < 0 || r1 > dh || r0 > r1) return false;
    if (r0 == r1) return true;
    const int w = dw / 2, h = dh / 2;
    const std::size_t row = static_cast<std::size_t>(dw) * 3;
    // A band that starts or ends inside a row pair still needs the pair's
    // other row made; it goes to a spare row.
    std::vector<uint8_t> spare;
    if (r0 % 2 != 0 || r1 % 2 != 0) spare.resize(row);
    for (int y = r0 / 2; 2 * y < r1; ++y) {
        const int yn = y + 1 < h ? y + 1 : y;
        const uint8_t* s0 = src + px(0, y, w);
        const uint8_t* s1 = src + px(0, yn, w);
        uint8_t* d0 = 2 * y >= r0 ? dst + (2 * y - r0) * row : spare.data();
        uint8_t* d1 = 2 * y + 1 < r1 ? dst + (2 * y + 1 - r0) * row : spare.data();
#if defined(__x86_64__)
        if (has_avx512()) {
            double_row_avx512(s0, s1, d0, d1, w, yn + 1 == h);
            continue;
        }
#endif
        double_row(s0, s1, d0, d1, w);
    }
    return true;
}

bool interpolate_2x(const uint8_t* src, uint8_t* dst, int dw, int dh) {
    if (dw < 2 || dh < 2 || dw % 2 != 0 || dh % 2 != 0) return false;
    const int w = dw / 2, h = dh / 2;
    const std::size_t row = static_cast<std::size_t>(dw) * 3;
    parallel_for(static_cast<std::size_t>(h), static_cast<std::size_t>(w) * 12,
                 [&](std::size_t y0, std::size_t y1) {
        interpolate_2x_rows(src, dst + 2 * y0 * row, dw, dh, static_cast<int>(2 * y0),
                            static_cast<int>(2 * y1));
    });
    return true;
}

void widen_to_16(const uint8_t* src, std::size_t count, uint8_t* dst) {
    constexpr std::size_t kChunk = 64 * 1024;
    const std::size_t chunks = (count + kChunk - 1) / kChunk;
    parallel_for(chunks, kChunk * 2, [&](std::size_t c0, std::size_t c1) {
        std::size_t begin = c0 * kChunk, end = std::min(count, c1 * kChunk);
#if defined(__x86_64__)
        if (has_avx512()) return widen_avx512(src + begin, end - begin, dst + 2 * begin);
#endif
        widen_block(src + begin, end - begin, dst + 2 * begin);
    });
}

}  // namespace tollvane::kernels
