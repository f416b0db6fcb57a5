// The descriptor parser takes every length from the device: malformed input
// is refused, never read past.
#include <gtest/gtest.h>

#include <functional>

#include "platform/usb/descriptors.h"

namespace {

using namespace tollvane::usb;
using Bytes = std::vector<uint8_t>;

// Configuration, one interface, one bulk IN endpoint: 25 bytes.
Bytes validConfig() {
    // Each descriptor starts with its own bLength, so 9 + 9 + 7 = 25 matches the wTotalLength held
    // little-endian in bytes 2 and 3, and the endpoint's wMaxPacketSize bytes 0x00, 0x02 read
    // little-endian give the 512 checked below.
    return {9, kDescConfiguration, 25, 0, 1, 1, 0, 0x80, 50,
            9, kDescInterface,     0,  0, 1, kClassVideo, kSubclassVideoStreaming, 0, 0,
            7, kDescEndpoint,      0x82, 0x02, 0x00, 0x02, 0};
}

TEST(Descriptors, ValidConfigurationParses) {
    Bytes b = validConfig();
    auto config = parseConfigDescriptor(b);
    ASSERT_TRUE(config);
    ASSERT_EQ(config->interfaces.size(), 1u);
    const InterfaceDesc* vs = findInterface(*config, kClassVideo, kSubclassVideoStreaming);
    ASSERT_TRUE(vs);
    ASSERT_EQ(vs->endpoints.size(), 1u);
    EXPECT_EQ(vs->endpoints[0].address, 0x82);
    EXPECT_EQ(vs->endpoints[0].transferType(), 2);
    EXPECT_EQ(vs->endpoints[0].maxPacketSize, 512);
}

struct Malformed {
    const char* name;
    std::function<void(Bytes&)> damage;
};

class MalformedConfig : public ::testing::TestWithParam<Malformed> {};

// Every case starts from the valid configuration, so the one change its damage makes is all that
// can cause the refusal.
TEST_P(MalformedConfig, IsRefused) {
    Bytes b = validConfig();
    GetParam().damage(b);
    EXPECT_FALSE(parseConfigDescriptor(b));
}

// wTotalLength follows each damage, so only the damage itself is refused.
void setTotal(Bytes& b) {
    // Writes the vector's size little-endian into wTotalLength; after OneTrailingByte the size is
    // 26, so b[2] = 26 and b[3] = 0.
    b[2] = static_cast<uint8_t>(b.size());
    b[3] = static_cast<uint8_t>(b.size() >> 8);
}

// The offsets are those of validConfig: 9 is the interface's bLength and 18 the endpoint's.
// RunsPastTheEnd claims 18 + 40 bytes of a 25-byte buffer. TruncatedInterface shrinks the
// interface to 5 bytes and removes 4, so the chain still lines up at 14. TruncatedEndpoint ends
// the buffer at 18 + 4 = 22.
INSTANTIATE_TEST_SUITE_P(
    Descriptors, MalformedConfig,
    ::testing::Values(
        Malformed{"EmptyInput", [](Bytes& b) { b.clear(); }},
        Malformed{"ShortHeader", [](Bytes& b) { b.resize(8); }},
        Malformed{"NotAConfiguration", [](Bytes& b) { b[1] = kDescDevice; }},
        Malformed{"LengthZero", [](Bytes& b) { b[9] = 0; }},
        Malformed{"LengthOne", [](Bytes& b) { b[18] = 1; }},
        Malformed{"RunsPastTheEnd", [](Bytes& b) { b[18] = 40; }},
        Malformed{"OneTrailingByte", [](Bytes& b) { b.push_back(7); setTotal(b); }},
        Malformed{"TruncatedInterface",
                  [](Bytes& b) { b[9] = 5; b.erase(b.begin() + 14, b.begin() + 18); setTotal(b); }},
        Malformed{"TruncatedEndpoint", [](Bytes& b) { b[18] = 4; b.resize(22); setTotal(b); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Descriptors, WalkerStopsAtMalformedAndSaysSo) {
    // The first descriptor covers bytes 0 to 2. The second claims a bLength of 1, too short even
    // for its own type byte, so next() must refuse it and report malformed rather than a clean
    // end.
    Bytes b = {3, 0x24, 0xAA, 1, 0x24};  // a whole descriptor, then bLength 1
    DescriptorWalker walker(b);
    auto first = walker.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 3u);
    EXPECT_FALSE(walker.next());
    EXPECT_TRUE(walker.malformed());
}

TEST(Descriptors, DeviceDescriptorNeedsAllEighteenBytes) {
    // Multi-byte fields are little-endian: bytes 8-9 (0x45, 0x0C) give vendorId 0x0C45, bytes
    // 10-11 give 0x6366 and bytes 12-13 give bcdDevice 0x0100.
    Bytes d = {18, kDescDevice, 0, 2, 0xEF, 2, 1, 64, 0x45, 0x0C, 0x66, 0x63, 0, 1, 1, 2, 0, 1};
    auto parsed = parseDeviceDescriptor(d);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->vendorId, 0x0C45);
    EXPECT_EQ(parsed->productId, 0x6366);
    EXPECT_EQ(parsed->bcdDevice, 0x0100);
    // One byte short of the 18 the descriptor declares.
    EXPECT_FALSE(parseDeviceDescriptor(std::span(d).first(17)));
    // Full length, but the type byte no longer names a device descriptor.
    d[1] = kDescConfiguration;
    EXPECT_FALSE(parseDeviceDescriptor(d));
}

}  // namespace
