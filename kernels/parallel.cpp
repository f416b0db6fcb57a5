#include "kernels/parallel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tollvane::kernels {

namespace {
std::atomic<int> g_threads{0};

// Below about this many bytes of work handing out chunks costs more than it
// saves.
constexpr std::size_t kMinWorkPerThread = 256 * 1024;

// Set while this thread runs a body, so that a pass started from inside
// one runs inline instead of waiting for the pool it is part of.
thread_local bool t_inBody = false;

// Chunks of one pass (they are numbered in 16 bits).
constexpr std::size_t kMaxChunks = 256;

// Workers that live as long as the process, so that a pass of a millisecond
// does not pay for starting and joining threads. After a pass a worker
// polls briefly for the next one before it sleeps: passes often come in
// runs (the steps of a development, frame after frame), and waking a
// sleeping thread costs tens of microseconds. One pass at a time: a caller
// that finds the pool busy (another thread's pass, or a pass started from
// inside a body) does its work on its own thread.
class Pool {
public:
    ~Pool() {
        {
            std::lock_guard lock(m_);
            stop_.store(true);
            generation_.fetch_add(1);
        }
        wake_.notify_all();
        for (auto& t : workers_) t.join();
    }

    // False if the pool is busy; the caller then runs the pass itself.
    bool run(std::size_t count, std::size_t chunks,
             const std::function<void(std::size_t, std::size_t)>& body) {
        if (t_inBody) return false;
        std::unique_lock pass(pass_, std::try_to_lock);
        if (!pass.owns_lock()) return false;
        ensureWorkers(chunks - 1);
        body_ = &body;
        count_ = count;
        chunkSize_ = (count + chunks - 1) / chunks;
        left_.store(chunks);
        const std::uint32_t gen = static_cast<std::uint32_t>(generation_.load()) + 1;
        next_.store(claim_word(gen, chunks, 0));
        {
            std::lock_guard lock(m_);
            generation_.fetch_add(1);
            if (sleepers_ > 0) wake_.notify_all();
        }
        work(gen);
        if (!poll([this] { return left_.load() == 0; })) {
            std::unique_lock lock(m_);
            done_.wait(lock, [this] { return left_.load() == 0; });
        }
        return true;
    }

private:
    // True as soon as ready() holds, false after about kPoll of polling.
    template <typename F>
    static bool poll(F ready) {
        constexpr auto kPoll = std::chrono::microseconds(100);
        const auto until = std::chrono::steady_clock::now() + kPoll;
        for (;;) {
            for (int i = 0; i < 64; ++i) {
                if (ready()) return true;
#if defined(__x86_64__)
                __builtin_ia32_pause();
#endif
            }
            if (std::chrono::steady_clock::now() >= until) return ready();
        }
    }

    // The pass's chunks are claimed from one word holding the pass number,
    // its chunk count and the next chunk, so that a worker still finishing
    // with one pass can never claim (or read the size of) the next one.
    static std::uint64_t claim_word(std::uint32_t gen, std::size_t chunks, std::size_t next) {
        return std::uint64_t{gen} << 32 | std::uint64_t{chunks} << 16 | next;
    }

    // Takes the next chunk of pass gen, if it is still running and has one.
    bool claim(std::uint32_t gen, std::size_t& chunk) {
        std::uint64_t v = next_.load();
        do {
            chunk = v & 0xFFFF;
            if (v >> 32 != gen || chunk >= ((v >> 16) & 0xFFFF)) return false;
        } while (!next_.compare_exchange_weak(v, v + 1));
        return true;
    }

    // Claims chunks of pass gen until none is left; the last one to finish
    // reports.
    void work(std::uint32_t gen) {
        std::size_t finished = 0;
        for (std::size_t c; claim(gen, c);) {
            const std::size_t begin = c * chunkSize_;
            const std::size_t end = std::min(count_, begin + chunkSize_);
            if (begin < end) {
                t_inBody = true;
                (*body_)(begin, end);
                t_inBody = false;
            }
            ++finished;
        }
        if (finished != 0 && left_.fetch_sub(finished) == finished) {
            std::lock_guard lock(m_);
            done_.notify_one();
        }
    }

    void ensureWorkers(std::size_t n) {
        while (workers_.size() < n) {
            try {
                workers_.emplace_back([this, g = generation_.load()] { loop(g); });
            } catch (const std::system_error&) {
                return;  // fewer helpers: the caller claims the other chunks
            }
        }
    }

    void loop(std::uint64_t seen) {
        for (;;) {
            if (!poll([&] { return generation_.load() != seen; })) {
                std::unique_lock lock(m_);
                ++sleepers_;
                wake_.wait(lock, [&] { return generation_.load() != seen; });
                --sleepers_;
            }
            if (stop_.load()) return;
            seen = generation_.load();
            work(static_cast<std::uint32_t>(seen));
        }
    }

    std::mutex pass_;  // held by the caller for a whole pass
    std::vector<std::thread> workers_;
    std::mutex m_;  // for the sleeps and wake-ups only
    std::condition_variable wake_, done_;
    int sleepers_ = 0;
    std::atomic<bool> stop_{false};
    // The pass in progress: written before its claim word is stored, read
    // only by threads that claimed one of its chunks.
    const std::function<void(std::size_t, std::size_t)>* body_ = nullptr;
    std::size_t count_ = 0, chunkSize_ = 0;
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<std::uint64_t> next_{0};
    std::atomic<std::size_t> left_{0};
};

Pool& pool() {
    static Pool p;
    return p;
}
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
    threads = std::min({threads, count, kMaxChunks});
    if (threads <= 1 || !pool().run(count, threads, body)) body(0, count);
}

}  // namespace tollvane::kernels
