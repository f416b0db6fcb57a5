// Which instruction sets the hand-written kernel paths may use. The CPU is
// asked once; tests lower the ceiling to run the plain and AVX2 paths on a
// CPU that has more.
#pragma once

namespace tollvane::kernels {

enum class SimdLevel { plain = 0, avx2 = 1, avx512 = 2 };

// At most this level from now on (default: the best the CPU has).
void set_simd_ceiling(SimdLevel level);
// The level in use: the lower of the CPU's and the ceiling.
SimdLevel simd_level();

}  // namespace tollvane::kernels
