// How fast the simulated scanner's USB face streams when read as fast as
// possible. Real time is 10 frames per second; tests rely on the simulator
// being at least ten times faster, so that none is paced by it.
#include <benchmark/benchmark.h>

#include <array>

#include "sim/usb_face.h"

namespace {

using namespace tollvane;

constexpr size_t kReadSize = 102656;  // what the host asks for per read
constexpr double kRealTimeFps = 10.0;

// Negotiates the stream as the host does, through setup packets.
void commit(sim::UsbFace& face) {
    std::array<uint8_t, 26> probe{};
    probe[0] = 1, probe[2] = 1, probe[3] = 1;
    usb::SetupPacket set{0x21, 0x01, 0x0100, 1, 26}, get{0xA1, 0x81, 0x0100, 1, 26},
        commit{0x21, 0x01, 0x0200, 1, 26};
    face.control(set, probe);
    face.control(get, probe);
    face.control(commit, probe);
}

void stream(benchmark::State& state, bool changingPicture) {
    auto model = std::make_shared<sim::DeviceModel>();
    sim::UsbFace face(model, sim::Pacing::AsFastAsRead);
    commit(face);
    std::vector<uint8_t> buffer(kReadSize);
    uint64_t firstFrame = face.framesStarted();
    int brightness = 0;
    int64_t bytes = 0;
    for (auto _ : state) {
        uint64_t frame = face.framesStarted();
        auto r = face.bulkRead(sim::kBulkEndpoint, buffer);
        if (!r.ok()) {
            state.SkipWithError("bulk read failed");
            break;
        }
        bytes += static_cast<int64_t>(r.transferred);
        benchmark::DoNotOptimize(buffer.data());
        // A new picture per frame makes the simulator render and encode each.
        if (changingPicture && face.framesStarted() != frame) model->setBrightness(++brightness % 2);
    }
    state.SetBytesProcessed(bytes);
    double frames = static_cast<double>(face.framesStarted() - firstFrame);
    state.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    state.counters["x_real_time"] =
        benchmark::Counter(frames / kRealTimeFps, benchmark::Counter::kIsRate);
    state.counters["payloads/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_UsbFaceStillPicture(benchmark::State& state) { stream(state, false); }
void BM_UsbFaceNewPictureEachFrame(benchmark::State& state) { stream(state, true); }

BENCHMARK(BM_UsbFaceStillPicture)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_UsbFaceNewPictureEachFrame)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
