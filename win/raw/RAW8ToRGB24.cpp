#include "win/raw/RAW8ToRGB24.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#if defined(__x86_64__)
#include "kernels/avx512.h"
#endif

#include "kernels/dispatch.h"
#include "kernels/kernels.h"
#include "kernels/parallel.h"
#include "kernels/reference.h"
#include "kernels/simd.h"
#include "win/raw/BayerInterpolator.h"

namespace tollvane::win {

namespace {

using kernels::parallel_for;

bool valid(const RawProcessParams& p) {
    return p.width >= 2 && p.height >= 2 && p.width % 2 == 0 && p.height % 2 == 0 && p.raw &&
           p.rgb && p.y_plane && p.u_plane && p.v_plane && p.yuyv;
}

inline int clampi(int64_t v, int lo, int hi) {
    return static_cast<int>(std::clamp<int64_t>(v, lo, hi));
}

// Settings the per-sample stages need, reduced to their effective values.
struct Settings {
    int offset[3];  // blue, green, red
    int gain[3];
    int M[9];
    int uv[4];
    int edge_k;
    int edge_t;
    int channel;
};

Settings settings(const RawProcessParams& p) {
    Settings s{};
    const int32_t offsets[3] = {p.blue_offset, p.green_offset, p.red_offset};
    const int32_t gains[3] = {p.blue_gain, p.green_gain, p.red_gain};
    for (int c = 0; c < 3; ++c) {
        s.offset[c] = clampi(static_cast<int64_t>(offsets[c]) - 64, -128, 127);
        s.gain[c] = clampi(gains[c], 0, 255) + 128;
    }
    // Coefficients are 10-bit on the scanner; bounding them keeps the
    // 32-bit sums from overflowing whatever a tuning file says.
    for (int i = 0; i < 9; ++i) s.M[i] = clampi(p.output_colour_matrix[i], -65536, 65536);
    for (int i = 0; i < 4; ++i) s.uv[i] = p.uv_gains[i];
    s.edge_k = static_cast<uint8_t>(p.edge_gain >> 5);
    s.edge_t = p.edge_threshold;
    s.channel = p.monochrome ? 1 : p.display_channel;
    // Unknown channel numbers show the full picture.
    if (s.channel < 0 || s.channel > 3) s.channel = 0;
    return s;
}

// Mosaic colour of raw (i, j): 0 blue, 1 green, 2 red.
inline int colour_at(int i, int j) {
    if (i % 2 == 0) return j % 2 == 0 ? 0 : 1;
    return j % 2 == 0 ? 1 : 2;
}

uint8_t correct_sample(const RawProcessParams& p, const Settings& s, int colour, int sample) {
    int v = std::clamp(sample + s.offset[colour], 0, 255);
    v = std::min((v * s.gain[colour]) >> 8, 255);
    if (p.negative && p.negative_inversion_type == 1)
        return static_cast<uint8_t>(255 - (p.gamma_enable ? p.rgb_gamma_table[v] : v));
    return static_cast<uint8_t>(p.gamma_enable ? p.rgb_gamma_table[v] : v);
}

// Y and the pair's U, V of two B, G, R pixels.
struct YuvPair {
    uint8_t y0, y1, u, v;
};

inline YuvPair to_yuv(const uint8_t* px, const Settings& s, bool uvGain) {
    int Y[2], U[2], V[2];
    for (int n = 0; n < 2; ++n) {
        int B = px[3 * n], G = px[3 * n + 1], R = px[3 * n + 2];
        Y[n] = std::clamp((R * s.M[0] + G * s.M[1] + B * s.M[2]) >> 6, 0, 255);
        U[n] = (R * s.M[3] + G * s.M[4] + B * s.M[5]) >> 6;
        V[n] = (R * s.M[6] + G * s.M[7] + B * s.M[8]) >> 6;
        if (uvGain) {
            int u = (s.uv[0] * U[n] + s.uv[1] * V[n]) >> 6;
            int v = (s.uv[2] * U[n] + s.uv[3] * V[n]) >> 6;
            U[n] = u;
            V[n] = v;
        }
    }
    return {static_cast<uint8_t>(Y[0]), static_cast<uint8_t>(Y[1]),
            static_cast<uint8_t>(std::clamp((U[0] + U[1]) / 2 + 128, 0, 255)),
            static_cast<uint8_t>(std::clamp((V[0] + V[1]) / 2 + 128, 0, 255))};
}

inline int edge_value(int c, int S, int k, int T) {
    int L = 8 * c - S;
    int v = c;
    if (L >= T)
        v = c + (L - T) * k;
    else if (L <= -T)
        v = c + (L + T) * k;
    return std::clamp(v, 0, 255);
}

// Y plane copied with a one-sample border that mirrors without repeating
// the edge (row −1 is row 1), into scratch when it is large enough, else
// into a new buffer (empty if that cannot be had).
uint8_t* mirror_pad(const uint8_t* y, int W, int H, uint8_t* scratch, std::size_t scratchBytes,
                    std::unique_ptr<uint8_t[]>& owned) {
    const std::size_t st = static_cast<std::size_t>(W) + 2;
    uint8_t* d = scratch;
    if (st * (H + 2) > scratchBytes) {
        owned.reset(new (std::nothrow) uint8_t[st * (H + 2)]);
        d = owned.get();
        if (!d) return nullptr;
    }
    parallel_for(static_cast<std::size_t>(H) + 2, st, [&](std::size_t r0, std::size_t r1) {
        for (std::size_t r = r0; r < r1; ++r) {
            int src = static_cast<int>(r) - 1;
            if (src < 0) src = 1;
            if (src >= H) src = 2 * H - 2 - src;
            const uint8_t* s = y + static_cast<std::size_t>(src) * W;
            uint8_t* o = d + r * st;
            o[0] = s[1];
            std::memcpy(o + 1, s, static_cast<std::size_t>(W));
            o[W + 1] = s[W - 2];
        }
    });
    return d;
}

void pack(uint8_t* q, const YuvPair& t, int channel) {
    q[0] = t.y0;
    q[1] = (channel == 0 || channel == 2) ? t.u : 128;
    q[2] = t.y1;
    q[3] = (channel == 0 || channel == 3) ? t.v : 128;
}

// Row kernels of the fast path.
TOLLVANE_CLONES
void correct_row_plain(uint8_t* row, int W, const uint8_t* lutEven, const uint8_t* lutOdd) {
    for (int j = 0; j < W; j += 2) {
        row[j] = lutEven[row[j]];
        row[j + 1] = lutOdd[row[j + 1]];
    }
}

TOLLVANE_CLONES
void yuv_pairs_plain(const uint8_t* rgb, int pairs, const Settings& s, bool uvGain, uint8_t* y, uint8_t* u,
                     uint8_t* v) {
    for (int j = 0; j < pairs; ++j) {
        YuvPair t = to_yuv(rgb + 6 * j, s, uvGain);
        y[2 * j] = t.y0;
        y[2 * j + 1] = t.y1;
        u[j] = t.u;
        v[j] = t.v;
    }
}

#if defined(__x86_64__)
TOLLVANE_AVX512_BEGIN
namespace avx = kernels::avx512;

constexpr avx::Index64 channel_index(int c) {
    return avx::make_index([c](int i) { return i < 16 ? 3 * i + c : 0; });
}
constexpr avx::Index64 kChannel[3] = {channel_index(0), channel_index(1), channel_index(2)};

// Samples of channel c (0 blue, 1 green, 2 red) of 16 pixels in 32-bit lanes.
TOLLVANE_AVX512 inline __m512i channel16(__m512i px, int c) {
    const __m512i picked = _mm512_permutexvar_epi8(_mm512_load_si512(kChannel[c].b), px);
    return _mm512_cvtepu8_epi32(_mm512_castsi512_si128(picked));
}

// r·a + g·b + bl·c, then >> 6 (arithmetic, as the plain code's int shift).
TOLLVANE_AVX512 inline __m512i mix(__m512i r, __m512i g, __m512i b, int a0, int a1, int a2) {
    const __m512i sum = _mm512_add_epi32(_mm512_add_epi32(_mm512_mullo_epi32(r, _mm512_set1_epi32(a0)),
                                                          _mm512_mullo_epi32(g, _mm512_set1_epi32(a1))),
                                         _mm512_mullo_epi32(b, _mm512_set1_epi32(a2)));
    return _mm512_srai_epi32(sum, 6);
}

// clamp(v, 0, 255) of 16 lanes as bytes.
TOLLVANE_AVX512 inline __m128i to_bytes(__m512i v) {
    return _mm512_cvtusepi32_epi8(_mm512_max_epi32(v, _mm512_setzero_si512()));
}

// Pair means truncated toward zero (as the plain code's int division), plus
// 128, as bytes: 32 pixels' U (or V) in two registers to 16 bytes.
TOLLVANE_AVX512 inline void store_pair_means(const __m512i* w, uint8_t* out) {
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odd = _mm512_add_epi32(even, _mm512_set1_epi32(1));
    const __m512i sum = _mm512_add_epi32(_mm512_permutex2var_epi32(w[0], even, w[1]),
                                         _mm512_permutex2var_epi32(w[0], odd, w[1]));
    const __m512i half = _mm512_srai_epi32(_mm512_sub_epi32(sum, _mm512_srai_epi32(sum, 31)), 1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), to_bytes(_mm512_add_epi32(half, _mm512_set1_epi32(128))));
}

// to_yuv over 32 pixels a step, the same integer arithmetic in 32-bit lanes
// (the sums stay far inside 32 bits: coefficients are bounded to ±65536 and
// the UV gains are bytes). The general form: 32-bit multiplies, for any
// coefficients the settings allow.
TOLLVANE_AVX512
int yuv_pairs_avx512(const uint8_t* rgb, int pairs, const Settings& s, bool uvGain, uint8_t* y, uint8_t* u,
                     uint8_t* v) {
    const __mmask64 k48 = (__mmask64{1} << 48) - 1;
    int k = 0;
    for (; k + 16 <= pairs; k += 16, rgb += 96, y += 32, u += 16, v += 16) {
        __m512i U[2], V[2];
        // Unrolled, so that U and V stay in registers.
        #pragma GCC unroll 2
        for (int h = 0; h < 2; ++h) {
            const __m512i px = _mm512_maskz_loadu_epi8(k48, rgb + 48 * h);
            const __m512i B = channel16(px, 0), G = channel16(px, 1), R = channel16(px, 2);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(y + 16 * h), to_bytes(mix(R, G, B, s.M[0], s.M[1], s.M[2])));
            const __m512i uu = mix(R, G, B, s.M[3], s.M[4], s.M[5]);
            const __m512i vv = mix(R, G, B, s.M[6], s.M[7], s.M[8]);
            if (uvGain) {
                U[h] = _mm512_srai_epi32(_mm512_add_epi32(_mm512_mullo_epi32(uu, _mm512_set1_epi32(s.uv[0])),
                                                          _mm512_mullo_epi32(vv, _mm512_set1_epi32(s.uv[1]))), 6);
                V[h] = _mm512_srai_epi32(_mm512_add_epi32(_mm512_mullo_epi32(uu, _mm512_set1_epi32(s.uv[2])),
                                                          _mm512_mullo_epi32(vv, _mm512_set1_epi32(s.uv[3]))), 6);
            } else {
                U[h] = uu;
                V[h] = vv;
            }
        }
        store_pair_means(U, u);
        store_pair_means(V, v);
    }
    return k;
}

