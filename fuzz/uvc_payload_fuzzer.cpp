// Bulk payloads through the frame cutting: the input is a run of payloads,
// each prefixed by a 2-byte length. A small frame capacity makes the
// drop-what-does-not-fit path common.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "mac/helper/stream/frame_assembler_core.h"

using namespace tollvane::uvc_stream;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FrameAssemblerCore core(4096);
    size_t at = 0;
    while (at + 2 <= size) {
        size_t n = data[at] | (data[at + 1] << 8);
        at += 2;
        if (n > size - at) n = size - at;
        auto step = core.process({data + at, n});
        at += n;
        if (step.payload.flags < 0 || step.payload.flags > 7) std::abort();
        if (core.builder().length() > core.capacity()) std::abort();
        if (data[0] & 1) {
            auto frame = core.get_frame();
            if (frame.size() > core.capacity()) std::abort();
        }
    }
    return 0;
}
