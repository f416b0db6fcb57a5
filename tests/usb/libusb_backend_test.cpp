// The libusb backend end to end: the production path (createLibusbContext)
// talks to the simulated scanner that usbfs_harness puts on an emulated bus.
// The harness names its active faults in TOLLVANE_USB_HARNESS; without it
// only the "no scanner attached" test runs.
#include <gtest/gtest.h>
#include <jpeglib.h>

#include <csetjmp>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/log/log.h"
#include "platform/usb/descriptors.h"
#include "platform/usb/usb.h"
#include "scanner/control.h"
#include "scanner/models.h"
#include "scanner/registers.h"
#include "sim/usb_face.h"

namespace {

using namespace tollvane;
using usb::Error;

// Bit 0x80 in kGetCur is what makes classControl choose the device-to-host request type.
constexpr uint8_t kSetCur = 0x01;
constexpr uint8_t kGetCur = 0x81;
// kProbe and kCommit are shifted into the high byte of wValue as control selectors, for example 1
// << 8 = 0x0100.
constexpr uint8_t kProbe = 1;
constexpr uint8_t kCommit = 2;
constexpr uint8_t kStreamInterface = 1;
// The probe block spans bytes 0 to 25; proposedProbe writes its last field at offsets 22 to 25.
constexpr size_t kProbeLength = 26;
constexpr size_t kReadSize = 102656;  // what the host asks for per read
// Bounds the read loop in BulkPayloadsCarryFramesThatDecode, so a stream that never ends a frame
// fails instead of hanging.
constexpr int kMaxPayloadsPerFrame = 400;

// Unset means the test is not under the harness. The harness always sets the variable, so an empty
// string means harness with no faults.
std::optional<std::string> harnessFaults() {
    const char* v = std::getenv("TOLLVANE_USB_HARNESS");
    if (!v) return std::nullopt;
    return std::string(v);
}

// What the scanner should look like, from the simulator the harness runs.
sim::UsbFace& expectedFace() {
    // Built once from a default DeviceModel, as the harness's main builds its own, but without the
    // pacing argument. Tests compare the device's info and descriptors with it.
    static sim::UsbFace face(std::make_shared<sim::DeviceModel>());
    return face;
}

// Skips outside the harness; fails when the harness runs other faults, so
// that a misregistered test cannot pass by skipping.
#define REQUIRE_HARNESS(fault)                                                               \
    do {                                                                                     \
        auto faults_ = harnessFaults();                                                      \
        if (!faults_) GTEST_SKIP() << "needs the emulated scanner (run under usbfs_harness)"; \
        ASSERT_EQ(*faults_, std::string(fault)) << "run under usbfs_harness with these faults"; \
    } while (0)

// Uses 0xA1 (class, interface, device-to-host) when bit 0x80 is set, otherwise 0x21. wLength comes
// from the span, so the span's size is both how much is sent and how much may come back.
usb::TransferResult classControl(usb::Device& device, uint8_t request, uint16_t wValue,
                                 uint16_t wIndex, std::span<uint8_t> data) {
    uint8_t type = (request & 0x80) ? 0xA1 : 0x21;
    return device.control({type, request, wValue, wIndex, static_cast<uint16_t>(data.size())},
                          data);
}

// Only the transfer's error is returned; the transferred count is not checked.
Error writeRegister(usb::Device& device, scanner::RegisterAddress address, uint8_t value) {
    auto data = scanner::encodeWriteRequest(address, value);
    return classControl(device, kSetCur, scanner::kExtensionUnitWValue,
                        scanner::kExtensionUnitWIndex, data)
        .error;
}

// Reading is two steps: a SET_CUR carrying the read request, then a GET_CUR into a buffer sized
// for the answer. A short answer counts as failure, so decodeReadAnswer only ever sees a full
// buffer.
std::optional<uint8_t> readRegister(usb::Device& device, scanner::RegisterAddress address) {
    auto request = scanner::encodeReadRequest(address);
    if (!classControl(device, kSetCur, scanner::kExtensionUnitWValue,
                      scanner::kExtensionUnitWIndex, request)
             .ok())
        return std::nullopt;
    auto answer = scanner::encodeReadBackBuffer(address);
    auto r = classControl(device, kGetCur, scanner::kExtensionUnitWValue,
                          scanner::kExtensionUnitWIndex, answer);
    if (!r.ok() || r.transferred != answer.size()) return std::nullopt;
    return scanner::decodeReadAnswer(answer);
}

// Fields are stored little-endian; an interval of 1000000 = 0x000F4240 becomes bytes 0x40, 0x42,
// 0x0F, 0x00 at offsets 4 to 7.
std::array<uint8_t, kProbeLength> proposedProbe() {
    std::array<uint8_t, kProbeLength> p{};
    p[0] = 1;  // bmHint: frame interval
    p[2] = 1;  // bFormatIndex
    p[3] = 1;  // bFrameIndex
    uint32_t interval = 1000000, maxPayload = 12747853;
    for (int i = 0; i < 4; ++i) {
        p[4 + i] = static_cast<uint8_t>(interval >> (8 * i));
        p[22 + i] = static_cast<uint8_t>(maxPayload >> (8 * i));
    }
    return p;
}

// error is optional and is only written through when non-null.
std::unique_ptr<usb::Device> openScanner(usb::Context& context, Error* error = nullptr) {
    return context.open(scanner::kVendorId, scanner::kProduct6366, error);
}

// Takes the scanner and negotiates the stream as the host does.
void startStream(usb::Device& device) {
    // The order matters: capture, claim the control and streaming interfaces, select alternate 0,
    // then probe. GET_CUR reads the answer back into the same array, so the commit sends what the
    // device answered, not the proposal.
    ASSERT_EQ(device.capture(), Error::None);
    ASSERT_EQ(device.claimInterface(0), Error::None);
    ASSERT_EQ(device.claimInterface(kStreamInterface), Error::None);
    ASSERT_EQ(device.setAlternate(kStreamInterface, 0), Error::None);
    auto probe = proposedProbe();
    ASSERT_TRUE(classControl(device, kSetCur, kProbe << 8, kStreamInterface, probe).ok());
    ASSERT_TRUE(classControl(device, kGetCur, kProbe << 8, kStreamInterface, probe).ok());
    ASSERT_TRUE(classControl(device, kSetCur, kCommit << 8, kStreamInterface, probe).ok());
}

// mgr must stay the first member: libjpeg hands back c->err, which points at mgr, and jpegFail
// casts it to the whole struct to reach jump.
struct JpegErrors {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

// libjpeg requires error_exit not to return, so control goes back to the setjmp in decodeJpeg.
[[noreturn]] void jpegFail(j_common_ptr c) {
    std::longjmp(reinterpret_cast<JpegErrors*>(c->err)->jump, 1);
}

// Decodes every scanline; the size, or none when libjpeg refuses the data.
std::optional<std::pair<int, int>> decodeJpeg(const std::vector<uint8_t>& jpeg,
                                              std::vector<uint8_t>& row) {
    // setjmp returns nonzero only after jpegFail jumps back; that path frees the decompressor and
    // reports refusal. output_message is silenced so refused data prints nothing.
    jpeg_decompress_struct d{};
    JpegErrors errors{};
    d.err = jpeg_std_error(&errors.mgr);
    errors.mgr.error_exit = jpegFail;
    errors.mgr.output_message = [](j_common_ptr) {};
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&d);
        return std::nullopt;
    }
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, jpeg.data(), jpeg.size());
    jpeg_read_header(&d, TRUE);
    jpeg_start_decompress(&d);
    // One scanline of width × components bytes, overwritten on each line; only whether every line
    // decodes is checked, not the pixels.
    row.resize(static_cast<size_t>(d.output_width) * d.output_components);
    while (d.output_scanline < d.output_height) {
        JSAMPROW r = row.data();
        jpeg_read_scanlines(&d, &r, 1);
    }
    // The size is read before jpeg_finish_decompress and jpeg_destroy_decompress tear the struct
    // down.
    std::pair<int, int> size{static_cast<int>(d.output_width), static_cast<int>(d.output_height)};
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return size;
}