// Two 16-bit coefficients as the word pair of every 32-bit lane.
TOLLVANE_AVX512 inline __m512i coefficient_pair(int lo, int hi) {
    return _mm512_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(hi) << 16) | (static_cast<uint32_t>(lo) & 0xFFFF)));
}
// (R, G) and (B, 0) of pixel i as the word pairs of lane i.
constexpr avx::Index64 kRedGreen = avx::make_index([](int j) { return j % 4 == 0 ? 3 * (j / 4) + 2 : 3 * (j / 4) + 1; });
constexpr avx::Index64 kBlue = avx::make_index([](int j) { return 3 * (j / 4); });

// Whether the 16-bit multiply-adds give the same sums: every coefficient
// fits 16 bits, and with the UV gain, so do U and V.
bool fits_16_bits(const Settings& s, bool uvGain) {
    for (int m : s.M)
        if (m < -32768 || m > 32767) return false;
    if (!uvGain) return true;
    for (int row = 1; row < 3; ++row) {
        const int64_t reach = 255 * (std::abs(int64_t{s.M[3 * row]}) + std::abs(int64_t{s.M[3 * row + 1]}) +
                                     std::abs(int64_t{s.M[3 * row + 2]}));
        if ((reach >> 6) + 1 > 32767) return false;
    }
    return true;
}

