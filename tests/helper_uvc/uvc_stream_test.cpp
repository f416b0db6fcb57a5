// The shared frame cutting: payload parser and assembler core as a table of
// hand-built payloads, the request ring, the naps.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "mac/helper/stream/frame_assembler_core.h"
#include "platform/log/log.h"

using namespace tollvane;
using namespace tollvane::uvc_stream;
using Bytes = std::vector<uint8_t>;

namespace {

// The header is always 12 bytes whatever header_length says, so data starts at offset 12; only
// byte 0 carries header_length, letting a test declare a length that disagrees with the real
// header.
Bytes payload(Bytes data, uint8_t header_length = 12) {
    Bytes p(12 + data.size(), 0);
    p[0] = header_length;
    p[1] = 0x8C;
    for (size_t i = 0; i < data.size(); ++i) p[12 + i] = data[i];
    return p;
}

// One payload fed to the core, the flags process must report, an optional frame the next get_frame
// must return (kNone means empty), and the expected verdict.
struct Step {
    Bytes bytes;
    int flags;
    std::optional<Bytes> fetch = std::nullopt;  // get_frame() afterwards must give this
    PayloadVerdict verdict = PayloadVerdict::Parsed;
};

struct Case {
    std::string name;
    std::vector<Step> steps;
    // Frame capacity of the core; only the last case shrinks it to 8.
    uint32_t capacity = kFrameSize;
};

const Bytes kNone{};

// Each case runs its steps in order on one fresh core, so builder and mailbox state carry from
// step to step.
std::vector<Case> cases() {
    // Traces: FF FF D9 inside a frame ends nothing; an FF that is a payload's last byte is not
    // joined with D9 opening the next; a second FF D8 is appended, not a restart; while the
    // mailbox is full a finished frame waits and the next is appended after it, so one fetch
    // returns both; with capacity 8, 5 and 6 fill it and FF D9 is dropped, yet the 8 bytes are
    // delivered.
    return {
        {"BadHeaderLength",
         {{payload({0xFF, 0xD8, 1, 0xFF, 0xD9}, 13), 0, kNone, PayloadVerdict::BadHeaderLength}}},
        {"ShortPayload", {{Bytes(11, 0xFF), 0, kNone, PayloadVerdict::TooShort}}},
        {"HeaderOnly", {{payload({}), 0, kNone}}},
        {"NoMarkerOutsideAFrame", {{payload({1, 2, 3}), 0, kNone}}},
        {"StartAndEndInOnePayload",
         {{payload({9, 9, 0xFF, 0xD8, 1, 2, 0xFF, 0xD9, 7, 7}), 7,
           Bytes{0xFF, 0xD8, 1, 2, 0xFF, 0xD9}}}},
        {"FrameOverThreePayloads",
         {{payload({0xFF, 0xD8, 1}), 5, kNone},
          {payload({2, 3}), 4, kNone},
          {payload({4, 0xFF, 0xD9, 5}), 6, Bytes{0xFF, 0xD8, 1, 2, 3, 4, 0xFF, 0xD9}}}},
        {"EndMarkerSplitAcrossPayloads",
         {{payload({0xFF, 0xD8, 1, 0xFF}), 5, kNone}, {payload({0xD9, 2}), 4, kNone}}},
        {"FFFFD9IsNoEndMarker", {{payload({0xFF, 0xD8, 1, 0xFF, 0xFF, 0xD9}), 5, kNone}}},
        {"FFInLastByteIsNoMarker",
         {{payload({0xFF, 0xD8, 0xFF}), 5, kNone},
          {payload({0xD9, 0xFF, 0xD9}), 6, Bytes{0xFF, 0xD8, 0xFF, 0xD9, 0xFF, 0xD9}}}},
        {"StartMarkerDoesNotEmptyTheBuilder",
         {{payload({0xFF, 0xD8, 1}), 5, kNone},
          {payload({0xFF, 0xD8, 2, 0xFF, 0xD9}), 7, Bytes{0xFF, 0xD8, 1, 0xFF, 0xD8, 2, 0xFF, 0xD9}}}},
        {"EndMarkerWithoutAFrameCopiesUpToIt",
         {{payload({1, 2, 0xFF, 0xD9, 3}), 2, Bytes{1, 2, 0xFF, 0xD9}}}},
        {"FullMailboxAccumulates",
         {{payload({0xFF, 0xD8, 1, 0xFF, 0xD9}), 7},
          {payload({0xFF, 0xD8, 2, 0xFF, 0xD9}), 7, Bytes{0xFF, 0xD8, 1, 0xFF, 0xD9}},
          {payload({0xFF, 0xD8, 3, 0xFF, 0xD9}), 7,
           Bytes{0xFF, 0xD8, 2, 0xFF, 0xD9, 0xFF, 0xD8, 3, 0xFF, 0xD9}},
          {payload({0xFF, 0xD8, 4}), 5, kNone}}},
        {"StartAfterEndCopiesNoNegativeSpan",
         {{payload({0xFF, 0xD8, 1}), 5, kNone},
          {payload({2, 0xFF, 0xD9, 3, 0xFF, 0xD8, 4}), 7, Bytes{0xFF, 0xD8, 1, 2, 0xFF, 0xD9}},
          {payload({5, 0xFF, 0xD9}), 6, Bytes{0xFF, 0xD8, 4, 5, 0xFF, 0xD9}}}},
        {"StartAfterEndWithFullMailboxKeepsBoth",
         {{payload({0xFF, 0xD8, 1, 0xFF, 0xD9}), 7},
          {payload({0xFF, 0xD8, 2, 0xFF, 0xD9, 0xFF, 0xD8, 3}), 7, Bytes{0xFF, 0xD8, 1, 0xFF, 0xD9}},
          {payload({0xFF, 0xD9}), 6, Bytes{0xFF, 0xD8, 2, 0xFF, 0xD9, 0xFF, 0xD8, 3, 0xFF, 0xD9}}}},
        {"BytesBeyondCapacityAreDropped",
         {{payload({0xFF, 0xD8, 1, 2, 3, 4}), 5},
          {payload({5, 6, 0xFF, 0xD9}), 6, Bytes{0xFF, 0xD8, 1, 2, 3, 4, 5, 6}}},
         8},
    };
}

class PayloadTable : public ::testing::TestWithParam<Case> {};

TEST_P(PayloadTable, Steps) {
    const Case& c = GetParam();
    // A fresh core per case, sized by the case's capacity.
    FrameAssemblerCore core(c.capacity);
    for (size_t i = 0; i < c.steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const Step& s = c.steps[i];
        // Length taken before process so a rejected payload can be shown to leave the builder
        // untouched.
        auto before = core.builder().length();
        auto step = core.process(s.bytes);
        EXPECT_EQ(step.payload.flags, s.flags);
        EXPECT_EQ(step.payload.verdict, s.verdict);
        if (step.payload.rejected()) {
            EXPECT_EQ(core.builder().length(), before);
        }
        // Fetches only when the step names a frame; kNone checks for an empty fetch.
        if (s.fetch) {
            EXPECT_EQ(core.get_frame(), *s.fetch);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Parser, PayloadTable, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

TEST(PayloadParser, ReportsHeaderLengthAndDroppedBytes) {
    FrameBuilder builder(4);
    // A header length of 40 is reported as given even though the payload is rejected.
    auto bad = parse_payload(payload({1}, 40), builder);
    EXPECT_EQ(bad.header_length, 40);
    // Capacity 4 takes FF D8 1 2 and drops 3 4; the builder stays in a frame since no end marker
    // came.
    auto r = parse_payload(payload({0xFF, 0xD8, 1, 2, 3, 4}), builder);
    EXPECT_EQ(r.appended, 4u);
    EXPECT_EQ(r.dropped, 2u);
    EXPECT_TRUE(builder.in_frame());
}

TEST(AssemblerCore, TwoFetchesGiveTheFrameOnce) {
    FrameAssemblerCore core;
    EXPECT_TRUE(core.get_frame().empty());
    // Start and end in one payload deliver at once and fill the mailbox.
    EXPECT_TRUE(core.process(payload({0xFF, 0xD8, 0xFF, 0xD9})).delivered);
    EXPECT_TRUE(core.mailbox_full());
    EXPECT_EQ(core.get_frame().size(), 4u);
    // A delivered frame is handed out once; the next fetch is empty.
    EXPECT_TRUE(core.get_frame().empty());
}

TEST(AssemblerCore, NapsBetweenATenthAndTwoMilliseconds) {
    // Counts are microseconds going by the test name: 0 gives 100, 19 gives 2000, and 20 gives 100
    // again.
    EXPECT_EQ(FrameAssemblerCore::nap_length(0).count(), 100);
    EXPECT_EQ(FrameAssemblerCore::nap_length(19).count(), 2000);
    EXPECT_EQ(FrameAssemblerCore::nap_length(20).count(), 100);
}

struct Counted {
    // Counts live instances so the ring tests can tell which requests were freed; it must be back
    // to 0 at the end of each test.
    static inline int alive = 0;
    Bytes bytes;
    explicit Counted(Bytes b = {}) : bytes(std::move(b)) { ++alive; }
    ~Counted() { --alive; }
    // Returns the stored bytes as a read-only span.
    std::span<const uint8_t> payload() const { return bytes; }
};

TEST(Ring, FifoAcrossTheWrap) {
    auto ring = make_ringbuffer<Counted>();
    for (int round = 0; round < 3; ++round) {
        // Three rounds of 200 pushes and pops move the ring's positions 600 places in all while
        // checking order.
        for (uint8_t i = 0; i < 200; ++i) ASSERT_TRUE(ring->push(std::make_unique<Counted>(Bytes{i})));
        for (uint8_t i = 0; i < 200; ++i) EXPECT_EQ(ring->pop()->bytes[0], i);
    }
    // Exactly kRingCapacity pushes fit and all pop back; a pop on the empty ring gives null.
    for (size_t i = 0; i < kRingCapacity; ++i) ring->push(std::make_unique<Counted>());
    for (size_t i = 0; i < kRingCapacity; ++i) ASSERT_TRUE(ring->pop());
    EXPECT_EQ(ring->pop(), nullptr);
}

TEST(Ring, OverrunDropsTheNewestWithALogLine) {
    // Both overrun reporters are checked, each against its own log channel.
    for (bool system : {true, false}) {
        log::LogCapture capture;
        auto ring = make_ringbuffer<Counted>(system ? report_overrun_to_system_log
                                                    : report_overrun_to_stdout);
        for (size_t i = 0; i < kRingCapacity; ++i) ASSERT_TRUE(ring->push(std::make_unique<Counted>()));
        // A push into the full ring fails and destroys the new request, so the live count stays at
        // capacity.
        EXPECT_FALSE(ring->push(std::make_unique<Counted>(Bytes{7})));
        EXPECT_EQ(Counted::alive, static_cast<int>(kRingCapacity));
        EXPECT_EQ(ring->overruns(), 1u);
        auto channel = system ? log::Channel::System : log::Channel::Stdout;
        EXPECT_EQ(capture.text(channel), "PUSH: OVERRUN!\n");
        if (system) {
            EXPECT_EQ(capture.entries().at(0).level, log::Level::Notice);
        }
        // The first pop is an empty element from the fill, not the one-byte rejected request.
        EXPECT_NE(ring->pop()->bytes.size(), 1u);  // the oldest, not the dropped one
        ring.reset();
        EXPECT_EQ(Counted::alive, 0);  // the deleter freed every queued request
    }
}

TEST(AssemblerCore, RunDrainsTheRingUntilStoppedAndCallsTheHook) {
    auto ring = make_ringbuffer<Counted>();
    ring->push(std::make_unique<Counted>(payload({0xFF, 0xD8, 1})));
    // Header length 13 gets the middle payload rejected, so its byte 2 never enters the frame.
    ring->push(std::make_unique<Counted>(payload({2}, 13)));
    ring->push(std::make_unique<Counted>(payload({0xFF, 0xD9})));
    FrameAssemblerCore core;
    std::atomic<bool> running{true};
    std::vector<int> flags;
    int rejected = 0;
    // This thread stops the ring only after the assembler has drained it, so run sees all three
    // payloads before returning.
    std::thread reader([&] {
        while (ring->size() > 0) std::this_thread::yield();
        ring->stop();
    });
    // The hook gets each step and the core; on the step whose flags carry kEndOfImage it checks
    // the mailbox's capacity and first byte.
    core.run(*ring, running, [&](const FrameAssemblerCore::Step& s, FrameAssemblerCore& c) {
        flags.push_back(s.payload.flags);
        rejected += s.payload.rejected();
        if (s.payload.flags & kEndOfImage)
            c.with_mailbox([](const uint8_t* m, uint32_t cap) {
                EXPECT_EQ(cap, kFrameSize);
                EXPECT_EQ(m[0], 0xFF);
            });
    });
    reader.join();
    // Flags in payload order: start payload, rejected payload, end payload.
    EXPECT_EQ(flags, (std::vector<int>{5, 0, 6}));
    EXPECT_EQ(rejected, 1);
    EXPECT_EQ(core.get_frame(), (Bytes{0xFF, 0xD8, 1, 0xFF, 0xD9}));
    // Every request run popped was freed.
    EXPECT_EQ(Counted::alive, 0);
}

}  // namespace
