// Gains, decimation, rotation, mirroring, doubling and widening of packed
// 3-byte pictures. Each is a single pass; whole pictures are split by rows
// over the cores.
#include <algorithm>
#include <bit>
#include <cstring>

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
void double_row(const uint8_t* s0, const uint8_t* s1, uint8_t* d0, uint8_t* d1, int w) {
    // s1 is the next source row (or s0 itself on the last row).
    for (int x = 0; x < w; ++x) {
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

}  // namespace

void reduce_by_4(const uint8_t* src, int sw, int sh, uint8_t* dst) {
    const int dw = sw / 4, dh = sh / 4;
    if (dw < 1 || dh < 1) return;
    parallel_for(static_cast<std::size_t>(dh), static_cast<std::size_t>(dw) * 3,
                 [&](std::size_t y0, std::size_t y1) {
        for (std::size_t y = y0; y < y1; ++y) {
            const uint8_t* s = src + px(0, static_cast<int>(4 * y), sw);
            uint8_t* d = dst + px(0, static_cast<int>(y), dw);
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
        gains_rows(rgb + p0 * 3, p1 - p0, lut);
    });
}

void rotate_clockwise(const uint8_t* src, int W, int H, uint8_t* dst) {
    if (W < 1 || H < 1) return;
    // Tiles keep both the rows read and the rows written in cache.
    constexpr int T = 32;
    parallel_for(static_cast<std::size_t>((W + T - 1) / T), static_cast<std::size_t>(H) * T * 3,
                 [&](std::size_t b0, std::size_t b1) {
        for (int x0 = static_cast<int>(b0) * T; x0 < std::min(W, static_cast<int>(b1) * T); x0 += T) {
            const int x1 = std::min(W, x0 + T);
            for (int y0 = 0; y0 < H; y0 += T) {
                const int y1 = std::min(H, y0 + T);
                for (int x = x0; x < x1; ++x) {
                    uint8_t* d = dst + px(H - 1 - y0, x, H);
                    const uint8_t* s = src + px(x, y0, W);
                    const std::size_t srcStride = static_cast<std::size_t>(W) * 3;
                    for (int y = y0; y < y1; ++y, d -= 3, s += srcStride) {
                        d[0] = s[0];
                        d[1] = s[1];
                        d[2] = s[2];
                    }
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
            uint8_t* d = dst + px(W - 1, static_cast<int>(y), W);
            for (int x = 0; x < W; ++x, s += 3, d -= 3) {
                d[0] = s[0];
                d[1] = s[1];
                d[2] = s[2];
            }
        }
    });
}

bool interpolate_2x(const uint8_t* src, uint8_t* dst, int dw, int dh) {
    if (dw < 2 || dh < 2 || dw % 2 != 0 || dh % 2 != 0) return false;
    const int w = dw / 2, h = dh / 2;
    parallel_for(static_cast<std::size_t>(h), static_cast<std::size_t>(w) * 12,
                 [&](std::size_t y0, std::size_t y1) {
        for (std::size_t y = y0; y < y1; ++y) {
            const std::size_t yn = y + 1 < static_cast<std::size_t>(h) ? y + 1 : y;
            double_row(src + px(0, static_cast<int>(y), w), src + px(0, static_cast<int>(yn), w),
                       dst + px(0, static_cast<int>(2 * y), dw),
                       dst + px(0, static_cast<int>(2 * y + 1), dw), w);
        }
    });
    return true;
}

void widen_to_16(const uint8_t* src, std::size_t count, uint8_t* dst) {
    constexpr std::size_t kChunk = 64 * 1024;
    const std::size_t chunks = (count + kChunk - 1) / kChunk;
    parallel_for(chunks, kChunk * 2, [&](std::size_t c0, std::size_t c1) {
        std::size_t begin = c0 * kChunk, end = std::min(count, c1 * kChunk);
        widen_block(src + begin, end - begin, dst + 2 * begin);
    });
}

}  // namespace tollvane::kernels
