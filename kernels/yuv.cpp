// YUY2 and I420 to 24-bit. Every byte equals the reference's: the plain
// paths evaluate its double expressions (or tables of them) in the same
// order, the AVX2 and AVX-512 YUY2 paths use an exact integer form of them.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>

#include "kernels/avx512.h"
#endif

#include "kernels/dispatch.h"
#include "kernels/kernels.h"
#include "kernels/parallel.h"
#include "kernels/reference.h"
#include "kernels/simd.h"

namespace tollvane::kernels {

namespace {

constexpr int kBlock = 512;

inline uint8_t to_byte(double v) {
    // Same as clamp-then-truncate: values in (-1, 0) truncate to 0 either way.
    return static_cast<uint8_t>(static_cast<int>(std::min(std::max(v, 0.0), 255.0)));
}

// Blue depends on (Y, U) and red on (Y, V) only: both come from 64 KiB
// tables filled with the reference expression. Green needs all three and
// is evaluated from tables of the three products, which are the very
// doubles the reference multiplies out.
//
// The exact integer form of blue (red) below is ⌊N / 1000⌋; the double
// expression can land just below an integer where N is a multiple of 1000
// and then gives one less. For each chroma value every such N of blue (red)
// either does that or is clamped either way, or none does: so subtracting
// a fold of 1 or 0 from the remainder term t (where t is a multiple of 1000
// exactly at those N) gives every byte. The constructor checks this for
// all 65536 pairs of each and keeps the AVX-512 path's constant parts of t
// with the fold taken off: addR by V, and addB by ⌊25690 U / 2¹⁶⌋ mod 64, a
// value that path has at hand and that no two U whose fold matters share
// unless their folds agree (checked here too).
struct Yuy2Tables {
    uint8_t b[256][256];
    uint8_t r[256][256];
    double gy[256], gu[256], gv[256];
    alignas(64) uint8_t addB[64];
    alignas(64) uint8_t addR[256];
    static constexpr int kBlueIndexMul = 25690;
    Yuy2Tables() {
        for (int y = 0; y < 256; ++y)
            for (int c = 0; c < 256; ++c) {
                b[y][c] = to_byte(1.164 * (y - 16) + 2.017 * (c - 128));
                r[y][c] = to_byte(1.164 * (y - 16) + 1.596 * (c - 128));
            }
        for (int i = 0; i < 256; ++i) {
            gy[i] = 1.164 * (i - 16);
            gu[i] = 0.392 * (i - 128);
            gv[i] = 0.813 * (i - 128);
        }
        int foldAt[64];
        std::fill(std::begin(foldAt), std::end(foldAt), kFree);
        for (int c = 0; c < 256; ++c) {
            const int fb = fold(c, 2017, [&](int y) { return b[y][c]; });
            int& slot = foldAt[(c * kBlueIndexMul >> 16) % 64];
            if (fb != kFree) {
                if (slot != kFree && slot != fb) std::abort();
                slot = fb;
            }
            addR[c] = static_cast<uint8_t>(88 - (fold(c, 1596, [&](int y) { return r[y][c]; }) == 1));
        }
        for (int i = 0; i < 64; ++i) addB[i] = static_cast<uint8_t>(200 - (foldAt[i] == 1));
    }
    // N = 1164 (Y − 16) + a (c − 128). 1 when the double lands below at
    // every such N that is not clamped away, 0 when it is exact at every
    // one, kFree when there is none.
    static constexpr int kFree = 2;
    template <typename F>
    static int fold(int c, int a, F table) {
        bool below = false, exact = false;
        for (int y = 0; y < 256; ++y) {
            const int n = 1164 * (y - 16) + a * (c - 128);
            if (n % 1000 != 0) continue;
            const int q = n / 1000;
            if (clamp_byte(q) == clamp_byte(q - 1)) continue;  // clamped either way
            if (table(y) == clamp_byte(q - 1)) below = true;
            else if (table(y) == clamp_byte(q)) exact = true;
            else std::abort();
        }
        // Both at once cannot happen for these coefficients; the exhaustive
        // tests would catch a change that made it so.
        if (below && exact) std::abort();
        return below ? 1 : exact ? 0 : kFree;
    }
    static uint8_t clamp_byte(int q) { return static_cast<uint8_t>(std::clamp(q, 0, 255)); }
};

const Yuy2Tables& yuy2_tables() {
    static const Yuy2Tables t;
    return t;
}

// Green by the reference's double expression.
inline uint8_t yuy2_green(const Yuy2Tables& t, int y, int u, int v) {
    return to_byte(t.gy[y] - t.gu[u] - t.gv[v]);
}

// One pixel exactly as the reference: blue and red from the tables.
inline void yuy2_pixel(const Yuy2Tables& t, int y, int u, int v, uint8_t* out) {
    out[0] = t.b[y][u];
    out[1] = yuy2_green(t, y, u, v);
    out[2] = t.r[y][v];
}

// Whole chroma pairs [0, pairs) of a run of YUY2 into 24-bit pixels.
void yuy2_pairs_plain(const uint8_t* in, std::size_t pairs, uint8_t* out) {
    const Yuy2Tables& t = yuy2_tables();
    for (std::size_t k = 0; k < pairs; ++k, in += 4, out += 6) {
        yuy2_pixel(t, in[0], in[1], in[3], out);
        yuy2_pixel(t, in[2], in[1], in[3], out + 3);
    }
}

#if defined(__x86_64__)
// Exact integer form of the three doubles. Each channel is
// 1.164 (Y − 16) + a (U − 128) + b (V − 128) = N / 1000 with integer N, and
// N is split as 1000 q + t with 0 ≤ t < 65536 so that all work stays in
// 16-bit lanes:
//   blue  q = Y + 2U − 277,                t = 164Y + 17U + 200
//   red   q = Y + V + ⌊149V/250⌋ − 223,    t = 164Y + 4 (149V mod 250) + 88
//   green q = Y − U − V + ⌊76U/125⌋ + ⌊187V/1000⌋ + 135,
//         t = 164Y + 8 (76U mod 125) + (187V mod 1000) + 616
// and the byte is clamp(q + ⌊t/1000⌋). The divisions are multiply-high
// with constants checked over the whole range of t. The double expression
// differs from ⌊N/1000⌋ only when N is a multiple of 1000 (it may land just
// below the integer); those rare pixels (t mod 1000 = 0) are redone with
// the plain pixel code. On AVX-512, blue and red are corrected in the
// vector instead (the folds of Yuy2Tables), and the split is another one.
// The empty asm hides the value from the optimiser: GCC otherwise turns a
// 16-bit multiply by a constant into a chain of shifts and adds, which
// costs several instructions instead of one.
__attribute__((target("avx2"))) inline __m256i c16(int v) {
    __m256i r = _mm256_set1_epi16(static_cast<short>(v));
    __asm__("" : "+x"(r));
    return r;
}
// ⌊x / d⌋ as (x × m) >> (16 + s).
__attribute__((target("avx2"))) inline __m256i div(__m256i x, int m, int s) {
    return _mm256_srli_epi16(_mm256_mulhi_epu16(x, c16(m)), s);
}

__attribute__((target("avx2")))
void yuy2_pairs_avx2(const uint8_t* in, std::size_t pairs, uint8_t* out) {
    const Yuy2Tables& tab = yuy2_tables();
    const __m256i lowByte = _mm256_set1_epi16(0xFF);
    const __m256i ctlU = _mm256_setr_epi8(1, -1, 1, -1, 5, -1, 5, -1, 9, -1, 9, -1, 13, -1, 13, -1,
                                          1, -1, 1, -1, 5, -1, 5, -1, 9, -1, 9, -1, 13, -1, 13, -1);
    const __m256i ctlV = _mm256_setr_epi8(3, -1, 3, -1, 7, -1, 7, -1, 11, -1, 11, -1, 15, -1, 15, -1,
                                          3, -1, 3, -1, 7, -1, 7, -1, 11, -1, 11, -1, 15, -1, 15, -1);
    // Packed (B0..7 G0..7) and (R0..7 R0..7) per lane to 24 output bytes:
    // bytes 0-15 in one register, bytes 16-23 in the low half of another.
    const __m256i bgA = _mm256_setr_epi8(0, 8, -1, 1, 9, -1, 2, 10, -1, 3, 11, -1, 4, 12, -1, 5,
                                         0, 8, -1, 1, 9, -1, 2, 10, -1, 3, 11, -1, 4, 12, -1, 5);
    const __m256i rA = _mm256_setr_epi8(-1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1,
                                        -1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1);
    const __m256i bgB = _mm256_setr_epi8(13, -1, 6, 14, -1, 7, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                         13, -1, 6, 14, -1, 7, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i rB = _mm256_setr_epi8(-1, 5, -1, -1, 6, -1, -1, 7, -1, -1, -1, -1, -1, -1, -1, -1,
                                        -1, 5, -1, -1, 6, -1, -1, 7, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i k1000 = c16(1000);
    std::size_t k = 0;
    for (; k + 8 <= pairs; k += 8, in += 32, out += 48) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
        const __m256i Y = _mm256_and_si256(v, lowByte);
        const __m256i U = _mm256_shuffle_epi8(v, ctlU);
        const __m256i V = _mm256_shuffle_epi8(v, ctlV);
        const __m256i y164 = _mm256_mullo_epi16(Y, c16(164));

        __m256i tB = _mm256_add_epi16(_mm256_add_epi16(y164, _mm256_mullo_epi16(U, c16(17))), c16(200));
        __m256i qB = _mm256_sub_epi16(_mm256_add_epi16(Y, _mm256_add_epi16(U, U)), c16(277));

        __m256i mR = _mm256_mullo_epi16(V, c16(149));
        __m256i bR = div(mR, 33555, 7);
        __m256i rR = _mm256_slli_epi16(_mm256_sub_epi16(mR, _mm256_mullo_epi16(bR, c16(250))), 2);
        __m256i tR = _mm256_add_epi16(_mm256_add_epi16(y164, rR), c16(88));
        __m256i qR = _mm256_add_epi16(_mm256_add_epi16(Y, V), _mm256_sub_epi16(bR, c16(223)));

        __m256i mU = _mm256_mullo_epi16(U, c16(76));
        __m256i bU = div(mU, 8389, 4);
        __m256i aU = _mm256_sub_epi16(mU, _mm256_mullo_epi16(bU, c16(125)));
        __m256i mV = _mm256_mullo_epi16(V, c16(187));
        __m256i bV = div(mV, 33555, 9);
        __m256i rV = _mm256_sub_epi16(mV, _mm256_mullo_epi16(bV, k1000));
        __m256i tG = _mm256_add_epi16(_mm256_add_epi16(y164, _mm256_slli_epi16(aU, 3)),
                                      _mm256_add_epi16(rV, c16(616)));
        __m256i qG = _mm256_add_epi16(_mm256_sub_epi16(Y, _mm256_add_epi16(U, V)),
                                      _mm256_add_epi16(_mm256_add_epi16(bU, bV), c16(135)));

        __m256i dB = div(tB, 33555, 9), dG = div(tG, 33555, 9), dR = div(tR, 33555, 9);
        __m256i remB = _mm256_sub_epi16(tB, _mm256_mullo_epi16(dB, k1000));
        __m256i remG = _mm256_sub_epi16(tG, _mm256_mullo_epi16(dG, k1000));
        __m256i remR = _mm256_sub_epi16(tR, _mm256_mullo_epi16(dR, k1000));
        __m256i tie = _mm256_cmpeq_epi16(_mm256_min_epu16(_mm256_min_epu16(remB, remG), remR),
                                         _mm256_setzero_si256());

        __m256i bg = _mm256_packus_epi16(_mm256_add_epi16(qB, dB), _mm256_add_epi16(qG, dG));
        __m256i rr = _mm256_add_epi16(qR, dR);
        rr = _mm256_packus_epi16(rr, rr);
        __m256i a = _mm256_or_si256(_mm256_shuffle_epi8(bg, bgA), _mm256_shuffle_epi8(rr, rA));
        __m256i b = _mm256_or_si256(_mm256_shuffle_epi8(bg, bgB), _mm256_shuffle_epi8(rr, rB));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(a));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_castsi256_si128(b));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 24), _mm256_extracti128_si256(a, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 40), _mm256_extracti128_si256(b, 1));

