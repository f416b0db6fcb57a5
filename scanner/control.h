// The 4-byte extension-unit control that carries every register access.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "scanner/registers.h"

namespace tollvane::scanner {

using ControlData = std::array<uint8_t, 4>;

inline constexpr uint8_t kExtensionUnitId = 3;
inline constexpr uint8_t kExtensionUnitSelector = 1;
inline constexpr uint16_t kExtensionUnitLength = 4;
// wValue: selector in the high byte; wIndex: entity in the high byte,
// interface 0 in the low byte.
inline constexpr uint16_t kExtensionUnitWValue = kExtensionUnitSelector << 8;
inline constexpr uint16_t kExtensionUnitWIndex = kExtensionUnitId << 8;

inline constexpr uint8_t kReadRequestMarker = 0xFF;
inline constexpr uint8_t kWriteRequestMarker = 0x00;

constexpr ControlData encodeReadRequest(RegisterAddress address) {
    return {static_cast<uint8_t>(address & 0xFF), static_cast<uint8_t>(address >> 8), 0x00,
            kReadRequestMarker};
}

constexpr ControlData encodeWriteRequest(RegisterAddress address, uint8_t value) {
    return {static_cast<uint8_t>(address & 0xFF), static_cast<uint8_t>(address >> 8), value,
            kWriteRequestMarker};
}

// The buffer a read-back is made into: address bytes kept, value cleared.
constexpr ControlData encodeReadBackBuffer(RegisterAddress address) {
    return {static_cast<uint8_t>(address & 0xFF), static_cast<uint8_t>(address >> 8), 0x00, 0x00};
}

constexpr uint8_t decodeReadAnswer(const ControlData& answer) { return answer[2]; }

constexpr RegisterAddress controlAddress(const ControlData& data) {
    return static_cast<RegisterAddress>(data[0] | (data[1] << 8));
}

constexpr bool isReadRequest(const ControlData& data) { return data[3] == kReadRequestMarker; }

}  // namespace tollvane::scanner
