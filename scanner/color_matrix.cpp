/*
 * Converts the scanner's 3 × 3 integer matrices to and from the byte blocks its registers hold.
 * Row 0 is stored as plain bytes. Rows 1 and 2 are signed 10-bit two's-complement fields. They are
 * laid out either as a high/low byte pair per coefficient (colour matrix) or as three low bytes
 * plus one byte gathering the 2 high bits of each (output matrix). Each pack and unpack pair
 * round-trips row-0 values 0..255 and other values -512..511.
 */
#include "scanner/color_matrix.h"

namespace tollvane::scanner {

namespace {
// A 10-bit field above 511 stands for value - 1024.
int signExtend10(int raw) { return raw > 511 ? raw - 1024 : raw; }
// Example: -43 gives 981 (0x3D5). The mask keeps every result within 10 bits.
int toField10(int value) { return (value < 0 ? value + 1024 : value) & 0x3FF; }
}  // namespace

std::array<uint8_t, 2> packSigned10(int value) {
    int field = toField10(value);
    return {static_cast<uint8_t>(field >> 8), static_cast<uint8_t>(field & 0xFF)};
}

// Only the low 2 bits of high count. High 3 and low 0xD5 give 981, which signExtend10 turns back
// into -43.
int unpackSigned10(uint8_t high, uint8_t low) { return signExtend10(((high & 0x03) << 8) | low); }

std::array<uint8_t, 15> packColorMatrix(const Matrix3& m) {
    std::array<uint8_t, 15> regs{};
    for (int c = 0; c < 3; ++c) regs[c] = static_cast<uint8_t>(m[0][c]);
    int i = 3;
    for (int r = 1; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            auto pair = packSigned10(m[r][c]);
            regs[i++] = pair[0];
            regs[i++] = pair[1];
        }
    }
    return regs;
}

Matrix3 unpackColorMatrix(const std::array<uint8_t, 15>& regs) {
    Matrix3 m{};
    for (int c = 0; c < 3; ++c) m[0][c] = regs[c];
    int i = 3;
    for (int r = 1; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            m[r][c] = unpackSigned10(regs[i], regs[i + 1]);
            i += 2;
        }
    }
    return m;
}

std::array<uint8_t, 11> packOutputMatrix(const Matrix3& m) {
    std::array<uint8_t, 11> regs{};
    for (int c = 0; c < 3; ++c) regs[c] = static_cast<uint8_t>(m[0][c]);
    for (int r = 1; r < 3; ++r) {
        // Row 1 uses registers 3..6 and row 2 uses 7..10, the fourth of each holding the high
        // bits.
        int base = 3 + (r - 1) * 4;
        uint8_t high = 0;
        for (int c = 0; c < 3; ++c) {
            int field = toField10(m[r][c]);
            regs[base + c] = static_cast<uint8_t>(field & 0xFF);
            // Column c's 2 high bits land at bit 2c. For the row {-20, -40, 52}, the fields 1004,
            // 984 and 52 give a high byte of 0x0F.
            high |= static_cast<uint8_t>((field >> 8) << (2 * c));
        }
        regs[base + 3] = high;
    }
    return regs;
}

Matrix3 unpackOutputMatrix(const std::array<uint8_t, 11>& regs) {
    Matrix3 m{};
    for (int c = 0; c < 3; ++c) m[0][c] = regs[c];
    for (int r = 1; r < 3; ++r) {
        int base = 3 + (r - 1) * 4;
        uint8_t high = regs[base + 3];
        for (int c = 0; c < 3; ++c) {
            int raw = (((high >> (2 * c)) & 0x03) << 8) | regs[base + c];
            m[r][c] = signExtend10(raw);
        }
    }
    return m;
}

}  // namespace tollvane::scanner