        unsigned m = static_cast<unsigned>(_mm256_movemask_epi8(tie));
        while (m != 0) {
            const int p = __builtin_ctz(m) / 2;  // two mask bits per pixel
            m &= ~(3u << (2 * p));
            const uint8_t* pr = in + 4 * (p / 2);
            yuy2_pixel(tab, in[2 * p], pr[1], pr[3], out + 3 * p);
        }
    }
    yuy2_pairs_plain(in, pairs - k, out);
}

TOLLVANE_AVX512 inline __m512i c16w(int v) {
    __m512i r = _mm512_set1_epi16(static_cast<short>(v));
    __asm__("" : "+v"(r));
    return r;
}

// The integer form 64 pixels at a time. Pair k's chroma terms sit in 16-bit
// lane k, and so do the Y of its first and of its second pixel (two
// registers), so no term has to be spread to pixels; the byte permutes of
// AVX-512 VBMI gather the lanes and build the 3-byte interleave at the end.
// Byte 2k of the result is byte 4k + off of the 128 input bytes (Y0, U, Y1,
// V for off = 0, 1, 2, 3); odd bytes are zeroed by the mask.
constexpr avx512::Index64 pair_byte(int off) {
    return avx512::make_index([off](int j) { return j % 2 ? 0 : 2 * j + off; });
}
constexpr avx512::Index64 kPairY0 = pair_byte(0), kPairU = pair_byte(1), kPairY1 = pair_byte(2),
                kPairV = pair_byte(3);
