/*
 * Fills the process-wide development parameter block, either with fixed start-up values or from
 * the scanner's registers, and shapes every stored curve point through ApplyPointExponent.
 * LoadFromRegisters first reads all registers into local arrays and only then assigns fields, so
 * an early false return leaves the block untouched.
 */
#include "win/raw/RawProcessParams.h"

#include <cmath>

#include "scanner/color_matrix.h"
#include "scanner/registers.h"

namespace tollvane::win {

namespace sc = tollvane::scanner;

uint8_t ApplyPointExponent(uint8_t v, double exponent) {
    // For example, v = 64 with exponent 0.5 gives 255 × √0.251 ≈ 127.75, which the cast below
    // truncates to 127.
    double p = 255.0 * std::pow(v / 255.0, exponent);
    // A negative exponent on 0 gives infinity; keep the point a byte.
    if (!(p >= 0.0)) return 0;
    if (p > 255.0) return 255;
    return static_cast<uint8_t>(p);
}

void RawProcessParams::LoadDefaults() {
    gamma_enable = 1;
    y_gamma_enable = 1;
    uv_gain_enable = 1;
    edge_enable = 1;
    yuv_processing_enable = 1;
    negative = 0;
    display_channel = 0;
    negative_inversion_type = 0;
    brightness = 0;
    contrast = 32;
    contrast_pivot = 160;
    red_offset = green_offset = blue_offset = 64;
    saturation = 1.0;
    hue = 0.0;
    uv_gains = {64, 64, 0, 64};
    edge_gain = 64;
    edge_threshold = 6;
    edge_high_bound = 0;
    edge_low_bound = 0;
    colour_killer_high = 0;
    colour_killer_low = 0;
    input_colour_matrix = {19, 38, 7, -11, -21, 32, 32, -27, -5};
    output_colour_matrix = {22, 39, 9, -20, -40, 52, 74, -67, 3};
    rgb_gamma_points.fill(0);
    // These match kYGammaInputs except that the last point is 255 rather than 256, so every point
    // fits a byte before shaping.
    static constexpr std::array<uint8_t, kYGammaPoints> kY = {
        0, 8, 16, 24, 32, 48, 64, 80, 96, 128, 160, 192, 208, 224, 232, 240, 248, 255};
    for (int i = 0; i < kYGammaPoints; ++i)
        y_gamma_points[i] = ApplyPointExponent(kY[i], y_gamma_value);
}

bool RawProcessParams::LoadFromRegisters(RegisterReader& reader) {
    // Scalars are read in the order of kRawParameterScalarOrder, so scalars[i] below depends on
    // that order.
    std::array<uint8_t, sc::kRawParameterScalarOrder.size()> scalars{};
    for (std::size_t i = 0; i < scalars.size(); ++i)
        if (!reader.read(sc::kRawParameterScalarOrder[i], scalars[i])) return false;
    std::array<uint8_t, sc::kGammaCurvePoints> gamma{};
    for (int i = 0; i < sc::kGammaCurvePoints; ++i)
        if (!reader.read(static_cast<uint16_t>(sc::RegGammaCurve + i), gamma[i])) return false;
    std::array<uint8_t, sc::kYGammaCurvePoints> ygamma{};
    for (int i = 0; i < sc::kYGammaCurvePoints; ++i)
        if (!reader.read(static_cast<uint16_t>(sc::RegYGammaCurve + i), ygamma[i])) return false;
    std::array<uint8_t, sc::kOutputMatrixRegisters> matrix{};
    for (int i = 0; i < sc::kOutputMatrixRegisters; ++i)
        if (!reader.read(static_cast<uint16_t>(sc::RegOutputMatrix + i), matrix[i])) return false;

    // scalars follow kRawParameterScalarOrder.
    gamma_enable = scalars[0] & 1;
    // Unlike gamma_enable, this flag is bit 1 of its register, so a register value of 0x02 enables
    // the Y curve.
    y_gamma_enable = (scalars[1] >> 1) & 1;
    blue_gain = scalars[2];
    green_gain = scalars[3];
    red_gain = scalars[4];
    blue_offset = scalars[5];
    green_offset = scalars[6];
    red_offset = scalars[7];
    // Scalars 8 to 11 become the four UV gains, in order.
    for (int i = 0; i < 4; ++i) uv_gains[i] = scalars[8 + i];
    // The scanner's edge gain and threshold are read but the development
    // keeps its own fixed values.
    edge_gain = scalars[12];
    edge_gain = 63;
    edge_threshold = scalars[13];
    edge_threshold = 8;
    edge_high_bound = scalars[14];
    edge_low_bound = scalars[15];
    colour_killer_high = scalars[16];
    colour_killer_low = scalars[17];
    for (int i = 0; i < sc::kGammaCurvePoints; ++i)
        rgb_gamma_points[i] = ApplyPointExponent(gamma[i], gamma_value);
    for (int i = 0; i < sc::kYGammaCurvePoints; ++i)
        y_gamma_points[i] = ApplyPointExponent(ygamma[i], y_gamma_value);
    // The unpacked 3×3 matrix is stored row-major, so m[1][2] lands at index 5.
    sc::Matrix3 m = sc::unpackOutputMatrix(matrix);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) output_colour_matrix[r * 3 + c] = m[r][c];
    return true;
}

RawProcessParams& GlobalRawProcessParams() {
    // A function-local static is built on the first call with its member initializers;
    // LoadDefaults is not run here.
    static RawProcessParams params;
    return params;
}

}  // namespace tollvane::win