// The same sums with 16-bit multiply-adds (vpmaddwd), when fits_16_bits.
TOLLVANE_AVX512
int yuv_pairs_madd_avx512(const uint8_t* rgb, int pairs, const Settings& s, bool uvGain, uint8_t* y, uint8_t* u,
                          uint8_t* v) {
    const __mmask64 k48 = (__mmask64{1} << 48) - 1;
    const __m512i rg = avx::load_index(kRedGreen), bl = avx::load_index(kBlue);
    const __m512i yRG = coefficient_pair(s.M[0], s.M[1]), yB = coefficient_pair(s.M[2], 0);
    const __m512i uRG = coefficient_pair(s.M[3], s.M[4]), uB = coefficient_pair(s.M[5], 0);
    const __m512i vRG = coefficient_pair(s.M[6], s.M[7]), vB = coefficient_pair(s.M[8], 0);
    const __m512i gU = coefficient_pair(s.uv[0], s.uv[1]), gV = coefficient_pair(s.uv[2], s.uv[3]);
    int k = 0;
    for (; k + 16 <= pairs; k += 16, rgb += 96, y += 32, u += 16, v += 16) {
        __m512i U[2], V[2];
        #pragma GCC unroll 2
        for (int h = 0; h < 2; ++h) {
            const __m512i px = _mm512_maskz_loadu_epi8(k48, rgb + 48 * h);
            const __m512i RG = _mm512_maskz_permutexvar_epi8(0x5555555555555555ull, rg, px);
            const __m512i B0 = _mm512_maskz_permutexvar_epi8(0x1111111111111111ull, bl, px);
            const __m512i yy = _mm512_srai_epi32(_mm512_add_epi32(_mm512_madd_epi16(RG, yRG), _mm512_madd_epi16(B0, yB)), 6);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(y + 16 * h), to_bytes(yy));
            const __m512i uu = _mm512_srai_epi32(_mm512_add_epi32(_mm512_madd_epi16(RG, uRG), _mm512_madd_epi16(B0, uB)), 6);
            const __m512i vv = _mm512_srai_epi32(_mm512_add_epi32(_mm512_madd_epi16(RG, vRG), _mm512_madd_epi16(B0, vB)), 6);
            if (uvGain) {
                // U in the low and V in the high word of each lane.
                const __m512i uv = _mm512_mask_blend_epi16(0xAAAAAAAA, uu, _mm512_slli_epi32(vv, 16));
                U[h] = _mm512_srai_epi32(_mm512_madd_epi16(uv, gU), 6);
                V[h] = _mm512_srai_epi32(_mm512_madd_epi16(uv, gV), 6);
            } else {
                U[h] = uu;
                V[h] = vv;
            }
        }
        store_pair_means(U, u);
        store_pair_means(V, v);
    }
    return k;
}

