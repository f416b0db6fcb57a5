// Device-supplied descriptor bytes through the generic walker.
#include <cstddef>
#include <cstdint>

#include "platform/usb/descriptors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> bytes(data, size);
    tollvane::usb::parseDeviceDescriptor(bytes);
    if (auto config = tollvane::usb::parseConfigDescriptor(bytes)) {
        for (const auto& i : config->interfaces) {
            for (auto cs : i.classSpecific) {
                // Every class-specific span must lie inside the input.
                if (cs.data() < data || cs.data() + cs.size() > data + size) __builtin_trap();
            }
        }
        tollvane::usb::findInterface(*config, 14, 2);
    }
    return 0;
}