// Here the split N = 1000 (Y + q') + 164 Y + t' is chosen for few
// operations on the chroma pair rather than for t' < 1000: t' only has to
// keep 164 Y + t' within 16 bits.
//   blue  q' = 2U − 277,           t' = 17U + addB[⌊25690U/2¹⁶⌋ mod 64]
//   red   q' = V + ⌊V/2⌋ − 223,    t' = 596V − 1000 ⌊V/2⌋ + addR[V]
//   green q' = 133 − S,            t' = 1000S − 392U − 813V + 2616,
//         S = ⌊392U/1000⌋ + ⌊813V/1000⌋ give or take one
// S comes from two multiply-highs (25690/2¹⁶ is a hair under 0.392, so
// U = 125 and 250 get one less; 53281/2¹⁶ is exact for 0.813 over all V).
// Red's t reaches 66888: the sum saturates at 65535, and from t = 59999 on
// the division below is one off; both happen only where q is far above 255
// (Y ≥ 213 and V ≥ 184), so the byte is 255 either way. The exhaustive
// tests check every triple.
struct ChromaTerms {
    __m512i b1, b2, r1, r2, g1, g2;
};

// Blue, green and red words of the pixels whose Y is in Y (one per pair);
// tie gets the pixels whose green must be redone.
struct Channels {
    __m512i b, g, r;
    __mmask32 tie;
};
TOLLVANE_AVX512 inline Channels yuy2_channels(__m512i Y, const ChromaTerms& c) {
    // ⌊t / 1000⌋ = ⌊t × 33555 / 2²⁵⌋ for t < 59999, and above that only red
    // goes, where the byte is saturated anyway.
    const __m512i kDiv = c16w(33555);
    const __m512i y164 = _mm512_mullo_epi16(Y, c16w(164));
    const __m512i dB = _mm512_srli_epi16(_mm512_mulhi_epu16(_mm512_add_epi16(y164, c.b1), kDiv), 9);
    const __m512i mG = _mm512_mulhi_epu16(_mm512_add_epi16(y164, c.g1), kDiv);
    const __m512i dG = _mm512_srli_epi16(mG, 9);
    const __m512i dR = _mm512_srli_epi16(_mm512_mulhi_epu16(_mm512_adds_epu16(y164, c.r1), kDiv), 9);
    Channels out;
    out.b = _mm512_add_epi16(_mm512_add_epi16(Y, c.b2), dB);
    out.r = _mm512_add_epi16(_mm512_add_epi16(Y, c.r2), dR);
    out.g = _mm512_add_epi16(_mm512_add_epi16(Y, c.g2), dG);
    // Where t is a multiple of 1000, the 9 bits below the quotient in
    // ⌊t × 33555 / 2¹⁶⌋ are 0 (checked for every t below 2¹⁶). They are
    // also 0 where t ≡ 1 mod 1000; those pixels are redone for nothing,
    // which costs less than telling them apart.
    out.tie = _mm512_testn_epi16_mask(mG, c16w(511));
    return out;
}

