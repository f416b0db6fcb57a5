// The helper's UVC host end to end on the simulated scanner, with its real
// reader and assembler threads.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "mac/helper/IOUvcHost.h"
#include "platform/log/log.h"
#include "scanner/registers.h"
#include "sim/usb_face.h"

using namespace tollvane;
using namespace std::chrono_literals;
using helper::IOUvcHost;

namespace {

// Builds a simulated device of the given model, a USB face over it paced in real time, and a host
// on that face; the default is the 6366, the subclass below picks the 6355.
struct HostFixture : ::testing::Test {
    explicit HostFixture(scanner::ScannerModel which = scanner::ScannerModel::Model6366)
        : model(std::make_shared<sim::DeviceModel>(which)) {}

    // Zero settle wait so open does not pause after configuring the device.
    static IOUvcHost::Options quick() {
        IOUvcHost::Options options;
        options.settle_wait = 0ms;
        return options;
    }

    // Payloads of one frame: each frame starts in a new payload.
    size_t payloadsPerFrame() {
        size_t jpeg = model->jpegFrame(sim::kFrameWidth, sim::kFrameHeight)->size();
        // Each payload spends 12 bytes on its header; with kMaxPayload 1024 the chunk is 1012, and
        // a 2000-byte JPEG needs (2000 + 1011) / 1012 = 2 payloads, rounded up.
        size_t chunk = sim::kMaxPayload - 12;
        return (jpeg + chunk - 1) / chunk;
    }

    // Polls for a frame as a client would; empty after the deadline.
    std::vector<uint8_t> waitFrame(std::chrono::seconds deadline = 60s) {
        // Polls get_frame every 2 ms until the deadline, as a client would; each call hands out
        // what it returns only once.
        auto until = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < until) {
            auto frame = host.get_frame();
            if (!frame.empty()) return frame;
            std::this_thread::sleep_for(2ms);
        }
        return {};
    }

    static bool isJpeg(const std::vector<uint8_t>& f) {
        size_t n = f.size();
        // At least four bytes, so the start and end markers cannot overlap.
        return n >= 4 && f[0] == 0xFF && f[1] == 0xD8 && f[n - 2] == 0xFF && f[n - 1] == 0xD9;
    }

    // Members initialize in declaration order: model before face, face before host, each built
    // from the one before.
    std::shared_ptr<sim::DeviceModel> model;
    std::shared_ptr<sim::UsbFace> face =
        std::make_shared<sim::UsbFace>(model, sim::Pacing::RealTime);
    IOUvcHost host{sim::createSimContext(face), quick()};
};

TEST_F(HostFixture, OpensStreamsAndDeliversWholeJpegFrames) {
    // Width, height and depth are reported before any open.
    EXPECT_EQ(host.get_status(), 0);
    EXPECT_EQ(host.get_width(), 2592);
    EXPECT_EQ(host.get_height(), 1680);
    EXPECT_EQ(host.get_bpp(), 8);
    ASSERT_EQ(host.openUSB(), 0);
    // After open the simulated device has received the streaming commit.
    EXPECT_TRUE(face->committed());
    auto frame = waitFrame();
    EXPECT_TRUE(isJpeg(frame));
    // The frame equals the model's JPEG byte for byte, so every payload was reassembled in order.
    EXPECT_EQ(frame, *model->jpegFrame(sim::kFrameWidth, sim::kFrameHeight));
    host.closeUSB();
    EXPECT_EQ(host.get_status(), 0);
    EXPECT_FALSE(host.streaming());
}

struct OtherProduct : HostFixture {
    OtherProduct() : HostFixture(scanner::ScannerModel::Model6355) {}
};

TEST_F(OtherProduct, IsNotOpened) {
    // The other model is not opened: open and status both give 1, as an absent device does in the
    // failure table.
    EXPECT_EQ(host.openUSB(), 1);
    EXPECT_EQ(host.get_status(), 1);
    EXPECT_FALSE(host.streaming());
}

// One failure-table row: its name as test suffix, the fault to set, and the status open must
// return.
struct FailingStep {
    const char* name;
    std::function<void(sim::Faults&)> set;
    int status;
};

