/*
 * Owns the thread that runs the assembler core over the stream's ring until running_ is cleared.
 * stop, which the destructor also calls, clears the flag and joins the thread.
 */
#include "mac/helper/FrameAssembler.h"

namespace tollvane::helper {

FrameAssembler::FrameAssembler(BulkStream& stream, uint32_t frame_size)
    : stream_(stream), core_(frame_size) {}

FrameAssembler::~FrameAssembler() { stop(); }

void FrameAssembler::start() {
    if (thread_.joinable()) return;
    running_ = true;
    thread_ = std::thread([this] { core_.run(stream_.queue(), running_); });
}

void FrameAssembler::stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
}

}  // namespace tollvane::helper
