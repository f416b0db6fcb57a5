// Small builders for video class configuration descriptors, so that each
// test case states only the descriptors it is about.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace camera_fixtures {

using Bytes = std::vector<uint8_t>;

// Builds USB video class descriptors byte by byte in little-endian order, so a test can assemble a
// configuration from just the pieces it needs. put16 and put32 append multi-byte fields. config
// joins the parts behind a 9-byte configuration header and writes the total length into bytes 2
// and 3. Each of the other builders returns one descriptor whose byte 0 is its bLength, and
// mjpeg_camera combines them into the default full camera.
inline void put16(Bytes& b, uint32_t v) {
    b.push_back(v & 0xFF);
    b.push_back((v >> 8) & 0xFF);
}
inline void put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF);
}

// A configuration descriptor holding the parts, wTotalLength filled in.
inline Bytes config(std::initializer_list<Bytes> parts) {
    // Configuration header: length 9, type 2, the total length filled in below, two interfaces,
    // configuration value 1, attributes 0x80, max power 250.
    Bytes b = {9, 0x02, 0, 0, 2, 1, 0, 0x80, 250};
    for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
    b[2] = b.size() & 0xFF;
    b[3] = (b.size() >> 8) & 0xFF;
    return b;
}

// Interface 0 of class 14; subclass 1 is video control unless a test passes another value.
inline Bytes vc_interface(uint8_t subclass = 1) { return {9, 0x04, 0, 0, 0, 14, subclass, 0, 0}; }
inline Bytes vs_interface(uint8_t alternate = 0, uint8_t endpoints = 1) {
    // Interface 1 with the given alternate setting, class 14 subclass 2 (video streaming).
    return {9, 0x04, 1, alternate, endpoints, 14, 2, 0, 0};
}

inline Bytes vc_header(uint16_t bcdUVC) {
    // Video control header, subtype 0x01: bcdUVC, a zero total length, a 6,000,000 clock, then one
    // streaming interface, number 1.
    Bytes b = {13, 0x24, 0x01};
    put16(b, bcdUVC);
    put16(b, 0);
    put32(b, 6000000);
    b.insert(b.end(), {1, 1});
    return b;
}

// A camera input terminal with bControlSize control bytes.
inline Bytes input_terminal(uint8_t id, Bytes controls) {
    // bLength counts the 15 fixed bytes plus one per control byte; bytes 4-5 give terminal type
    // 0x0201, and byte 14 is bControlSize.
    Bytes b = {static_cast<uint8_t>(15 + controls.size()), 0x24, 0x02, id, 0x01, 0x02, 0, 0,
               0, 0, 0, 0, 0, 0, static_cast<uint8_t>(controls.size())};
    b.insert(b.end(), controls.begin(), controls.end());
    return b;
}

inline Bytes processing_unit(uint8_t id, uint16_t controls) {
    // Processing unit with source 1, a 2-byte control bitmap and no string.
    Bytes b = {11, 0x24, 0x05, id, 1, 0, 0, 2};
    put16(b, controls);
    b.push_back(0);
    return b;
}

inline Bytes input_header(uint8_t formats, uint8_t control_size = 1) {
    // Length is 13 plus one control block per format, so 1 format of 1 byte gives 14. Each
    // format's bmaControls bytes are 0x10 plus its position, so the first is 0x10.
    Bytes b = {static_cast<uint8_t>(13 + formats * control_size), 0x24, 0x01, formats};
    put16(b, 0);
    b.insert(b.end(), {0x82, 0, 4, 0, 0, 0, control_size});
    for (int f = 0; f < formats; ++f)
        for (int i = 0; i < control_size; ++i) b.push_back(static_cast<uint8_t>(0x10 + f));
    return b;
}

inline Bytes mjpeg_format(uint8_t index, uint8_t frames) {
    // MJPEG format descriptor, subtype 0x06, with default frame index 1.
    return {11, 0x24, 0x06, index, frames, 1, 1, 0, 0, 0, 0};
}

inline Bytes uncompressed_format(uint8_t index, uint8_t frames, uint8_t bpp) {
    // Uncompressed format, subtype 0x04; bits per pixel follows the 16 GUID bytes.
    Bytes b = {27, 0x24, 0x04, index, frames};
    b.insert(b.end(), 16, 0x59);  // GUID
    b.insert(b.end(), {bpp, 1, 0, 0, 0, 0});
    return b;
}

inline Bytes frame_head(uint8_t subtype, uint8_t index, uint16_t width, uint16_t height,
                        uint8_t interval_type, uint8_t length) {
    // The 26 bytes that both frame kinds share, up to bFrameIntervalType; the max frame buffer
    // size is width x height x 2 and the default interval is 1,000,000.
    Bytes b = {length, 0x24, subtype, index, 0};
    put16(b, width);
    put16(b, height);
    put32(b, 1000);
    put32(b, 2000);
    put32(b, static_cast<uint32_t>(width) * height * 2);
    put32(b, 1000000);
    b.push_back(interval_type);
    return b;
}

// A frame with discrete intervals (subtype 0x07 MJPEG, 0x05 uncompressed).
inline Bytes frame(uint8_t subtype, uint8_t index, uint16_t width, uint16_t height,
                   std::initializer_list<uint32_t> intervals) {
    // bLength is 26 plus 4 per interval, so three intervals give 38.
    Bytes b = frame_head(subtype, index, width, height, static_cast<uint8_t>(intervals.size()),
                         static_cast<uint8_t>(26 + 4 * intervals.size()));
    for (uint32_t i : intervals) put32(b, i);
    return b;
}

inline Bytes continuous_frame(uint8_t subtype, uint8_t index, uint16_t width, uint16_t height) {
    // Interval type 0 marks a continuous range followed by minimum, maximum and step, for 26 + 12
    // = 38 bytes.
    Bytes b = frame_head(subtype, index, width, height, 0, 38);
    put32(b, 333333);
    put32(b, 10000000);
    put32(b, 333333);
    return b;
}

// Colour matching descriptor, subtype 0x0D: primaries 1, transfer characteristics 1, matrix
// coefficients 4.
inline Bytes color_matching() { return {6, 0x24, 0x0D, 1, 1, 4}; }

inline Bytes endpoint(uint8_t address, uint8_t attributes, uint16_t max_packet, uint8_t interval) {
    // Endpoint descriptor: address, attributes, max packet size, interval.
    Bytes b = {7, 0x05, address, attributes};
    put16(b, max_packet);
    b.push_back(interval);
    return b;
}

// The usual MJPEG camera: one format, one frame with three intervals.
inline Bytes mjpeg_camera(uint16_t bcdUVC = 0x0100) {
    // The one frame is 2592 x 1680 with intervals 333333, 666666 and 1000000, and the streaming
    // side has a single bulk IN endpoint, 0x82.
    return config({vc_interface(), vc_header(bcdUVC), input_terminal(1, {0x0A, 0, 0}),
                   processing_unit(2, 0x003F), vs_interface(), input_header(1),
                   mjpeg_format(1, 1), frame(0x07, 1, 2592, 1680, {333333, 666666, 1000000}),
                   color_matching(), endpoint(0x82, 0x02, 512, 0)});
}

}  // namespace camera_fixtures
