/*
 * Drives the scanner as a UVC camera. The camera constructor opens the device, finds its
 * VideoStreaming and VideoControl interfaces and lists the configurations they offer. set_format
 * runs probe and commit on the streaming interface. start_capture then builds a bulk_transfer
 * reader and a decode_frame thread that cuts the reader's queued payloads into frames. The decoder
 * holds a reference to the transfer's queue, and the control objects hold references to interfaces
 * and to desc_, so teardown follows a fixed order.
 */
#include "mac/usb/uvc_camera.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <system_error>

#include "platform/log/log.h"
#include "scanner/control.h"

namespace tollvane::uvc {

namespace {

constexpr uint8_t kProbeControl = 1;
constexpr uint8_t kCommitControl = 2;

// Bytes in one uncompressed frame, computed in 32 bits: 640 x 480 at 16 bpp gives 614400.
uint32_t frame_bytes(uint16_t width, uint16_t height, uint8_t bpp) {
    return static_cast<uint32_t>(width) * height * bpp / 8;
}

}  // namespace

// ------------------------------------------------------------------ probe_t

std::array<uint8_t, 34> probe_t::to_bytes() const {
    // Copying the object's bytes works because probe_t is packed to exactly 34 bytes and the host
    // is little-endian, as the assert below requires.
    std::array<uint8_t, 34> b{};
    std::memcpy(b.data(), this, b.size());
    return b;
}

probe_t probe_t::from_bytes(std::span<const uint8_t, 34> bytes) {
    probe_t p;
    std::memcpy(&p, bytes.data(), bytes.size());
    return p;
}

static_assert(std::endian::native == std::endian::little,
              "probe_t is copied as it lies on the wire (little-endian)");

// ------------------------------------------------------------------ control

uint32_t control::request(usb::direction dir, uint8_t req, uint8_t selector, uint8_t entity,
                          std::span<uint8_t> data) {
    // The selector goes in the high byte of wValue, and the entity in the high byte of wIndex
    // above the interface number. Selector 1, entity 0 on interface 1 gives wValue 0x0100 and
    // wIndex 0x0001; wLength is the span size capped at 0xFFFF.
    uint16_t value = static_cast<uint16_t>(selector << 8);
    uint16_t index = static_cast<uint16_t>((entity << 8) | intf_.number());
    uint16_t length = static_cast<uint16_t>(std::min<size_t>(data.size(), 0xFFFF));
    return intf_.control_request(dir, req, value, index, length, data);
}

// ------------------------------------------------------------- decode_frame

decode_frame::decode_frame(usb::ringbuffer& queue, uint32_t frame_capacity)
    : queue_(queue), core_(frame_capacity) {}

// Stopping first joins the thread before core_ and the queue reference go away.
decode_frame::~decode_frame() { stop(); }

void decode_frame::start() {
    if (running()) {
        log::out("already decoding!\n");
        return;
    }
    // A thread that ended on its own is still joinable, and assigning a new std::thread over it
    // would call std::terminate.
    if (thread_.joinable()) thread_.join();
    // The flag is raised before launch so run() sees it. A failed launch lowers it again, and
    // start() returns without throwing.
    running_.store(true, std::memory_order_release);
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        running_.store(false, std::memory_order_release);
        log::out("decode_frame thread launch FAILED!\n");
    }
}

void decode_frame::stop() {
    // Clears the flag handed to core_.run, then waits. With no thread it only clears the flag.
    running_.store(false, std::memory_order_release);
    if (thread_.joinable()) thread_.join();
}

void decode_frame::run() {
    using uvc_stream::FrameAssemblerCore;
    // Besides header-length errors, a payload with no flags at all is also logged.
    core_.run(queue_, running_, [this](const FrameAssemblerCore::Step& step, FrameAssemblerCore& core) {
        if (step.payload.verdict == uvc_stream::PayloadVerdict::BadHeaderLength)
            log::system(log::Level::Notice, "The length stream header of is wrong! (%d)\n",
                        step.payload.header_length);
        else if (step.payload.flags == 0)
            log::system(log::Level::Notice, "Wrong status %d\n", 0);
        // After every end marker, whether or not the mailbox took the frame.
        if ((step.payload.flags & uvc_stream::kEndOfImage) && callback_) core.with_mailbox(callback_);
    });
    // Lowering the flag after core_.run returns lets running() report the end, and lets a later
    // start() join this thread.
    running_.store(false, std::memory_order_release);
}

// ------------------------------------------------------------------- camera

