/*
 * Runs arbitrary bytes through the PPM decoder, and re-encodes whatever it accepts, so a crash in
 * either direction is found.
 */
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/imaging/ppm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    tollvane::imaging::Picture pic;
    std::string error;
    if (tollvane::imaging::DecodePpm(data, size, pic, error)) {
        // A decoded picture must re-encode without trouble.
        auto bytes = tollvane::imaging::EncodePpm(pic);
        (void)bytes;
    }
    return 0;
}
