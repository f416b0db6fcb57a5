// Device-supplied configuration descriptors through the camera's video class
// parser and the configuration list built from it.
#include <cstddef>
#include <cstdint>

#include "mac/usb/uvc_camera.h"
#include "platform/log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tollvane::log::LogCapture quiet;
    try {
        auto desc = tollvane::uvc::confdesc::parse({data, size});
        auto configs = tollvane::uvc::camera::configurations_of(desc);
        for (const auto& c : configs)
            if (c.bpp == 0) __builtin_trap();  // every configuration has a pixel size
    } catch (const tollvane::usb::exception&) {
        // Malformed input is reported, never read past.
    }
    return 0;
}
