// The video class descriptors of a configuration, as the camera needs them.
// The bytes come from the device: every length and index is checked, and a
// descriptor too short for its fields is a usb::exception.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tollvane::uvc {

struct endpoint_t {
    uint8_t alternate = 0;
    uint8_t address = 0;
    uint8_t attributes = 0;
    uint16_t max_packet_size = 0;
    uint8_t interval = 0;  // bulk and interrupt endpoints only
};

struct frame_t {
    uint8_t subtype = 0;  // bDescriptorSubtype
    uint8_t index = 0;
    uint8_t capabilities = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    uint32_t min_bit_rate = 0;
    uint32_t max_bit_rate = 0;
    uint32_t max_frame_buffer_size = 0;
    uint32_t default_interval = 0;
    uint8_t interval_type = 0;  // 0: continuous (min, max, step); n: n discrete
    std::vector<uint32_t> intervals;
    uint32_t min_interval = 0;
    uint32_t max_interval = 0;
    uint32_t interval_step = 0;
};

struct format_t {
    uint8_t subtype = 0;  // 0 until a format descriptor fills it
    uint8_t index = 0;
    uint8_t controls = 0;  // from the input header
    uint8_t bpp = 0;       // uncompressed formats
    uint8_t num_frames = 0;  // MJPEG formats
    uint8_t color_primaries = 0;
    uint8_t transfer_characteristics = 0;
    uint8_t matrix_coefficients = 0;
    std::vector<frame_t> frames;
};

struct confdesc {
    // VideoControl
    uint16_t bcdUVC = 0;
    uint8_t input_terminal_id = 0;
    uint32_t input_terminal_controls = 0;
    uint8_t processing_unit_id = 0;
    uint16_t processing_unit_controls = 0;
    // VideoStreaming
    std::vector<endpoint_t> endpoints;  // IN endpoints
    std::vector<format_t> formats;      // in index order

    // Parses a configuration descriptor. Prints the diagnostics of odd but
    // survivable layouts; throws usb::exception for frames or colour matching
    // before any format, and for descriptors too short for their fields.
    static confdesc parse(std::span<const uint8_t> bytes);
};

inline constexpr uint8_t kVsFormatUncompressed = 0x04;
inline constexpr uint8_t kVsFrameUncompressed = 0x05;
inline constexpr uint8_t kVsFormatMjpeg = 0x06;
inline constexpr uint8_t kVsFrameMjpeg = 0x07;
inline constexpr uint8_t kVsColorFormat = 0x0D;

}  // namespace tollvane::uvc