camera::camera(int vendor_id, int product_id, std::shared_ptr<usb::Context> context) {
    // Without a given context, the libusb one is used.
    if (!context) context = usb::createLibusbContext();
    // A device that throws while opening is treated like a missing one. No exception leaves for
    // it, and is_open() stays false.
    try {
        device_ = std::make_unique<usb::device>(vendor_id, product_id, std::move(context));
    } catch (const usb::exception&) {
        device_.reset();
    }
    if (device_ && !device_->is_open()) device_.reset();
    if (!device_) return;

    bcd_device_ = device_->bcdDevice();
    // desc_ is kept as a member because both control objects keep a reference to it.
    desc_ = confdesc::parse(device_->configuration_descriptor());

    // The streaming interface is only looked up here; set_format opens it. The control interface
    // is opened at once so register access works right away.
    stream_interface_ = device_->find_interface(usb::kClassVideo, usb::kSubclassVideoStreaming);
    if (!stream_interface_) throw usb::exception("no VideoStreaming interface");
    vs_control_ = std::make_unique<control>(*stream_interface_, desc_);

    control_interface_ = device_->find_interface(usb::kClassVideo, usb::kSubclassVideoControl);
    if (!control_interface_) throw usb::exception("no VideoControl interface");
    control_interface_->open();
    vc_control_ = std::make_unique<control>(*control_interface_, desc_);

    configs_ = configurations_of(desc_);
}

camera::~camera() {
    // Capture stops first, so both threads end while the interfaces they use still exist. The
    // resets then drop the controls, which reference the interfaces, before the interfaces
    // themselves and finally the device.
    if (transfer_) stop_capture();
    vc_control_.reset();
    vs_control_.reset();
    control_interface_.reset();
    stream_interface_.reset();
    device_.reset();
}

std::vector<camera::config_t> camera::configurations_of(const confdesc& desc) {
    std::vector<config_t> configs;
    for (const auto& format : desc.formats) {
        for (const auto& frame : format.frames) {
            // interval_type 0 marks a continuous range. Such frames are logged and skipped, not
            // turned into a configuration.
            if (frame.interval_type == 0) {
                log::out("Continuus FPS unsupported for now :(\n");
                continue;
            }
            config_t c;
            c.format_index = format.index;
            c.frame_index = frame.index;
            c.width = frame.width;
            c.height = frame.height;
            // Only an uncompressed format with a nonzero bpp keeps its own value; every other
            // format is sized as 16 bpp.
            c.bpp = format.subtype == kVsFormatUncompressed && format.bpp ? format.bpp : 16;
            // Only the first discrete interval is used. 333333 (in 100 ns units) gives fps
            // 10000000/333333, about 30.
            c.frame_interval = frame.intervals.front();
            // An interval of 0 has no rate; leave it 0 rather than infinite.
            c.fps = c.frame_interval ? 10000000.0f / static_cast<float>(c.frame_interval) : 0.0f;
            configs.push_back(c);
        }
    }
    return configs;
}

bool camera::set_format(bool use_first_configuration) {
    if (!device_) return false;
    // On first use the stream interface is opened, its control pipe cleared and alternate 0
    // selected before negotiation.
    if (!stream_interface_->is_open()) stream_interface_->open();
    stream_interface_->clear_stall(0, true);
    stream_interface_->set_alternate(0);

    if (configs_.empty()) {
        log::out("no configuration to negotiate\n");
        return false;
    }
    // Negotiation always uses the first configuration's size and interval. use_first_configuration
    // only picks between its indices and the fixed indices 1 and 1.
    const config_t& config = configs_.front();
    uint32_t bytes = frame_bytes(config.width, config.height, config.bpp);

    probe_t want;
    want.bmHint = 0x0001;
    want.bFormatIndex = use_first_configuration ? config.format_index : 1;
    want.bFrameIndex = use_first_configuration ? config.frame_index : 1;
    want.dwFrameInterval = config.frame_interval;
    // With interval 333333 and 614400 bytes: 10000000/333333 = 30, plus 1 is 31; 31 * 614400 /
    // 8000 = 2380, plus 12 gives 2392. Without an interval the factor is 11: 614400 * 11 / 8000 +
    // 12 = 856.
    want.dwMaxPayloadTransferSize =
        config.frame_interval ? (10000000u / config.frame_interval + 1) * bytes / 8000 + 12
                              : bytes * 11 / 8000 + 12;

    // A version 1.0 device takes 26 probe bytes and later versions take all 34. Each of the three
    // requests must move exactly that many bytes.
    const size_t length = desc_.bcdUVC <= 0x0100 ? 26 : 34;
    auto out = want.to_bytes();
    if (vs_control_->request(usb::direction::out, SET_CUR, kProbeControl, 0,
                             std::span(out).first(length)) != length) {
        log::out("probe SET_CUR failed\n");
        return false;
    }

    std::array<uint8_t, 34> in{};
    if (vs_control_->request(usb::direction::in, GET_CUR, kProbeControl, 0,
                             std::span(in).first(length)) != length) {
        log::out("probe GET_CUR failed\n");
        return false;
    }
    probe_t got = probe_t::from_bytes(in);
    // Format, frame and interval must come back as requested, or negotiation fails. A bandwidth or
    // frame-size shortfall below is only logged.
    if (got.bFormatIndex != want.bFormatIndex) {
        log::out("format rejected\n");
        return false;
    }
    if (got.bFrameIndex != want.bFrameIndex) {
        log::out("frame rejected\n");
        return false;
    }
    if (got.dwFrameInterval != want.dwFrameInterval) {
        log::out("frame interval rejected\n");
        return false;
    }
    if (want.dwMaxPayloadTransferSize > got.dwMaxPayloadTransferSize)
        log::out("not enough bandwidth want: %u, get: %u\n", want.dwMaxPayloadTransferSize,
                 got.dwMaxPayloadTransferSize);
    if (bytes > got.dwMaxVideoFrameSize)
        log::out("wrong max video frame buffer size! %d %d\n", static_cast<int>(bytes),
                 static_cast<int>(got.dwMaxVideoFrameSize));

    // Commit sends the device's own probe answer, not the request, so the values the device
    // settled on are what get committed.
    if (vs_control_->request(usb::direction::out, SET_CUR, kCommitControl, 0,
                             std::span(in).first(length)) != length) {
        log::out("Setting format failed\n");
        return false;
    }

    probe_ = got;
    // A device that grants no payload size would leave the reader spinning
    // on empty reads; keep what we asked for then.
    payload_size_ = got.dwMaxPayloadTransferSize ? got.dwMaxPayloadTransferSize
                                                 : want.dwMaxPayloadTransferSize;
    width_ = config.width;
    height_ = config.height;
    bpp_ = config.bpp;
    format_set_ = true;
    return true;
}

