// Packing of the scanner's two 3 × 3 matrices into its registers.
#pragma once

#include <array>
#include <cstdint>

namespace tollvane::scanner {

using Matrix3 = std::array<std::array<int, 3>, 3>;

// RegColorMatrix (15 registers): row 0 as three unsigned bytes; rows 1 and 2
// as signed 10-bit values, each a (high bits, low byte) register pair.
std::array<uint8_t, 15> packColorMatrix(const Matrix3& m);
Matrix3 unpackColorMatrix(const std::array<uint8_t, 15>& regs);

// One signed 10-bit coefficient as its (high, low) register pair.
std::array<uint8_t, 2> packSigned10(int value);
int unpackSigned10(uint8_t high, uint8_t low);

// RegOutputMatrix (11 registers): row 0 unsigned; rows 1 and 2 as three low
// bytes followed by one byte of high bits (2 bits per column, column 0 in
// bits 0-1).
std::array<uint8_t, 11> packOutputMatrix(const Matrix3& m);
Matrix3 unpackOutputMatrix(const std::array<uint8_t, 11>& regs);

}  // namespace tollvane::scanner
