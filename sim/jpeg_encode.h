#pragma once

#include <cstdint>
#include <vector>

namespace tollvane::sim {

// Baseline JPEG of packed 8-bit RGB (top row first), as the scanner's
// processor would stream it.
std::vector<uint8_t> encodeJpeg(const uint8_t* rgb, int width, int height, int quality);

}  // namespace tollvane::sim
