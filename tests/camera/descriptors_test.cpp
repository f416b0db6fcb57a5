// Parsing of video class descriptors and the configurations they give, as a
// table of byte fixtures.
#include <gtest/gtest.h>

#include "mac/usb/uvc_camera.h"
#include "platform/log/log.h"
#include "tests/camera/uvc_fixtures.h"

using namespace tollvane;
using namespace camera_fixtures;
using log::Channel;

namespace {

// Runs a table of configuration descriptors, built from the fixture helpers, through
// uvc::confdesc::parse and uvc::camera::configurations_of. For each case it checks either the
// thrown usb::exception message or the exact list of configurations together with the expected
// stdout. Expected describes one configuration by format and frame index, size, bits per pixel and
// interval; Case pairs a name with the bytes and the outcome, and the name also becomes the gtest
// instance name. Separate tests check that control fields are read only from inside their own
// descriptor, that every prefix of a valid camera either parses or throws usb::exception, and how
// usb::exception formats its code.
struct Expected {
    uint8_t format, frame;
    uint16_t width, height;
    uint8_t bpp;
    uint32_t interval;
};

// When thrown is set, configs and printed are not checked. Otherwise configs must match exactly,
// and printed, if given, is the one line expected on stdout; with neither string set, stdout must
// stay empty.
struct Case {
    const char* name;
    Bytes bytes;
    std::vector<Expected> configs;
    const char* printed = nullptr;  // a line the parse prints
    const char* thrown = nullptr;   // the usb::exception's message
};

// Keeps ctest's test names short (the default prints the raw bytes).
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A three-interval frame is 26 + 12 = 38 bytes; bLength 34 and a 34-byte buffer leave room for
// only two intervals while bFrameIntervalType still says three, so the parse must throw.
Bytes truncated_frame() {
    Bytes f = frame(0x07, 1, 640, 480, {333333, 666666, 1000000});
    f[0] = 34;  // claims three intervals, holds two
    f.resize(34);
    return f;
}

// Built on the first call and kept for the life of the program.
const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"MjpegThreeIntervals", mjpeg_camera(), {{1, 1, 2592, 1680, 16, 333333}}},
        {"ContinuousIntervals",
         config({vs_interface(), input_header(1), mjpeg_format(1, 1),
                 continuous_frame(0x07, 1, 640, 480)}),
         {},
         "Continuus FPS unsupported for now :(\n"},
        {"FrameBeforeFormat",
         config({vs_interface(), input_header(1), frame(0x07, 1, 640, 480, {333333}),
                 mjpeg_format(1, 1)}),
         {},
         nullptr,
         "Out of order video frames"},
        {"ColorMatchingBeforeFormat", config({vs_interface(), input_header(1), color_matching()}),
         {},
         nullptr,
         "Out of order video frames"},
        {"UncompressedKeepsItsBpp",
         config({vs_interface(), input_header(2), mjpeg_format(1, 1),
                 frame(0x07, 1, 1280, 720, {400000}), uncompressed_format(2, 2, 12),
                 frame(0x05, 1, 640, 480, {333333, 500000}), frame(0x05, 2, 320, 240, {666666})}),
         {{1, 1, 1280, 720, 16, 400000},
          {2, 1, 640, 480, 12, 333333},
          {2, 2, 320, 240, 12, 666666}}},
        {"FormatIndexOutOfRange", config({vs_interface(), input_header(1), mjpeg_format(3, 1)}),
         {},
         "Unexpected format!\n"},
        {"FormatWithoutHeader", config({vs_interface(), mjpeg_format(1, 1)}),
         {},
         "ARGH! SHOULD not happen\n"},
        {"SecondInputHeader",
         config({vs_interface(), input_header(1), input_header(1), mjpeg_format(1, 1),
                 frame(0x07, 1, 640, 480, {333333})}),
         {{1, 1, 640, 480, 16, 333333}},
         "ARGH! This should not happen\n"},
        {"UnexpectedSubclass", config({vc_interface(3)}), {}, "unexpected sub-class\n"},
        {"ZeroLength", config({vs_interface(), Bytes{0, 0x24, 0x01, 0}}), {}, nullptr,
         "Malformed descriptor"},
        {"LengthPastEnd", config({vs_interface(), Bytes{40, 0x24, 0x07, 1, 0}}), {}, nullptr,
         "Malformed descriptor"},
        {"FewerIntervalsThanClaimed",
         config({vs_interface(), input_header(1), mjpeg_format(1, 1), truncated_frame()}),
         {},
         nullptr,
         "Malformed descriptor"},
        {"ShortFormat", config({vs_interface(), input_header(1), Bytes{4, 0x24, 0x06, 1}}), {},
         nullptr, "Malformed descriptor"},
        {"TrailingBytesIgnored", [] {
             // A valid camera followed by two stray bytes still yields its one configuration.
             Bytes b = mjpeg_camera();
             b.insert(b.end(), {0x05, 0x24});  // fewer than 3 bytes: the walk ends
             return b;
         }(),
         {{1, 1, 2592, 1680, 16, 333333}}},
    };
    return table;
}

