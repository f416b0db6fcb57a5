#include "kernels/parallel.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace tollvane::kernels {

namespace {
std::atomic<int> g_threads{0};

// Below about this many bytes of work a thread start costs more than it saves.
constexpr std::size_t kMinWorkPerThread = 256 * 1024;
}  // namespace

void set_thread_count(int n) { g_threads.store(n < 0 ? 0 : n); }

int thread_count() {
    int n = g_threads.load();
    if (n > 0) return n;
    unsigned hw = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(hw, 1u, 8u));
}

void parallel_for(std::size_t count, std::size_t work_per_item,
                  const std::function<void(std::size_t, std::size_t)>& body) {
    if (count == 0) return;
    std::size_t total = count * std::max<std::size_t>(work_per_item, 1);
    std::size_t threads = static_cast<std::size_t>(thread_count());
    threads = std::min(threads, std::max<std::size_t>(total / kMinWorkPerThread, 1));
    threads = std::min(threads, count);
    if (threads <= 1) {
        body(0, count);
        return;
    }
    std::vector<std::thread> pool;
    pool.reserve(threads - 1);
    std::size_t chunk = (count + threads - 1) / threads;
    std::size_t begin = chunk;
    for (std::size_t t = 1; t < threads && begin < count; ++t, begin += chunk) {
        std::size_t end = std::min(count, begin + chunk);
        try {
            pool.emplace_back([&body, begin, end] { body(begin, end); });
        } catch (const std::system_error&) {
            // No thread to be had: do that chunk here instead.
            body(begin, end);
        }
    }
    body(0, std::min(chunk, count));
    for (auto& th : pool) th.join();
}

}  // namespace tollvane::kernels
