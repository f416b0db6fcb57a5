// The helper's assembler thread: drains the BulkStream's ring through the
// shared assembler core and parks complete frames in its one-frame mailbox.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "mac/helper/BulkStream.h"
#include "mac/helper/stream/frame_assembler_core.h"

namespace tollvane::helper {

class FrameAssembler {
public:
    FrameAssembler(BulkStream& stream, uint32_t frame_size);
    ~FrameAssembler();
    FrameAssembler(const FrameAssembler&) = delete;
    FrameAssembler& operator=(const FrameAssembler&) = delete;

    void start();
    // Clears the running flag and waits for the thread.
    void stop();

    std::vector<uint8_t> get_frame() { return core_.get_frame(); }

private:
    BulkStream& stream_;
    std::atomic<bool> running_{false};
    uvc_stream::FrameAssemblerCore core_;
    std::thread thread_;
};

}  // namespace tollvane::helper