TOLLVANE_AVX512 inline void load_table(const uint8_t* table, __m512i* t) {
    for (int q = 0; q < 4; ++q) t[q] = _mm512_loadu_si512(table + 64 * q);
}

// correct_row, 64 samples a step (even samples through lutEven).
TOLLVANE_AVX512
int correct_row_avx512(uint8_t* row, int W, const uint8_t* lutEven, const uint8_t* lutOdd) {
    __m512i e[4], o[4];
    load_table(lutEven, e);
    load_table(lutOdd, o);
    const __mmask64 odd = 0xAAAAAAAAAAAAAAAAull;
    int j = 0;
    for (; j + 64 <= W; j += 64) {
        const __m512i v = _mm512_loadu_si512(row + j);
        _mm512_storeu_si512(row + j, _mm512_mask_blend_epi8(odd, avx::lookup256(e, v), avx::lookup256(o, v)));
    }
    return j;
}

// edge_row, 32 samples a step in 16-bit lanes. c + d k is exact there: for
// k ≤ 14 it stays inside 16 bits; for larger k, |d| is first limited to
// 127, which changes nothing since any |d| ≥ 127 already saturates.
TOLLVANE_AVX512
int edge_row_avx512(const uint8_t* above, const uint8_t* mid, const uint8_t* below, int W, int k, int T,
                    uint8_t* out) {
    const __m512i t = _mm512_set1_epi16(static_cast<short>(T));
    const __m512i kk = _mm512_set1_epi16(static_cast<short>(k));
    const short lim = k <= 14 ? 32767 : 127;
    const __m512i hiLim = _mm512_set1_epi16(lim), loLim = _mm512_set1_epi16(static_cast<short>(-lim));
    int j = 0;
    for (; j + 32 <= W; j += 32) {
#define W16(p) _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)))
        const __m512i S = _mm512_add_epi16(
            _mm512_add_epi16(_mm512_add_epi16(W16(above + j), W16(above + j + 1)),
                             _mm512_add_epi16(W16(above + j + 2), W16(mid + j))),
            _mm512_add_epi16(_mm512_add_epi16(W16(mid + j + 2), W16(below + j)),
                             _mm512_add_epi16(W16(below + j + 1), W16(below + j + 2))));
        const __m512i c = W16(mid + j + 1);
#undef W16
        const __m512i L = _mm512_sub_epi16(_mm512_slli_epi16(c, 3), S);
        const __mmask32 pos = _mm512_cmpge_epi16_mask(L, t);
        const __mmask32 neg = _mm512_cmple_epi16_mask(L, _mm512_sub_epi16(_mm512_setzero_si512(), t)) & ~pos;
        __m512i d = _mm512_maskz_sub_epi16(pos, L, t);
        d = _mm512_mask_add_epi16(d, neg, L, t);
        d = _mm512_min_epi16(_mm512_max_epi16(d, loLim), hiLim);
        const __m512i v = _mm512_add_epi16(c, _mm512_mullo_epi16(d, kk));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j),
                            _mm512_cvtusepi16_epi8(_mm512_max_epi16(v, _mm512_setzero_si512())));
    }
    return j;
}

