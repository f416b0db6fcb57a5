/*
 * Scalar versions of the image kernels, one sample at a time. They cover YUY2 or I420 to BGR24
 * (bottom row first), a two-pass bilinear resize through a heap buffer, 4× decimation, per-channel
 * gains, rotation, mirroring, 2× upsampling and byte widening. All pixel buffers are packed 3-byte
 * pixels with unpadded rows, and callers provide output sized for the result. The colour
 * conversions share clamp_truncate.
 */
#include "kernels/reference.h"

#include <cstring>
#include <memory>
#include <new>

namespace tollvane::kernels::reference {

// Clamps first, then truncates toward zero: 254.9 gives 254, and −0.3 gives 0 because the range
// check comes before the cast.
uint8_t clamp_truncate(double v) {
    if (v > 255.0) return 255;
    if (v < 0.0) return 0;
    return static_cast<uint8_t>(static_cast<int>(v));
}

// Each pixel pair shares four bytes, Y0 U Y1 V. Pixel p takes Y from byte 2p and U, V from its
// pair's group at 4·(p/2).
void Yuy2ToBgr24(const uint8_t* in, int w, int h, uint8_t* out) {
    const std::size_t n = static_cast<std::size_t>(w) * h;
    for (int i = 0; i < h; ++i) {
        for (int j = 0; j < w; ++j) {
            std::size_t p = static_cast<std::size_t>(i) * w + j;
            int Y = in[2 * p];
            int U = 128, V = 128;
            // With an odd pixel count, the last pixel's group ends past 2n bytes, so it gets
            // neutral chroma. For n = 3 and p = 2, byte 7 ≥ 6, so U = V = 128.
            if (4 * (p / 2) + 3 < 2 * n) {
                U = in[4 * (p / 2) + 1];
                V = in[4 * (p / 2) + 3];
            }
            // Y is offset by 16 and scaled by 1.164, and chroma is centred on 128. The result is
            // B, G, R in bytes 0, 1, 2.
            double B = 1.164 * (Y - 16) + 2.017 * (U - 128);
            double G = 1.164 * (Y - 16) - 0.392 * (U - 128) - 0.813 * (V - 128);
            double R = 1.164 * (Y - 16) + 1.596 * (V - 128);
            // Source row i lands in output row h−1−i, which flips the picture vertically.
            uint8_t* px = out + (static_cast<std::size_t>(h - 1 - i) * w + j) * 3;
            px[0] = clamp_truncate(B);
            px[1] = clamp_truncate(G);
            px[2] = clamp_truncate(R);
        }
    }
}

// Layout is the Y plane (w·h), then U, then V, each chroma plane (w/2)·(h/2). For w = 4, h = 2, U
// starts at 8 and V at vOffset = 10. Odd or non-positive sizes return false.
bool I420ToBgr24(const uint8_t* in, int w, int h, uint8_t* out) {
    if (w <= 0 || h <= 0 || w % 2 != 0 || h % 2 != 0) return false;
    const std::size_t wh = static_cast<std::size_t>(w) * h;
    const std::size_t vOffset = wh * 5 / 4;
    for (int i = 0; i < h; ++i) {
        for (int j = 0; j < w; ++j) {
            // Each 2×2 block of luma shares one chroma sample.
            std::size_t c = static_cast<std::size_t>(i / 2) * (w / 2) + j / 2;
            int Y = in[static_cast<std::size_t>(i) * w + j];
            int U = in[wh + c];
            int V = in[vOffset + c];
            // Full-range formula: Y has no offset, unlike Yuy2ToBgr24.
            double B = Y + 1.772 * (U - 128);
            double G = Y - 0.34414 * (U - 128) - 0.71414 * (V - 128);
            double R = Y + 1.402 * (V - 128);
            uint8_t* px = out + (static_cast<std::size_t>(h - 1 - i) * w + j) * 3;
            px[0] = clamp_truncate(B);
            px[1] = clamp_truncate(G);
            px[2] = clamp_truncate(R);
        }
    }
    return true;
}

// A horizontal pass makes a dw×sh buffer, then a vertical pass makes dw×dh. Bad sizes or failed
// allocation return false and leave dst untouched.
bool ResizeBilinear(const uint8_t* src, int sw, int sh, uint8_t* dst, int dw, int dh) {
    if (sw < 1 || sh < 1 || dw < 1 || dh < 1) return false;
    std::unique_ptr<uint8_t[]> mid(new (std::nothrow) uint8_t[static_cast<std::size_t>(dw) * sh * 3]);
    if (!mid) return false;
    // Horizontal pass.
    for (int r = 0; r < sh; ++r) {
        const uint8_t* s = src + static_cast<std::size_t>(r) * sw * 3;
        uint8_t* m = mid.get() + static_cast<std::size_t>(r) * dw * 3;
        for (int j = 0; j < dw; ++j) {
            // A 1-wide target would divide by zero: it takes column 0.
            double x = dw > 1 ? static_cast<double>(j) / (dw - 1) * (sw - 1) : 0.0;
            int k = static_cast<int>(x);
            for (int ch = 0; ch < 3; ++ch) {
                // End columns copy. At j = dw−1, x is exactly sw−1, so k+1 would read past the
                // row. For sw = 4 and dw = 3, j = 1 gives x = 1.5, which blends columns 1 and 2
                // equally.
                if (j == 0 || j == dw - 1 || sw == 1) {
                    // A 1-wide source has no right neighbour: repeat it.
                    m[j * 3 + ch] = s[k * 3 + ch];
                } else {
                    double f = x - k;
                    double v = s[k * 3 + ch] * (1 - f) + s[(k + 1) * 3 + ch] * f;
                    // Truncated, not rounded.
                    m[j * 3 + ch] = static_cast<uint8_t>(static_cast<int>(v));
                }
            }
        }
    }
    // Vertical pass.
    const std::size_t stride = static_cast<std::size_t>(dw) * 3;
    for (int j = 0; j < dh; ++j) {
        double y = dh > 1 ? static_cast<double>(j) / (dh - 1) * (sh - 1) : 0.0;
        int k = static_cast<int>(y);
        // Equals k+1 for interior rows. It is only read there.
        int k2 = static_cast<int>(y + 1);
        double f = y - k;
        uint8_t* d = dst + static_cast<std::size_t>(j) * stride;
        for (std::size_t c = 0; c < stride; ++c) {
            if (j == 0 || j == dh - 1 || sh == 1) {
                d[c] = mid[static_cast<std::size_t>(k) * stride + c];
            } else {
                double v = mid[static_cast<std::size_t>(k) * stride + c] * (1 - f) +
                           mid[static_cast<std::size_t>(k2) * stride + c] * f;
                d[c] = static_cast<uint8_t>(static_cast<int>(v));
            }
        }
    }
    return true;
}

// Keeps the top-left pixel of each 4×4 block without averaging. Trailing columns or rows beyond a
// multiple of 4 are dropped: sw = 10 gives dw = 2.
void reduce_by_4(const uint8_t* src, int sw, int sh, uint8_t* dst) {
    int dw = sw / 4, dh = sh / 4;
    for (int y = 0; y < dh; ++y)
        for (int x = 0; x < dw; ++x)
            for (int ch = 0; ch < 3; ++ch)
                dst[(static_cast<std::size_t>(y) * dw + x) * 3 + ch] =
                    src[(static_cast<std::size_t>(4 * y) * sw + 4 * x) * 3 + ch];
}

namespace {
// A gain of 128 is unity, and the result is c·gain/128 truncated. For c = 100 and gain = 192,
// 19200 >> 7 = 150. Products from 32641 up saturate to 255.
uint8_t gain_stage(uint32_t c, uint32_t gain) {
    // Widened so that a huge gain cannot wrap around to a small product.
    uint64_t p = static_cast<uint64_t>(c) * gain;
    return p >= 32641 ? 255 : static_cast<uint8_t>(p >> 7);
}
}  // namespace

void apply_gains(uint8_t* rgb, int w, int h, uint32_t red, uint32_t green, uint32_t blue,
                 uint32_t exposure) {
    if (w < 1 || h < 1) return;
    const std::size_t n = static_cast<std::size_t>(w) * h;
    // gains[0] scales byte 0 of each pixel, gains[2] byte 2.
    const uint32_t gains[3] = {red, green, blue};
    for (std::size_t p = 0; p < n; ++p) {
        for (int ch = 0; ch < 3; ++ch) {
            uint8_t c = rgb[p * 3 + ch];
            // Exposure runs before the channel gain, and each stage truncates and saturates, so
            // the order changes results. A value of 128 skips its stage.
            if (exposure != 128) c = gain_stage(c, exposure);
            if (gains[ch] != 128) c = gain_stage(c, gains[ch]);
            rgb[p * 3 + ch] = c;
        }
    }
}

// A W×H source becomes an H×W destination, and source (x, y) goes to row x, column H−1−y.
void rotate_clockwise(const uint8_t* src, int W, int H, uint8_t* dst) {
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int ch = 0; ch < 3; ++ch)
                dst[(static_cast<std::size_t>(x) * H + (H - 1 - y)) * 3 + ch] =
                    src[(static_cast<std::size_t>(y) * W + x) * 3 + ch];
}