// ---------------------------------------------------------------- no scanner

TEST(LibusbNoScanner, OpenReportsNotFound) {
    // Runs outside the harness and under "absent"; any other fault set means an emulated scanner
    // is attached.
    auto faults = harnessFaults();
    if (faults && *faults != "absent") GTEST_SKIP() << "an emulated scanner is attached";
    auto context = usb::createLibusbContext();
    ASSERT_TRUE(context);
    Error error = Error::None;
    EXPECT_FALSE(openScanner(*context, &error));
    EXPECT_EQ(error, Error::NotFound);
}

// ---------------------------------------------------------- a healthy scanner

class LibusbScanner : public ::testing::Test {
protected:
    // Requires the harness with no faults at all. error starts as Io, so the ASSERT passes only if
    // createLibusbContext writes None into it.
    void SetUp() override {
        REQUIRE_HARNESS("");
        Error error = Error::Io;
        context_ = usb::createLibusbContext(&error);
        ASSERT_EQ(error, Error::None);
        device_ = openScanner(*context_, &error);
        ASSERT_TRUE(device_) << usb::errorName(error);
    }

    std::unique_ptr<usb::Context> context_;
    std::unique_ptr<usb::Device> device_;
};

TEST_F(LibusbScanner, OpenFindsTheScannerWithItsRelease) {
    // Bus and address must match the emulated device, and the scanner must also appear in the
    // context's list.
    auto expected = expectedFace().info();
    auto info = device_->info();
    EXPECT_EQ(info.vendorId, scanner::kVendorId);
    EXPECT_EQ(info.productId, scanner::kProduct6366);
    EXPECT_EQ(info.bcdDevice, expected.bcdDevice);
    EXPECT_EQ(info.bus, expected.bus);
    EXPECT_EQ(info.address, expected.address);
    auto listed = context_->list();
    EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [](const usb::DeviceInfo& d) {
        return d.vendorId == scanner::kVendorId && d.productId == scanner::kProduct6366;
    }));
}

