/*
 * Checks the scanner's register wire formats. These cover how read and write requests are laid out
 * in the four-byte control data and how signed ten-bit values split into a high and a low
 * register. They also cover how the colour and output matrices map onto their register runs, and
 * how product ids and names map to models and film types.
 */
#include <gtest/gtest.h>

#include "scanner/color_matrix.h"
#include "scanner/control.h"
#include "scanner/film.h"
#include "scanner/models.h"
#include "scanner/registers.h"

using namespace tollvane::scanner;

TEST(RegisterControl, EncodesReadAndWriteRequests) {
    EXPECT_EQ(encodeReadRequest(RegStillFormat), (ControlData{0xC5, 0x09, 0x00, 0xFF}));
    EXPECT_EQ(encodeWriteRequest(RegFilmType, 2), (ControlData{0xDB, 0x02, 0x02, 0x00}));
    EXPECT_EQ(encodeReadBackBuffer(RegButtonLatch), (ControlData{0x04, 0x03, 0x00, 0x00}));
    // The answer's value is byte 2 of the read-back buffer.
    EXPECT_EQ(decodeReadAnswer({0x04, 0x03, 0x7E, 0x00}), 0x7E);
    EXPECT_EQ(controlAddress(encodeWriteRequest(0xABCD, 1)), 0xABCD);
    EXPECT_TRUE(isReadRequest(encodeReadRequest(1)));
    EXPECT_FALSE(isReadRequest(encodeWriteRequest(1, 0xFF)));
    EXPECT_EQ(kExtensionUnitWValue, 0x0100);
    // By the USB video class convention, wIndex holds the unit id in its high byte and the
    // interface in its low byte: unit 3 on interface 0.
    EXPECT_EQ(kExtensionUnitWIndex, 0x0300);
}

TEST(ColorMatrix, SignedTenBitPairs) {
    struct Case {
        int value;
        uint8_t high, low;
    };
    // Values are ten-bit two's complement: −20 is 1024 − 20 = 1004 = 0x3EC, so high 0x03 and low
    // 0xEC.
    const Case cases[] = {{-20, 0x03, 0xEC}, {0, 0, 0}, {511, 0x01, 0xFF},
                          {-512, 0x02, 0x00}, {-1, 0x03, 0xFF}, {128, 0x00, 0x80}};
    for (const auto& c : cases) {
        auto pair = packSigned10(c.value);
        EXPECT_EQ(pair[0], c.high) << c.value;
        EXPECT_EQ(pair[1], c.low) << c.value;
        EXPECT_EQ(unpackSigned10(c.high, c.low), c.value) << c.value;
    }
    // Only bits 0-1 of the high register count.
    EXPECT_EQ(unpackSigned10(0xFF, 0xEC), -20);
}

TEST(ColorMatrix, RegisterLayoutAndRoundTrip) {
    // Row 0 takes one byte per entry, while rows 1 and 2 take a high/low pair each; −43 is 1024 −
    // 43 = 981 = 0x3D5.
    Matrix3 m = {{{77, 150, 29}, {-43, -85, 128}, {128, -107, -21}}};
    auto regs = packColorMatrix(m);
    EXPECT_EQ(regs[0], 77);
    EXPECT_EQ(regs[2], 29);
    // Row 1 column 0 (-43) is the first pair after row 0.
    EXPECT_EQ(regs[3], 0x03);
    EXPECT_EQ(regs[4], 0xD5);
    EXPECT_EQ(unpackColorMatrix(regs), m);
}

TEST(OutputMatrix, HighBitsPackedTwoPerColumn) {
    Matrix3 m = {{{22, 39, 9}, {-20, -40, 52}, {74, -67, 3}}};
    auto regs = packOutputMatrix(m);
    // Row 1: low bytes EC, D8, 34; high bits 3 | 3 << 2 | 0 << 4.
    EXPECT_EQ(regs[3], 0xEC);
    EXPECT_EQ(regs[4], 0xD8);
    EXPECT_EQ(regs[5], 0x34);
    EXPECT_EQ(regs[6], 0x0F);
    EXPECT_EQ(regs[10], 0x0C);  // row 2: only column 1 is negative
    EXPECT_EQ(unpackOutputMatrix(regs), m);
}

TEST(Models, ProductIdsAndNames) {
    EXPECT_EQ(productId(ScannerModel::Model6353), 0x6353);
    EXPECT_EQ(static_cast<int>(*modelForProduct(0x6366)), 2);
    EXPECT_EQ(static_cast<int>(*modelForProduct(0x6355)), 1);
    EXPECT_FALSE(modelForProduct(0x1234));
    EXPECT_EQ(*parseModel("6353"), ScannerModel::Model6353);
    EXPECT_FALSE(parseModel("63"));
    EXPECT_EQ(static_cast<int>(*parseFilmType("bw")), 2);
    EXPECT_FALSE(parseFilmType("colour"));
}