// Y (through the luma curve when gamma is given, written back) and the
// pairs' chroma interleaved as Y0 U Y1 V, 32 pairs a step.
constexpr avx::Index64 yuyv_index(int m) {
    return avx::make_index([m](int j) {
        const int k = 16 * m + j / 4;
        switch (j % 4) {
            case 0: return 2 * k;
            case 1: return 64 + k;
            case 2: return 2 * k + 1;
            default: return 96 + k;
        }
    });
}
constexpr avx::Index64 kYuyv[2] = {yuyv_index(0), yuyv_index(1)};

TOLLVANE_AVX512
int pack_row_avx512(uint8_t* y, const uint8_t* u, const uint8_t* v, int W, uint8_t uMask, uint8_t vMask,
                    const uint8_t* gamma, uint8_t* q) {
    __m512i g[4];
    if (gamma) load_table(gamma, g);
    const __m512i mask = _mm512_inserti64x4(_mm512_set1_epi8(static_cast<char>(uMask)),
                                            _mm256_set1_epi8(static_cast<char>(vMask)), 1);
    const __m512i neutral = _mm512_andnot_si512(mask, _mm512_set1_epi8(static_cast<char>(128)));
    int k = 0;
    for (; k + 32 <= W / 2; k += 32, y += 64, u += 32, v += 32, q += 128) {
        __m512i Y = _mm512_loadu_si512(y);
        if (gamma) {
            Y = avx::lookup256(g, Y);
            _mm512_storeu_si512(y, Y);
        }
        const __m512i uv = _mm512_inserti64x4(
            _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(u))),
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v)), 1);
        const __m512i UV = _mm512_or_si512(_mm512_and_si512(uv, mask), neutral);
        _mm512_storeu_si512(q, _mm512_permutex2var_epi8(Y, avx::load_index(kYuyv[0]), UV));
        _mm512_storeu_si512(q + 64, _mm512_permutex2var_epi8(Y, avx::load_index(kYuyv[1]), UV));
    }
    return k;
}
TOLLVANE_AVX512_END
#endif

void yuv_row(const uint8_t* rgb, int W, const Settings& s, bool uvGain, uint8_t* y, uint8_t* u, uint8_t* v) {
    int done = 0;
#if defined(__x86_64__)
    if (kernels::simd_level() == kernels::SimdLevel::avx512)
        done = fits_16_bits(s, uvGain) ? yuv_pairs_madd_avx512(rgb, W / 2, s, uvGain, y, u, v)
                                       : yuv_pairs_avx512(rgb, W / 2, s, uvGain, y, u, v);
#endif
    yuv_pairs_plain(rgb + 6 * done, W / 2 - done, s, uvGain, y + 2 * done, u + done, v + done);
}

