// Splitting a whole-picture pass over the available cores.
#pragma once

#include <cstddef>
#include <functional>

namespace tollvane::kernels {

// Number of threads a whole-picture pass may use (default: the cores, at
// most 8). Benchmarks set 1 or 2; 0 restores the default.
void set_thread_count(int n);
int thread_count();

// Runs body(begin, end) over [0, count) in contiguous chunks, one per
// thread. Small jobs (work < min_work units) run on the calling thread.
// Each row is written by exactly one chunk, so the result does not depend
// on the thread count.
void parallel_for(std::size_t count, std::size_t work_per_item,
                  const std::function<void(std::size_t, std::size_t)>& body);

}  // namespace tollvane::kernels
