// The simulated scanner through its usb::Context backend: descriptors,
// register control, probe/commit, the bulk stream and fault injection.
#include <gtest/gtest.h>
#include <jpeglib.h>

#include <chrono>
#include <csetjmp>
#include <future>
#include <thread>

#include "platform/usb/descriptors.h"
#include "scanner/control.h"
#include "scanner/registers.h"
#include "sim/usb_face.h"

using namespace tollvane;
using usb::Error;

namespace {

// Each test gets a fresh model, face and context. The test talks to the device through the context
// and reaches the model directly to press the button, load film or set faults.
struct SimFixture : ::testing::Test {
    std::shared_ptr<sim::DeviceModel> model = std::make_shared<sim::DeviceModel>();
    std::shared_ptr<sim::UsbFace> face = std::make_shared<sim::UsbFace>(model);
    std::unique_ptr<usb::Context> context = sim::createSimContext(face);

    std::unique_ptr<usb::Device> openScanner() {
        // Preset to a failure, so the check below shows that open set it to None.
        Error e = Error::Io;
        auto d = context->open(scanner::kVendorId, scanner::kProduct6366, &e);
        EXPECT_EQ(e, Error::None);
        return d;
    }

    static usb::TransferResult xu(usb::Device& d, uint8_t request, scanner::ControlData& data) {
        // A class request to the interface: 0xA1 reads when bit 7 of the request is set (GET_CUR
        // 0x81), and 0x21 writes otherwise (SET_CUR 0x01). Either way, four bytes go to or from
        // the extension unit.
        usb::SetupPacket s{static_cast<uint8_t>(request & 0x80 ? 0xA1 : 0x21), request,
                           scanner::kExtensionUnitWValue, scanner::kExtensionUnitWIndex, 4};
        return d.control(s, data);
    }

    static void writeRegister(usb::Device& d, uint16_t address, uint8_t value) {
        auto data = scanner::encodeWriteRequest(address, value);
        ASSERT_TRUE(xu(d, 0x01, data).ok());
    }

    // A read takes two transfers in order: SET_CUR with the read request names the address, then
    // GET_CUR of the read-back buffer returns the value.
    static uint8_t readRegister(usb::Device& d, uint16_t address) {
        auto req = scanner::encodeReadRequest(address);
        EXPECT_TRUE(xu(d, 0x01, req).ok());
        auto back = scanner::encodeReadBackBuffer(address);
        EXPECT_TRUE(xu(d, 0x81, back).ok());
        return scanner::decodeReadAnswer(back);
    }

    // Probe and commit as a host would, so that the stream runs.
    static void startStream(usb::Device& d) {
        // Interface 1 is the streaming interface with the bulk endpoint, as the descriptor test
        // shows.
        ASSERT_EQ(d.claimInterface(1), Error::None);
        ASSERT_EQ(d.setAlternate(1, 0), Error::None);
        std::array<uint8_t, 26> probe{};
        // UVC probe fields: hint, format index 1 and frame index 1, then a little-endian frame
        // interval in 100 ns units.
        probe[0] = 1, probe[2] = 1, probe[3] = 1;
        probe[4] = 0x40, probe[5] = 0x42, probe[6] = 0x0F;  // 1,000,000
        // wValue 0x0100 selects the probe control and 0x0200 the commit control on interface 1.
        // The host sets the probe, reads back the 26 bytes the device settled on, then commits
        // them.
        usb::SetupPacket set{0x21, 0x01, 0x0100, 1, 26};
        ASSERT_TRUE(d.control(set, probe).ok());
        usb::SetupPacket get{0xA1, 0x81, 0x0100, 1, 26};
        ASSERT_EQ(d.control(get, probe).transferred, 26u);
        usb::SetupPacket commit{0x21, 0x01, 0x0200, 1, 26};
        ASSERT_TRUE(d.control(commit, probe).ok());
    }

