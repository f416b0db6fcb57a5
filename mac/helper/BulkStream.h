// The helper's bulk reader: a thread that issues one bulk read after another
// without waiting and queues every completed payload in the request ring.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "mac/helper/stream/ringbuffer.h"

namespace tollvane::helper {

class BulkStream;

// The bulk read: fills data with up to `size` bytes and sets size to the
// bytes read. Returns the count; a negative count means the pipe delivered
// nothing (device gone, read aborted) and no request is queued.
using FillFunction = std::function<int32_t(uint8_t* data, uint32_t& size)>;

struct BulkRequest {
    BulkRequest(BulkStream& owner, uint32_t size);

    BulkStream& owner;
    std::unique_ptr<uint8_t[]> data;
    uint32_t size;        // capacity before the read, bytes transferred after it
    uint32_t length = 0;  // bytes delivered

    int32_t fill();
    std::span<const uint8_t> payload() const { return {data.get(), length}; }
};

class BulkStream {
public:
    BulkStream(int32_t buffer_size, FillFunction fill);
    // Stops the reader; the caller must have released a blocked read first.
    ~BulkStream();
    BulkStream(const BulkStream&) = delete;
    BulkStream& operator=(const BulkStream&) = delete;

    void start();
    // Sets the stop-request flag and wakes a reader that is backing off. A
    // read blocked in the USB layer must be aborted by the caller.
    void request_stop();
    // Waits for the reader to end.
    void join();

    uvc_stream::ringbuffer<BulkRequest>& queue() { return *ring_; }
    int32_t buffer_size() const { return buffer_size_; }
    bool running() const { return running_.load(std::memory_order_acquire); }

    // Reads issued, and reads that delivered nothing (negative count).
    uint64_t reads() const { return reads_.load(std::memory_order_relaxed); }
    uint64_t failed_reads() const { return failed_reads_.load(std::memory_order_relaxed); }

private:
    friend struct BulkRequest;
    void run();
    bool back_off(std::chrono::milliseconds wait);

    const int32_t buffer_size_;
    const FillFunction fill_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_request_{false};
    std::mutex stop_mutex_;
    std::condition_variable stop_wake_;
    std::atomic<uint64_t> reads_{0};
    std::atomic<uint64_t> failed_reads_{0};
    uvc_stream::ringbuffer_ptr<BulkRequest> ring_;
    std::thread thread_;
};

}  // namespace tollvane::helper