TEST_F(LibusbScanner, DescriptorsParse) {
    // The raw bytes must equal what the simulator produces before they are parsed, so a parse
    // result cannot hide a transport change.
    auto deviceBytes = device_->deviceDescriptor();
    ASSERT_TRUE(deviceBytes);
    EXPECT_EQ(*deviceBytes, expectedFace().deviceDescriptor());
    auto device = usb::parseDeviceDescriptor(*deviceBytes);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->productId, scanner::kProduct6366);
    EXPECT_EQ(device->numConfigurations, 1);

    auto bytes = device_->configDescriptor(0);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, expectedFace().configDescriptor());
    auto config = usb::parseConfigDescriptor(*bytes);
    ASSERT_TRUE(config);

    auto* vc = usb::findInterface(*config, usb::kClassVideo, usb::kSubclassVideoControl);
    ASSERT_TRUE(vc);
    // Looks for a class-specific interface descriptor of subtype 0x06 whose byte 3 is the
    // extension unit ID; size >= 4 guards the reads of d[1] to d[3].
    EXPECT_TRUE(std::any_of(vc->classSpecific.begin(), vc->classSpecific.end(), [](auto d) {
        return d.size() >= 4 && d[1] == usb::kDescClassInterface && d[2] == 0x06 &&  // extension unit
               d[3] == scanner::kExtensionUnitId;
    }));

    auto* vs = usb::findInterface(*config, usb::kClassVideo, usb::kSubclassVideoStreaming);
    ASSERT_TRUE(vs);
    EXPECT_TRUE(std::any_of(vs->classSpecific.begin(), vs->classSpecific.end(), [](auto d) {
        // Width is at offsets 5-6 and height at 7-8, little-endian; size >= 9 guards both reads.
        return d.size() >= 9 && d[1] == usb::kDescClassInterface && d[2] == 0x07 &&  // MJPEG frame
               usb::readLe16(d, 5) == sim::kFrameWidth && usb::readLe16(d, 7) == sim::kFrameHeight;
    }));
    ASSERT_EQ(vs->endpoints.size(), 1u);
    EXPECT_EQ(vs->endpoints[0].address, sim::kBulkEndpoint);
    EXPECT_EQ(vs->endpoints[0].transferType(), 2);  // bulk
}

