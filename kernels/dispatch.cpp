/*
 * Picks the instruction-set level for the kernel paths: the CPU's best level, probed once on first
 * use, capped by a ceiling that set_simd_ceiling can change at any time.
 */
#include "kernels/dispatch.h"

#include <algorithm>
#include <atomic>

namespace tollvane::kernels {

namespace {
// Starts at the top level, so by default the CPU alone decides.
std::atomic<int> g_ceiling{static_cast<int>(SimdLevel::avx512)};

int cpu_level() {
#if defined(__x86_64__)
    // AVX-512 paths use byte permutes (VBMI) as well as BW.
    if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi"))
        return static_cast<int>(SimdLevel::avx512);
    if (__builtin_cpu_supports("avx2")) return static_cast<int>(SimdLevel::avx2);
#endif
    // Always the result on builds other than x86-64.
    return static_cast<int>(SimdLevel::plain);
}
}  // namespace

void set_simd_ceiling(SimdLevel level) { g_ceiling.store(static_cast<int>(level)); }

SimdLevel simd_level() {
    static const int cpu = cpu_level();
    return static_cast<SimdLevel>(std::min(cpu, g_ceiling.load(std::memory_order_relaxed)));
}

}  // namespace tollvane::kernels
