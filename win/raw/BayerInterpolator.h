// Bayer interpolation of the raw mosaic (blue-green / green-red rows) with
// four fixed 5 × 5 kernels on a copy padded by two samples on each side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tollvane::win {

class CBayerInterpolator {
public:
    // Builds the padded copy of a width × height mosaic (both even, ≥ 2).
    // Returns false if the sizes are invalid or the copy cannot be allocated.
    bool Init(const uint8_t* raw, int width, int height);

    // Init in two steps: allocate the copy (false as above), then fill it
    // from a mosaic of the allocated size. With a scratch area of at least
    // PaddedBytes(width, height) the copy is made there and nothing is
    // allocated; the area must outlive the interpolation.
    bool Allocate(int width, int height, uint8_t* scratch = nullptr, std::size_t scratchBytes = 0);
    static std::size_t PaddedBytes(int width, int height) {
        return (static_cast<std::size_t>(width) + 4) * (static_cast<std::size_t>(height) + 4);
    }
    void Fill(const uint8_t* raw);
    bool ok() const { return padded_ != nullptr; }

    // Raw coordinates; each returns the three bytes blue, green, red, valid
    // until the next call.
    const uint8_t* InterpolateBlueSite(int i, int j);
    const uint8_t* InterpolateGreenOnBlueRow(int i, int j);
    const uint8_t* InterpolateGreenOnRedRow(int i, int j);
    const uint8_t* InterpolateRedSite(int i, int j);

    // The whole picture, cell by cell through the four calls above, into
    // width × height × 3 bytes in the raw image's row order.
    void InterpolateAllReference(uint8_t* rgb);

    // The same bytes, computed row by row and spread over the cores.
    void InterpolateAll(uint8_t* rgb) const;

    // Raw rows i and i + 1 (i even) of the same picture into out0, out1
    // (width × 3 bytes each), on the calling thread.
    void InterpolateRowPair(int i, uint8_t* out0, uint8_t* out1) const;

    const uint8_t* padded() const { return padded_; }
    int stride() const { return stride_; }

private:
    int P(int i, int j, int dr, int dc) const {
        return padded_[static_cast<std::size_t>(i + 2 + dr) * stride_ + (j + 2 + dc)];
    }
    const uint8_t* finish();

    uint8_t* padded_ = nullptr;  // owned_ or the caller's scratch
    std::unique_ptr<uint8_t[]> owned_;
    int width_ = 0;
    int height_ = 0;
    int stride_ = 0;  // width + 4
    int rows_ = 0;    // height + 4
    int sum_blue_ = 0, sum_green_ = 0, sum_red_ = 0;
    uint8_t out_[3] = {0, 0, 0};
};

}  // namespace tollvane::win