TEST_F(LibusbScanner, RegistersRoundTripThroughControlTransfers) {
    // Register traffic here happens only after capturing the device and claiming interface 0.
    ASSERT_EQ(device_->capture(), Error::None);
    ASSERT_EQ(device_->claimInterface(0), Error::None);
    auto stillFormat = readRegister(*device_, scanner::RegStillFormat);
    ASSERT_TRUE(stillFormat);
    // The first read must return the simulator's power-on value for this model and register.
    EXPECT_EQ(*stillFormat,
              sim::DeviceModel::powerOnValue(scanner::ScannerModel::Model6366, scanner::RegStillFormat));
    const std::pair<scanner::RegisterAddress, uint8_t> writes[] = {
        {scanner::RegFilmType, 2}, {scanner::RegEdgeGain, 0x5A}, {scanner::RegGainR, 0xC3}};
    // Each write is read straight back; SCOPED_TRACE tags any failure with the register address.
    for (auto [address, value] : writes) {
        SCOPED_TRACE(address);
        ASSERT_EQ(writeRegister(*device_, address, value), Error::None);
        EXPECT_EQ(readRegister(*device_, address), value);
    }
}

TEST_F(LibusbScanner, ResetKeepsTheDeviceAndItsClaims) {
    ASSERT_EQ(device_->capture(), Error::None);
    ASSERT_EQ(device_->claimInterface(0), Error::None);
    // Checks that reset keeps the same Device usable: it still reports the product, register
    // traffic still works, and releasing interface 0 succeeds only because the claim survived.
    ASSERT_EQ(device_->reset(), Error::None);
    EXPECT_EQ(device_->info().productId, scanner::kProduct6366);
    EXPECT_EQ(writeRegister(*device_, scanner::RegEdgeGain, 0x33), Error::None);
    EXPECT_EQ(readRegister(*device_, scanner::RegEdgeGain), 0x33);
    EXPECT_EQ(device_->releaseInterface(0), Error::None);  // still claimed after the reset
}

TEST_F(LibusbScanner, ProbeAndCommitRoundTrip) {
    ASSERT_EQ(device_->capture(), Error::None);
    ASSERT_EQ(device_->claimInterface(kStreamInterface), Error::None);
    ASSERT_EQ(device_->setAlternate(kStreamInterface, 0), Error::None);
    auto probe = proposedProbe();
    // SET_CUR proposes and GET_CUR reads the negotiated block into a zeroed array; the committed
    // block is the device's answer.
    ASSERT_TRUE(classControl(*device_, kSetCur, kProbe << 8, kStreamInterface, probe).ok());
    std::array<uint8_t, kProbeLength> answer{};
    auto r = classControl(*device_, kGetCur, kProbe << 8, kStreamInterface, answer);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.transferred, kProbeLength);
    EXPECT_EQ(answer[2], 1);  // format
    EXPECT_EQ(answer[3], 1);  // frame
    EXPECT_EQ(usb::readLe32(answer, 4), sim::kFrameIntervalNs100);
    EXPECT_EQ(usb::readLe32(answer, 22), sim::kMaxPayload);
    EXPECT_TRUE(classControl(*device_, kSetCur, kCommit << 8, kStreamInterface, answer).ok());
}

