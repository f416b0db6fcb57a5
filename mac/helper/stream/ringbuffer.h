// Shared frame cutting, part 1 of 3: the request ring between a bulk reader
// and a frame assembler. Used by the helper's UVC host (BulkStream) and by the
// in-process camera library (bulk_transfer); nothing here depends on either.
//
// A ringbuffer holds up to 4096 requests (any type; the ring owns what it
// holds through std::unique_ptr). push() from the reader, pop() from the
// assembler; indices and count change only under the ring's mutex. When the
// ring is full, push() frees the request and reports the overrun through the
// policy given at construction:
//   report_overrun_to_system_log  "PUSH: OVERRUN!\n" to the system log, notice
//                                 level (the helper)
//   report_overrun_to_stdout      "PUSH: OVERRUN!\n" to standard output (the
//                                 in-process library)
// The stopped flag tells the assembler that the reader has ended.
//
// Use ringbuffer_ptr<R> / make_ringbuffer<R>() so that ringbuffer_deleter
// frees every queued request when the ring goes away.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace tollvane::uvc_stream {

inline constexpr size_t kRingCapacity = 4096;

using overrun_report = std::function<void()>;

void report_overrun_to_system_log();
void report_overrun_to_stdout();

template <class Request>
class ringbuffer {
public:
    static constexpr size_t capacity = kRingCapacity;

    explicit ringbuffer(overrun_report on_overrun = report_overrun_to_system_log)
        : on_overrun_(std::move(on_overrun)) {}
    ringbuffer(const ringbuffer&) = delete;
    ringbuffer& operator=(const ringbuffer&) = delete;

    // Takes the request. False when the ring was full: the request is freed
    // and the overrun reported.
    bool push(std::unique_ptr<Request> request) {
        {
            std::lock_guard lock(mutex_);
            if (count_ < capacity) {
                slots_[write_] = std::move(request);
                write_ = (write_ + 1) % capacity;
                ++count_;
                return true;
            }
            ++overruns_;
        }
        request.reset();
        if (on_overrun_) on_overrun_();
        return false;
    }

    // The oldest request, or null when the ring is empty.
    std::unique_ptr<Request> pop() {
        std::lock_guard lock(mutex_);
        if (count_ == 0) return nullptr;
        std::unique_ptr<Request> request = std::move(slots_[read_]);
        read_ = (read_ + 1) % capacity;
        --count_;
        return request;
    }

    void stop() { stopped_.store(true, std::memory_order_release); }
    bool stopped() const { return stopped_.load(std::memory_order_acquire); }

    size_t size() const {
        std::lock_guard lock(mutex_);
        return count_;
    }
    uint64_t overruns() const {
        std::lock_guard lock(mutex_);
        return overruns_;
    }

private:
    mutable std::mutex mutex_;
    std::array<std::unique_ptr<Request>, capacity> slots_{};
    size_t write_ = 0;
    size_t read_ = 0;
    size_t count_ = 0;
    uint64_t overruns_ = 0;
    std::atomic<bool> stopped_{false};
    overrun_report on_overrun_;
};

// Frees every request still queued, then the ring.
template <class Request>
struct ringbuffer_deleter {
    void operator()(ringbuffer<Request>* ring) const {
        if (!ring) return;
        while (ring->pop()) {
        }
        delete ring;
    }
};

template <class Request>
using ringbuffer_ptr = std::unique_ptr<ringbuffer<Request>, ringbuffer_deleter<Request>>;

template <class Request>
ringbuffer_ptr<Request> make_ringbuffer(overrun_report on_overrun = report_overrun_to_system_log) {
    return ringbuffer_ptr<Request>(new ringbuffer<Request>(std::move(on_overrun)));
}

}  // namespace tollvane::uvc_stream