class DescriptorTable : public ::testing::TestWithParam<Case> {};

}  // namespace

TEST_P(DescriptorTable, ParsesIntoConfigurations) {
    const Case& c = GetParam();
    log::LogCapture capture;
    // Exception cases stop once the message is checked; the configuration list is never built for
    // them.
    if (c.thrown) {
        try {
            uvc::confdesc::parse(c.bytes);
            FAIL() << "no exception";
        } catch (const usb::exception& e) {
            EXPECT_EQ(e.message(), c.thrown);
        }
        return;
    }
    auto desc = uvc::confdesc::parse(c.bytes);
    // Produces one entry per frame. In these cases each entry carries the first interval listed;
    // MJPEG entries get 16 bpp, and uncompressed ones keep the format's own bits per pixel.
    auto configs = uvc::camera::configurations_of(desc);
    ASSERT_EQ(configs.size(), c.configs.size());
    for (size_t i = 0; i < configs.size(); ++i) {
        const auto& got = configs[i];
        const auto& want = c.configs[i];
        EXPECT_EQ(got.format_index, want.format);
        EXPECT_EQ(got.frame_index, want.frame);
        EXPECT_EQ(got.width, want.width);
        EXPECT_EQ(got.height, want.height);
        EXPECT_EQ(got.bpp, want.bpp);
        EXPECT_EQ(got.frame_interval, want.interval);
        // fps is 10,000,000 divided by the interval in 100 ns units; for example 333333 gives
        // about 30.0.
        EXPECT_FLOAT_EQ(got.fps, 10000000.0f / static_cast<float>(want.interval));
    }
    // An expected line must appear exactly once; without one, nothing at all may be printed.
    if (c.printed)
        EXPECT_EQ(capture.count(Channel::Stdout, c.printed), 1u) << capture.text(Channel::Stdout);
    else
        EXPECT_EQ(capture.text(Channel::Stdout), "");
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DescriptorTable, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Descriptors, ControlFieldsStayInsideTheirDescriptor) {
    // bControlSize 3: the fourth byte at offset 18 belongs to the next
    // descriptor and must not be read.
    Bytes b = config({vc_interface(), vc_header(0x0110), input_terminal(1, {0x0A, 0x0B, 0x0C}),
                      processing_unit(2, 0x1234), vs_interface(0, 1), input_header(1, 2),
                      mjpeg_format(1, 1), frame(0x07, 1, 640, 480, {333333}), color_matching(),
                      endpoint(0x82, 0x02, 512, 0), vs_interface(1, 1),
                      endpoint(0x81, 0x01, 1024, 1), endpoint(0x02, 0x02, 512, 0)});
    auto d = uvc::confdesc::parse(b);
    EXPECT_EQ(d.bcdUVC, 0x0110);
    EXPECT_EQ(d.input_terminal_id, 1);
    // The controls 0A 0B 0C are read little-endian into 0x000C0B0A.
    EXPECT_EQ(d.input_terminal_controls, 0x000C0B0Au);
    EXPECT_EQ(d.processing_unit_id, 2);
    EXPECT_EQ(d.processing_unit_controls, 0x1234);
    ASSERT_EQ(d.formats.size(), 1u);
    // The format's bmaControls value 0x10 comes from input_header. Colour primaries 1 and matrix
    // coefficients 4 come from the colour matching descriptor that follows the frame.
    EXPECT_EQ(d.formats[0].controls, 0x10);
    EXPECT_EQ(d.formats[0].num_frames, 1);
    EXPECT_EQ(d.formats[0].color_primaries, 1);
    EXPECT_EQ(d.formats[0].matrix_coefficients, 4);
    // IN endpoints only, each with its alternate setting; no bInterval for
    // isochronous ones.
    ASSERT_EQ(d.endpoints.size(), 2u);
    // Endpoint 0x02 is OUT (bit 7 clear) and is left out. 0x81 is isochronous (attributes 0x01) on
    // alternate 1, so its given interval of 1 is recorded as 0.
    EXPECT_EQ(d.endpoints[0].address, 0x82);
    EXPECT_EQ(d.endpoints[0].alternate, 0);
    EXPECT_EQ(d.endpoints[1].address, 0x81);
    EXPECT_EQ(d.endpoints[1].alternate, 1);
    EXPECT_EQ(d.endpoints[1].max_packet_size, 1024);
    EXPECT_EQ(d.endpoints[1].interval, 0);
}

