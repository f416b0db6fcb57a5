// The scanner's register map: 8-bit registers with 16-bit addresses in the
// image processor, reached through the extension-unit control.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tollvane::scanner {

using RegisterAddress = uint16_t;

// The simulator's pressButton sets this to 1. It stays set until a register write or a power-on
// resets it.
inline constexpr RegisterAddress RegButtonLatch = 0x0304;
// Holds a FilmType value. In the simulator a write here switches the processor at once, and values
// above 2 are stored without effect.
inline constexpr RegisterAddress RegFilmType = 0x02DB;
// Writing 1 makes the simulated processor re-read RegFilmType.
inline constexpr RegisterAddress RegFilmTypeApply = 0x09AF;
// In the simulator the power-on value is 0 on the 6355 and 1 on the other models.
inline constexpr RegisterAddress RegStillFormat = 0x09C5;
inline constexpr RegisterAddress RegColorMatrix = 0x0B3C;  // 15 registers
// Writing 1 loads the 15 RegColorMatrix registers into the simulated processor. Writes to the
// matrix registers alone change nothing.
inline constexpr RegisterAddress RegColorMatrixApply = 0x0B3B;
inline constexpr RegisterAddress RegRawGammaEnable = 0x11B7;  // bit 0
inline constexpr RegisterAddress RegYGammaEnable = 0x1109;    // bit 1
// The gain and offset registers are not contiguous and run from blue at the lowest address up to
// red, so each one is written on its own.
inline constexpr RegisterAddress RegGainR = 0x1194;
inline constexpr RegisterAddress RegGainG = 0x1192;
inline constexpr RegisterAddress RegGainB = 0x1191;
inline constexpr RegisterAddress RegOffsetR = 0x1190;
inline constexpr RegisterAddress RegOffsetG = 0x118E;
inline constexpr RegisterAddress RegOffsetB = 0x118D;
// Occupies 0x110A..0x110D, directly after RegYGammaEnable and just before RegYGammaCurve at
// 0x110E.
inline constexpr RegisterAddress RegUvGain = 0x110A;  // 4 registers
inline constexpr RegisterAddress RegEdgeGain = 0x1132;
inline constexpr RegisterAddress RegEdgeThreshold = 0x1133;
inline constexpr RegisterAddress RegEdgeHigh = 0x1139;
inline constexpr RegisterAddress RegEdgeLow = 0x113A;
// Occupies 0x11B8..0x11CF, directly after RegRawGammaEnable.
inline constexpr RegisterAddress RegGammaCurve = 0x11B8;   // 24 registers
inline constexpr RegisterAddress RegYGammaCurve = 0x110E;  // 18 registers
inline constexpr RegisterAddress RegKillerHigh = 0x11D2;
inline constexpr RegisterAddress RegKillerLow = 0x11D4;
// Occupies 0x11D5..0x11DF, laid out as in packOutputMatrix.
inline constexpr RegisterAddress RegOutputMatrix = 0x11D5;  // 11 registers

// These must match the array sizes used by the matrix packers (15 and 11 bytes).
inline constexpr int kColorMatrixRegisters = 15;
inline constexpr int kUvGainRegisters = 4;
inline constexpr int kGammaCurvePoints = 24;
inline constexpr int kYGammaCurvePoints = 18;
inline constexpr int kOutputMatrixRegisters = 11;

// One named register range of the map, for listings and the simulator.
struct RegisterRange {
    std::string_view name;
    RegisterAddress address;
    int count;
};

// The array size must equal the entry count. More initialisers fail to compile, and fewer leave
// trailing entries with an empty name, address 0 and count 0.
inline constexpr std::array<RegisterRange, 24> kRegisterMap = {{
    {"RegButtonLatch", RegButtonLatch, 1},
    {"RegFilmType", RegFilmType, 1},
    {"RegFilmTypeApply", RegFilmTypeApply, 1},
    {"RegStillFormat", RegStillFormat, 1},
    {"RegColorMatrix", RegColorMatrix, kColorMatrixRegisters},
    {"RegColorMatrixApply", RegColorMatrixApply, 1},
    {"RegRawGammaEnable", RegRawGammaEnable, 1},
    {"RegYGammaEnable", RegYGammaEnable, 1},
    {"RegGainR", RegGainR, 1},
    {"RegGainG", RegGainG, 1},
    {"RegGainB", RegGainB, 1},
    {"RegOffsetR", RegOffsetR, 1},
    {"RegOffsetG", RegOffsetG, 1},
    {"RegOffsetB", RegOffsetB, 1},
    {"RegUvGain", RegUvGain, kUvGainRegisters},
    {"RegEdgeGain", RegEdgeGain, 1},
    {"RegEdgeThreshold", RegEdgeThreshold, 1},
    {"RegEdgeHigh", RegEdgeHigh, 1},
    {"RegEdgeLow", RegEdgeLow, 1},
    {"RegGammaCurve", RegGammaCurve, kGammaCurvePoints},
    {"RegYGammaCurve", RegYGammaCurve, kYGammaCurvePoints},
    {"RegKillerHigh", RegKillerHigh, 1},
    {"RegKillerLow", RegKillerLow, 1},
    {"RegOutputMatrix", RegOutputMatrix, kOutputMatrixRegisters},
}};

// The order in which the raw pipeline's parameters are reloaded after a
// film-type change.
inline constexpr std::array<RegisterAddress, 18> kRawParameterScalarOrder = {
    RegRawGammaEnable, RegYGammaEnable, RegGainB, RegGainG, RegGainR,
    RegOffsetB, RegOffsetG, RegOffsetR,
    RegUvGain, RegUvGain + 1, RegUvGain + 2, RegUvGain + 3,
    RegEdgeGain, RegEdgeThreshold, RegEdgeHigh, RegEdgeLow,
    RegKillerHigh, RegKillerLow,
};

}  // namespace tollvane::scanner
