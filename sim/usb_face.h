// The simulated scanner's USB face (model 6366): real descriptor bytes,
// setup packets answered as the device would (standard requests, UVC probe
// and commit, the extension-unit register control) and bulk IN payloads on
// endpoint 0x82: a 12-byte header, then JPEG data, each frame starting in a
// new payload; paced at 10 frames per second or as fast as read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/usb/usb.h"
#include "sim/device_model.h"

namespace tollvane::sim {

inline constexpr uint8_t kBulkEndpoint = 0x82;
inline constexpr uint8_t kInterruptEndpoint = 0x83;
inline constexpr int kFrameWidth = 2592;
inline constexpr int kFrameHeight = 1680;
inline constexpr uint32_t kMaxPayload = 102400;  // dwMaxPayloadTransferSize the device answers
inline constexpr uint32_t kFrameIntervalNs100 = 1000000;  // 10 frames per second

enum class Pacing { RealTime, AsFastAsRead };

class UsbFace {
public:
    explicit UsbFace(std::shared_ptr<DeviceModel> model, Pacing pacing = Pacing::AsFastAsRead);
    ~UsbFace();

    DeviceModel& model() { return *model_; }
    std::shared_ptr<DeviceModel> modelPtr() { return model_; }

    // Bytes of the device descriptor and configuration descriptor 0, as the
    // device returns them (faults taken into account).
    std::vector<uint8_t> deviceDescriptor() const;
    std::vector<uint8_t> configDescriptor() const;
    usb::DeviceInfo info() const;

    // A setup packet and its data stage. For IN requests the answer is written
    // into data. Errors: Stall for a request the device refuses, NoDevice when
    // unplugged.
    usb::TransferResult control(const usb::SetupPacket& setup, std::span<uint8_t> data);

    // One bulk IN read: blocks (real-time pacing, or the hold fault) until
    // data is due, abortBulk() is called, or the device is unplugged.
    usb::TransferResult bulkRead(uint8_t endpoint, std::span<uint8_t> buffer);
    // Non-blocking form for event-driven hosts: fills the buffer when data is
    // due now; returns nullopt when a read would block.
    std::optional<usb::TransferResult> tryBulkRead(uint8_t endpoint, std::span<uint8_t> buffer);
    void abortBulk();
    void resumeBulk();

    // Interface claims by client (exclusive access between clients).
    usb::Error claim(uint8_t interfaceNumber);
    usb::Error setAlternate(uint8_t interfaceNumber, uint8_t alternate);
    usb::Error reset();
    bool committed() const;

    // Counters for tests.
    uint64_t payloadsSent() const;
    uint64_t framesStarted() const;

private:
    struct Payload;
    usb::TransferResult readLocked(std::unique_lock<std::mutex>& lock, std::span<uint8_t> buffer);
    bool nextPayloadLocked();
    usb::TransferResult videoControl(const usb::SetupPacket& setup, std::span<uint8_t> data);
    usb::TransferResult streamControl(const usb::SetupPacket& setup, std::span<uint8_t> data);

    std::shared_ptr<DeviceModel> model_;
    const Pacing pacing_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool aborted_ = false;
    std::array<uint8_t, 34> probe_{};
    bool committed_ = false;
    uint8_t alternate_ = 0;

    // The frame being sent and the payload being read out.
    std::shared_ptr<const std::vector<uint8_t>> frame_;
    size_t frameOffset_ = 0;
    std::vector<uint8_t> payload_;
    size_t payloadOffset_ = 0;
    uint8_t frameId_ = 0;
    std::chrono::steady_clock::time_point nextFrameDue_{};
    uint64_t payloadCount_ = 0;
    uint64_t frameCount_ = 0;
    uint16_t readAddress_ = 0;
};

// The simulated scanner as a usb::Context: open() finds it when its model
// matches and it is plugged in.
std::unique_ptr<usb::Context> createSimContext(std::shared_ptr<UsbFace> face);

}  // namespace tollvane::sim