TEST(Descriptors, EveryPrefixOfACameraIsSafe) {
    // Cut anywhere, the parse either succeeds or throws usb::exception.
    Bytes whole = mjpeg_camera();
    log::LogCapture capture;
    // n runs from 0 to the full size inclusive, so both the empty buffer and the whole descriptor
    // are tried; any other exception type or a crash fails the test.
    for (size_t n = 0; n <= whole.size(); ++n) {
        Bytes cut(whole.begin(), whole.begin() + static_cast<long>(n));
        try {
            uvc::confdesc::parse(cut);
        } catch (const usb::exception&) {
        }
    }
}

TEST(UsbException, DescriptionCarriesCodeAndText) {
    struct {
        uint32_t code;
        const char* description;
    } table[] = {
        {0xE000404F, "halt [code=0x0000404f]Pipe stalled"},
        {0xE00002C5, "halt [code=0x000002c5]Cannot open device exlusively (already open)"},
        {0xE00002C7, "halt [code=0x000002c7]unsupported function"},
        {0xE00002CD, "halt [code=0x000002cd]device not open"},
        {0xE00002E8, "halt [code=0x000002e8]Data Overrun"},
        {0xE0004051, "halt [code=0x00004051]Transaction Timeout"},
        {0xE00002BC, "halt [code=0x000002bc]Unknown error"},
        {0, "halt"},
    };
    // what() appends to the message the code in eight hex digits and its text. As the rows show,
    // only the low bits are printed (0xE000404F appears as 0x0000404f), and code 0 leaves the bare
    // message.
    for (const auto& row : table) {
        usb::exception e("halt", row.code);
        EXPECT_STREQ(e.what(), row.description);
        EXPECT_EQ(e.message(), "halt");
        EXPECT_EQ(e.code(), row.code);
    }
    // to_code maps the enum to the same numeric codes the table describes: Stall to the
    // pipe-stalled code, Exclusive to the already-open code, Timeout to the transaction-timeout
    // code.
    EXPECT_STREQ(usb::code_text(0), "No error");
    EXPECT_EQ(usb::to_code(usb::Error::Stall), 0xE000404Fu);
    EXPECT_EQ(usb::to_code(usb::Error::Exclusive), 0xE00002C5u);
    EXPECT_EQ(usb::to_code(usb::Error::Timeout), 0xE0004051u);
}
