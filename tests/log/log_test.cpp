/*
 * Checks that a LogCapture records what each logging channel writes while it is alive, and that
 * text written under a nested capture shows up in the nested one but not in the outer one. It also
 * checks that a long line and lines from two threads are all kept whole and counted.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/log/log.h"

using namespace tollvane::log;

TEST(LogCapture, RecordsEveryChannelAndNests) {
    LogCapture outer;
    system(Level::Notice, "PUSH: OVERRUN!\n");
    out("value %d\n", 42);
    err("bad %s\n", "thing");
    trace("hr = %x", 0x80004005u);
    {
        LogCapture inner;
        out("inner\n");
        EXPECT_EQ(inner.text(Channel::Stdout), "inner\n");
    }
    EXPECT_FALSE(outer.contains(Channel::Stdout, "inner"));
    EXPECT_EQ(outer.text(Channel::Stdout), "value 42\n");
    EXPECT_EQ(outer.text(Channel::Stderr), "bad thing\n");
    EXPECT_EQ(outer.text(Channel::Trace), "hr = 80004005");
    auto entries = outer.entries();
    // The four entries are the system, out, err and trace calls; the inner capture's line is not
    // among them.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].channel, Channel::System);
    EXPECT_EQ(entries[0].level, Level::Notice);
}

TEST(LogCapture, LongLinesAndManyThreads) {
    LogCapture capture;
    std::string big(2000, 'x');
    out("%s", big.c_str());
    EXPECT_EQ(capture.text(Channel::Stdout), big);
    capture.clear();
    std::thread a([] { for (int i = 0; i < 100; ++i) out("a\n"); });
    std::thread b([] { for (int i = 0; i < 100; ++i) out("b\n"); });
    a.join();
    b.join();
    EXPECT_EQ(capture.count(Channel::Stdout, "a\n"), 100u);
    EXPECT_EQ(capture.count(Channel::Stdout, "b\n"), 100u);
}
