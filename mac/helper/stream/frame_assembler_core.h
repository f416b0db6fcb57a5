// Shared frame cutting, part 3 of 3: the assembler core. The helper's
// FrameAssembler and the in-process library's decode_frame both run it.
//
// It owns the FrameBuilder (assembler thread only) and the one-frame mailbox
// (frame bytes, length, full mark) under its mutex:
//   process(payload)  assembler thread: parse one payload; at an end marker,
//                     if the mailbox is empty the builder's bytes move into
//                     it and the builder is emptied; if the mailbox is still
//                     full the builder keeps everything, so the next frame's
//                     bytes pile up behind the finished one until a later end
//                     marker finds the mailbox empty.
//   get_frame()       any thread: a copy of the mailbox frame (exactly its
//                     length) and the mailbox marked empty, or an empty vector.
//   with_mailbox(fn)  any thread: fn(const uint8_t* mailbox, uint32_t capacity)
//                     under the mutex (the in-process library's frame callback).
//   nap()             sleeps (r mod 20) x 100 + 100 microseconds, 0.1-2.0 ms.
//   run(ring, running, after)
//                     the assembler loop: until `running` is false or the ring
//                     is stopped, pop a request (empty ring: nap), process its
//                     payload, call after(const Step&, FrameAssemblerCore&),
//                     free the request, and nap after an end marker.
//                     Request must have `std::span<const uint8_t> payload() const`.
//
// Buffers are sized once from the capacity given at construction (the
// negotiated width x height x bpp / 8).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <vector>

#include "mac/helper/stream/frame_builder.h"
#include "mac/helper/stream/ringbuffer.h"

namespace tollvane::uvc_stream {

class FrameAssemblerCore {
public:
    struct Step {
        PayloadResult payload;
        bool delivered = false;  // the mailbox took a frame at this payload
    };

    explicit FrameAssemblerCore(uint32_t frame_capacity = kFrameSize);
    FrameAssemblerCore(const FrameAssemblerCore&) = delete;
    FrameAssemblerCore& operator=(const FrameAssemblerCore&) = delete;

    // Assembler thread only.
    Step process(std::span<const uint8_t> payload);
    const FrameBuilder& builder() const { return builder_; }
    void nap();

    // Any thread.
    std::vector<uint8_t> get_frame();
    bool mailbox_full() const;
    uint32_t capacity() const { return capacity_; }
    template <class Fn>
    void with_mailbox(Fn&& fn) {
        std::lock_guard lock(mutex_);
        fn(static_cast<const uint8_t*>(mailbox_.data()), capacity_);
    }

    static std::chrono::microseconds nap_length(uint32_t r) {
        return std::chrono::microseconds((r % 20) * 100 + 100);
    }

    struct NoHook {
        void operator()(const Step&, FrameAssemblerCore&) const {}
    };

    template <class Request, class AfterPayload = NoHook>
    void run(ringbuffer<Request>& ring, const std::atomic<bool>& running,
             AfterPayload&& after = AfterPayload{}) {
        while (running.load(std::memory_order_acquire) && !ring.stopped()) {
            std::unique_ptr<Request> request = ring.pop();
            if (!request) {
                nap();
                continue;
            }
            Step step = process(request->payload());
            after(step, *this);
            request.reset();
            if (step.payload.flags & kEndOfImage) nap();
        }
    }

private:
    const uint32_t capacity_;
    FrameBuilder builder_;
    std::minstd_rand random_;

    mutable std::mutex mutex_;
    std::vector<uint8_t> mailbox_;
    uint32_t mailbox_length_ = 0;
    int mailbox_count_ = 0;  // 0 empty, 1 holds a frame
};

}  // namespace tollvane::uvc_stream