TOLLVANE_AVX512
void yuy2_pairs_avx512(const uint8_t* in, std::size_t pairs, uint8_t* out, std::ptrdiff_t nextRow) {
    const Yuy2Tables& tab = yuy2_tables();
    const __m512i pairY0 = avx512::load_index(kPairY0), pairY1 = avx512::load_index(kPairY1);
    const __m512i pairU = avx512::load_index(kPairU), pairV = avx512::load_index(kPairV);
    const __mmask64 evenBytes = 0x5555555555555555ull;
    const __m512i addBt = _mm512_load_si512(tab.addB);
    __m512i addRt[4];
    for (int i = 0; i < 4; ++i) addRt[i] = _mm512_load_si512(tab.addR + 64 * i);
    // Stores that straddle cache lines cost about a tenth of the time: the
    // first pairs go the narrower way until out is on a 64-byte
    // boundary (possible when it is even: 6h ≡ −out mod 64, 11 = 3⁻¹ mod 32).
    const auto addr = reinterpret_cast<std::uintptr_t>(out);
    if (addr % 2 == 0) {
        const std::size_t head = std::min<std::size_t>(pairs, (((64 - addr % 64) / 2) * 11) % 32);
        yuy2_pairs_avx2(in, head, out);
        in += 4 * head;
        out += 6 * head;
        pairs -= head;
    }
    std::size_t k = 0;
    for (; k + 32 <= pairs; k += 32, in += 128, out += 192) {
        const __m512i v0 = _mm512_loadu_si512(in), v1 = _mm512_loadu_si512(in + 64);
        const __m512i U = _mm512_maskz_permutex2var_epi8(evenBytes, v0, pairU, v1);
        const __m512i V = _mm512_maskz_permutex2var_epi8(evenBytes, v0, pairV, v1);
        ChromaTerms c;
        const __m512i AU = _mm512_mulhi_epu16(U, c16w(Yuy2Tables::kBlueIndexMul));
        c.b1 = _mm512_add_epi16(_mm512_mullo_epi16(U, c16w(17)), _mm512_maskz_permutexvar_epi8(evenBytes, AU, addBt));
        c.b2 = _mm512_sub_epi16(_mm512_add_epi16(U, U), c16w(277));
        const __m512i halfV = _mm512_srli_epi16(V, 1);
        c.r1 = _mm512_add_epi16(_mm512_sub_epi16(_mm512_mullo_epi16(V, c16w(596)), _mm512_mullo_epi16(halfV, c16w(1000))),
                                avx512::lookup256(addRt, V, _mm512_movepi8_mask(V), evenBytes));
        c.r2 = _mm512_add_epi16(V, _mm512_sub_epi16(halfV, c16w(223)));
        const __m512i S = _mm512_add_epi16(AU, _mm512_mulhi_epu16(V, c16w(53281)));
        c.g1 = _mm512_sub_epi16(_mm512_add_epi16(_mm512_mullo_epi16(S, c16w(1000)), c16w(2616)),
                                _mm512_add_epi16(_mm512_mullo_epi16(U, c16w(392)), _mm512_mullo_epi16(V, c16w(813))));
        c.g2 = _mm512_sub_epi16(c16w(133), S);

        const Channels p0 = yuy2_channels(_mm512_maskz_permutex2var_epi8(evenBytes, v0, pairY0, v1), c);
        const Channels p1 = yuy2_channels(_mm512_maskz_permutex2var_epi8(evenBytes, v0, pairY1, v1), c);
        // The next row's input, same columns: rows go upwards (see below).
        const auto ahead = reinterpret_cast<std::uintptr_t>(in) + static_cast<std::uintptr_t>(nextRow);
        __builtin_prefetch(reinterpret_cast<const void*>(ahead));
        __builtin_prefetch(reinterpret_cast<const void*>(ahead + 64));
        avx512::store_bgr_pairs(out, p0.b, p1.b, p0.g, p1.g, p0.r, p1.r);
        // Green lands below its integer at a few multiples of 1000: redo it
        // for the pixels flagged (about two in a thousand) the plain way.
        const uint64_t tie = static_cast<uint64_t>(p0.tie) | static_cast<uint64_t>(p1.tie) << 32;
        for (uint64_t m = tie; m != 0; m &= m - 1) {
            const int bit = __builtin_ctzll(m);
            const int pair = bit % 32, second = bit / 32;
            const uint8_t* pr = in + 4 * pair;
            out[3 * (2 * pair + second) + 1] = yuy2_green(tab, pr[2 * second], pr[1], pr[3]);
        }
    }
    yuy2_pairs_avx2(in, pairs - k, out);
}
#endif

