// A bounds-checked walk over configuration descriptors. Every length comes
// from the device, so nothing is trusted: a descriptor whose bLength is under
// 2 or runs past the end stops the walk.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tollvane::usb {

inline constexpr uint8_t kDescDevice = 0x01;
inline constexpr uint8_t kDescConfiguration = 0x02;
inline constexpr uint8_t kDescInterface = 0x04;
inline constexpr uint8_t kDescEndpoint = 0x05;
inline constexpr uint8_t kDescClassInterface = 0x24;  // CS_INTERFACE
inline constexpr uint8_t kDescClassEndpoint = 0x25;   // CS_ENDPOINT

inline constexpr uint8_t kClassVideo = 14;
inline constexpr uint8_t kSubclassVideoControl = 1;
inline constexpr uint8_t kSubclassVideoStreaming = 2;

struct EndpointDesc {
    uint8_t address = 0;
    uint8_t attributes = 0;  // bits 0-1: transfer type
    uint16_t maxPacketSize = 0;
    uint8_t interval = 0;

    bool isIn() const { return (address & 0x80) != 0; }
    uint8_t transferType() const { return attributes & 0x03; }  // 0 ctrl 1 iso 2 bulk 3 int
};

struct InterfaceDesc {
    uint8_t number = 0;
    uint8_t alternate = 0;
    uint8_t interfaceClass = 0;
    uint8_t subclass = 0;
    uint8_t protocol = 0;
    std::vector<EndpointDesc> endpoints;
    // Class-specific descriptors that follow the interface descriptor, raw.
    std::vector<std::span<const uint8_t>> classSpecific;
};

struct ConfigDesc {
    uint8_t configurationValue = 0;
    uint16_t totalLength = 0;
    std::vector<InterfaceDesc> interfaces;  // in descriptor order
};

struct DeviceDesc {
    uint16_t bcdUSB = 0;
    uint8_t maxPacketSize0 = 0;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t bcdDevice = 0;
    uint8_t numConfigurations = 0;
};

// One descriptor of a walk: its bytes (bLength of them, at least 2).
class DescriptorWalker {
public:
    explicit DescriptorWalker(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    // The next whole descriptor, or none at the end or at a malformed one.
    std::optional<std::span<const uint8_t>> next();
    bool malformed() const { return malformed_; }

private:
    std::span<const uint8_t> bytes_;
    size_t offset_ = 0;
    bool malformed_ = false;
};

std::optional<DeviceDesc> parseDeviceDescriptor(std::span<const uint8_t> bytes);
// The spans in the result point into bytes, which must outlive it.
std::optional<ConfigDesc> parseConfigDescriptor(std::span<const uint8_t> bytes);

// The first interface (any alternate setting) with this class and subclass.
const InterfaceDesc* findInterface(const ConfigDesc& config, uint8_t interfaceClass,
                                   uint8_t subclass);

inline uint16_t readLe16(std::span<const uint8_t> b, size_t at) {
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
inline uint32_t readLe32(std::span<const uint8_t> b, size_t at) {
    return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
           (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

}  // namespace tollvane::usb
