// The helper's message decoder on arbitrary bodies: no crash, and whatever
// decodes encodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/ipc/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto message = tollvane::ipc::decodeBody(std::span<const uint8_t>(data, size));
    if (message) {
        auto again = tollvane::ipc::encodeBody(*message);
        if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
    }
    return 0;
}