// nextRow: where the next run to be converted starts relative to this one.
void yuy2_pairs(const uint8_t* in, std::size_t pairs, uint8_t* out, std::ptrdiff_t nextRow) {
#if defined(__x86_64__)
    const SimdLevel level = simd_level();
    if (level == SimdLevel::avx512) return yuy2_pairs_avx512(in, pairs, out, nextRow);
    if (level == SimdLevel::avx2) return yuy2_pairs_avx2(in, pairs, out);
#endif
    (void)nextRow;
    yuy2_pairs_plain(in, pairs, out);
}

TOLLVANE_CLONES
void i420_block(const int* Y, const int* U, const int* V, int n, uint8_t* out) {
    uint8_t b[kBlock], g[kBlock], r[kBlock];
    for (int i = 0; i < n; ++i) {
        b[i] = to_byte(Y[i] + 1.772 * (U[i] - 128));
        g[i] = to_byte(Y[i] - 0.34414 * (U[i] - 128) - 0.71414 * (V[i] - 128));
        r[i] = to_byte(Y[i] + 1.402 * (V[i] - 128));
    }
    for (int i = 0; i < n; ++i) {
        out[3 * i] = b[i];
        out[3 * i + 1] = g[i];
        out[3 * i + 2] = r[i];
    }
}

}  // namespace