// Each payload carries a 12-byte header (bit 0x80 of byte 1 ends the header, bit 0x02 ends a
// frame). Payloads are skipped until a body starts with the JPEG SOI marker FF D8, then gathered
// until one ends with EOI FF D9. Two frames are read to show streaming goes on after the first.
TEST_F(LibusbScanner, BulkPayloadsCarryFramesThatDecode) {
    startStream(*device_);
    std::vector<uint8_t> buffer(kReadSize), frame, row;
    for (int frames = 0; frames < 2; ++frames) {
        frame.clear();
        for (int n = 0; n < kMaxPayloadsPerFrame; ++n) {
            auto r = device_->bulkRead(sim::kBulkEndpoint, buffer);
            ASSERT_EQ(r.error, Error::None);
            ASSERT_GE(r.transferred, 12u);
            ASSERT_LE(r.transferred, sim::kMaxPayload);
            ASSERT_EQ(buffer[0], 12) << "frame " << frames << ", payload " << n;  // bHeaderLength
            ASSERT_TRUE(buffer[1] & 0x80);     // end of header
            std::span<const uint8_t> body(buffer.data() + 12, r.transferred - 12);
            // The size check comes before body[0] and body[1] are read.
            if (frame.empty() && !(body.size() >= 2 && body[0] == 0xFF && body[1] == 0xD8))
                continue;  // wait for the start of a frame
            frame.insert(frame.end(), body.begin(), body.end());
            // At least 4 bytes, enough for an SOI followed by an EOI.
            if (frame.size() >= 4 && frame[frame.size() - 2] == 0xFF && frame.back() == 0xD9) {
                EXPECT_TRUE(buffer[1] & 0x02);  // end of frame
                break;
            }
        }
        // Empty means no payload began a frame within kMaxPayloadsPerFrame reads. A frame that
        // never ended stays non-empty and fails to decode instead.
        ASSERT_FALSE(frame.empty());
        auto size = decodeJpeg(frame, row);
        ASSERT_TRUE(size) << "frame " << frames << " does not decode";
        EXPECT_EQ(size->first, sim::kFrameWidth);
        EXPECT_EQ(size->second, sim::kFrameHeight);
    }
}

// ------------------------------------------------------- a held bulk stream

// Waits for a read to be in flight, without timing: the backend traces each
// submission.
void awaitSubmissions(const log::LogCapture& capture, size_t count) {
    while (capture.count(log::Channel::Trace, "submitted") < count) std::this_thread::yield();
}

// Under hold-bulk a bulk read blocks. Each round blocks a reader thread, runs register traffic
// beside it, aborts the pipe and resumes it; the second round shows that resumePipe makes the pipe
// block and abort again.
TEST(LibusbHeldStream, AbortReleasesABlockedRead) {
    REQUIRE_HARNESS("hold-bulk");
    log::LogCapture capture;
    auto context = usb::createLibusbContext();
    auto device = openScanner(*context);
    ASSERT_TRUE(device);
    startStream(*device);
    std::vector<uint8_t> buffer(kReadSize);

    for (size_t round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        usb::TransferResult result{Error::None, 0};
        // result and buffer are shared by reference and read only after join.
        std::thread reader([&] { result = device->bulkRead(sim::kBulkEndpoint, buffer); });
        // The count is cumulative across rounds, so round 2 waits for the second submission.
        awaitSubmissions(capture, round);
        // Control transfers go on while the read is blocked.
        EXPECT_EQ(writeRegister(*device, scanner::RegEdgeGain, static_cast<uint8_t>(round)),
                  Error::None);
        // The round number, 1 or 2, serves as the value written and read back.
        EXPECT_EQ(readRegister(*device, scanner::RegEdgeGain), round);
        device->abortPipe(sim::kBulkEndpoint);
        reader.join();
        EXPECT_EQ(result.error, Error::Aborted);
        EXPECT_EQ(result.transferred, 0u);
        // Aborted stays aborted for reads that come later, until resumed.
        EXPECT_EQ(device->bulkRead(sim::kBulkEndpoint, buffer).error, Error::Aborted);
        device->resumePipe(sim::kBulkEndpoint);
    }
}