TOLLVANE_CLONES
void edge_row_plain(const uint8_t* above, const uint8_t* mid, const uint8_t* below, int W, int k, int T,
                    uint8_t* out) {
    for (int j = 0; j < W; ++j) {
        int S = above[j] + above[j + 1] + above[j + 2] + mid[j] + mid[j + 2] + below[j] +
                below[j + 1] + below[j + 2];
        out[j] = static_cast<uint8_t>(edge_value(mid[j + 1], S, k, T));
    }
}

TOLLVANE_CLONES
void pack_row_plain(const uint8_t* y, const uint8_t* u, const uint8_t* v, int W, uint8_t uMask, uint8_t vMask,
                    uint8_t* q) {
    // Masks select the chroma byte (0xFF) or the neutral 128 (0x00).
    for (int j = 0; j < W / 2; ++j) {
        q[4 * j] = y[2 * j];
        q[4 * j + 1] = static_cast<uint8_t>((u[j] & uMask) | (128 & ~uMask));
        q[4 * j + 2] = y[2 * j + 1];
        q[4 * j + 3] = static_cast<uint8_t>((v[j] & vMask) | (128 & ~vMask));
    }
}

bool avx512() {
#if defined(__x86_64__)
    return kernels::simd_level() == kernels::SimdLevel::avx512;
#else
    return false;
#endif
}

void correct_row(uint8_t* row, int W, const uint8_t* lutEven, const uint8_t* lutOdd) {
    int j = 0;
#if defined(__x86_64__)
    if (avx512()) j = correct_row_avx512(row, W, lutEven, lutOdd);
#endif
    correct_row_plain(row + j, W - j, lutEven, lutOdd);
}

void edge_row(const uint8_t* above, const uint8_t* mid, const uint8_t* below, int W, int k, int T,
              uint8_t* out) {
    int j = 0;
#if defined(__x86_64__)
    if (avx512()) j = edge_row_avx512(above, mid, below, W, k, T, out);
#endif
    edge_row_plain(above + j, mid + j, below + j, W - j, k, T, out + j);
}

// The luma curve (when gamma is given) on y in place, then the packing.
void gamma_pack_row(uint8_t* y, const uint8_t* u, const uint8_t* v, int W, uint8_t uMask, uint8_t vMask,
                    const uint8_t* gamma, uint8_t* q) {
    int k = 0;
#if defined(__x86_64__)
    if (avx512()) k = pack_row_avx512(y, u, v, W, uMask, vMask, gamma, q);
#endif
    if (gamma)
        for (int j = 2 * k; j < W; ++j) y[j] = gamma[y[j]];
    pack_row_plain(y + 2 * k, u + k, v + k, W - 2 * k, uMask, vMask, q + 4 * k);
}

}  // namespace

void CRaw8ToRgb24::BuildRgbGammaTable(RawProcessParams& p) {
    const auto& pts = p.rgb_gamma_points;
    for (int x = 0; x < 256; ++x) {
        int k, f, s;
        if (x < 8) {
            k = x / 4, f = x % 4, s = 2;
        } else if (x < 32) {
            k = (x - 8) / 8 + 2, f = (x - 8) % 8, s = 3;
        } else if (x < 176) {
            k = (x - 32) / 16 + 5, f = (x - 32) % 16, s = 4;
        } else if (x < 240) {
            k = (x - 176) / 8 + 14, f = (x - 176) % 8, s = 3;
        } else {
            k = 22, f = x - 240, s = 4;
        }
        int a = pts[k], b = pts[k + 1];
        int v = b > a ? a + (((b - a + 1) * f) >> s) : a - (((a - b + 1) * f) >> s);
        p.rgb_gamma_table[x] = static_cast<uint8_t>(std::clamp(v, 0, 255));
    }
}

