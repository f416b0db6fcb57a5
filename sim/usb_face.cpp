/*
 * Simulates the scanner's USB device side. Control setup packets are answered from descriptors
 * built byte by byte here, and class requests go either to the register window on interface 0 or
 * to the probe and commit controls on interface 1. Bulk IN reads are served from JPEG frames cut
 * into payloads, each with a 12-byte header. A host must commit on interface 1 before bulk reads
 * return data; until then tryBulkRead gives nullopt and bulkRead waits. One mutex guards the state
 * shared by control calls and bulk readers, and the condition variable wakes blocked readers on
 * commit, reset and abort. Many paths consult the model's fault flags to stall, fail, drop or
 * corrupt.
 */
#include "sim/usb_face.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "scanner/control.h"
#include "scanner/registers.h"

namespace tollvane::sim {

using usb::Error;
using usb::SetupPacket;
using usb::TransferResult;

namespace {

// Class request codes, compared with bRequest in videoControl and streamControl.
constexpr uint8_t kSetCur = 0x01;
constexpr uint8_t kGetCur = 0x81;
constexpr uint8_t kGetMin = 0x82;
constexpr uint8_t kGetMax = 0x83;
constexpr uint8_t kGetLen = 0x85;
constexpr uint8_t kGetInfo = 0x86;
constexpr uint8_t kGetDef = 0x87;
constexpr uint8_t kControlInterface = 0;
constexpr uint8_t kStreamInterface = 1;
constexpr uint16_t kBcdDevice = 0x0100;
constexpr size_t kHeaderLength = 12;
// Two bytes per pixel: 2592 × 1680 × 2 = 8,709,120 bytes. It is sent as the frame-size bound in
// both the descriptor and the probe answers.
constexpr uint32_t kMaxVideoFrameSize = kFrameWidth * kFrameHeight * 2;

// Little-endian byte writers and reader for descriptor and probe fields.
void put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(x & 0xFF);
    v.push_back(x >> 8);
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back((x >> (8 * i)) & 0xFF);
}
void set16(uint8_t* p, uint16_t x) {
    p[0] = x & 0xFF;
    p[1] = x >> 8;
}
void set32(uint8_t* p, uint32_t x) {
    for (int i = 0; i < 4; ++i) p[i] = (x >> (8 * i)) & 0xFF;
}
uint32_t get32(const uint8_t* p) {
    // p[3] is widened before the 24-bit shift so a high byte of 0x80 or more does not shift into
    // the sign bit of an int.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

TransferResult stall() { return {Error::Stall, 0}; }
// Copies at most the caller's buffer and reports the count. For example, a host asking for only
// the first 9 bytes of the configuration descriptor gets exactly those 9.
TransferResult answer(std::span<uint8_t> data, const uint8_t* bytes, size_t n) {
    n = std::min(n, data.size());
    std::memcpy(data.data(), bytes, n);
    return {Error::None, n};
}

}  // namespace

UsbFace::UsbFace(std::shared_ptr<DeviceModel> model, Pacing pacing)
    : model_(std::move(model)), pacing_(pacing) {}

UsbFace::~UsbFace() = default;

usb::DeviceInfo UsbFace::info() const {
    return {scanner::kVendorId, model_->productId(), kBcdDevice, 1, 2};
}

// Builds the fixed 18-byte layout. Its string indexes 1 and 2 match the strings that control() can
// answer.
std::vector<uint8_t> UsbFace::deviceDescriptor() const {
    std::vector<uint8_t> d = {18, 0x01};
    put16(d, 0x0200);                // bcdUSB
    d.insert(d.end(), {0xEF, 0x02, 0x01, 64});  // IAD device class, EP0 64 bytes
    put16(d, scanner::kVendorId);
    put16(d, model_->productId());
    put16(d, kBcdDevice);
    // The last byte, the configuration count, drops to 0 under the noConfiguration fault.
    // configDescriptor then returns empty, and control stalls the request.
    d.insert(d.end(), {1, 2, 0, static_cast<uint8_t>(model_->faults().noConfiguration ? 0 : 1)});
    return d;
}

std::vector<uint8_t> UsbFace::configDescriptor() const {
    if (model_->faults().noConfiguration) return {};
    std::vector<uint8_t> c = {9, 0x02, 0, 0, 2, 1, 0, 0x80, 250};
    // Interface association: video, two interfaces.
    c.insert(c.end(), {8, 0x0B, 0, 2, 14, 3, 0, 2});
    // VideoControl interface 0, one interrupt endpoint.
    c.insert(c.end(), {9, 0x04, kControlInterface, 0, 1, 14, 1, 0, 2});
    // Offset of the VideoControl header. Its wTotalLength at offset 5 is patched once the output
    // terminal is written, so it spans the header through that terminal.
    size_t vcHeader = c.size();
    c.insert(c.end(), {13, 0x24, 0x01});
    put16(c, 0x0100);  // bcdUVC
    put16(c, 0);       // wTotalLength, patched below
    put32(c, 6000000); // dwClockFrequency
    c.insert(c.end(), {1, kStreamInterface});
    // Camera input terminal 1.
    c.insert(c.end(), {18, 0x24, 0x02, 1});
    put16(c, 0x0201);
    c.insert(c.end(), {0, 0, 0, 0, 0, 0, 0, 0, 3, 0x0A, 0x00, 0x00});
    // Processing unit 2 (brightness, contrast, hue, saturation, sharpness, gamma).
    c.insert(c.end(), {11, 0x24, 0x05, 2, 1, 0, 0, 2, 0x3F, 0x00, 0});
    // Extension unit 3: one control, the register window.
    c.insert(c.end(), {26, 0x24, 0x06, scanner::kExtensionUnitId});
    const uint8_t guid[16] = {0x70, 0x33, 0xF0, 0x28, 0x11, 0x63, 0x2E, 0x4A,
                              0xBA, 0x2C, 0x68, 0x90, 0xEB, 0x33, 0x40, 0x16};
    c.insert(c.end(), guid, guid + 16);
    c.insert(c.end(), {1, 1, 2, 1, 0x01, 0});
    // Output terminal 4 (USB streaming) from the extension unit.
    c.insert(c.end(), {9, 0x24, 0x03, 4});
    put16(c, 0x0101);
    c.insert(c.end(), {0, 3, 0});
    set16(&c[vcHeader + 5], static_cast<uint16_t>(c.size() - vcHeader));
    // Interrupt endpoint 0x83 and its class-specific descriptor.
    c.insert(c.end(), {7, 0x05, kInterruptEndpoint, 0x03, 16, 0, 6});
    c.insert(c.end(), {5, 0x25, 0x03, 16, 0});
    // VideoStreaming interface 1, one bulk endpoint.
    bool endpoint = !model_->faults().noStreamingEndpoint;
    c.insert(c.end(), {9, 0x04, kStreamInterface, 0, static_cast<uint8_t>(endpoint ? 1 : 0), 14, 2, 0, 0});
    // Offset of the VideoStreaming header. Its wTotalLength at offset 4 is patched after the
    // colour descriptor and covers format, frame and colour, but not the bulk endpoint.
    size_t vsHeader = c.size();
    c.insert(c.end(), {14, 0x24, 0x01, 1});
    put16(c, 0);  // wTotalLength, patched below
    c.insert(c.end(), {kBulkEndpoint, 0, 4, 0, 0, 0, 1, 0});
    // MJPEG format 1 with one frame.
    c.insert(c.end(), {11, 0x24, 0x06, 1, 1, 0x01, 1, 0, 0, 0, 0});
    c.insert(c.end(), {38, 0x24, 0x07, 1, 0});
    put16(c, kFrameWidth);
    put16(c, kFrameHeight);
    // With 8,709,120 bytes per frame, these come to 348,364,800 and 696,729,600 bits per second,
    // both within uint32.
    put32(c, kMaxVideoFrameSize * 8 * 5);   // dwMinBitRate
    put32(c, kMaxVideoFrameSize * 8 * 10);  // dwMaxBitRate
    put32(c, kMaxVideoFrameSize);
    put32(c, kFrameIntervalNs100);
    // Three discrete intervals follow. streamControl accepts exactly these three on a probe.
    c.push_back(3);
    put32(c, 1000000);
    put32(c, 2000000);
    put32(c, 4000000);
    // Colour matching: BT.709 primaries, BT.709 transfer, SMPTE 170M matrix.
    c.insert(c.end(), {6, 0x24, 0x0D, 1, 1, 4});
    set16(&c[vsHeader + 4], static_cast<uint16_t>(c.size() - vsHeader));
    if (endpoint) {
        c.insert(c.end(), {7, 0x05, kBulkEndpoint, 0x02});
        put16(c, 512);
        c.push_back(0);
    }
    // The total length at offset 2 is patched last, because the endpoint descriptor is only
    // appended when the noStreamingEndpoint fault is off.
    set16(&c[2], static_cast<uint16_t>(c.size()));
    return c;
}

// The checks run in order: unplugged, then held elsewhere, then the injected claim failure for
// that interface number, then out-of-range numbers.
usb::Error UsbFace::claim(uint8_t interfaceNumber) {
    auto& f = model_->faults();
    if (!model_->plugged()) return Error::NoDevice;
    if (f.heldByOther) return Error::Exclusive;
    if (f.failClaimInterface == interfaceNumber) return Error::Io;
    if (interfaceNumber > kStreamInterface) return Error::NotFound;
    return Error::None;
}

usb::Error UsbFace::setAlternate(uint8_t interfaceNumber, uint8_t alternate) {
    if (!model_->plugged()) return Error::NoDevice;
    // Only alternate 0 exists, so any other alternate, or an interface above 1, stalls.
    if (model_->faults().failSetAlternate || interfaceNumber > kStreamInterface || alternate != 0)
        return Error::Stall;
    std::lock_guard lock(mutex_);
    if (interfaceNumber == kStreamInterface) {
        // The bulk interface has only alternate setting 0: selecting it again
        // drops the payload in flight but leaves a committed stream running
        // (hosts select it once more right before they start reading).
        alternate_ = alternate;
        frame_.reset();
        payload_.clear();
        payloadOffset_ = 0;
    }
    return Error::None;
}

// Drops the commit, the probe and any partial frame or payload, then wakes blocked readers so they
// see the stream stopped. aborted_ and the counters are kept.
usb::Error UsbFace::reset() {
    if (!model_->plugged()) return Error::NoDevice;
    if (model_->faults().failReset) return Error::Io;
    std::lock_guard lock(mutex_);
    committed_ = false;
    alternate_ = 0;
    frame_.reset();
    payload_.clear();
    payloadOffset_ = 0;
    probe_ = {};
    wake_.notify_all();
    return Error::None;
}

bool UsbFace::committed() const {
    std::lock_guard lock(mutex_);
    return committed_;
}

// Counter getters lock because bulk readers update these on another thread.
uint64_t UsbFace::payloadsSent() const {
    std::lock_guard lock(mutex_);
    return payloadCount_;
}

uint64_t UsbFace::framesStarted() const {
    std::lock_guard lock(mutex_);
    return frameCount_;
}

TransferResult UsbFace::control(const SetupPacket& s, std::span<uint8_t> data) {
    if (!model_->plugged()) return {Error::NoDevice, 0};
    // The caller's buffer must hold the whole data stage. It is then cut to wLength, so every
    // handler sees exactly the requested length.
    if (data.size() < s.wLength) return {Error::InvalidParam, 0};
    data = data.subspan(0, s.wLength);
    // The type bits 0x60 select standard (0x00) or class (0x20) requests; the low five bits give
    // the recipient, with 1 meaning an interface.
    uint8_t type = s.bmRequestType & 0x60;
    uint8_t recipient = s.bmRequestType & 0x1F;
    if (type == 0x00) {  // standard
        if (s.bRequest == 0x06 && s.isIn()) {  // GET_DESCRIPTOR
            // The high byte of wValue is the descriptor type, and the low byte is the index.
            uint8_t kind = s.wValue >> 8, index = s.wValue & 0xFF;
            if (kind == 0x01) {
                auto d = deviceDescriptor();
                return answer(data, d.data(), d.size());
            }
            if (kind == 0x02 && index == 0) {
                auto d = configDescriptor();
                if (d.empty()) return stall();
                return answer(data, d.data(), d.size());
            }
            if (kind == 0x03) {
                if (index == 0) {
                    const uint8_t langs[] = {4, 3, 0x09, 0x04};
                    return answer(data, langs, sizeof langs);
                }
                // String descriptors are built from ASCII as UTF-16LE, two bytes per character
                // plus a 2-byte header. A 5-character string gives a length of 12.
                const char* text = index == 1 ? "Kelda" : index == 2 ? "Kelda Film Scanner" : nullptr;
                if (!text) return stall();
                std::vector<uint8_t> d = {0, 3};
                for (const char* p = text; *p; ++p) d.insert(d.end(), {static_cast<uint8_t>(*p), 0});
                d[0] = static_cast<uint8_t>(d.size());
                return answer(data, d.data(), d.size());
            }
            return stall();
        }
        // SET_CONFIGURATION is accepted but changes no state.
        if (s.bRequest == 0x09) return {Error::None, 0};  // SET_CONFIGURATION
        if (s.bRequest == 0x0B && recipient == 1)         // SET_INTERFACE
            return {setAlternate(s.wIndex & 0xFF, s.wValue & 0xFF), 0};
        if (s.bRequest == 0x01) return {Error::None, 0};  // CLEAR_FEATURE (halt)
        if (s.bRequest == 0x00 && s.isIn()) {             // GET_STATUS
            const uint8_t st[2] = {0, 0};
            return answer(data, st, 2);
        }
        return stall();
    }
    if (type == 0x20 && recipient == 1) {  // class, interface
        uint8_t iface = s.wIndex & 0xFF;
        if (iface == kControlInterface) return videoControl(s, data);
        if (iface == kStreamInterface) return streamControl(s, data);
    }
    return stall();
}

// Only the extension unit's one selector is served. Every other entity or selector stalls.
TransferResult UsbFace::videoControl(const SetupPacket& s, std::span<uint8_t> data) {
    uint8_t entity = s.wIndex >> 8, selector = s.wValue >> 8;
    if (entity != scanner::kExtensionUnitId || selector != scanner::kExtensionUnitSelector)
        return stall();
    auto& f = model_->faults();
    if (s.bRequest == kGetLen) {
        const uint8_t len[2] = {4, 0};
        return answer(data, len, 2);
    }
    if (s.bRequest == kGetInfo) {
        const uint8_t info = 0x03;  // GET and SET supported
        return answer(data, &info, 1);
    }
    // Past GET_LEN and GET_INFO, a data stage of any other length stalls.
    if (data.size() != scanner::kExtensionUnitLength) return stall();
    scanner::ControlData c;
    std::copy_n(data.begin(), 4, c.begin());
    // Registers are read in two steps. A SET_CUR that encodes a read only records the address, and
    // the following GET_CUR returns that register. A SET_CUR that encodes a write stores byte 2 at
    // once.
    if (s.bRequest == kSetCur && !s.isIn()) {
        uint16_t address = scanner::controlAddress(c);
        // failRegisterStage 1 stalls only the SET step, 2 stalls only the GET step, and any other
        // value stalls both for the faulted address.
        if (f.failRegister == address && f.failRegisterStage != 2) return stall();
        std::lock_guard lock(mutex_);
        if (scanner::isReadRequest(c)) {
            // The address the next GET_CUR reads.
            readAddress_ = address;
        } else {
            model_->writeRegister(address, c[2]);
        }
        return {Error::None, 4};
    }
    if (s.bRequest == kGetCur && s.isIn()) {
        uint16_t address;
        {
            std::lock_guard lock(mutex_);
            address = readAddress_;
        }
        if (f.failRegister == address && f.failRegisterStage != 1) return stall();
        // The reply frame comes from encodeReadBackBuffer, with byte 2 replaced by the register's
        // current value.
        scanner::ControlData out = scanner::encodeReadBackBuffer(address);
        out[2] = model_->readRegister(address);
        return answer(data, out.data(), out.size());
    }
    return stall();
}

// Selector 1 is the probe and selector 2 the commit. Either accepts a 26- or 34-byte data stage.
TransferResult UsbFace::streamControl(const SetupPacket& s, std::span<uint8_t> data) {
    uint8_t selector = s.wValue >> 8;
    auto& f = model_->faults();
    if (selector != 1 && selector != 2) return stall();
    if (data.size() != 26 && data.size() != 34) return stall();
    std::lock_guard lock(mutex_);
    if (s.bRequest == kSetCur && !s.isIn()) {
        if (selector == 1) {
            if (f.failProbeSet) return stall();
            if (data[2] != 1) return stall();  // only format 1 exists
            std::array<uint8_t, 34> p{};
            std::copy(data.begin(), data.end(), p.begin());
            // The device fixes what it cannot do and states its own limits.
            p[3] = 1;
            uint32_t interval = get32(&p[4]);
            if (interval != 1000000 && interval != 2000000 && interval != 4000000)
                set32(&p[4], kFrameIntervalNs100);
            set32(&p[18], kMaxVideoFrameSize);
            set32(&p[22], kMaxPayload);
            // The clock-frequency field exists only in the 34-byte form.
            if (data.size() == 34) set32(&p[26], 6000000);
            probe_ = p;
            return {Error::None, data.size()};
        }
        // A commit does not inspect its data. It restarts the stream and sets the first frame due
        // now, so a paced reader gets data at once.
        if (f.failCommit) return stall();
        committed_ = true;
        frame_.reset();
        payload_.clear();
        payloadOffset_ = 0;
        nextFrameDue_ = std::chrono::steady_clock::now();
        wake_.notify_all();
        return {Error::None, data.size()};
    }
    if (s.isIn() && (s.bRequest == kGetCur || s.bRequest == kGetDef || s.bRequest == kGetMin ||
                     s.bRequest == kGetMax)) {
        if (selector == 1 && s.bRequest == kGetCur && f.failProbeGet) return stall();
        std::array<uint8_t, 34> p = probe_;
        // GET_DEF, GET_MIN, GET_MAX, and a GET_CUR made before any accepted probe (format byte
        // still 0) all return the same default block.
        if (s.bRequest != kGetCur || p[2] == 0) {
            p = {};
            p[0] = 1;
            p[2] = 1;
            p[3] = 1;
            set32(&p[4], kFrameIntervalNs100);
            set32(&p[18], kMaxVideoFrameSize);
            set32(&p[22], kMaxPayload);
        }
        // The override replaces the frame index in every GET answer, including the defaults.
        if (f.probeFrameIndexOverride > 0) p[3] = static_cast<uint8_t>(f.probeFrameIndexOverride);
        return answer(data, p.data(), data.size());
    }
    if (s.bRequest == kGetLen) {
        const uint8_t len[2] = {static_cast<uint8_t>(data.size()), 0};
        return answer(data, len, 2);
    }
    return stall();
}

// Makes the next payload current. False when none is due yet (real-time
// pacing between frames).
bool UsbFace::nextPayloadLocked() {
    auto& f = model_->faults();
    for (;;) {
        if (!frame_ || frameOffset_ >= frame_->size()) {
            // Only real-time pacing can withhold a frame. AsFastAsRead always builds one.
            if (pacing_ == Pacing::RealTime && std::chrono::steady_clock::now() < nextFrameDue_)
                return false;
            if (f.undecodableJpeg) {
                // Built once per process and shared by every face. The fixed seed gives the same
                // bytes each run, and with no 0xFF inside, only the first two and last two bytes
                // can form JPEG markers.
                static const auto garbage = [] {
                    auto v = std::make_shared<std::vector<uint8_t>>(200000);
                    uint32_t x = 12345;
                    for (auto& b : *v) {
                        x = x * 1103515245 + 12345;
                        b = static_cast<uint8_t>((x >> 16) & 0x7F);  // never 0xFF
                    }
                    (*v)[0] = 0xFF, (*v)[1] = 0xD8;
                    (*v)[v->size() - 2] = 0xFF, (*v)[v->size() - 1] = 0xD9;
                    return std::shared_ptr<const std::vector<uint8_t>>(v);
                }();
                frame_ = garbage;
            } else {
                frame_ = model_->jpegFrame(kFrameWidth, kFrameHeight);
            }
            // Keep a steady 10 frames per second, but never burst to catch up
            // after a slow render.
            auto after = std::chrono::steady_clock::now();
            auto period = std::chrono::milliseconds(100);
            // The period is added to the previous due time unless that would already be past. For
            // example, due at 0 ms with rendering done at 250 ms, the next frame is due at 350 ms,
            // not 100 ms.
            nextFrameDue_ = nextFrameDue_ + period < after ? after + period : nextFrameDue_ + period;
            frameOffset_ = 0;
            // The frame-ID bit alternates 0 and 1 per frame, and bit 1 marks a frame's last
            // payload in the header below.
            frameId_ ^= 1;
            ++frameCount_;
        }
        // Each payload carries at most 102,400 − 12 = 102,388 frame bytes. A 250,000-byte frame
        // goes out as 102,388, 102,388 and 45,224 bytes, the third flagged last.
        size_t chunk = std::min<size_t>(kMaxPayload - kHeaderLength, frame_->size() - frameOffset_);
        bool last = frameOffset_ + chunk == frame_->size();
        payload_.assign(kHeaderLength, 0);
        payload_[0] = f.oversizedHeader ? 13 : kHeaderLength;
        payload_[1] = static_cast<uint8_t>(0x80 | 0x0C | frameId_ | (last ? 0x02 : 0));
        // The timestamp advances by 600,000 per frame, which is the 6 MHz clock from the
        // descriptor over 100 ms; the cast wraps it modulo 2^32.
        set32(&payload_[2], static_cast<uint32_t>(frameCount_ * 600000));
        set32(&payload_[6], static_cast<uint32_t>(payloadCount_));
        payload_.insert(payload_.end(), frame_->begin() + frameOffset_,
                        frame_->begin() + frameOffset_ + chunk);
        frameOffset_ += chunk;
        payloadOffset_ = 0;
        ++payloadCount_;
        // A dropped payload still consumes its chunk and its count, and the loop builds the next
        // one, which may start a new frame.
        if (f.dropPayloadEvery > 0 && payloadCount_ % f.dropPayloadEvery == 0) continue;
        if (f.corruptPayloadEvery > 0 && payloadCount_ % f.corruptPayloadEvery == 0) {
            // Every 997th byte from 600 bytes into the data is flipped, leaving the header intact.
            for (size_t i = kHeaderLength + 600; i < payload_.size(); i += 997) payload_[i] ^= 0x5A;
        }
        // A positive count decrements per payload, 0 unplugs after this payload is still handed
        // out, and −1 disables the fault. Starting at 2, the third payload triggers the unplug.
        int left = f.disconnectAfterPayloads;
        if (left == 0) {
            model_->unplug();
            f.disconnectAfterPayloads = -1;
        } else if (left > 0) {
            f.disconnectAfterPayloads = left - 1;
        }
        return true;
    }
}

// A read never spans payloads. A buffer smaller than the payload takes it in pieces; a 512-byte
// buffer needs 200 reads for a full 102,400-byte payload.
TransferResult UsbFace::readLocked(std::unique_lock<std::mutex>&, std::span<uint8_t> buffer) {
    if (payloadOffset_ >= payload_.size() && !nextPayloadLocked())
        return {Error::Timeout, 0};  // nothing due yet; callers wait and retry
    size_t n = std::min(buffer.size(), payload_.size() - payloadOffset_);
    std::memcpy(buffer.data(), payload_.data() + payloadOffset_, n);
    payloadOffset_ += n;
    return {Error::None, n};
}

std::optional<TransferResult> UsbFace::tryBulkRead(uint8_t endpoint, std::span<uint8_t> buffer) {
    auto& f = model_->faults();
    if (!model_->plugged()) return TransferResult{Error::NoDevice, 0};
    if (endpoint != kBulkEndpoint) return TransferResult{Error::Stall, 0};
    std::unique_lock lock(mutex_);
    if (aborted_) return TransferResult{Error::Aborted, 0};
    // Held or uncommitted streams report "would block" rather than an error.
    if (f.holdBulk || !committed_) return std::nullopt;
    // Each injected stall is spent by one read.
    if (f.stallBulkReads > 0) {
        f.stallBulkReads--;
        return TransferResult{Error::Stall, 0};
    }
    auto r = readLocked(lock, buffer);
    if (r.error == Error::Timeout) return std::nullopt;
    return r;
}

// Polls tryBulkRead and sleeps at most 20 ms between tries. The cap also catches an unplug, and
// any notify that lands between tryBulkRead releasing the lock and this wait taking it.
TransferResult UsbFace::bulkRead(uint8_t endpoint, std::span<uint8_t> buffer) {
    for (;;) {
        auto r = tryBulkRead(endpoint, buffer);
        if (r) return *r;
        std::unique_lock lock(mutex_);
        if (aborted_) return {Error::Aborted, 0};
        // Wake for the next frame, an abort, a commit or an unplug check.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
        // Under real-time pacing the wait ends early when the next frame falls due before the 20
        // ms cap.
        if (committed_ && pacing_ == Pacing::RealTime && nextFrameDue_ < until) until = nextFrameDue_;
        wake_.wait_until(lock, until);
    }
}

// The abort is sticky: every read returns Aborted until resumeBulk clears it.
void UsbFace::abortBulk() {
    std::lock_guard lock(mutex_);
    aborted_ = true;
    wake_.notify_all();
}

void UsbFace::resumeBulk() {
    std::lock_guard lock(mutex_);
    aborted_ = false;
}

}  // namespace tollvane::sim
