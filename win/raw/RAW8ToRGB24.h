// Development of a raw mosaic into a 24-bit bottom-up picture.
#pragma once

#include <array>
#include <cstdint>

#include "win/raw/RawProcessParams.h"

namespace tollvane::win {

class CRaw8ToRgb24 {
public:
    // Develops params.raw into params.rgb using the work buffers of params
    // (the YUYV buffer also holds the padded copies of the intermediate
    // steps). The raw buffer is overwritten. Returns false, leaving the rgb buffer
    // unwritten, when the sizes are not even and positive, a buffer is
    // missing, or the padded copy for the interpolation cannot be allocated.
    bool Process(RawProcessParams& params) const;

    // The same development one sample at a time, formula by formula: the
    // yardstick the tests hold Process to.
    bool ProcessReference(RawProcessParams& params) const;

    // Stage 1: both curve tables from their points (also used by Process).
    static void BuildRgbGammaTable(RawProcessParams& params);
    static void BuildYGammaTable(RawProcessParams& params);
};

// The process-wide instance.
CRaw8ToRgb24& GlobalRaw8ToRgb24();

}  // namespace tollvane::win