    // Reads payloads until one whole JPEG frame (start to end marker) is cut.
    static std::vector<uint8_t> readFrame(usb::Device& d) {
        // Each payload starts with a 12-byte header, which is skipped. Failed or header-only reads
        // are passed over, and after 1000 reads without a whole frame the result is empty.
        std::vector<uint8_t> frame, payload(102656);
        bool inFrame = false;
        for (int i = 0; i < 1000; ++i) {
            auto r = d.bulkRead(sim::kBulkEndpoint, payload);
            if (!r.ok() || r.transferred < 12) continue;
            EXPECT_EQ(payload[0], 12);
            for (size_t k = 12; k < r.transferred; ++k) {
                // A frame starts at the FF D8 marker and ends after FF D9; bytes before the start
                // marker are dropped.
                if (!inFrame && k + 1 < r.transferred && payload[k] == 0xFF && payload[k + 1] == 0xD8)
                    inFrame = true;
                if (!inFrame) continue;
                frame.push_back(payload[k]);
                size_t n = frame.size();
                if (n >= 2 && frame[n - 2] == 0xFF && frame[n - 1] == 0xD9) return frame;
            }
        }
        return {};
    }
};

struct JpegInfo {
    int width = 0, height = 0;
    bool ok = false;
};

// mgr comes first, so the error-manager pointer libjpeg passes back can be cast to the whole
// struct to reach jump.
struct JpegError {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

JpegInfo decode(const std::vector<uint8_t>& bytes, std::vector<uint8_t>* rgb = nullptr) {
    jpeg_decompress_struct cinfo{};
    JpegError err{};
    cinfo.err = jpeg_std_error(&err.mgr);
    // libjpeg's default error_exit ends the process; jumping back to setjmp turns a decode error
    // into ok = false instead.
    err.mgr.error_exit = [](j_common_ptr c) { longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); };
    err.mgr.output_message = [](j_common_ptr) {};
    JpegInfo info;
    // setjmp returns nonzero only when error_exit jumped here; the decompressor is then destroyed
    // and the info, still not ok, is returned.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return info;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, bytes.data(), bytes.size());
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    info.width = static_cast<int>(cinfo.output_width);
    info.height = static_cast<int>(cinfo.output_height);
    std::vector<uint8_t> row(static_cast<size_t>(info.width) * 3);
    if (rgb) rgb->clear();
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW p = row.data();
        jpeg_read_scanlines(&cinfo, &p, 1);
        if (rgb) rgb->insert(rgb->end(), row.begin(), row.end());
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    info.ok = true;
    return info;
}

}  // namespace

TEST_F(SimFixture, DescriptorsDescribeTheScanner) {
    auto d = openScanner();
    ASSERT_TRUE(d);
    auto dev = usb::parseDeviceDescriptor(*d->deviceDescriptor());
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->vendorId, 0x0C45);
    EXPECT_EQ(dev->productId, 0x6366);
    EXPECT_EQ(dev->bcdDevice, 0x0100);
    EXPECT_EQ(dev->numConfigurations, 1);

    auto bytes = *d->configDescriptor(0);
    auto config = usb::parseConfigDescriptor(bytes);
    ASSERT_TRUE(config);
    // totalLength must match the number of bytes the configuration descriptor returned.
    EXPECT_EQ(config->totalLength, bytes.size());

    auto* vc = usb::findInterface(*config, usb::kClassVideo, usb::kSubclassVideoControl);
    ASSERT_TRUE(vc);
    EXPECT_EQ(vc->number, 0);
    bool extensionUnit3 = false;
    uint16_t bcdUVC = 0;
    for (auto cs : vc->classSpecific) {
        // Class-specific interface descriptors: subtype 0x01 is the video control header, with
        // bcdUVC at offset 3, and subtype 0x06 is an extension unit whose id is byte 3.
        if (cs[1] == usb::kDescClassInterface && cs[2] == 0x01) bcdUVC = usb::readLe16(cs, 3);
        if (cs[1] == usb::kDescClassInterface && cs[2] == 0x06 && cs[3] == 3) extensionUnit3 = true;
    }
    EXPECT_TRUE(extensionUnit3);
    EXPECT_EQ(bcdUVC, 0x0100);

    auto* vs = usb::findInterface(*config, usb::kClassVideo, usb::kSubclassVideoStreaming);
    ASSERT_TRUE(vs);
    EXPECT_EQ(vs->number, 1);
    ASSERT_EQ(vs->endpoints.size(), 1u);
    EXPECT_EQ(vs->endpoints[0].address, 0x82);
    EXPECT_EQ(vs->endpoints[0].transferType(), 2);  // bulk
    bool mjpeg2592x1680 = false;
    // Subtype 0x07 is an MJPEG frame descriptor, with its width at offset 5 and its height at
    // offset 7.
    for (auto cs : vs->classSpecific)
        if (cs[2] == 0x07 && usb::readLe16(cs, 5) == 2592 && usb::readLe16(cs, 7) == 1680)
            mjpeg2592x1680 = true;
    EXPECT_TRUE(mjpeg2592x1680);
}

