// The camera library against the simulated scanner: opening, negotiation,
// register access, the bulk reader and streaming end to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "mac/usb/uvc_camera.h"
#include "platform/log/log.h"
#include "scanner/registers.h"
#include "tests/camera/sim_rig.h"
#include "tests/camera/uvc_fixtures.h"

using namespace tollvane;
using log::Channel;

namespace {

// Drives the camera library end to end against a simulated scanner reached through a tapped USB
// context. Each test gets a fresh CameraTest fixture: its Scanner holds the device model, the
// model's fault switches and a Wire log of every setup packet and halt clear, and its LogCapture
// holds what the library prints. Tests set faults on scanner.faults() before or after opening a
// device or camera. They then check return values, thrown usb::exception messages, printed lines
// and the recorded wire traffic. Streaming tests poll with eventually because the bulk reader and
// decoder run on their own threads.
constexpr int kVendor = 0x0C45;
constexpr int kProduct = 0x6366;

// Waits for a condition the threads under test will reach; the bound only
// keeps a broken build from hanging.
template <class F>
bool eventually(F done) {
    // 120,000 polls at 1 ms each bound the wait at roughly two minutes; the last check after the
    // loop catches a condition reached during the final sleep.
    for (int i = 0; i < 120000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

// Each test constructs a new simulated scanner and log capture, so fault flags and recorded
// traffic do not carry over from one test to the next.
struct CameraTest : ::testing::Test {
    camera_rig::Scanner scanner;
    log::LogCapture capture;

    // Opens the camera through the tapped context, so every control transfer it makes is recorded
    // in scanner.wire.
    std::unique_ptr<uvc::camera> make_camera() {
        return std::make_unique<uvc::camera>(kVendor, kProduct, scanner.context);
    }

    // Opens the streaming interface by hand and commits the stream, so that
    // the bulk reader has payloads to read.
    std::unique_ptr<usb::interface> committed_stream(usb::device& dev) {
        // Class 14 with subclass 2 is the video streaming interface of the USB video class, the
        // same pair the vs_interface fixture uses.
        auto intf = dev.find_interface(14, 2);
        EXPECT_TRUE(intf);
        intf->open();
        intf->set_alternate(0);
        std::array<uint8_t, 26> probe{};
        // Probe layout per the video class: bytes 0-1 bmHint, byte 2 the format index, byte 3 the
        // frame index, bytes 4-7 the little-endian frame interval in 100 ns units.
        probe[0] = 1, probe[2] = 1, probe[3] = 1;
        probe[4] = 0x40, probe[5] = 0x42, probe[6] = 0x0F;  // 1,000,000
        // SET_CUR (0x01) writes the probe control (selector 1 in the high byte of 0x0100) to
        // interface 1. GET_CUR (0x81) then reads the device's answer back into probe, and SET_CUR
        // on the commit control (0x0200) sends that answer. Each step must move all 26 bytes.
        EXPECT_EQ(intf->control_request(usb::direction::out, 0x01, 0x0100, 1, 26, probe), 26u);
        EXPECT_EQ(intf->control_request(usb::direction::in, 0x81, 0x0100, 1, 26, probe), 26u);
        EXPECT_EQ(intf->control_request(usb::direction::out, 0x01, 0x0200, 1, 26, probe), 26u);
        return intf;
    }
};

}  // namespace

// ------------------------------------------------------------ device layer

TEST_F(CameraTest, NoDeviceIsNotAnError) {
    // With the device absent, construction does not throw: the camera reports itself closed,
    // ASICRead returns 255 and set_format returns false.
    scanner.faults().absent = true;
    usb::device dev(kVendor, kProduct, scanner.context);
    EXPECT_FALSE(dev.is_open());
    auto cam = make_camera();
    EXPECT_FALSE(cam->is_open());
    EXPECT_EQ(cam->ASICRead(0x0304), 255);
    EXPECT_FALSE(cam->set_format(false));
}

TEST_F(CameraTest, DeviceHeldByAnotherGivesUpAfterExactly100Attempts) {
    scanner.faults().heldByOther = true;
    try {
        usb::device dev(kVendor, kProduct, scanner.context);
        FAIL() << "opened a held device";
    } catch (const usb::exception& e) {
        EXPECT_EQ(e.message(), "opening usb device failed");
        EXPECT_EQ(e.code(), 0xE00002C5u);
    }
    // The open is retried and gives up on the 100th attempt, as the sim's attempt counter shows.
    EXPECT_EQ(scanner.faults().captureAttempts, 100);
    EXPECT_TRUE(capture.contains(Channel::System, "USBDeviceOpen failed."));
    // The code is printed in lowercase hex together with its text on stdout, while the system
    // channel gets the short failure line.
    EXPECT_TRUE(capture.contains(Channel::Stdout,
                                 "WTF? e00002c5=Cannot open device exlusively (already open)\n"));

    // The camera swallows it: no device.
    scanner.faults().captureAttempts = 0;
    EXPECT_FALSE(make_camera()->is_open());
    // Resetting the counter first lets this check count only the camera's own attempts.
    EXPECT_EQ(scanner.faults().captureAttempts, 100);
}

TEST_F(CameraTest, DeviceLetGoOnTheLastAttemptOpens) {
    // The sim refuses the first 99 captures, so only the 100th and last attempt succeeds; with one
    // retry fewer, this open would fail.
    scanner.faults().heldAttempts = 99;
    usb::device dev(kVendor, kProduct, scanner.context);
    EXPECT_TRUE(dev.is_open());
    EXPECT_EQ(scanner.faults().captureAttempts, 100);
    EXPECT_EQ(dev.bcdDevice(), 0x0100);
}

TEST_F(CameraTest, DeviceWithoutConfiguration) {
    scanner.faults().noConfiguration = true;
    try {
        usb::device dev(kVendor, kProduct, scanner.context);
        FAIL();
    } catch (const usb::exception& e) {
        EXPECT_EQ(e.message(), "Device as no configurations");
    }
}

TEST_F(CameraTest, FailedResetThrows) {
    auto cam = make_camera();
    ASSERT_TRUE(cam->is_open());
    scanner.faults().failReset = true;
    try {
        cam->reenumerate();
        FAIL();
    } catch (const usb::exception& e) {
        EXPECT_EQ(e.message(), "reset usb device failed");
    }
    // After a failed reset the camera is still usable: once the fault is cleared, the next
    // reenumerate succeeds.
    scanner.faults().failReset = false;
    EXPECT_NO_THROW(cam->reenumerate());
}

TEST_F(CameraTest, InterfaceHeldByAnotherIsNotWaitedForForever) {
    auto cam = make_camera();
    ASSERT_TRUE(cam->is_open());
    scanner.faults().heldByOther = true;  // now the streaming interface refuses
    try {
        cam->set_format(false);
        FAIL();
    } catch (const usb::exception& e) {
        EXPECT_EQ(e.message(), "could not open interface");
    }
    // The interface open is tried 100 times, and each failed try is followed by a close that
    // prints this line, before usb::exception is thrown.
    EXPECT_EQ(capture.count(Channel::Stdout, "USBInterfaceClose done!\n"), 100u);
    EXPECT_TRUE(capture.contains(Channel::System, "USBInterfaceOpen failed."));
}

TEST_F(CameraTest, StalledBulkReadIsLoggedClearedAndNotQueued) {
    usb::device dev(kVendor, kProduct, scanner.context);
    auto intf = committed_stream(dev);
    // stallBulkReads counts how many reads stall. One stalled read returns -1, logs once and
    // clears the halt on the bulk endpoint exactly once.
    scanner.faults().stallBulkReads = 1;
    std::vector<uint8_t> buffer(1024);
    EXPECT_EQ(intf->read_bulk(buffer), -1);
    EXPECT_EQ(capture.count(Channel::System, "read_bulk: STALL, YUCK!\n"), 1u);
    EXPECT_EQ(scanner.wire->clears(sim::kBulkEndpoint), 1u);

    // A count this large keeps every read stalling, so the background reader logs one stall per
    // attempt. Four messages show that it keeps retrying rather than stopping, and the empty queue
    // shows that no stalled read was pushed.
    scanner.faults().stallBulkReads = 1 << 30;
    usb::bulk_transfer transfer(*intf, 1024);
    transfer.start();
    ASSERT_TRUE(eventually([&] { return capture.count(Channel::System, "STALL, YUCK") >= 4; }));
    transfer.stop();
    EXPECT_EQ(transfer.queue().size(), 0u);
    EXPECT_TRUE(capture.contains(
        Channel::Stdout, "**** TRYING TO DELETE REQUEST WHICH HAS NOT HAVE IT'S CALLBACK *****\n"));
}

TEST_F(CameraTest, FullQueueDropsTheNextPayload) {
    usb::device dev(kVendor, kProduct, scanner.context);
    auto intf = committed_stream(dev);
    usb::bulk_transfer transfer(*intf, 64);  // small reads: 4097 of them are cheap
    transfer.start();
    // The reader keeps pushing until the queue holds 4096 payloads; the next payload is dropped
    // with an overrun message, and the queue is left stopped.
    ASSERT_TRUE(eventually([&] { return capture.contains(Channel::Stdout, "PUSH: OVERRUN!\n"); }));
    transfer.stop();
    EXPECT_FALSE(transfer.running());
    EXPECT_EQ(transfer.queue().size(), 4096u);
    EXPECT_TRUE(transfer.queue().stopped());
}

TEST_F(CameraTest, StopReleasesAReaderBlockedInTheDevice) {
    usb::device dev(kVendor, kProduct, scanner.context);
    auto intf = committed_stream(dev);
    scanner.faults().holdBulk = true;  // reads block until aborted
    usb::bulk_transfer transfer(*intf, 1024);
    transfer.start();
    // A second start while running only prints a message; it starts no second reader.
    transfer.start();
    EXPECT_TRUE(capture.contains(Channel::Stdout, "ALREADY RUNNING!\n"));
    transfer.stop();  // would hang without the abort
    EXPECT_FALSE(transfer.running());
    EXPECT_EQ(transfer.queue().size(), 0u);
    // The pipe is armed again for the next reader.
    scanner.faults().holdBulk = false;
    std::vector<uint8_t> buffer(1024);
    // A positive byte count shows the pipe was resumed after the abort in stop.
    EXPECT_GT(intf->read_bulk(buffer), 0);
}

// ------------------------------------------------------------ negotiation

struct ProbeLength {
    // Probe length expected for each class version: 26 bytes under 1.0 and 34 under 1.1, as
    // instantiated below.
    uint16_t bcdUVC;
    uint16_t length;
};
// Names each instance by its class version instead of its raw bytes.
void PrintTo(const ProbeLength& p, std::ostream* os) { *os << "bcdUVC " << p.bcdUVC; }

class ProbeLengthTest : public CameraTest, public ::testing::WithParamInterface<ProbeLength> {};

TEST_P(ProbeLengthTest, NegotiatesTheFirstConfiguration) {
    // The simulated scanner's own descriptor, with the class version of the case.
    auto bytes = scanner.face->configDescriptor();
    // Start of the 13-byte class-specific interface header, whose bytes 3 and 4 hold bcdUVC
    // little-endian; the search stops at the first match.
    const uint8_t header[] = {13, 0x24, 0x01};
    auto at = std::search(bytes.begin(), bytes.end(), std::begin(header), std::end(header));
    ASSERT_NE(at, bytes.end());
    at[3] = GetParam().bcdUVC & 0xFF;
    at[4] = GetParam().bcdUVC >> 8;
    // Once wire->config is set, every later descriptor request returns the patched bytes.
    scanner.wire->config = bytes;

    auto cam = make_camera();
    ASSERT_TRUE(cam->is_open());
    EXPECT_EQ(cam->bcdDevice(), 0x0100);
    ASSERT_EQ(cam->configurations().size(), 1u);
    const auto& c = cam->configurations()[0];
    EXPECT_EQ(c.width, 2592);
    EXPECT_EQ(c.height, 1680);
    EXPECT_EQ(c.bpp, 16);
    // An interval of 1,000,000 in 100 ns units gives 10,000,000 / 1,000,000 = 10 fps.
    EXPECT_EQ(c.frame_interval, 1000000u);
    EXPECT_FLOAT_EQ(c.fps, 10.0f);

    ASSERT_TRUE(cam->set_format(false));
    EXPECT_TRUE(cam->format_set());
    EXPECT_TRUE(scanner.face->committed());
    EXPECT_EQ(cam->width(), 2592);
    EXPECT_EQ(cam->height(), 1680);
    // The payload size is taken from the device's answer to the probe.
    EXPECT_EQ(cam->payload_size(), sim::kMaxPayload);
    // (10 + 1) frames of 2592 x 1680 x 2 bytes per 8000, plus a header.
    uint32_t frame = 2592u * 1680 * 2;
    // A copy: gtest binds a reference, and the probe record is packed.
    EXPECT_EQ(uint32_t{cam->probe().dwMaxVideoFrameSize}, frame);
    // Exactly one probe SET, one probe GET and one commit SET are expected; a retry or a second
    // negotiation would change these counts.
    auto probes = scanner.wire->setups_with(0x01, 0x0100);
    auto reads = scanner.wire->setups_with(0x81, 0x0100);
    auto commits = scanner.wire->setups_with(0x01, 0x0200);
    ASSERT_EQ(probes.size(), 1u);
    ASSERT_EQ(reads.size(), 1u);
    ASSERT_EQ(commits.size(), 1u);
    for (const auto& s : {probes[0], reads[0], commits[0]}) {
        EXPECT_EQ(s.wLength, GetParam().length);
        EXPECT_EQ(s.wIndex, 1);  // the streaming interface
    }
    // 0x21 is a class request to an interface from host to device; 0xA1 is the same request from
    // device to host.
    EXPECT_EQ(probes[0].bmRequestType, 0x21);
    EXPECT_EQ(reads[0].bmRequestType, 0xA1);
    EXPECT_FALSE(capture.contains(Channel::Stdout, "bandwidth"));
}

INSTANTIATE_TEST_SUITE_P(ClassVersions, ProbeLengthTest,
                         ::testing::Values(ProbeLength{0x0100, 26}, ProbeLength{0x0110, 34}));

// With true, the probe that is sent carries a proposed payload size at bytes 22-25.
TEST_F(CameraTest, ProposesPayloadSizeFromTheFrameRate) {
    auto cam = make_camera();
    ASSERT_TRUE(cam->set_format(true));
    auto sent = scanner.wire->sent_with(0x01, 0x0100);
    ASSERT_EQ(sent.size(), 1u);
    const auto& p = sent[0];
    ASSERT_EQ(p.size(), 26u);
    EXPECT_EQ(p[0] | p[1] << 8, 1);  // bmHint
    EXPECT_EQ(p[2], 1);
    EXPECT_EQ(p[3], 1);
    // Bytes 4-7 carry the 1,000,000 interval of the configuration.
    EXPECT_EQ(usb::readLe32(p, 4), 1000000u);
    // (10,000,000 / 1,000,000 + 1) x (2592 x 1680 x 16 / 8) / 8000 + 12
    EXPECT_EQ(usb::readLe32(p, 22), 11987u);
    // The 14 bytes from offset 8 to 21 (key frame rate through max video frame size) are all zero
    // in the proposal.
    EXPECT_EQ(std::count(p.begin() + 8, p.begin() + 22, 0), 14);
    // The commit carries what the device answered.
    auto commit = scanner.wire->sent_with(0x01, 0x0200);
    ASSERT_EQ(commit.size(), 1u);
    EXPECT_EQ(usb::readLe32(commit[0], 22), sim::kMaxPayload);
}

struct NegotiationFault {
    const char* name;
    // Pointer to the fault switch to set, or nullptr when the case relies only on frame_index.
    std::atomic<bool> sim::Faults::*flag;
    // When nonzero, the sim answers the probe with this frame index instead of the one requested.
    int frame_index;
    const char* printed;
};
void PrintTo(const NegotiationFault& f, std::ostream* os) { *os << f.name; }

class NegotiationFailure : public CameraTest,
                           public ::testing::WithParamInterface<NegotiationFault> {};

TEST_P(NegotiationFailure, LeavesTheFormatUnset) {
    const auto& f = GetParam();
    if (f.flag) (scanner.faults().*f.flag) = true;
    if (f.frame_index) scanner.faults().probeFrameIndexOverride = f.frame_index;
    auto cam = make_camera();
    ASSERT_TRUE(cam->is_open());
    EXPECT_FALSE(cam->set_format(false));
    EXPECT_TRUE(capture.contains(Channel::Stdout, f.printed)) << capture.text(Channel::Stdout);
    EXPECT_FALSE(cam->format_set());
    if (f.frame_index) {
        // A rejected frame index stops negotiation before any commit is sent.
        EXPECT_TRUE(scanner.wire->setups_with(0x01, 0x0200).empty());
    }
    // With the format unset, start_capture only prints a message and nothing starts.
    cam->start_capture();
    EXPECT_TRUE(capture.contains(Channel::Stdout, "set frame size etc. first!\n"));
    EXPECT_FALSE(cam->capturing());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, NegotiationFailure,
    ::testing::Values(NegotiationFault{"FrameRejected", nullptr, 2, "frame rejected\n"},
                      NegotiationFault{"ProbeSet", &sim::Faults::failProbeSet, 0,
                                       "probe SET_CUR failed\n"},
                      NegotiationFault{"ProbeGet", &sim::Faults::failProbeGet, 0,
                                       "probe GET_CUR failed\n"},
                      NegotiationFault{"Commit", &sim::Faults::failCommit, 0,
                                       "Setting format failed\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CameraTest, CaptureCallsOutOfOrder) {
    auto cam = make_camera();
    // On a camera with no format, both calls only print a message, and get_frame then has nothing
    // to return.
    cam->start_capture();
    EXPECT_EQ(capture.count(Channel::Stdout, "set frame size etc. first!\n"), 1u);
    cam->stop_capture();
    EXPECT_EQ(capture.count(Channel::Stdout, "there is no capture to end\n"), 1u);
    EXPECT_FALSE(cam->get_frame());
}

// ------------------------------------------------------------ registers

TEST_F(CameraTest, RegistersReadAndWrite) {
    auto cam = make_camera();
    // On success ASICWrite returns the written value, and the sim's register model confirms the
    // value arrived.
    EXPECT_EQ(cam->ASICWrite(scanner::RegFilmType, 2), 2);
    EXPECT_EQ(scanner.model->readRegister(scanner::RegFilmType), 2);
    EXPECT_EQ(cam->ASICRead(scanner::RegFilmType), 2);
    // Pressing the simulated button sets the latch register to a nonzero value that the camera can
    // read.
    scanner.model->pressButton();
    EXPECT_NE(cam->ASICRead(scanner::RegButtonLatch), 0);
    // Register reads end in a GET_CUR on selector 1 that reads 4 bytes; wIndex 0x0300 puts entity
    // 3 in the high byte and interface 0 in the low byte.
    auto xu = scanner.wire->setups_with(0x81, 0x0100);
    ASSERT_FALSE(xu.empty());
    EXPECT_EQ(xu.back().wIndex, 0x0300);
    EXPECT_EQ(xu.back().wLength, 4);
}

struct RegisterFault {
    int stage;  // the sim's: 1 the SET_CUR fails, 2 the GET_CUR fails
    // The marker ASICRead returns for the stage: 255 when setting the address fails, 254 when
    // reading the data fails.
    uint8_t result;
    const char* printed;
};
void PrintTo(const RegisterFault& f, std::ostream* os) { *os << "stage " << f.stage; }

class RegisterReadFailure : public CameraTest,
                            public ::testing::WithParamInterface<RegisterFault> {};

TEST_P(RegisterReadFailure, ReturnsItsMarker) {
    auto cam = make_camera();
    scanner.faults().failRegister = scanner::RegFilmType;
    scanner.faults().failRegisterStage = GetParam().stage;
    EXPECT_EQ(cam->ASICRead(scanner::RegFilmType), GetParam().result);
    // The whole stdout text is compared, so the failure must print exactly this one line and
    // nothing else.
    EXPECT_EQ(capture.text(Channel::Stdout), GetParam().printed);
}

INSTANTIATE_TEST_SUITE_P(Stages, RegisterReadFailure,
                         ::testing::Values(RegisterFault{1, 255, "ASICRead set address fail!\n"},
                                           RegisterFault{2, 254, "ASICRead read data fail!\n"}));

TEST_F(CameraTest, FailedRegisterWriteReturns255) {
    auto cam = make_camera();
    scanner.faults().failRegister = scanner::RegFilmType;
    // A failed write returns 255, the same marker as a failed address set on read.
    EXPECT_EQ(cam->ASICWrite(scanner::RegFilmType, 1), 255);
    EXPECT_EQ(capture.text(Channel::Stdout), "ASICRead set address (0x02:0xdb 0x01) fail!\n");
}

// ------------------------------------------------------------ streaming

TEST_F(CameraTest, StreamsJpegFramesEndToEnd) {
    auto cam = make_camera();
    ASSERT_TRUE(cam->set_format(false));
    std::atomic<int> calls{0};
    std::atomic<uint32_t> capacity{0};
    // The callback can be called with a null frame; capacity is recorded only for real frames.
    cam->set_frame_callback([&](const uint8_t* frame, uint32_t cap) {
        if (frame) capacity = cap;
        ++calls;
    });
    cam->start_capture();
    EXPECT_TRUE(cam->capturing());
    cam->start_capture();
    EXPECT_TRUE(capture.contains(Channel::Stdout, "already decoding!\n"));

    std::optional<std::vector<uint8_t>> frame;
    // get_frame is polled because frames arrive from the capture threads; the assignment keeps the
    // frame that ended the wait.
    ASSERT_TRUE(eventually([&] { return (frame = cam->get_frame()).has_value(); }));
    ASSERT_GT(frame->size(), 4u);
    // FF D8 starts a JPEG image; the loop below scans every adjacent byte pair for FF D9, the end
    // marker.
    EXPECT_EQ((*frame)[0], 0xFF);
    EXPECT_EQ((*frame)[1], 0xD8);
    bool end = false;
    for (size_t i = 0; i + 1 < frame->size(); ++i)
        end |= (*frame)[i] == 0xFF && (*frame)[i + 1] == 0xD9;
    EXPECT_TRUE(end);
    EXPECT_GE(calls.load(), 1);
    // Capacity is width x height x bpp / 8: 2592 x 1680 x 16 / 8 = 8,709,120 bytes.
    EXPECT_EQ(capacity.load(), 2592u * 1680 * 16 / 8);

    cam->stop_capture();
    EXPECT_FALSE(cam->capturing());
    // After stop there is no frame left to fetch.
    EXPECT_FALSE(cam->get_frame());
}

TEST_F(CameraTest, OversizedPayloadHeaderIsLogged) {
    // The sim sends payloads with a wrong header length; the reader logs the length it saw, and no
    // frame is produced.
    scanner.faults().oversizedHeader = true;
    auto cam = make_camera();
    ASSERT_TRUE(cam->set_format(false));
    cam->start_capture();
    ASSERT_TRUE(eventually([&] {
        return capture.contains(Channel::System, "The length stream header of is wrong! (13)\n");
    }));
    cam->stop_capture();
    EXPECT_FALSE(cam->get_frame());
}

TEST_F(CameraTest, DestroyWhileCapturingStopsTheThreads) {
    // Reads block in the device from the start, so the reader thread is stuck inside a read when
    // the camera is destroyed.
    scanner.faults().holdBulk = true;
    auto cam = make_camera();
    ASSERT_TRUE(cam->set_format(false));
    cam->start_capture();
    cam.reset();  // must not hang on the blocked reader
    // The test passes by reaching this line, which it does only once the destructor has returned.
    SUCCEED();
}

TEST_F(CameraTest, UnpluggedScannerDoesNotSpinTheReader) {
    auto cam = make_camera();
    ASSERT_TRUE(cam->set_format(false));
    cam->start_capture();
    ASSERT_TRUE(eventually([&] { return cam->get_frame().has_value(); }));
    // Setting the count to zero after a frame has arrived makes the following bulk reads fail, and
    // each failure is logged as read_bulk: WTF?.
    scanner.faults().disconnectAfterPayloads = 0;
    ASSERT_TRUE(eventually([&] { return capture.contains(Channel::System, "read_bulk: WTF?"); }));
    // A reader retrying at once would fail thousands of times here.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Fewer than 40 failures in 300 ms show that the reader waits between retries.
    EXPECT_LT(capture.count(Channel::System, "read_bulk: WTF?"), 40u);
    cam->stop_capture();
    EXPECT_FALSE(cam->capturing());
}
