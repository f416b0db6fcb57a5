/*
 * Runs one reader thread that allocates a fresh request for every read, fills it through the
 * supplied read function and pushes each result of zero or more bytes into the ring for a consumer
 * to drain. start launches the thread, request_stop sets the flag and wakes a back-off wait, and
 * join waits for the thread. A negative count drops the request and waits before the next read.
 * When the loop ends, the ring is stopped so its consumer can finish.
 */
#include "mac/helper/BulkStream.h"

#include <algorithm>

namespace tollvane::helper {

BulkRequest::BulkRequest(BulkStream& owner_, uint32_t size_)
    : owner(owner_), data(std::make_unique_for_overwrite<uint8_t[]>(size_)), size(size_) {}

int32_t BulkRequest::fill() { return owner.fill_(data.get(), size); }

BulkStream::BulkStream(int32_t buffer_size, FillFunction fill)
    : buffer_size_(buffer_size),
      fill_(std::move(fill)),
      ring_(uvc_stream::make_ringbuffer<BulkRequest>(uvc_stream::report_overrun_to_system_log)) {}

BulkStream::~BulkStream() {
    request_stop();
    join();
}

void BulkStream::start() {
    // A second start does nothing while the thread is still joinable, even if it has already
    // finished.
    if (thread_.joinable()) return;
    running_ = true;
    thread_ = std::thread([this] { run(); });
}

void BulkStream::request_stop() {
    {
        std::lock_guard lock(stop_mutex_);
        // The flag is set under the mutex so back_off's predicate cannot miss the notify that
        // follows.
        stop_request_ = true;
    }
    stop_wake_.notify_all();
}

void BulkStream::join() {
    if (thread_.joinable()) thread_.join();
}

bool BulkStream::back_off(std::chrono::milliseconds wait) {
    std::unique_lock lock(stop_mutex_);
    return stop_wake_.wait_for(lock, wait, [this] { return stop_request_.load(); });
}

void BulkStream::run() {
    // After a read that delivered nothing (device gone), wait before the next
    // one so that a dead pipe does not spin the processor: 1 ms doubling to
    // 100 ms, back to none at the first read that works.
    constexpr auto kMaxBackOff = std::chrono::milliseconds(100);
    std::chrono::milliseconds backoff{0};
    while (!stop_request_.load(std::memory_order_acquire)) {
        auto request = std::make_unique<BulkRequest>(*this, static_cast<uint32_t>(buffer_size_));
        reads_.fetch_add(1, std::memory_order_relaxed);
        int32_t count = request->fill();
        if (count < 0) {
            failed_reads_.fetch_add(1, std::memory_order_relaxed);
            request.reset();
            // The wait goes 1, 2, 4, 8, 16, 32, 64 ms, and then 128 is capped to 100.
            backoff = std::min(kMaxBackOff, std::max(std::chrono::milliseconds(1), backoff * 2));
            // back_off returns true when a stop arrived during the wait.
            if (back_off(backoff)) break;
            continue;
        }
        backoff = std::chrono::milliseconds(0);
        request->length = static_cast<uint32_t>(count);
        ring_->push(std::move(request));
        std::this_thread::yield();
    }
    // Stopping the ring after the loop lets a consumer blocked on it wake up.
    ring_->stop();
    running_ = false;
}

}  // namespace tollvane::helper
