// YUY2 and I420 to 24-bit. The double expressions are those of the
// reference, evaluated in the same order; only the data movement differs,
// so the bytes agree. Rows are converted in blocks that fit in L1.
#include <algorithm>
#include <cstring>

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
struct Yuy2Tables {
    uint8_t b[256][256];
    uint8_t r[256][256];
    double gy[256], gu[256], gv[256];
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
    }
};

const Yuy2Tables& yuy2_tables() {
    static const Yuy2Tables t;
    return t;
}

void yuy2_block(const int* Y, const int* U, const int* V, int n, uint8_t* out) {
    const Yuy2Tables& t = yuy2_tables();
    for (int i = 0; i < n; ++i) {
        out[3 * i] = t.b[Y[i]][U[i]];
        out[3 * i + 1] = to_byte(t.gy[Y[i]] - t.gu[U[i]] - t.gv[V[i]]);
        out[3 * i + 2] = t.r[Y[i]][V[i]];
    }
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
    parallel_for(static_cast<std::size_t>(h), static_cast<std::size_t>(w) * 5,
                 [&](std::size_t r0, std::size_t r1) {
        alignas(64) int Y[kBlock], U[kBlock], V[kBlock];
        for (std::size_t i = r0; i < r1; ++i) {
            uint8_t* row = out + (static_cast<std::size_t>(h) - 1 - i) * w * 3;
            for (int j0 = 0; j0 < w; j0 += kBlock) {
                int m = std::min(kBlock, w - j0);
                std::size_t p0 = i * w + j0;
                for (int t = 0; t < m; ++t) {
                    std::size_t p = p0 + t;
                    std::size_t q = 4 * (p / 2);
                    Y[t] = in[2 * p];
                    if (q + 3 < 2 * n) {
                        U[t] = in[q + 1];
                        V[t] = in[q + 3];
                    } else {
                        U[t] = V[t] = 128;  // unpaired last pixel
                    }
                }
                yuy2_block(Y, U, V, m, row + static_cast<std::size_t>(j0) * 3);
            }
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
