// The reader thread: reads pipe 1 of an interface without pause and queues
// every payload for the frame cutter.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "mac/helper/stream/ringbuffer.h"
#include "mac/usb/usb_device.h"

namespace tollvane::usb {

class bulk_transfer;

// One bulk read. A request freed before its read completed is reported, so
// that lost reads show up in the output.
struct bulk_request {
    bulk_request(bulk_transfer* owner, uint32_t size);
    ~bulk_request();
    bulk_request(const bulk_request&) = delete;
    bulk_request& operator=(const bulk_request&) = delete;

    std::span<const uint8_t> payload() const { return {data.get(), length}; }

    bulk_transfer* owner;
    std::unique_ptr<uint8_t[]> data;
    uint32_t size;
    uint32_t length = 0;
    bool done = false;
};

using ringbuffer = uvc_stream::ringbuffer<bulk_request>;
using ringbuffer_deleter = uvc_stream::ringbuffer_deleter<bulk_request>;

class bulk_transfer {
public:
    bulk_transfer(interface& intf, uint32_t request_size);
    // Stops the reader if it runs; queued requests are freed with the ring.
    ~bulk_transfer();
    bulk_transfer(const bulk_transfer&) = delete;
    bulk_transfer& operator=(const bulk_transfer&) = delete;

    void start();
    // Releases a read blocked in the platform, then waits for the reader.
    void stop();
    bool running() const { return running_.load(std::memory_order_acquire); }

    ringbuffer& queue() { return *ring_; }
    uint32_t request_size() const { return request_size_; }

private:
    void read_loop();

    interface& intf_;
    const uint32_t request_size_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_request_{false};
    std::thread reader_;
    // Wakes a reader that backs off after repeated failed reads.
    std::mutex wake_mutex_;
    std::condition_variable wake_;
    uvc_stream::ringbuffer_ptr<bulk_request> ring_;
};

}  // namespace tollvane::usb
