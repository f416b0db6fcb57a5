// The formulas of the image kernels written out plainly, one sample at a
// time, with no tables, SIMD or threads. The tests hold the fast versions
// in kernels.h to these bytes; nothing in the programs calls them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tollvane::kernels::reference {

void Yuy2ToBgr24(const uint8_t* yuy2, int width, int height, uint8_t* bgr);
bool I420ToBgr24(const uint8_t* i420, int width, int height, uint8_t* bgr);
bool ResizeBilinear(const uint8_t* src, int srcWidth, int srcHeight,
                    uint8_t* dst, int dstWidth, int dstHeight);
void reduce_by_4(const uint8_t* src, int srcWidth, int srcHeight, uint8_t* dst);
void apply_gains(uint8_t* rgb, int width, int height, uint32_t red, uint32_t green,
                 uint32_t blue, uint32_t exposure);
void rotate_clockwise(const uint8_t* src, int width, int height, uint8_t* dst);
void mirror_horizontal(const uint8_t* src, int width, int height, uint8_t* dst);
bool interpolate_2x(const uint8_t* src, uint8_t* dst, int dstWidth, int dstHeight);
void widen_to_16(const uint8_t* src, std::size_t count, uint8_t* dst);

// One converted value: above 255 → 255, below 0 → 0, else truncated.
uint8_t clamp_truncate(double v);

}  // namespace tollvane::kernels::reference