void CRaw8ToRgb24::BuildYGammaTable(RawProcessParams& p) {
    const auto& pts = p.y_gamma_points;
    for (int x = 0; x < 256; ++x) {
        int k, f, s;
        if (x < 32) {
            k = x / 8, f = x % 8, s = 3;
        } else if (x < 96) {
            k = (x - 32) / 16 + 4, f = x % 16, s = 4;
        } else if (x < 192) {
            k = (x - 96) / 32 + 8, f = x % 32, s = 5;
        } else if (x < 224) {
            k = (x - 192) / 16 + 11, f = x % 16, s = 4;
        } else {
            k = (x - 224) / 8 + 13, f = x % 8, s = 3;
        }
        int a = pts[k], b = pts[k + 1];
        int t;
        if (b > a)
            t = a + (((b - a + 1) * f) >> s);
        else if (x < 32)
            t = a - (((a - b) * f) >> 3);
        else
            t = a - (((a - b + 1) * f) >> s);
        double d = (t - p.contrast_pivot) * (p.contrast * 0.03125) + p.brightness + p.contrast_pivot;
        // Limited before the conversion so that no setting can overflow it.
        d = std::clamp(d, 0.0, 255.0);
        p.y_gamma_table[x] = static_cast<uint8_t>(static_cast<int>(d));
    }
}

bool CRaw8ToRgb24::ProcessReference(RawProcessParams& p) const {
    if (!valid(p)) return false;
    const int W = p.width, H = p.height;
    BuildRgbGammaTable(p);
    BuildYGammaTable(p);
    const Settings s = settings(p);

    CBayerInterpolator bayer;
    // Corrected into a copy first: without the padded copy nothing is changed.
    std::unique_ptr<uint8_t[]> corrected(new (std::nothrow) uint8_t[static_cast<std::size_t>(W) * H]);
    if (!corrected) return false;
    for (int i = 0; i < H; ++i)
        for (int j = 0; j < W; ++j) {
            std::size_t n = static_cast<std::size_t>(i) * W + j;
            corrected[n] = correct_sample(p, s, colour_at(i, j), p.raw[n]);
        }
    if (!bayer.Init(corrected.get(), W, H)) return false;
    std::memcpy(p.raw, corrected.get(), static_cast<std::size_t>(W) * H);
    bayer.InterpolateAllReference(p.rgb);
    if (!p.yuv_processing_enable) return true;

    for (int i = 0; i < H; ++i)
        for (int j = 0; j < W; j += 2) {
            std::size_t n = static_cast<std::size_t>(i) * W + j;
            YuvPair t = to_yuv(p.rgb + n * 3, s, p.uv_gain_enable != 0);
            p.y_plane[n] = t.y0;
            p.y_plane[n + 1] = t.y1;
            p.u_plane[n / 2] = t.u;
            p.v_plane[n / 2] = t.v;
        }
    if (p.edge_enable) {
        std::unique_ptr<uint8_t[]> owned;
        const uint8_t* pad = mirror_pad(p.y_plane, W, H, nullptr, 0, owned);
        if (pad) {
            const std::size_t st = static_cast<std::size_t>(W) + 2;
            auto at = [&](int r, int c) -> int { return pad[(r + 1) * st + (c + 1)]; };
            for (int i = 0; i < H; ++i)
                for (int j = 0; j < W; ++j) {
                    int S = 0;
                    for (int dr = -1; dr <= 1; ++dr)
                        for (int dc = -1; dc <= 1; ++dc)
                            if (dr || dc) S += at(i + dr, j + dc);
                    p.y_plane[static_cast<std::size_t>(i) * W + j] =
                        static_cast<uint8_t>(edge_value(at(i, j), S, s.edge_k, s.edge_t));
                }
        }
    }
    if (p.y_gamma_enable)
        for (std::size_t n = 0; n < static_cast<std::size_t>(W) * H; ++n)
            p.y_plane[n] = p.y_gamma_table[p.y_plane[n]];
    for (std::size_t n = 0; n < static_cast<std::size_t>(W) * H; n += 2) {
        YuvPair t{p.y_plane[n], p.y_plane[n + 1], p.u_plane[n / 2], p.v_plane[n / 2]};
        pack(p.yuyv + n * 2, t, s.channel);
    }
    kernels::reference::Yuy2ToBgr24(p.yuyv, W, H, p.rgb);
    return true;
}

