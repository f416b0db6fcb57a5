// Kernel speeds beside their anchors, measured in the same binary.
// Run with --benchmark_min_time=0.2; ".../threads:N" is our own thread count.
#include <benchmark/benchmark.h>

#include <cstring>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include <libyuv/convert_argb.h>

#include "kernels/kernels.h"
#include "kernels/parallel.h"
#include "win/raw/BayerInterpolator.h"
#include "win/raw/RAW8ToRGB24.h"

namespace k = tollvane::kernels;

namespace {
// Seed 1 gives every run and every benchmark the same bytes, so anchor and kernel see identical
// input; each byte is the low 8 bits of one draw.
std::vector<uint8_t> noise(std::size_t n) {
    std::vector<uint8_t> v(n);
    std::mt19937 rng(1);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}
// The thread count is global to the kernels and stays set until the next call; rows without a
// threads argument do not reset it.
void threads(benchmark::State& s) { k::set_thread_count(static_cast<int>(s.range(0))); }

// One byte per raw mosaic pixel: 5184 × 3888 = 20,155,392 bytes in, and three times that,
// 60,466,176, out as RGB.
constexpr int kRawW = 5184, kRawH = 3888;

void BM_OpenCV_BayerBG2BGR(benchmark::State& s) {
    // OpenCV is pinned to one thread so its row compares with the threads:1 row of the kernels.
    cv::setNumThreads(1);
    auto raw = noise(std::size_t{kRawW} * kRawH);
    cv::Mat in(kRawH, kRawW, CV_8UC1, raw.data()), out;
    cv::cvtColor(in, out, cv::COLOR_BayerBG2BGR);  // out allocated and touched before timing
    for (auto _ : s) cv::cvtColor(in, out, cv::COLOR_BayerBG2BGR);
}
BENCHMARK(BM_OpenCV_BayerBG2BGR)->Unit(benchmark::kMillisecond);

void BM_OpenCV_BayerBG2BGR_EA(benchmark::State& s) {
    cv::setNumThreads(1);
    auto raw = noise(std::size_t{kRawW} * kRawH);
    cv::Mat in(kRawH, kRawW, CV_8UC1, raw.data()), out;
    cv::cvtColor(in, out, cv::COLOR_BayerBG2BGR_EA);
    for (auto _ : s) cv::cvtColor(in, out, cv::COLOR_BayerBG2BGR_EA);
}
BENCHMARK(BM_OpenCV_BayerBG2BGR_EA)->Unit(benchmark::kMillisecond);

void BM_Bayer(benchmark::State& s) {
    threads(s);
    auto raw = noise(std::size_t{kRawW} * kRawH);
    std::vector<uint8_t> rgb(raw.size() * 3);
    // One untimed round, as for OpenCV: the allocator then has the padded
    // copy's memory at hand instead of fresh pages.
    tollvane::win::CBayerInterpolator().Init(raw.data(), kRawW, kRawH);
    // The interpolator is built and initialised inside the timed loop, so the padded copy Init
    // makes is timed along with the interpolation.
    for (auto _ : s) {
        tollvane::win::CBayerInterpolator b;
        b.Init(raw.data(), kRawW, kRawH);
        b.InterpolateAll(rgb.data());
    }
}
BENCHMARK(BM_Bayer)->Arg(1)->Arg(2)->ArgName("threads")->Unit(benchmark::kMillisecond);

void BM_Process(benchmark::State& s) {
    threads(s);
    const std::size_t n = std::size_t{kRawW} * kRawH;
    auto source = noise(n);
    // Output buffers are sized from n: the u and v planes are half a byte per pixel each, and YUYV
    // is two bytes per pixel.
    std::vector<uint8_t> raw(n), rgb(n * 3), y(n), u(n / 2), v(n / 2), yuyv(n * 2);
    tollvane::win::RawProcessParams p;
    p.LoadDefaults();
    p.width = kRawW;
    p.height = kRawH;
    p.rgb = rgb.data();
    p.y_plane = y.data();
    p.u_plane = u.data();
    p.v_plane = v.data();
    p.yuyv = yuyv.data();
    p.raw = raw.data();
    for (auto _ : s) {
        // The raw buffer is refilled from source untimed, so every Process starts from identical
        // bytes whatever the previous run left in raw.
        s.PauseTiming();
        std::memcpy(raw.data(), source.data(), n);
        s.ResumeTiming();
        tollvane::win::CRaw8ToRgb24().Process(p);
    }
}
BENCHMARK(BM_Process)->Arg(1)->Arg(2)->ArgName("threads")->Unit(benchmark::kMillisecond);

// In YUY2, two bytes hold each pixel, so a row is 5184 bytes. libyuv writes 4-byte ARGB, while
// Yuy2ToBgr24 writes 3 bytes per pixel.
constexpr int kYuvW = 2592, kYuvH = 1944;

void BM_libyuv_YUY2ToARGB(benchmark::State& s) {
    auto in = noise(std::size_t{kYuvW} * kYuvH * 2);
    std::vector<uint8_t> out(std::size_t{kYuvW} * kYuvH * 4);
    for (auto _ : s) libyuv::YUY2ToARGB(in.data(), kYuvW * 2, out.data(), kYuvW * 4, kYuvW, kYuvH);
}
BENCHMARK(BM_libyuv_YUY2ToARGB)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Yuy2ToBgr24(benchmark::State& s) {
    threads(s);
    auto in = noise(std::size_t{kYuvW} * kYuvH * 2);
    std::vector<uint8_t> out(std::size_t{kYuvW} * kYuvH * 3);
    for (auto _ : s) k::Yuy2ToBgr24(in.data(), kYuvW, kYuvH, out.data());
}
BENCHMARK(BM_Yuy2ToBgr24)->Arg(1)->Arg(2)->ArgName("threads")->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_OpenCV_ResizeLinear(benchmark::State& s) {
    cv::setNumThreads(1);
    auto in = noise(std::size_t{3696} * 2464 * 3);
    cv::Mat src(2464, 3696, CV_8UC3, in.data()), dst;
    // 3696 × 2464 to 7392 × 4928 doubles each side; the first call allocates dst outside the
    // timing.
    cv::resize(src, dst, cv::Size(7392, 4928), 0, 0, cv::INTER_LINEAR);
    for (auto _ : s) cv::resize(src, dst, cv::Size(7392, 4928), 0, 0, cv::INTER_LINEAR);
}
BENCHMARK(BM_OpenCV_ResizeLinear)->Unit(benchmark::kMillisecond);

void BM_ResizeBilinear(benchmark::State& s) {
    threads(s);
    auto in = noise(std::size_t{3696} * 2464 * 3);
    std::vector<uint8_t> out(std::size_t{7392} * 4928 * 3);
    k::ResizeBilinear(in.data(), 3696, 2464, out.data(), 7392, 4928);  // untimed, as for OpenCV
    for (auto _ : s) k::ResizeBilinear(in.data(), 3696, 2464, out.data(), 7392, 4928);
}
BENCHMARK(BM_ResizeBilinear)->Arg(1)->Arg(2)->ArgName("threads")->Unit(benchmark::kMillisecond);

// Picture operations, reported as bytes written per second.
constexpr int kSnapW = 2592, kSnapH = 1680;
// 2592 × 1680 × 3 = 13,063,680 bytes; a sixteenth is 816,480, four are 52,254,720 and eight are
// 104,509,440.
constexpr std::size_t kSnapBytes = std::size_t{kSnapW} * kSnapH * 3;

// The anchor copies exactly as many bytes as the kernel it is compared with
// writes, between buffers of that size (so neither fits in cache unless the
// kernel's output does too): 816480 bytes for the reduction, one 2592 × 1680
// picture for gains, rotation and mirroring, four for doubling, eight for
// widening. All picture rows are timed in wall-clock time, so the two-thread
// figures are real throughput.
void BM_memcpy(benchmark::State& s) {
    const std::size_t bytes = static_cast<std::size_t>(s.range(0));
    auto in = noise(bytes);
    std::vector<uint8_t> out(bytes);
    for (auto _ : s) {
        std::memcpy(out.data(), in.data(), bytes);
        // The clobber keeps the compiler from dropping a copy whose result is never read.
        benchmark::ClobberMemory();
    }
    s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * bytes));
}
BENCHMARK(BM_memcpy)
    ->Arg(static_cast<int64_t>(kSnapBytes / 16))
    ->Arg(static_cast<int64_t>(kSnapBytes))
    ->Arg(static_cast<int64_t>(kSnapBytes * 4))
    ->Arg(static_cast<int64_t>(kSnapBytes * 8))
    ->ArgName("bytes")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_apply_gains(benchmark::State& s) {
    threads(s);
    auto pic = noise(kSnapBytes);
    // Gains are applied in place, so every iteration after the first works on bytes the previous
    // one already changed; the throughput counts one picture per call.
    for (auto _ : s) k::apply_gains(pic.data(), kSnapW, kSnapH, 130, 120, 140, 129);
    s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * kSnapBytes));
}
BENCHMARK(BM_apply_gains)->Arg(1)->Arg(2)->ArgName("threads")->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_reduce_by_4(benchmark::State& s) {
    threads(s);
    auto pic = noise(kSnapBytes);
    // Reducing by 4 on each side gives 648 × 420 × 3 = 816,480 bytes, the size of the smallest
    // memcpy row.
    std::vector<uint8_t> out(kSnapBytes / 16);
    for (auto _ : s) k::reduce_by_4(pic.data(), kSnapW, kSnapH, out.data());
    s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * out.size()));
}
BENCHMARK(BM_reduce_by_4)->Arg(1)->Arg(2)->ArgName("threads")->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_rotate(benchmark::State& s) {
    threads(s);
    auto pic = noise(kSnapBytes);
    std::vector<uint8_t> out(kSnapBytes);
    for (auto _ : s) k::rotate_clockwise(pic.data(), kSnapW, kSnapH, out.data());
    s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * kSnapBytes));
}
BENCHMARK(BM_rotate)->Arg(1)->Arg(2)->ArgName("threads")->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_mirror(benchmark::State& s) {
    threads(s);
    auto pic = noise(kSnapBytes);
    std::vector<uint8_t> out(kSnapBytes);
    for (auto _ : s) k::mirror_horizontal(pic.data(), kSnapW, kSnapH, out.data());
    s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * kSnapBytes));
}
BENCHMARK(BM_mirror)->Arg(1)->Arg(2)->ArgName("threads")->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_interpolate_2x(benchmark::State& s) {
    threads(s);
    auto pic = noise(kSnapBytes);
    std::vector<uint8_t> out(kSnapBytes * 4);
    // The sizes passed are the output's, 5184 × 3360, so the output is four pictures' worth of
    // bytes, matching the ×4 memcpy row.
    for (auto _ : s) k::interpolate_2x(pic.data(), out.data(), 2 * kSnapW, 2 * kSnapH);
    s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * out.size()));
}
BENCHMARK(BM_interpolate_2x)->Arg(1)->Arg(2)->ArgName("threads")->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_widen_to_16(benchmark::State& s) {
    threads(s);
    auto pic = noise(kSnapBytes * 4);
    // Widening to 16 bits doubles the byte count: four pictures in, eight out, matching the ×8
    // memcpy row.
    std::vector<uint8_t> out(pic.size() * 2);
    for (auto _ : s) k::widen_to_16(pic.data(), pic.size(), out.data());
    s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * out.size()));
}
BENCHMARK(BM_widen_to_16)->Arg(1)->Arg(2)->ArgName("threads")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