class OpenFailure : public HostFixture, public ::testing::WithParamInterface<FailingStep> {};

TEST_P(OpenFailure, GivesItsStatusAndCloseReleasesWhatWasOpened) {
    auto& faults = model->faults();
    GetParam().set(faults);
    const int status = GetParam().status;
    EXPECT_EQ(host.openUSB(), status);
    EXPECT_EQ(host.get_status(), status);
    EXPECT_FALSE(host.streaming());
    // A failed open leaves nothing streaming and no frame.
    EXPECT_TRUE(host.get_frame().empty());

    host.closeUSB();
    // A held device is reset at close; without one the status stays.
    EXPECT_EQ(host.get_status(), status == 1 ? 1 : 0);

    // Nothing stays claimed: with the fault gone the scanner opens.
    faults.absent = false, faults.heldByOther = false, faults.noConfiguration = false;
    // Every fault any row sets is cleared here; a new row's fault must be cleared too, or the
    // final open fails.
    faults.noStreamingEndpoint = false, faults.failClaimInterface = -1;
    faults.failSetAlternate = false, faults.failProbeSet = false, faults.failProbeGet = false;
    faults.failCommit = false;
    // Open succeeding after close shows close released whatever the failed open had claimed.
    EXPECT_EQ(host.openUSB(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, OpenFailure,
    ::testing::Values(
        FailingStep{"Absent", [](sim::Faults& f) { f.absent = true; }, 1},
        FailingStep{"HeldByOther", [](sim::Faults& f) { f.heldByOther = true; }, 1},
        FailingStep{"NoConfiguration", [](sim::Faults& f) { f.noConfiguration = true; }, 2},
        FailingStep{"ControlInterface", [](sim::Faults& f) { f.failClaimInterface = 0; }, 3},
        FailingStep{"StreamingInterface", [](sim::Faults& f) { f.failClaimInterface = 1; }, 4},
        FailingStep{"AlternateSetting", [](sim::Faults& f) { f.failSetAlternate = true; }, 5},
        FailingStep{"ProbeSet", [](sim::Faults& f) { f.failProbeSet = true; }, 6},
        FailingStep{"ProbeGet", [](sim::Faults& f) { f.failProbeGet = true; }, 7},
        FailingStep{"Commit", [](sim::Faults& f) { f.failCommit = true; }, 8},
        FailingStep{"NoStreamingEndpoint", [](sim::Faults& f) { f.noStreamingEndpoint = true; }, 9}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostFixture, RegistersWithoutADeviceReadZeroAndWriteNothing) {
    const uint8_t before = model->readRegister(scanner::RegFilmType);
    EXPECT_EQ(host.DSPread(scanner::RegButtonLatch), 0);
    // Without an open, the read gives 0 and writing the value with its low bit flipped leaves the
    // model unchanged.
    host.DSPwrite(scanner::RegFilmType, before ^ 1);
    EXPECT_EQ(model->readRegister(scanner::RegFilmType), before);
}

TEST_F(HostFixture, RegistersGoThroughTheExtensionUnitWhileStreaming) {
    ASSERT_EQ(host.openUSB(), 0);
    host.DSPwrite(scanner::RegFilmType, 2);
    EXPECT_EQ(model->readRegister(scanner::RegFilmType), 2);
    model->pressButton();
    EXPECT_EQ(host.DSPread(scanner::RegButtonLatch), model->readRegister(scanner::RegButtonLatch));
    // The pressed button sets the latch, which reads back through the extension unit as non-zero.
    EXPECT_NE(host.DSPread(scanner::RegButtonLatch), 0);
    model->faults().failRegister = scanner::RegFilmType;
    model->faults().failRegisterStage = 2;  // the read-back stalls
    EXPECT_EQ(host.DSPread(scanner::RegFilmType), 0);  // results ignored: a failed read is 0
}

TEST_F(HostFixture, FetchBeforeAnyFrameIsEmpty) {
    EXPECT_TRUE(host.get_frame().empty());
    // holdBulk keeps the reader's bulk read from returning, so open succeeds but no frame arrives.
    model->faults().holdBulk = true;
    ASSERT_EQ(host.openUSB(), 0);
    EXPECT_TRUE(host.get_frame().empty());
    host.closeUSB();  // releases the reader blocked in its read
    EXPECT_TRUE(host.get_frame().empty());
}

TEST_F(HostFixture, TwoFetchesAfterOneFrameGiveItOnce) {
    // The device goes away right after the payloads of exactly one frame.
    model->faults().disconnectAfterPayloads = static_cast<int>(payloadsPerFrame()) - 1;
    ASSERT_EQ(host.openUSB(), 0);
    EXPECT_TRUE(isJpeg(waitFrame()));
    // waitFrame already took the frame, so the second fetch is empty.
    EXPECT_TRUE(host.get_frame().empty());
    while (host.stream_failed_reads() == 0) std::this_thread::sleep_for(1ms);
    // Once reads have started failing after the device left, still no frame appears.
    EXPECT_TRUE(host.get_frame().empty());
}

TEST_F(HostFixture, CloseTwiceDoesNothingTheSecondTime) {
    ASSERT_EQ(host.openUSB(), 0);
    host.closeUSB();
    EXPECT_EQ(host.get_status(), 0);
    model->faults().failReset = true;  // a second reset would fail
    host.closeUSB();
    // Status still 0 shows the second close did not try the failing reset.
    EXPECT_EQ(host.get_status(), 0);
    EXPECT_TRUE(host.get_frame().empty());
}

TEST_F(HostFixture, FailedResetAtCloseGivesMinusOne) {
    ASSERT_EQ(host.openUSB(), 0);
    model->faults().failReset = true;
    host.closeUSB();
    // A failed reset at close sets status -1.
    EXPECT_EQ(host.get_status(), -1);
}

TEST_F(HostFixture, OpenWhileStreamingStopsTheOldThreadsFirst) {
    ASSERT_EQ(host.openUSB(), 0);
    ASSERT_FALSE(waitFrame().empty());
    model->faults().holdBulk = true;  // the reader ends up blocked in a bulk read
    {
        log::LogCapture capture;
        ASSERT_EQ(host.openUSB(), 0);
        std::vector<std::string> order;
        // Records the order of the two log markers: the old reader and assembler must report
        // stopped, even with the reader held in a bulk read, before the new stream logs capturing.
        for (const auto& e : capture.entries()) {
            if (e.text.find("streaming stopped") != std::string::npos) order.push_back("stopped");
            if (e.text.find("capturing") != std::string::npos) order.push_back("capturing");
        }
        EXPECT_EQ(order, (std::vector<std::string>{"stopped", "capturing"}));
    }
    // Releasing the hold lets the new stream deliver a whole frame.
    model->faults().holdBulk = false;
    EXPECT_TRUE(isJpeg(waitFrame()));
}

TEST_F(HostFixture, UnplugWhileStreamingNeitherSpinsNorBlocksAndReplugOpensAgain) {
    // The device vanishes after two frames' worth of payloads, once at least one frame has been
    // fetched.
    model->faults().disconnectAfterPayloads = static_cast<int>(2 * payloadsPerFrame());
    ASSERT_EQ(host.openUSB(), 0);
    ASSERT_FALSE(waitFrame().empty());
    while (host.stream_failed_reads() == 0) std::this_thread::sleep_for(1ms);
    // Read count taken once reads have started failing, as the baseline for the next 300 ms.
    const uint64_t before = host.stream_reads();
    std::this_thread::sleep_for(300ms);
    // Backing off up to 100 ms between reads; a spinning reader would make
    // many thousands.
    EXPECT_LT(host.stream_reads() - before, 40u);

    host.closeUSB();
    EXPECT_EQ(host.get_status(), -1);  // the reset of a device that is gone fails
    EXPECT_FALSE(host.streaming());
    // With the device gone, open fails as for an absent device.
    EXPECT_EQ(host.openUSB(), 1);

    // replug brings the device back, and open and streaming work again.
    model->replug();
    ASSERT_EQ(host.openUSB(), 0);
    EXPECT_TRUE(isJpeg(waitFrame()));
}

}  // namespace
