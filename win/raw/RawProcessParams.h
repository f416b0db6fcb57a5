// The process-wide settings and image fields of the raw development.
#pragma once

#include <array>
#include <cstdint>

namespace tollvane::win {

// Where "load from registers" gets its values; the capture side connects it
// to the scanner. read() returns false when the register cannot be read.
class RegisterReader {
public:
    virtual ~RegisterReader() = default;
    virtual bool read(uint16_t address, uint8_t& value) = 0;
};

inline constexpr int kRgbGammaPoints = 24;
inline constexpr int kYGammaPoints = 18;

// Inputs at which the curve points lie (the last is drawn at 255).
inline constexpr std::array<int, kRgbGammaPoints> kRgbGammaInputs = {
    0, 4, 8, 16, 24, 32, 48, 64, 80, 96, 112, 128, 144, 160, 176, 184, 192, 200, 208, 216,
    224, 232, 240, 256};
inline constexpr std::array<int, kYGammaPoints> kYGammaInputs = {
    0, 8, 16, 24, 32, 48, 64, 80, 96, 128, 160, 192, 208, 224, 232, 240, 248, 256};

struct RawProcessParams {
    int32_t width = 0;
    int32_t height = 0;
    uint8_t* raw = nullptr;      // width × height, corrected in place
    uint8_t* rgb = nullptr;      // width × height × 3
    uint8_t* y_plane = nullptr;  // width × height
    uint8_t* u_plane = nullptr;  // width × height / 2
    uint8_t* v_plane = nullptr;  // width × height / 2
    uint8_t* yuyv = nullptr;     // width × height × 2
    int32_t gamma_enable = 0;
    int32_t negative = 0;
    double gamma_value = 1.0;
    int32_t red_gain = 0;
    int32_t green_gain = 0;
    int32_t blue_gain = 0;
    int32_t red_offset = 0;
    int32_t green_offset = 0;
    int32_t blue_offset = 0;
    int32_t brightness = 0;
    int32_t contrast = 0;
    int32_t contrast_pivot = 0;
    double saturation = 1.0;
    double hue = 0.0;
    int32_t edge_gain = 0;
    int32_t edge_enable = 0;
    uint8_t edge_high_bound = 0;
    uint8_t edge_low_bound = 0;
    uint8_t edge_threshold = 0;
    int32_t y_gamma_enable = 0;
    int32_t uv_gain_enable = 0;
    int32_t monochrome = 0;
    double y_gamma_value = 1.0;
    int32_t display_channel = 0;
    std::array<uint8_t, kRgbGammaPoints> rgb_gamma_points{};
    std::array<uint8_t, 256> rgb_gamma_table{};
    std::array<uint8_t, kYGammaPoints> y_gamma_points{};
    std::array<uint8_t, 256> y_gamma_table{};
    std::array<uint8_t, 4> uv_gains{};
    std::array<int32_t, 9> input_colour_matrix{};
    std::array<int32_t, 9> output_colour_matrix{};
    uint8_t colour_killer_high = 0;
    uint8_t colour_killer_low = 0;
    int32_t yuv_processing_enable = 0;
    int32_t negative_inversion_type = 0;

    // The start-up defaults (the image fields are left as they are).
    void LoadDefaults();

    // Reloads the settings from the scanner's registers. All registers are
    // read first; if any read fails nothing is changed and false is returned.
    bool LoadFromRegisters(RegisterReader& reader);
};

// A curve point as stored: trunc(255 × (v / 255) ^ exponent), within 0–255.
uint8_t ApplyPointExponent(uint8_t v, double exponent);

// The process-wide parameter block.
RawProcessParams& GlobalRawProcessParams();

}  // namespace tollvane::win
