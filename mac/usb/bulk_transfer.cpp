#include "mac/usb/bulk_transfer.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "platform/log/log.h"

namespace tollvane::usb {

bulk_request::bulk_request(bulk_transfer* owner_, uint32_t size_)
    : owner(owner_), data(new uint8_t[size_]), size(size_) {}

bulk_request::~bulk_request() {
    if (!done) {
        log::out("**** TRYING TO DELETE REQUEST WHICH HAS NOT HAVE IT'S CALLBACK *****\n");
        log::out("**** AT: 0x%llx\n ****\n",
                 static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)));
    }
}

bulk_transfer::bulk_transfer(interface& intf, uint32_t request_size)
    : intf_(intf),
      request_size_(request_size),
      ring_(uvc_stream::make_ringbuffer<bulk_request>(uvc_stream::report_overrun_to_stdout)) {}

bulk_transfer::~bulk_transfer() { stop(); }

void bulk_transfer::start() {
    if (running()) {
        log::out("ALREADY RUNNING!\n");
        return;
    }
    // A reader that ended on its own leaves its thread to be joined.
    if (reader_.joinable()) reader_.join();
    stop_request_.store(false, std::memory_order_release);
    running_.store(true, std::memory_order_release);
    try {
        reader_ = std::thread([this] { read_loop(); });
    } catch (const std::system_error&) {
        running_.store(false, std::memory_order_release);
        log::out("Thread creation FAILED (isoch_transfer)\n");
    }
}

void bulk_transfer::stop() {
    if (!reader_.joinable()) return;
    {
        std::lock_guard lock(wake_mutex_);
        stop_request_.store(true, std::memory_order_release);
    }
    wake_.notify_all();
    // The read has no time-out: without the abort the join could wait for ever.
    intf_.abort_bulk();
    reader_.join();
    intf_.resume_bulk();
}

void bulk_transfer::read_loop() {
    intf_.clear_stall(0, true);
    int failures = 0;
    while (!stop_request_.load(std::memory_order_acquire)) {
        auto request = std::make_unique<bulk_request>(this, request_size_);
        int64_t n = intf_.read_bulk({request->data.get(), request->size});
        if (n < 0) {  // freed unfilled
            // A single failure (a stall) is retried at once; a run of them
            // means the scanner is gone, and retrying at once would spin the
            // processor and flood the log until the application stops us.
            if (++failures > 1) {
                auto delay = std::chrono::milliseconds(1 << std::min(failures - 2, 7));
                std::unique_lock lock(wake_mutex_);
                wake_.wait_for(lock, std::min(delay, std::chrono::milliseconds(100)), [this] {
                    return stop_request_.load(std::memory_order_acquire);
                });
            }
            continue;
        }
        failures = 0;
        request->length = static_cast<uint32_t>(n);
        request->done = true;
        ring_->push(std::move(request));
    }
    ring_->stop();
    running_.store(false, std::memory_order_release);
}

}  // namespace tollvane::usb