TEST_F(SimFixture, RegistersRoundTripThroughTheExtensionUnit) {
    auto d = openScanner();
    EXPECT_EQ(readRegister(*d, scanner::RegStillFormat), 1);
    EXPECT_EQ(readRegister(*d, scanner::RegGainR), 128);
    // The model also stores and returns values for an arbitrary address.
    writeRegister(*d, 0x2345, 0xA5);
    EXPECT_EQ(readRegister(*d, 0x2345), 0xA5);

    model->pressButton();
    EXPECT_EQ(readRegister(*d, scanner::RegButtonLatch), 1);
    // The button latch stays set until the host writes 0.
    writeRegister(*d, scanner::RegButtonLatch, 0);
    EXPECT_EQ(readRegister(*d, scanner::RegButtonLatch), 0);

    writeRegister(*d, scanner::RegFilmType, 1);
    // The film type reaches the processor only after the apply register is written.
    writeRegister(*d, scanner::RegFilmTypeApply, 1);
    EXPECT_EQ(model->processorFilmType(), scanner::FilmType::Slide);
}

TEST_F(SimFixture, StreamCarriesDecodableFrames) {
    auto d = openScanner();
    startStream(*d);
    auto frame = readFrame(*d);
    ASSERT_FALSE(frame.empty());
    auto info = decode(frame);
    EXPECT_TRUE(info.ok);
    EXPECT_EQ(info.width, 2592);
    EXPECT_EQ(info.height, 1680);
}

TEST_F(SimFixture, FilmTypeDecidesWhetherTheNegativeComesOutPositive) {
    // The grey wedge's brightest step sits at the bottom right: white in the
    // scene, so bright when the processor inverts the negative, dark otherwise.
    auto corner = [&] {
        // The pixel at row 125, column 195 of a 200×130 render, averaged over its three channels.
        auto image = model->render(200, 130);
        size_t at = (static_cast<size_t>(125) * 200 + 195) * 3;
        return (image.pixels[at] + image.pixels[at + 1] + image.pixels[at + 2]) / 3;
    };
    model->writeRegister(scanner::RegFilmType, 0);
    EXPECT_GT(corner(), 200);
    model->writeRegister(scanner::RegFilmType, 1);
    EXPECT_LT(corner(), 60);
    // Type 1 is the slide setting, as the register test shows, so the negative stays dark; loading
    // a slide makes the corner bright again.
    model->loadFilm(scanner::FilmType::Slide);
    EXPECT_GT(corner(), 200);
}

TEST_F(SimFixture, BlockedBulkReadIsReleasedByAbort) {
    auto d = openScanner();
    startStream(*d);
    model->faults().holdBulk = true;
    auto pending = std::async(std::launch::async, [&] {
        std::vector<uint8_t> buffer(102656);
        return d->bulkRead(sim::kBulkEndpoint, buffer);
    });
    // After 50 ms the read is still held by holdBulk. abortPipe must end it with Aborted, and it
    // must come before the future is destroyed, since a std::async future waits for its task.
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    d->abortPipe(sim::kBulkEndpoint);
    EXPECT_EQ(pending.get().error, Error::Aborted);
}

