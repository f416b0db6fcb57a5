// The shared worker pool: every item done exactly once, whatever the
// thread count, with callers racing for the pool and passes started from
// inside a pass.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kernels/parallel.h"

namespace k = tollvane::kernels;

namespace {

// Large enough per item that every pass is split.
constexpr std::size_t kHeavy = std::size_t{1} << 20;

// Runs one pass over count items and checks each was visited once.
void expectEachOnce(std::size_t count) {
    std::vector<std::atomic<int>> seen(count);
    k::parallel_for(count, kHeavy, [&](std::size_t b, std::size_t e) {
        ASSERT_LE(b, e);
        ASSERT_LE(e, count);
        for (std::size_t i = b; i < e; ++i) seen[i].fetch_add(1);
    });
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(seen[i].load(), 1) << "item " << i << " of " << count;
}

class Pool : public ::testing::Test {
protected:
    void TearDown() override { k::set_thread_count(0); }
};

}  // namespace

TEST_F(Pool, EveryItemOnceForAnyThreadCount) {
    for (int threads : {1, 2, 3, 8, 2}) {
        k::set_thread_count(threads);
        for (std::size_t count : {1u, 2u, 3u, 7u, 64u, 1001u}) expectEachOnce(count);
    }
}

TEST_F(Pool, RacingCallersAndNestedPasses) {
    k::set_thread_count(3);
    std::vector<std::thread> callers;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            for (int round = 0; round < 200; ++round) {
                std::atomic<std::size_t> inner{0};
                std::atomic<std::size_t> outer{0};
                k::parallel_for(6, kHeavy, [&](std::size_t b, std::size_t e) {
                    outer.fetch_add(e - b);
                    // A pass inside a pass runs inline rather than waiting for itself.
                    for (std::size_t i = b; i < e; ++i)
                        k::parallel_for(5, kHeavy, [&](std::size_t ib, std::size_t ie) { inner.fetch_add(ie - ib); });
                });
                if (outer.load() != 6 || inner.load() != 6 * 5) failures.fetch_add(1);
            }
        });
    }
    for (auto& c : callers) c.join();
    EXPECT_EQ(failures.load(), 0);
}
