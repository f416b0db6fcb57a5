// ResizeBilinear. Positions and weights are computed once per column and
// per row with the reference's expressions; the end columns and rows get
// the weights (1, 0) on the same sample, which reproduces the copy exactly
// (s × 1 + s × 0 = s), so the inner loops need no branch.
#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "kernels/kernels.h"
#include "kernels/parallel.h"
#include "kernels/simd.h"

namespace tollvane::kernels {

namespace {

struct Tap {
    std::vector<int> k0, k1;
    std::vector<double> w0, w1;
};

Tap make_taps(int dstLen, int srcLen, bool vertical) {
    Tap t;
    t.k0.resize(dstLen);
    t.k1.resize(dstLen);
    t.w0.resize(dstLen);
    t.w1.resize(dstLen);
    for (int j = 0; j < dstLen; ++j) {
        double x = dstLen > 1 ? static_cast<double>(j) / (dstLen - 1) * (srcLen - 1) : 0.0;
        int k = static_cast<int>(x);
        if (j == 0 || j == dstLen - 1 || srcLen == 1) {
            t.k0[j] = t.k1[j] = k;
            t.w0[j] = 1.0;
            t.w1[j] = 0.0;
        } else {
            double f = x - k;
            t.k0[j] = k;
            t.k1[j] = vertical ? static_cast<int>(x + 1) : k + 1;
            t.w0[j] = 1 - f;
            t.w1[j] = f;
        }
    }
    return t;
}

TOLLVANE_CLONES
void horizontal_row(const uint8_t* s, uint8_t* m, int dw, const int* k0, const double* w0,
                    const double* w1) {
    for (int j = 0; j < dw; ++j) {
        const uint8_t* a = s + static_cast<std::size_t>(k0[j]) * 3;
        // k1 is k0 + 1 except at the copied ends, where its weight is 0 and
        // k0 itself is read instead (keeps the read inside the row).
        const uint8_t* b = w1[j] != 0.0 ? a + 3 : a;
        for (int ch = 0; ch < 3; ++ch)
            m[j * 3 + ch] = static_cast<uint8_t>(static_cast<int>(a[ch] * w0[j] + b[ch] * w1[j]));
    }
}

TOLLVANE_CLONES
void vertical_row(const uint8_t* a, const uint8_t* b, uint8_t* d, std::size_t n, double w0,
                  double w1) {
    for (std::size_t c = 0; c < n; ++c)
        d[c] = static_cast<uint8_t>(static_cast<int>(a[c] * w0 + b[c] * w1));
}

}  // namespace

bool ResizeBilinear(const uint8_t* src, int sw, int sh, uint8_t* dst, int dw, int dh) {
    if (sw < 1 || sh < 1 || dw < 1 || dh < 1) return false;
    const std::size_t midStride = static_cast<std::size_t>(dw) * 3;
    std::unique_ptr<uint8_t[]> mid(new (std::nothrow) uint8_t[midStride * sh]);
    if (!mid) return false;
    Tap h, v;
    try {
        h = make_taps(dw, sw, false);
        v = make_taps(dh, sh, true);
    } catch (const std::bad_alloc&) {
        return false;
    }
    parallel_for(static_cast<std::size_t>(sh), midStride * 4, [&](std::size_t r0, std::size_t r1) {
        for (std::size_t r = r0; r < r1; ++r)
            horizontal_row(src + r * sw * 3, mid.get() + r * midStride, dw, h.k0.data(),
                           h.w0.data(), h.w1.data());
    });
    parallel_for(static_cast<std::size_t>(dh), midStride * 2, [&](std::size_t r0, std::size_t r1) {
        for (std::size_t j = r0; j < r1; ++j)
            vertical_row(mid.get() + static_cast<std::size_t>(v.k0[j]) * midStride,
                         mid.get() + static_cast<std::size_t>(v.k1[j]) * midStride,
                         dst + j * midStride, midStride, v.w0[j], v.w1[j]);
    });
    return true;
}

}  // namespace tollvane::kernels