TEST_F(SimFixture, InjectedFaultsSurfaceAsErrors) {
    {
        model->faults().absent = true;
        Error e = Error::None;
        EXPECT_FALSE(context->open(scanner::kVendorId, scanner::kProduct6366, &e));
        EXPECT_EQ(e, Error::NotFound);
        model->faults().absent = false;
    }
    {
        Error e = Error::None;
        // No 6353 device is simulated.
        EXPECT_FALSE(context->open(scanner::kVendorId, scanner::kProduct6353, &e));
        EXPECT_EQ(e, Error::NotFound);
    }
    auto d = openScanner();
    model->faults().heldByOther = true;
    EXPECT_EQ(d->capture(), Error::Exclusive);
    EXPECT_EQ(d->claimInterface(0), Error::Exclusive);
    model->faults().heldByOther = false;

    model->faults().failRegister = scanner::RegStillFormat;
    auto req = scanner::encodeReadRequest(scanner::RegStillFormat);
    EXPECT_EQ(xu(*d, 0x01, req).error, Error::Stall);
    model->faults().failRegister = -1;

    model->faults().failProbeSet = true;
    std::array<uint8_t, 26> probe{};
    probe[2] = 1;
    EXPECT_EQ(d->control({0x21, 0x01, 0x0100, 1, 26}, probe).error, Error::Stall);
    model->faults().failProbeSet = false;

    startStream(*d);
    std::vector<uint8_t> buffer(102656);
    // Exactly two reads stall, then the stream goes on.
    model->faults().stallBulkReads = 2;
    EXPECT_EQ(d->bulkRead(sim::kBulkEndpoint, buffer).error, Error::Stall);
    EXPECT_EQ(d->bulkRead(sim::kBulkEndpoint, buffer).error, Error::Stall);
    EXPECT_TRUE(d->bulkRead(sim::kBulkEndpoint, buffer).ok());

    model->faults().oversizedHeader = true;
    ASSERT_TRUE(d->bulkRead(sim::kBulkEndpoint, buffer).ok());
    // The header length byte is 13 instead of 12.
    EXPECT_EQ(buffer[0], 13);
    model->faults().oversizedHeader = false;

    // With the count at 0, one more read succeeds. After that, bulk and control transfers both
    // report NoDevice until replug makes the device openable again.
    model->faults().disconnectAfterPayloads = 0;
    EXPECT_TRUE(d->bulkRead(sim::kBulkEndpoint, buffer).ok());
    EXPECT_EQ(d->bulkRead(sim::kBulkEndpoint, buffer).error, Error::NoDevice);
    auto back = scanner::encodeReadBackBuffer(1);
    EXPECT_EQ(xu(*d, 0x81, back).error, Error::NoDevice);
    model->replug();
    EXPECT_TRUE(context->open(scanner::kVendorId, scanner::kProduct6366));
}

TEST_F(SimFixture, UndecodableFramesStillCarryMarkers) {
    auto d = openScanner();
    startStream(*d);
    model->faults().undecodableJpeg = true;
    auto frame = readFrame(*d);
    // The frame still has its start and end markers, so readFrame cuts one, but libjpeg must
    // reject it.
    ASSERT_GE(frame.size(), 4u);
    EXPECT_FALSE(decode(frame).ok);
}

TEST_F(SimFixture, PayloadsLargerThanTheReadContinueInTheNextRead) {
    auto d = openScanner();
    startStream(*d);
    std::vector<uint8_t> small(1000), rest(102656);
    // A 1000-byte read takes the first 1000 bytes of a payload, header included. The next read
    // delivers the remaining kMaxPayload − 1000 bytes rather than a new payload.
    auto first = d->bulkRead(sim::kBulkEndpoint, small);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first.transferred, 1000u);
    EXPECT_EQ(small[0], 12);
    auto second = d->bulkRead(sim::kBulkEndpoint, rest);
    EXPECT_EQ(second.transferred, sim::kMaxPayload - 1000);
}

TEST(SimPacing, RealTimeStreamWaitsBetweenFrames) {
    auto model = std::make_shared<sim::DeviceModel>();
    // With real-time pacing, the next frame is released only when it is due.
    auto face = std::make_shared<sim::UsbFace>(model, sim::Pacing::RealTime);
    auto context = sim::createSimContext(face);
    auto d = context->open(scanner::kVendorId, scanner::kProduct6366);
    ASSERT_EQ(d->claimInterface(1), Error::None);
    std::array<uint8_t, 26> probe{};
    probe[2] = 1;
    // Commit without a probe first; format and frame index 1 are accepted.
    ASSERT_TRUE(d->control({0x21, 0x01, 0x0200, 1, 26}, probe).ok());
    std::vector<uint8_t> buffer(102656);
    // Drain the first frame; the next read must wait for the second frame,
    // which a held non-blocking read reports as not due.
    while (face->framesStarted() < 2) {
        auto r = face->tryBulkRead(sim::kBulkEndpoint, buffer);
        if (!r) break;
    }
    EXPECT_EQ(face->framesStarted(), 1u);
    EXPECT_FALSE(face->tryBulkRead(sim::kBulkEndpoint, buffer));
    EXPECT_TRUE(d->bulkRead(sim::kBulkEndpoint, buffer).ok());  // blocks until due
    EXPECT_EQ(face->framesStarted(), 2u);
}
