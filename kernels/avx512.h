// Pieces shared by the hand-written AVX-512 (BW + VBMI) paths. Include only
// on x86-64; the functions run only where simd_level() is avx512.
#pragma once

#include <immintrin.h>

#include <cstdint>

#define TOLLVANE_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi")))

// Around code that uses the intrinsics: GCC 12 takes the deliberately
// undefined vectors inside its own AVX-512 intrinsics for uninitialised
// variables.
#if defined(__GNUC__) && !defined(__clang__)
#define TOLLVANE_AVX512_BEGIN                                        \
    _Pragma("GCC diagnostic push")                                   \
    _Pragma("GCC diagnostic ignored \"-Wmaybe-uninitialized\"")      \
    _Pragma("GCC diagnostic ignored \"-Wuninitialized\"")
#define TOLLVANE_AVX512_END _Pragma("GCC diagnostic pop")
#else
#define TOLLVANE_AVX512_BEGIN
#define TOLLVANE_AVX512_END
#endif

namespace tollvane::kernels::avx512 {

struct alignas(64) Index64 {
    uint8_t b[64];
};
template <typename F>
constexpr Index64 make_index(F f) {
    Index64 r{};
    for (int j = 0; j < 64; ++j) r.b[j] = static_cast<uint8_t>(f(j));
    return r;
}

// Interleave of 64 pixels held as pairs: word lane k of `first` holds
// pixel 2k, of `second` pixel 2k + 1. After packus(first, second) the byte
// of pixel p is at 16 (p / 16) + 8 (p % 2) + (p / 2) % 8. Blue and green
// are the two sources of a first permute (+ 64 for green); red is merged in
// by a second one that keeps byte j or takes red (+ 64).
constexpr int packed_pos(int p) { return 16 * (p / 16) + 8 * (p % 2) + (p / 2) % 8; }
constexpr Index64 bg_index(int m) {
    return make_index([m](int j) {
        const int o = 64 * m + j, ch = o % 3;
        return ch == 2 ? 0 : packed_pos(o / 3) + 64 * ch;
    });
}
constexpr Index64 r_index(int m) {
    return make_index([m](int j) {
        const int o = 64 * m + j;
        return o % 3 == 2 ? 64 + packed_pos(o / 3) : j;
    });
}
inline constexpr Index64 kBgIndex[3] = {bg_index(0), bg_index(1), bg_index(2)};
inline constexpr Index64 kRIndex[3] = {r_index(0), r_index(1), r_index(2)};

TOLLVANE_AVX512 inline __m512i load_index(const Index64& i) { return _mm512_load_si512(i.b); }

// t[i] for every byte i of idx, t a 256-byte table held in four registers;
// bytes outside keep are 0. high: the bytes whose index has bit 7 set
// (_mm512_movepi8_mask(idx)), which take the upper two registers; it must
// lie within keep. Callers that have it at hand pass it.
TOLLVANE_AVX512 inline __m512i lookup256(const __m512i* t, __m512i idx, __mmask64 high,
                                         __mmask64 keep = ~__mmask64{0}) {
    const __m512i lo = _mm512_maskz_permutex2var_epi8(keep, t[0], idx, t[1]);
    const __m512i hi = _mm512_permutex2var_epi8(t[2], idx, t[3]);
    return _mm512_mask_mov_epi8(lo, high, hi);
}
TOLLVANE_AVX512 inline __m512i lookup256(const __m512i* t, __m512i idx) {
    return lookup256(t, idx, _mm512_movepi8_mask(idx));
}

// 64 blue-green-red pixels to out (192 bytes), each channel given as the
// words of the pairs' first and second pixels; words saturate to bytes.
TOLLVANE_AVX512 inline void store_bgr_pairs(uint8_t* out, __m512i b0, __m512i b1, __m512i g0, __m512i g1,
                                            __m512i r0, __m512i r1) {
    const __m512i B = _mm512_packus_epi16(b0, b1);
    const __m512i G = _mm512_packus_epi16(g0, g1);
    const __m512i R = _mm512_packus_epi16(r0, r1);
#pragma GCC unroll 3
    for (int m = 0; m < 3; ++m) {
        const __m512i bg = _mm512_permutex2var_epi8(B, load_index(kBgIndex[m]), G);
        _mm512_storeu_si512(out + 64 * m, _mm512_permutex2var_epi8(bg, load_index(kRIndex[m]), R));
    }
}

}  // namespace tollvane::kernels::avx512