void Yuy2ToBgr24(const uint8_t* in, int w, int h, uint8_t* out) {
    if (w <= 0 || h <= 0) return;
    const std::size_t n = static_cast<std::size_t>(w) * h;
    const Yuy2Tables& t = yuy2_tables();
    // Pixel p takes the chroma pair p / 2 (U = V = 128 when it has none).
    auto single = [&](std::size_t p, uint8_t* o) {
        const std::size_t q = 4 * (p / 2);
        if (q + 3 < 2 * n) yuy2_pixel(t, in[2 * p], in[q + 1], in[q + 3], o);
        else yuy2_pixel(t, in[2 * p], 128, 128, o);
    };
    parallel_for(static_cast<std::size_t>(h), static_cast<std::size_t>(w) * 5,
                 [&](std::size_t r0, std::size_t r1) {
        // Bottom-up output: rows are taken from the last one up, so the
        // output is written in ascending order (a descending store stream
        // costs about a fifth of the time); the input rows, read
        // descending, are prefetched a row ahead.
        for (std::size_t k = r1; k > r0; --k) {
            const std::size_t i = k - 1;
            uint8_t* row = out + (static_cast<std::size_t>(h) - 1 - i) * w * 3;
            const std::size_t p0 = i * w, p1 = p0 + w;
            std::size_t p = p0;
            // With an odd width a row can start on the second pixel of a pair.
            if (p % 2 != 0) single(p++, row);
            const std::size_t pairs = (p1 - p) / 2;
            yuy2_pairs(in + 2 * p, pairs, row + 3 * (p - p0), -2 * static_cast<std::ptrdiff_t>(w));
            for (p += 2 * pairs; p < p1; ++p) single(p, row + 3 * (p - p0));
        }
    });
}

bool I420ToBgr24(const uint8_t* in, int w, int h, uint8_t* out) {
    if (w <= 0 || h <= 0 || w % 2 != 0 || h % 2 != 0) return false;
    const std::size_t wh = static_cast<std::size_t>(w) * h;
    const uint8_t* uPlane = in + wh;
    const uint8_t* vPlane = in + wh * 5 / 4;
    parallel_for(static_cast<std::size_t>(h), static_cast<std::size_t>(w) * 5,
                 [&](std::size_t r0, std::size_t r1) {
        alignas(64) int Y[kBlock], U[kBlock], V[kBlock];
        for (std::size_t i = r0; i < r1; ++i) {
            uint8_t* row = out + (static_cast<std::size_t>(h) - 1 - i) * w * 3;
            const uint8_t* yRow = in + i * w;
            const uint8_t* uRow = uPlane + (i / 2) * (w / 2);
            const uint8_t* vRow = vPlane + (i / 2) * (w / 2);
            for (int j0 = 0; j0 < w; j0 += kBlock) {
                int m = std::min(kBlock, w - j0);
                for (int t = 0; t < m; ++t) {
                    int j = j0 + t;
                    Y[t] = yRow[j];
                    U[t] = uRow[j / 2];
                    V[t] = vRow[j / 2];
                }
                i420_block(Y, U, V, m, row + static_cast<std::size_t>(j0) * 3);
            }
        }
    });
    return true;
}

}  // namespace tollvane::kernels
