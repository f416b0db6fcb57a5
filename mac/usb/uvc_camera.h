// The scanner as a UVC camera in our own process: descriptors, the
// configurations it offers, format negotiation, capture (a reader thread and
// a frame-cutting thread) and the scanner's registers through extension
// unit 3.
//
// Threads: every call except get_frame() comes from the application's
// threads one at a time; get_frame() may run while capturing.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "mac/helper/stream/frame_assembler_core.h"
#include "mac/usb/bulk_transfer.h"
#include "mac/usb/usb_device.h"
#include "mac/usb/uvc_descriptors.h"

namespace tollvane::uvc {

// The probe and commit control, laid out as on the wire (34 bytes; the
// first 26 are all a version 1.0 device knows).
#pragma pack(push, 1)
struct probe_t {
    uint16_t bmHint = 0;
    uint8_t bFormatIndex = 0;
    uint8_t bFrameIndex = 0;
    uint32_t dwFrameInterval = 0;
    uint16_t wKeyFrameRate = 0;
    uint16_t wPFrameRate = 0;
    uint16_t wCompQuality = 0;
    uint16_t wCompWindowSize = 0;
    uint16_t wDelay = 0;
    uint32_t dwMaxVideoFrameSize = 0;
    uint32_t dwMaxPayloadTransferSize = 0;
    uint32_t dwClockFrequency = 0;
    uint8_t bmFramingInfo = 0;
    uint8_t bPreferedVersion = 0;
    uint8_t bMinVersion = 0;
    uint8_t bMaxVersion = 0;

    std::array<uint8_t, 34> to_bytes() const;
    static probe_t from_bytes(std::span<const uint8_t, 34> bytes);
};
#pragma pack(pop)
static_assert(sizeof(probe_t) == 34);

inline constexpr uint8_t SET_CUR = 0x01;
inline constexpr uint8_t GET_CUR = 0x81;

// Class requests to the units of one interface.
class control {
public:
    control(usb::interface& intf, const confdesc& desc) : intf_(intf), desc_(desc) {}

    // A control of a unit (entity 0: the interface itself); bytes transferred.
    uint32_t request(usb::direction dir, uint8_t request, uint8_t selector, uint8_t entity,
                     std::span<uint8_t> data);
    usb::interface& intf() { return intf_; }
    const confdesc& descriptors() const { return desc_; }

private:
    usb::interface& intf_;
    const confdesc& desc_;
};

class camera;

// Cuts the transfer's payloads into JPEG frames and keeps the newest in a
// one-frame mailbox.
class decode_frame {
public:
    using callback_t = std::function<void(const uint8_t* frame, uint32_t capacity)>;

    decode_frame(usb::ringbuffer& queue, uint32_t frame_capacity);
    ~decode_frame();
    decode_frame(const decode_frame&) = delete;
    decode_frame& operator=(const decode_frame&) = delete;

    void set_callback(callback_t callback) { callback_ = std::move(callback); }
    void start();
    void stop();
    bool running() const { return running_.load(std::memory_order_acquire); }
    std::vector<uint8_t> get_frame() { return core_.get_frame(); }

private:
    void run();

    usb::ringbuffer& queue_;
    uvc_stream::FrameAssemblerCore core_;
    callback_t callback_;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

class camera {
public:
    struct config_t {
        uint8_t format_index = 0;
        uint8_t frame_index = 0;
        uint16_t width = 0;
        uint16_t height = 0;
        uint8_t bpp = 0;
        uint32_t frame_interval = 0;  // 100 ns units
        float fps = 0;
    };

    // Never throws for a missing device (is_open() is then false). Throws
    // usb::exception for descriptors it cannot use.
    camera(int vendor_id, int product_id, std::shared_ptr<usb::Context> context = nullptr);
    ~camera();
    camera(const camera&) = delete;
    camera& operator=(const camera&) = delete;

    bool is_open() const { return device_ != nullptr; }
    int bcdDevice() const { return bcd_device_; }
    uint16_t width() const { return width_; }
    uint16_t height() const { return height_; }
    uint8_t bpp() const { return bpp_; }
    bool format_set() const { return format_set_; }
    const confdesc& descriptors() const { return desc_; }
    const std::vector<config_t>& configurations() const { return configs_; }
    const probe_t& probe() const { return probe_; }
    uint32_t payload_size() const { return payload_size_; }

    bool set_format(bool use_first_configuration);
    void set_frame_callback(decode_frame::callback_t callback) { callback_ = std::move(callback); }
    void start_capture();
    void stop_capture();
    bool capturing() const { return transfer_ != nullptr; }
    // The newest complete frame, taken out of the mailbox; none when there is
    // none or nothing is capturing.
    std::optional<std::vector<uint8_t>> get_frame();

    uint8_t ASICRead(uint16_t address);
    uint8_t ASICWrite(uint16_t address, uint8_t value);
    void reenumerate();

    // The configurations a camera with these descriptors offers: one per
    // frame with discrete intervals, at its first interval.
    static std::vector<config_t> configurations_of(const confdesc& desc);

private:

    std::unique_ptr<usb::device> device_;
    confdesc desc_;
    std::unique_ptr<usb::interface> stream_interface_;
    int bcd_device_ = 0;
    bool format_set_ = false;
    probe_t probe_{};
    uint32_t payload_size_ = 0;
    std::unique_ptr<usb::bulk_transfer> transfer_;
    std::unique_ptr<decode_frame> decoder_;
    decode_frame::callback_t callback_;
    uint16_t width_ = 0;
    uint16_t height_ = 0;
    uint8_t bpp_ = 0;
    std::unique_ptr<usb::interface> control_interface_;
    std::unique_ptr<control> vc_control_;
    std::unique_ptr<control> vs_control_;
    std::vector<config_t> configs_;
};

}  // namespace tollvane::uvc
