// Per-pixel work shared by both program families. Every routine here has a
// plain twin in namespace reference (kernels/reference.h) that follows the
// formula step by step; the versions here must give the same bytes.
//
// Pictures are packed 3-byte pixels with rows of width × 3 bytes, no padding.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tollvane::kernels {

// Packed YUY2 (w × h pixels, w × h × 2 bytes, pixel p uses the chroma pair
// of p / 2) to blue-green-red, bottom-up: input row i goes to output row
// h − 1 − i. When w × h is odd the last pixel has no chroma pair; it is
// converted with U = V = 128 instead of reading past the input.
void Yuy2ToBgr24(const uint8_t* yuy2, int width, int height, uint8_t* bgr);

// Planar I420 (Y plane, then U, then V, each chroma plane (w / 2) × (h / 2))
// to blue-green-red, bottom-up. Width and height must be even (the chroma
// planes are not defined otherwise); returns false and writes nothing if not.
bool I420ToBgr24(const uint8_t* i420, int width, int height, uint8_t* bgr);

// Input size of an I420 picture, in bytes.
inline std::size_t I420Size(int width, int height) {
    return static_cast<std::size_t>(width) * height * 3 / 2;
}

// Separable bilinear resize of 3-byte pixels in double precision; the end
// rows and columns are copied. A source or target dimension of 1 is allowed
// (a 1-sample source is repeated, a 1-sample target takes the first sample).
// Returns false (dst untouched) for a dimension below 1 or when the
// per-column and per-row weights cannot be allocated.
bool ResizeBilinear(const uint8_t* src, int srcWidth, int srcHeight,
                    uint8_t* dst, int dstWidth, int dstHeight);

// Nearest-pixel decimation by 4: destination (x, y) = source (4x, 4y); the
// destination is (w / 4) × (h / 4).
void reduce_by_4(const uint8_t* src, int srcWidth, int srcHeight, uint8_t* dst);

// Exposure, then per-channel gains on packed RGB in place; 128 = unity, each
// stage min(255, c × gain / 128) on an 8-bit value.
void apply_gains(uint8_t* rgb, int width, int height, uint32_t red, uint32_t green,
                 uint32_t blue, uint32_t exposure);

// A quarter turn clockwise: dst is height × width pixels (width H, height W);
// source (x, y) goes to dst column H − 1 − y, row x.
void rotate_clockwise(const uint8_t* src, int width, int height, uint8_t* dst);

// Left-right mirror: dst (x, y) = src (W − 1 − x, y).
void mirror_horizontal(const uint8_t* src, int width, int height, uint8_t* dst);

// Doubles a w × h picture into 2w × 2h by averaging neighbours with integer
// truncation; the last row and column repeat the source's last ones.
// dstWidth and dstHeight must be even and positive; returns false if not.
bool interpolate_2x(const uint8_t* src, uint8_t* dst, int dstWidth, int dstHeight);

// Destination rows [firstRow, endRow) of the same doubling, the same bytes,
// written from dst on (dst holds endRow − firstRow rows). Runs on the
// calling thread: it is meant for bands small enough to stay in cache.
// Returns false for a bad size or range (0 ≤ firstRow ≤ endRow ≤ dstHeight).
bool interpolate_2x_rows(const uint8_t* src, uint8_t* dst, int dstWidth, int dstHeight,
                         int firstRow, int endRow);

// Each byte v becomes the 16-bit sample v × 256 in little-endian order, that
// is the two bytes 0, v. dst holds 2 × count bytes.
void widen_to_16(const uint8_t* src, std::size_t count, uint8_t* dst);

}  // namespace tollvane::kernels