// ------------------------------------------------------------ injected faults

struct FaultCase {
    const char* name;
    // Must equal TOLLVANE_USB_HARNESS exactly, or REQUIRE_HARNESS fails the case.
    const char* fault;  // the harness option
    Error expected;
    // Runs against a fresh context and returns the error to compare with expected.
    std::function<Error(usb::Context&)> provoke;
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class LibusbFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(LibusbFault, SurfacesAsItsError) {
    // Each case runs under exactly its own fault string; outside the harness it skips, and under
    // other faults it fails.
    REQUIRE_HARNESS(GetParam().fault);
    auto context = usb::createLibusbContext();
    ASSERT_TRUE(context);
    EXPECT_EQ(GetParam().provoke(*context), GetParam().expected);
}

// A failed open returns the open's own error, so a fault that strikes at open surfaces as the
// case's result. Otherwise f's error is returned, and the device closes when it goes out of scope.
Error withDevice(usb::Context& context, const std::function<Error(usb::Device&)>& f) {
    Error error = Error::None;
    auto device = openScanner(context, &error);
    if (!device) return error;
    return f(*device);
}

// Each case is registered against one harness option and expects one Error from the call that
// provokes it.
INSTANTIATE_TEST_SUITE_P(
    Faults, LibusbFault,
    ::testing::Values(
        FaultCase{"held_capture", "held", Error::Exclusive,
                  [](usb::Context& c) { return withDevice(c, [](usb::Device& d) { return d.capture(); }); }},
        FaultCase{"held_claim", "held", Error::Exclusive,
                  [](usb::Context& c) {
                      return withDevice(c, [](usb::Device& d) { return d.claimInterface(kStreamInterface); });
                  }},
        FaultCase{"failed_reset", "fail-reset", Error::Io,
                  [](usb::Context& c) { return withDevice(c, [](usb::Device& d) { return d.reset(); }); }},
        FaultCase{"stall_register", "stall-register=0x02DB", Error::Stall,
                  [](usb::Context& c) {
                      return withDevice(c, [](usb::Device& d) {
                          EXPECT_EQ(d.claimInterface(0), Error::None);
                          // Interface 0 is claimed first so that the write reaches the device and
                          // meets the register fault.
                          return writeRegister(d, scanner::RegFilmType, 1);
                      });
                  }},
        FaultCase{"stall_bulk", "stall-bulk=2", Error::Stall,
                  [](usb::Context& c) {
                      return withDevice(c, [](usb::Device& d) {
                          startStream(d);
                          std::vector<uint8_t> buffer(kReadSize);
                          // The first read's error is the case's result; the checks after it show
                          // the stalls stop after the second one.
                          Error first = d.bulkRead(sim::kBulkEndpoint, buffer).error;
                          // Cleared, it stalls once more, then streams again.
                          EXPECT_EQ(d.clearHalt(sim::kBulkEndpoint), Error::None);
                          EXPECT_EQ(d.bulkRead(sim::kBulkEndpoint, buffer).error, Error::Stall);
                          EXPECT_EQ(d.clearHalt(sim::kBulkEndpoint), Error::None);
                          EXPECT_EQ(d.bulkRead(sim::kBulkEndpoint, buffer).error, Error::None);
                          return first;
                      });
                  }},
        FaultCase{"unplugged_while_streaming", "disconnect-after=0", Error::NoDevice,
                  [](usb::Context& c) {
                      return withDevice(c, [](usb::Device& d) {
                          startStream(d);
                          std::vector<uint8_t> buffer(kReadSize);
                          Error e = Error::None;
                          // Up to three reads, stopping at the first error. If all three succeed,
                          // None is returned and the case fails.
                          for (int n = 0; n < 3 && e == Error::None; ++n)
                              e = d.bulkRead(sim::kBulkEndpoint, buffer).error;
                          return e;
                      });
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