bool CRaw8ToRgb24::Process(RawProcessParams& p) const {
    if (!valid(p)) return false;
    const int W = p.width, H = p.height;
    BuildRgbGammaTable(p);
    BuildYGammaTable(p);
    const Settings s = settings(p);

    // The padded copy goes into the YUYV work buffer, which is free until
    // the end (a picture too small for that gets a buffer of its own). It is
    // placed before the raw buffer is touched, so a failed allocation leaves
    // every buffer as it was.
    const std::size_t yuyvBytes = static_cast<std::size_t>(W) * H * 2;
    CBayerInterpolator bayer;
    if (!bayer.Allocate(W, H, p.yuyv, yuyvBytes)) return false;

    // Raw correction as one table per mosaic colour.
    uint8_t lut[3][256];
    for (int c = 0; c < 3; ++c)
        for (int v = 0; v < 256; ++v) lut[c][v] = correct_sample(p, s, c, v);
    parallel_for(static_cast<std::size_t>(H), static_cast<std::size_t>(W),
                 [&](std::size_t r0, std::size_t r1) {
        for (std::size_t i = r0; i < r1; ++i)
            correct_row(p.raw + i * W, W, lut[i % 2 == 0 ? 0 : 1], lut[i % 2 == 0 ? 1 : 2]);
    });
    bayer.Fill(p.raw);
    if (!p.yuv_processing_enable) {
        bayer.InterpolateAll(p.rgb);
        return true;
    }

    // Interpolation and conversion to YUV row pair by row pair, so that the
    // interpolated rows are converted while still in cache. The rgb buffer
    // is written only by the final conversion back (the pair goes through
    // a small buffer; without one, through the rgb rows themselves).
    const bool uvGain = p.uv_gain_enable != 0;
    const std::size_t rowBytes = static_cast<std::size_t>(W) * 3;
    parallel_for(static_cast<std::size_t>(H / 2), rowBytes * 2 * 10, [&](std::size_t c0, std::size_t c1) {
        std::unique_ptr<uint8_t[]> pair(new (std::nothrow) uint8_t[2 * rowBytes]);
        for (std::size_t c = c0; c < c1; ++c) {
            const std::size_t i = 2 * c;
            uint8_t* rows = pair ? pair.get() : p.rgb + i * rowBytes;
            bayer.InterpolateRowPair(static_cast<int>(i), rows, rows + rowBytes);
            for (std::size_t r = 0; r < 2; ++r)
                yuv_row(rows + r * rowBytes, W, s, uvGain, p.y_plane + (i + r) * W, p.u_plane + (i + r) * W / 2,
                        p.v_plane + (i + r) * W / 2);
        }
    });
    if (p.edge_enable) {
        // The YUYV buffer is free until the packing below.
        std::unique_ptr<uint8_t[]> owned;
        const uint8_t* pad = mirror_pad(p.y_plane, W, H, p.yuyv, yuyvBytes, owned);
        if (pad) {  // without memory the plane stays as it is
            const std::size_t st = static_cast<std::size_t>(W) + 2;
            parallel_for(static_cast<std::size_t>(H), st * 4, [&](std::size_t r0, std::size_t r1) {
                for (std::size_t i = r0; i < r1; ++i)
                    edge_row(pad + i * st, pad + (i + 1) * st, pad + (i + 2) * st,
                             W, s.edge_k, s.edge_t, p.y_plane + i * W);
            });
        }
    }
    const uint8_t uMask = (s.channel == 0 || s.channel == 2) ? 0xFF : 0x00;
    const uint8_t vMask = (s.channel == 0 || s.channel == 3) ? 0xFF : 0x00;
    const bool yGamma = p.y_gamma_enable != 0;
    parallel_for(static_cast<std::size_t>(H), static_cast<std::size_t>(W) * 3,
                 [&](std::size_t r0, std::size_t r1) {
        for (std::size_t i = r0; i < r1; ++i)
            gamma_pack_row(p.y_plane + i * W, p.u_plane + i * W / 2, p.v_plane + i * W / 2, W, uMask, vMask,
                           yGamma ? p.y_gamma_table.data() : nullptr, p.yuyv + i * W * 2);
    });
    kernels::Yuy2ToBgr24(p.yuyv, W, H, p.rgb);
    return true;
}

CRaw8ToRgb24& GlobalRaw8ToRgb24() {
    static CRaw8ToRgb24 instance;
    return instance;
}

}  // namespace tollvane::win