// Reverses the column order in every row. It reads src while writing dst, so the two must not
// overlap.
void mirror_horizontal(const uint8_t* src, int W, int H, uint8_t* dst) {
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int ch = 0; ch < 3; ++ch)
                dst[(static_cast<std::size_t>(y) * W + x) * 3 + ch] =
                    src[(static_cast<std::size_t>(y) * W + (W - 1 - x)) * 3 + ch];
}

// src is (dw/2)×(dh/2). Each source pixel yields a 2×2 block: a copy, right and down averages, and
// a four-way average, all with integer truncation.
bool interpolate_2x(const uint8_t* src, uint8_t* dst, int dw, int dh) {
    if (dw < 2 || dh < 2 || dw % 2 != 0 || dh % 2 != 0) return false;
    const int w = dw / 2, h = dh / 2;
    auto S = [&](int x, int y, int ch) -> int {
        return src[(static_cast<std::size_t>(y) * w + x) * 3 + ch];
    };
    for (int y = 0; y < h; ++y) {
        // The last row and column pair with themselves, so edge averages equal the pixel.
        // Otherwise 10 and 13 give 11.
        int y1 = y + 1 < h ? y + 1 : y;
        for (int x = 0; x < w; ++x) {
            int x1 = x + 1 < w ? x + 1 : x;
            for (int ch = 0; ch < 3; ++ch) {
                auto D = [&](int dx, int dy) -> uint8_t& {
                    return dst[(static_cast<std::size_t>(dy) * dw + dx) * 3 + ch];
                };
                D(2 * x, 2 * y) = static_cast<uint8_t>(S(x, y, ch));
                D(2 * x + 1, 2 * y) = static_cast<uint8_t>((S(x, y, ch) + S(x1, y, ch)) / 2);
                D(2 * x, 2 * y + 1) = static_cast<uint8_t>((S(x, y, ch) + S(x, y1, ch)) / 2);
                D(2 * x + 1, 2 * y + 1) = static_cast<uint8_t>(
                    (S(x, y, ch) + S(x1, y, ch) + S(x, y1, ch) + S(x1, y1, ch)) / 4);
            }
        }
    }
    return true;
}

// Read as little-endian 16-bit, each output is src × 256. dst needs 2·count bytes.
void widen_to_16(const uint8_t* src, std::size_t count, uint8_t* dst) {
    for (std::size_t i = 0; i < count; ++i) {
        dst[2 * i] = 0;
        dst[2 * i + 1] = src[i];
    }
}

}  // namespace tollvane::kernels::reference