void camera::start_capture() {
    if (!format_set_) {
        log::out("set frame size etc. first!\n");
        return;
    }
    if (transfer_) {
        // Already capturing: the running pieces say so themselves.
        transfer_->start();
        decoder_->start();
        return;
    }
    // Alternate 0 is selected again so that pipe 1 resolves to setting 0's endpoint before the
    // reader starts.
    stream_interface_->set_alternate(0);
    // The transfer is built first because the decoder takes a reference to its queue. callback_ is
    // copied into the decoder here, so a set_frame_callback made during capture reaches only the
    // next capture.
    transfer_ = std::make_unique<usb::bulk_transfer>(*stream_interface_, payload_size_);
    transfer_->start();
    decoder_ = std::make_unique<decode_frame>(transfer_->queue(), frame_bytes(width_, height_, bpp_));
    decoder_->set_callback(callback_);
    decoder_->start();
}

void camera::stop_capture() {
    if (!transfer_) {
        log::out("there is no capture to end\n");
        return;
    }
    // The decoder stops and is destroyed before the transfer, because it reads the transfer's
    // queue.
    if (decoder_) decoder_->stop();
    decoder_.reset();
    transfer_->stop();
    transfer_.reset();
}

std::optional<std::vector<uint8_t>> camera::get_frame() {
    if (!decoder_) return std::nullopt;
    auto frame = decoder_->get_frame();
    // An empty vector from the mailbox means no frame.
    if (frame.empty()) return std::nullopt;
    return frame;
}

uint8_t camera::ASICRead(uint16_t address) {
    // Returns 255 without a control interface or when the address request fails, 254 when the
    // read-back fails, and otherwise the decoded byte. Both requests go straight to the interface
    // with the extension unit's wValue and wIndex, not through vc_control_.
    if (!control_interface_) return 255;
    auto request = scanner::encodeReadRequest(address);
    if (control_interface_->control_request(usb::direction::out, SET_CUR,
                                            scanner::kExtensionUnitWValue,
                                            scanner::kExtensionUnitWIndex, 4, request) != 4) {
        log::out("ASICRead set address fail!\n");
        return 255;
    }
    // GET_CUR fills the first 4 bytes of this buffer, which decodeReadAnswer then reads.
    auto answer = scanner::encodeReadBackBuffer(address);
    if (control_interface_->control_request(usb::direction::in, GET_CUR,
                                            scanner::kExtensionUnitWValue,
                                            scanner::kExtensionUnitWIndex, 4, answer) != 4) {
        log::out("ASICRead read data fail!\n");
        return 254;
    }
    return scanner::decodeReadAnswer(answer);
}

uint8_t camera::ASICWrite(uint16_t address, uint8_t value) {
    // Returns the written value on success and 255 on failure. Nothing is read back to confirm the
    // write.
    if (!control_interface_) return 255;
    auto request = scanner::encodeWriteRequest(address, value);
    if (control_interface_->control_request(usb::direction::out, SET_CUR,
                                            scanner::kExtensionUnitWValue,
                                            scanner::kExtensionUnitWIndex, 4, request) != 4) {
        log::out("ASICRead set address (0x%02x:0x%02x 0x%02x) fail!\n", address >> 8,
                 address & 0xFF, value);
        return 255;
    }
    return value;
}

void camera::reenumerate() {
    // Without a device there is nothing to reset.
    if (device_) device_->reenumerate();
}

}  // namespace tollvane::uvc
