// Frame cutting throughput: the payload parser and assembler core on the
// payloads of a real scanner frame (goal: at least 2 GB/s of payload data on
// one core; USB 2.0 brings about 40 MB/s), and get_frame beside one plain
// copy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>

#include "mac/helper/stream/frame_assembler_core.h"
#include "sim/device_model.h"
#include "sim/usb_face.h"

using namespace tollvane;
using namespace tollvane::uvc_stream;
using Bytes = std::vector<uint8_t>;

namespace {

const Bytes& scannerJpeg() {
    static const Bytes jpeg = [] {
        sim::DeviceModel model;
        return *model.jpegFrame(sim::kFrameWidth, sim::kFrameHeight);
    }();
    return jpeg;
}

// A frame as the scanner sends it: 12-byte header, then up to 102,388 bytes.
std::vector<Bytes> payloadsOf(const Bytes& frame) {
    std::vector<Bytes> payloads;
    const size_t chunk = sim::kMaxPayload - kPayloadHeaderLength;
    for (size_t at = 0; at < frame.size(); at += chunk) {
        size_t n = std::min(chunk, frame.size() - at);
        Bytes p(kPayloadHeaderLength + n, 0);
        p[0] = kPayloadHeaderLength;
        p[1] = 0x8C;
        std::memcpy(p.data() + kPayloadHeaderLength, frame.data() + at, n);
        payloads.push_back(std::move(p));
    }
    return payloads;
}

// A synthetic frame whose entropy data is dense with 0xFF 0x00 pairs.
Bytes denseFrame(size_t size) {
    Bytes f(size);
    for (size_t i = 0; i < size; i += 2) f[i] = 0xFF, f[i + 1] = 0x00;
    f[0] = 0xFF, f[1] = 0xD8, f[size - 2] = 0xFF, f[size - 1] = 0xD9;
    return f;
}

void runFrames(benchmark::State& state, const std::vector<Bytes>& payloads) {
    FrameAssemblerCore core;
    size_t bytes = 0;
    for (const auto& p : payloads) bytes += p.size();
    for (auto _ : state) {
        for (const auto& p : payloads) benchmark::DoNotOptimize(core.process(p));
        // The client takes the frame; not part of the cutting.
        state.PauseTiming();
        benchmark::DoNotOptimize(core.get_frame());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_CutScannerFrames(benchmark::State& state) {
    static const auto payloads = payloadsOf(scannerJpeg());
    state.counters["frame_bytes"] = static_cast<double>(scannerJpeg().size());
    runFrames(state, payloads);
}
BENCHMARK(BM_CutScannerFrames)->Unit(benchmark::kMicrosecond);

void BM_CutDenseFFFrames(benchmark::State& state) {
    static const auto payloads = payloadsOf(denseFrame(1 << 20));
    runFrames(state, payloads);
}
BENCHMARK(BM_CutDenseFFFrames)->Unit(benchmark::kMicrosecond);

// A frame of random entropy data (a busy film frame): 0xFF about every 256
// bytes, each followed by a stuffed 0x00.
Bytes randomFrame(size_t size) {
    Bytes f(size);
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        f[i] = static_cast<uint8_t>(x);
        if (f[i] == 0xFF && i + 1 < size) f[++i] = 0x00;
    }
    f[0] = 0xFF, f[1] = 0xD8, f[size - 2] = 0xFF, f[size - 1] = 0xD9;
    return f;
}

void BM_CutRandomFrames(benchmark::State& state) {
    static const auto payloads = payloadsOf(randomFrame(1500000));
    runFrames(state, payloads);
}
BENCHMARK(BM_CutRandomFrames)->Unit(benchmark::kMicrosecond);

// get_frame beside one plain copy of the same mailbox bytes, in the same
// cache state: each iteration first cuts a frame (untimed), then times only
// the fetch or the copy. Arg 0: the scanner's JPEG; arg 1: a full-size frame.
enum class Fetch { GetFrame, Memcpy };

void fetchFrames(benchmark::State& state, Fetch how) {
    const Bytes frame = state.range(0) == 0 ? scannerJpeg() : randomFrame(kFrameSize);
    const auto payloads = payloadsOf(frame);
    FrameAssemblerCore core;
    Bytes target(frame.size());
    for (auto _ : state) {
        state.PauseTiming();
        for (const auto& p : payloads) core.process(p);
        const uint8_t* mailbox = nullptr;
        core.with_mailbox([&](const uint8_t* m, uint32_t) { mailbox = m; });
        state.ResumeTiming();
        if (how == Fetch::GetFrame) {
            auto got = core.get_frame();
            benchmark::DoNotOptimize(got.data());
        } else {
            std::memcpy(target.data(), mailbox, frame.size());
            benchmark::DoNotOptimize(target.data());
            benchmark::ClobberMemory();
            state.PauseTiming();
            core.get_frame();
            state.ResumeTiming();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}

void BM_GetFrame(benchmark::State& state) { fetchFrames(state, Fetch::GetFrame); }
BENCHMARK(BM_GetFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_MemcpyOfTheFrame(benchmark::State& state) { fetchFrames(state, Fetch::Memcpy); }
BENCHMARK(BM_MemcpyOfTheFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
