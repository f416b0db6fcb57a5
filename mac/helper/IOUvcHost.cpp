/*
 * Drives the scanner as a video-class USB device. openUSB tears down any earlier session and
 * captures the device. It then claims the control and streaming interfaces from the first
 * configuration, negotiates streaming with probe and commit requests, and starts a BulkStream
 * reading the streaming endpoint plus a FrameAssembler building frames from its ring. DSP
 * registers are reached through extension-unit control transfers, and get_frame hands out
 * assembled frames. stop_streaming, shared by openUSB, closeUSB and the destructor, stops the
 * assembler before the reader and aborts the bulk pipe so a blocked read returns. Failures leave a
 * numbered status in usb_status.
 */
#include "mac/helper/IOUvcHost.h"

#include <cstring>
#include <thread>

#include "platform/log/log.h"
#include "scanner/control.h"

namespace tollvane::helper {

namespace {

// Stores the value little-endian; for example 0x0102 becomes bytes 02 01.
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Stores the value little-endian, lowest byte first.
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A request code with the top bit set gets class-interface device-to-host (0xA1), and any other
// gets host-to-device (0x21). For example, 0x81 gives 0xA1 and 0x01 gives 0x21.
uint8_t requestType(uint8_t request) { return (request & 0x80) ? 0xA1 : 0x21; }

}  // namespace

IOUvcHost::IOUvcHost(std::shared_ptr<usb::Context> ctx) : IOUvcHost(std::move(ctx), Options{}) {}

IOUvcHost::IOUvcHost(std::shared_ptr<usb::Context> ctx, Options options)
    : context_(std::move(ctx)), options_(options) {}

IOUvcHost::~IOUvcHost() {
    // Streaming stops before the device handle is released, so the reader never uses a released
    // device.
    stop_streaming();
    device_g.reset();
}

std::array<uint8_t, kProbeLength> IOUvcHost::proposed_probe() {
    // Every field not set below stays zero.
    std::array<uint8_t, kProbeLength> probe{};
    put16(&probe[0], 0x0001);       // bmHint: keep dwFrameInterval
    probe[2] = 1;                   // bFormatIndex
    probe[3] = 1;                   // bFrameIndex
    put32(&probe[4], 1000000);      // dwFrameInterval, 100 ns units: 10 frames/s
    put32(&probe[22], 12747853);    // dwMaxPayloadTransferSize
    return probe;
}

int IOUvcHost::fail(int status) {
    usb_status = status;
    log::trace("uvc: open failed with status %d\n", status);
    return status;
}

void IOUvcHost::stop_streaming() {
    // With nothing running, this returns without logging.
    if (!stream_ && !assembler_) return;
    // The assembler drains stream_'s ring, so it must stop before stream_ and its ring are
    // destroyed.
    if (assembler_) assembler_->stop();
    assembler_.reset();
    if (stream_) {
        stream_->request_stop();
        // The reader may sit in a bulk read with no time-out: abort it.
        if (device_g && pipe_bulk_ep82) device_g->abortPipe(pipe_bulk_ep82->address);
        stream_->join();
    }
    stream_.reset();  // the ring goes with it, and every request still queued
    log::trace("uvc: streaming stopped\n");
}

std::vector<std::vector<uint8_t>> IOUvcHost::enumarateConfigurations(usb::Device& device) {
    std::vector<std::vector<uint8_t>> configs;
    auto desc = device.deviceDescriptor();
    // Byte 17 of the standard 18-byte device descriptor is the configuration count.
    if (!desc || desc->size() < 18) return configs;
    uint8_t count = (*desc)[17];
    for (uint8_t i = 0; i < count; ++i) {
        auto config = device.configDescriptor(i);
        // A configuration that cannot be read is skipped, so later entries move up one index.
        if (config) configs.push_back(std::move(*config));
    }
    return configs;
}

std::optional<IOUvcHost::Interface> IOUvcHost::getInterfaceInDevice(
    usb::Device& device, std::shared_ptr<WorkQueue> if_queue, uint8_t configId,
    uint8_t interfaceId, uint8_t mainclass, uint8_t subclass) {
    // Only the parsed config_ is searched; the device is used just for claiming, and a configId
    // other than config_'s gives no interface.
    if (!config_ || config_->configurationValue != configId) return std::nullopt;
    for (const auto& itf : config_->interfaces) {
        // Only alternate setting 0 of the requested number is considered.
        if (itf.number != interfaceId || itf.alternate != 0) continue;
        if (itf.interfaceClass != mainclass || itf.subclass != subclass) {
            log::trace("uvc: interface %u is class %u/%u, not %u/%u\n", interfaceId,
                       itf.interfaceClass, itf.subclass, mainclass, subclass);
            // The first entry with the right number decides the result; a class mismatch ends the
            // search.
            return std::nullopt;
        }
        usb::Error e = device.claimInterface(interfaceId);
        if (e != usb::Error::None) {
            log::trace("uvc: claiming interface %u: %.*s\n", interfaceId,
                       static_cast<int>(usb::errorName(e).size()), usb::errorName(e).data());
            return std::nullopt;
        }
        // The returned interface keeps its work queue.
        return Interface{configId, interfaceId, std::move(if_queue)};
    }
    return std::nullopt;
}

int IOUvcHost::openUSB() {
    // 1. Old threads first, before the device is touched again.
    stop_streaming();

    // 2.
    queue_g = std::make_shared<WorkQueue>("DeviceQueue");
    ic_queue_g = std::make_shared<WorkQueue>("ControlInferfaceQueue");
    is_queue_g = std::make_shared<WorkQueue>("StreamInferfaceQueue");

    // 3.
    if (device_g) {
        // The arrow call resets the USB device itself, and the call after it releases the handle.
        device_g->reset();
        device_g.reset();
    }
    // All cached interface and configuration state is cleared, so a failed open leaves nothing
    // from the previous session.
    control_interface.reset();
    stream_interface.reset();
    pipe_bulk_ep82.reset();
    config_.reset();
    config_bytes_.clear();

    // 4.
    usb::Error error = usb::Error::None;
    auto device = context_->open(kHostVendorId, kHostProductId, &error);
    // Both "no device" and a failed capture report status 1.
    if (!device) return fail(1);
    log::trace("uvc: capturing %04x:%04x\n", kHostVendorId, kHostProductId);
    if (device->capture() != usb::Error::None) return fail(1);
    device_g = std::move(device);
    usb_status = 0;

    // 5.
    auto configs = enumarateConfigurations(*device_g);
    if (!configs.empty()) {
        // Only the first configuration is parsed and used.
        config_bytes_ = std::move(configs.front());
        config_ = usb::parseConfigDescriptor(config_bytes_);
    }

    // 6.
    if (options_.settle_wait.count() > 0) std::this_thread::sleep_for(options_.settle_wait);

    // 7.
    if (!config_ || config_->interfaces.empty()) return fail(2);
    const uint8_t configuration = config_->configurationValue;
    // The code takes the first interface as control and the second as streaming;
    // getInterfaceInDevice checks their class and subclass.
    const usb::InterfaceDesc& vc = config_->interfaces[0];
    controlif_id = vc.number;
    control_interface = getInterfaceInDevice(*device_g, ic_queue_g, configuration, vc.number,
                                             usb::kClassVideo, usb::kSubclassVideoControl);
    if (!control_interface) return fail(3);
    usb_status = 0;

    // 8.
    if (config_->interfaces.size() < 2) return fail(4);
    const usb::InterfaceDesc& vs = config_->interfaces[1];
    streamif_id = vs.number;
    stream_interface = getInterfaceInDevice(*device_g, is_queue_g, configuration, vs.number,
                                            usb::kClassVideo, usb::kSubclassVideoStreaming);
    if (!stream_interface) return fail(4);
    usb_status = 0;

    // 9.
    if (device_g->setAlternate(vs.number, 0) != usb::Error::None) return fail(5);
    usb_status = 0;

    // 10.-12.
    auto probe = proposed_probe();
    uint32_t size = kProbeLength;
    // Three steps follow: a probe SET_CUR with the proposal, a probe GET_CUR reading the device's
    // answer, and a commit SET_CUR sending back exactly that answer. They fail with statuses 6, 7
    // and 8.
    if (!vs_control_pipe(kSetCur, kProbeControl, probe.data(), size)) return fail(6);
    usb_status = 0;
    std::array<uint8_t, kProbeLength> negotiated{};
    // size is reset before each call because the control helper overwrites it with the bytes
    // transferred.
    size = kProbeLength;
    if (!vs_control_pipe(kGetCur, kProbeControl, negotiated.data(), size)) return fail(7);
    usb_status = 0;
    size = kProbeLength;
    if (!vs_control_pipe(kSetCur, kCommitControl, negotiated.data(), size)) return fail(8);
    usb_status = 0;

    // 13.
    buffer_size = kBulkBufferSize;

    // 14. The first endpoint of the streaming interface, which must be bulk IN.
    if (vs.endpoints.empty()) return fail(9);
    const usb::EndpointDesc& ep = vs.endpoints.front();
    ep82_addr = ep.address;
    // In the endpoint attributes, transfer type 2 means bulk.
    if (!ep.isIn() || ep.transferType() != 2) return fail(9);
    pipe_bulk_ep82 = ep;
    device_g->resumePipe(ep.address);  // a close may have aborted it
    usb_status = 0;

    // 15.-17.
    frame_size = static_cast<uint32_t>(width * height * bpp / 8);
    // The reader starts before the assembler, which takes its queue from stream_.
    stream_ = std::make_unique<BulkStream>(
        buffer_size, [this](uint8_t* data, uint32_t& n) { return bulk_read(data, n); });
    stream_->start();
    assembler_ = std::make_unique<FrameAssembler>(*stream_, frame_size);
    assembler_->start();

    // 18.
    usb_status = 0;
    log::trace("uvc: streaming\n");
    // usb_status was set to 0 just above, so success always returns 0.
    return usb_status;
}

int32_t IOUvcHost::bulk_read(uint8_t* data, uint32_t& size) {
    // Reader thread. device_g and pipe_bulk_ep82 stay fixed while it runs.
    usb::TransferResult r = device_g->bulkRead(pipe_bulk_ep82->address, {data, size});
    // On success, both size and the return value carry the transferred byte count.
    if (r.ok()) {
        size = static_cast<uint32_t>(r.transferred);
        return static_cast<int32_t>(r.transferred);
    }
    // Aborted is what stop_streaming's abortPipe produces, and it ends in the reader's back-off
    // path.
    if (r.error == usb::Error::NoDevice || r.error == usb::Error::Aborted) {
        // Nothing will come from this pipe; the reader backs off.
        if (r.error == usb::Error::NoDevice && stream_failed_reads() == 0)
            log::system(log::Level::Error, "uvc: the scanner is gone (bulk read failed)\n");
        return -1;
    }
    // Any other failure queues an empty payload, which the assembler drops;
    // whatever a failed read left in the buffer is never taken as data.
    size = 0;
    // A count of 0 resets the reader's back-off and queues a request of length zero.
    return 0;
}

bool IOUvcHost::dsp_control_pipe(uint8_t request, uint8_t* data, uint32_t& size) {
    if (!device_g) return false;
    // wValue, wIndex and length come from the scanner's extension-unit constants. size is not read
    // on entry and is set to the bytes transferred.
    usb::SetupPacket setup{requestType(request), request, scanner::kExtensionUnitWValue,
                           scanner::kExtensionUnitWIndex, scanner::kExtensionUnitLength};
    auto r = device_g->control(setup, {data, scanner::kExtensionUnitLength},
                               options_.control_timeout_ms);
    size = static_cast<uint32_t>(r.transferred);
    return r.ok();
}

bool IOUvcHost::vs_control_pipe(uint8_t request, uint8_t selector, uint8_t* data,
                                uint32_t& size) {
    if (!device_g) return false;
    // The selector goes in the high byte of wValue (s becomes s << 8), and the streaming interface
    // number goes in the low byte of wIndex.
    usb::SetupPacket setup{requestType(request), request, static_cast<uint16_t>(selector << 8),
                           static_cast<uint16_t>(streamif_id & 0xFF), kProbeLength};
    auto r = device_g->control(setup, {data, kProbeLength}, options_.control_timeout_ms);
    size = static_cast<uint32_t>(r.transferred);
    return r.ok();
}

uint8_t IOUvcHost::DSPread(uint16_t address) {
    // Both results are ignored: a failed read gives 0.
    auto request = scanner::encodeReadRequest(address);
    uint32_t size = 4;
    // A SET_CUR names the register, and then a GET_CUR fills the read-back buffer prepared for the
    // same address.
    dsp_control_pipe(kSetCur, request.data(), size);
    auto answer = scanner::encodeReadBackBuffer(address);
    size = 4;
    dsp_control_pipe(kGetCur, answer.data(), size);
    return scanner::decodeReadAnswer(answer);
}

void IOUvcHost::DSPwrite(uint16_t address, uint8_t value) {
    auto request = scanner::encodeWriteRequest(address, value);
    uint32_t size = 4;
    // The transfer result is ignored, so a failed write goes unreported.
    dsp_control_pipe(kSetCur, request.data(), size);
}

std::vector<uint8_t> IOUvcHost::get_frame() {
    // An empty vector is returned when no assembler is running.
    if (!assembler_) return {};
    return assembler_->get_frame();
}

void IOUvcHost::closeUSB() {
    // With no device open, usb_status is left as it was. Otherwise it becomes 0 if the device
    // reset succeeds and -1 if it fails.
    stop_streaming();
    if (device_g) {
        usb::Error e = device_g->reset();
        usb_status = e == usb::Error::None ? 0 : -1;
        device_g.reset();
        control_interface.reset();
        stream_interface.reset();
        pipe_bulk_ep82.reset();
        config_.reset();
        config_bytes_.clear();
        log::trace("uvc: closed, status %d\n", usb_status);
    }
}

}  // namespace tollvane::helper
