/*
 * Hands finished frames from the assembler thread to readers through a one-frame mailbox. process
 * parses each payload into the builder and, at an end marker with the mailbox empty, swaps the
 * builder's storage into it. get_frame copies out exactly the stored length and marks the mailbox
 * empty. The mutex guards only the mailbox fields.
 */
#include "mac/helper/stream/frame_assembler_core.h"

#include <thread>

namespace tollvane::uvc_stream {

FrameAssemblerCore::FrameAssemblerCore(uint32_t frame_capacity)
    : capacity_(frame_capacity),
      builder_(frame_capacity),
      random_(std::random_device{}()),
      mailbox_(frame_capacity) {}

FrameAssemblerCore::Step FrameAssemblerCore::process(std::span<const uint8_t> payload) {
    Step step;
    step.payload = parse_payload(payload, builder_);
    if (!(step.payload.flags & kEndOfImage)) return step;
    {
        std::lock_guard lock(mutex_);
        if (mailbox_count_ == 0) {
            // The length is read before the swap; clear then resets the builder over the buffer
            // that was the mailbox.
            mailbox_length_ = builder_.length();
            builder_.swap_storage(mailbox_);
            mailbox_count_ = 1;
            builder_.clear();
            step.delivered = true;
        }
    }
    // The next frame's head is appended even when the mailbox was full, so it piles up behind the
    // frame that was not handed over.
    if (step.payload.tail_start) {
        auto tail = payload.subspan(step.payload.tail_start);
        uint32_t taken = builder_.append(tail.data(), tail.size());
        step.payload.appended += taken;
        step.payload.dropped += static_cast<uint32_t>(tail.size() - taken);
        builder_.set_in_frame(true);
    }
    return step;
}

void FrameAssemblerCore::nap() { std::this_thread::sleep_for(nap_length(random_())); }

std::vector<uint8_t> FrameAssemblerCore::get_frame() {
    std::lock_guard lock(mutex_);
    if (mailbox_count_ == 0) return {};
    mailbox_count_ = 0;
    // Copying under the lock keeps process from swapping a new frame in mid-copy.
    return std::vector<uint8_t>(mailbox_.begin(), mailbox_.begin() + mailbox_length_);
}

bool FrameAssemblerCore::mailbox_full() const {
    std::lock_guard lock(mutex_);
    return mailbox_count_ != 0;
}

}  // namespace tollvane::uvc_stream
