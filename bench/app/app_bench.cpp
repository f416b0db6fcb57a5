// The scanner programs' two heavy paths beside libjpeg-turbo doing only the
// codec work: one live tick (fetch from the simulated scanner through the
// direct link, decode, reduce to 648 × 420, gains; goal ≤ 1.3 × decoding the
// same frame) and saving twelve 3600-dpi scans as JPEG through ScanCore
// (goal ≤ 1.3 × encoding the twelve 5184 × 3360 pictures at quality 90).
// Breakdown rows show where the difference goes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

#include <jpeglib.h>

#include "kernels/kernels.h"
#include "mac/app/direct_link.h"
#include "mac/app/scan_core.h"
#include "mac/app/sim_options.h"
#include "platform/imaging/codecs.h"
#include "scanner/registers.h"

using namespace tollvane;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

namespace {

// The simulated scanner streaming at its own 10 frames per second, opened
// once: a camera start costs far more than a tick and is not what is timed.
struct Scanner {
    mac::Simulation sim;
    std::unique_ptr<mac::DirectLink> link;
    Scanner() {
        std::string error;
        sim = *mac::makeSimulation("--simulate", error, sim::Pacing::RealTime);
        link = std::make_unique<mac::DirectLink>(sim.context);
        link->attempts = 3;
        if (link->open() != 0) {
            std::fprintf(stderr, "bench_app: the simulated scanner did not open\n");
            std::exit(1);
        }
        link->writeRegister(scanner::RegFilmType, 0);
    }
    // Waits for the next frame (the poll interval is idle time, not work).
    Bytes frame() {
        for (;;) {
            auto f = link->fetchFrame();
            if (f.status == mac::FrameFetch::Status::Frame) return std::move(f.bytes);
            if (f.status == mac::FrameFetch::Status::Failed) std::exit(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

Scanner& scannerOnce() {
    static Scanner s;
    return s;
}

const Bytes& sampleFrame() {
    static const Bytes f = scannerOnce().frame();
    return f;
}

struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

[[noreturn]] void onError(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}

// libjpeg-turbo alone: every row pointer handed over at once, so the library
// decodes as many rows per call as it likes straight into the picture.
bool decodeAlone(const Bytes& jpeg, Bytes& rgb, std::vector<JSAMPROW>& rows) {
    jpeg_decompress_struct cinfo{};
    JpegError err{};
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = onError;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, jpeg.data(), jpeg.size());
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    const std::size_t stride = std::size_t(cinfo.output_width) * 3;
    rgb.resize(stride * cinfo.output_height);
    rows.resize(cinfo.output_height);
    for (JDIMENSION y = 0; y < cinfo.output_height; ++y) rows[y] = rgb.data() + y * stride;
    while (cinfo.output_scanline < cinfo.output_height)
        jpeg_read_scanlines(&cinfo, rows.data() + cinfo.output_scanline,
                            cinfo.output_height - cinfo.output_scanline);
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

// libjpeg-turbo alone: defaults at quality 90 into memory, all rows at once.
std::size_t encodeAlone(const uint8_t* rgb, int w, int h, std::vector<JSAMPROW>& rows) {
    jpeg_compress_struct cinfo{};
    JpegError err{};
    unsigned char* out = nullptr;
    unsigned long size = 0;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = onError;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::free(out);
        return 0;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = JDIMENSION(w);
    cinfo.image_height = JDIMENSION(h);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, mac::kJpegQuality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    rows.resize(std::size_t(h));
    for (int y = 0; y < h; ++y) rows[y] = const_cast<uint8_t*>(rgb) + std::size_t(y) * w * 3;
    while (cinfo.next_scanline < cinfo.image_height)
        jpeg_write_scanlines(&cinfo, rows.data() + cinfo.next_scanline,
                             cinfo.image_height - cinfo.next_scanline);
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::free(out);
    return size;
}

// ---- live tick

void BM_DecodeAlone(benchmark::State& state) {
    const Bytes& jpeg = sampleFrame();
    Bytes rgb;
    std::vector<JSAMPROW> rows;
    for (auto _ : state) {
        if (!decodeAlone(jpeg, rgb, rows)) state.SkipWithError("frame does not decode");
        benchmark::DoNotOptimize(rgb.data());
    }
    state.counters["frame_bytes"] = double(jpeg.size());
}

// The production tick: the fetch that brings a frame, keeping it, and
// makeLive. Each iteration waits for a new frame untimed, because the
// scanner sends ten a second and the empty polls before it are idle.
void BM_LiveTick(benchmark::State& state) {
    Scanner& s = scannerOnce();
    mac::ScanCore core;
    double fetchSeconds = 0;
    for (auto _ : state) {
        for (;;) {
            const auto start = Clock::now();
            auto f = s.link->fetchFrame();
            if (f.status == mac::FrameFetch::Status::Failed) {
                state.SkipWithError("fetch failed");
                break;
            }
            if (f.status == mac::FrameFetch::Status::Frame) {
                core.keepFrame(f.bytes.data(), f.bytes.size());
                const auto kept = Clock::now();
                const bool ok = core.makeLive(f.bytes.data(), f.bytes.size());
                const auto end = Clock::now();
                fetchSeconds += std::chrono::duration<double>(kept - start).count();
                state.SetIterationTime(std::chrono::duration<double>(end - start).count());
                if (!ok) state.SkipWithError("frame does not decode");
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    state.counters["fetch_keep_ms"] =
        benchmark::Counter(fetchSeconds * 1e3 / double(state.iterations()));
}

// The anchor under the tick's conditions: each frame as it arrives (caches
// and clocks as between two ticks), decoded by libjpeg-turbo alone.
void BM_DecodeAloneEachFrame(benchmark::State& state) {
    Scanner& s = scannerOnce();
    Bytes rgb;
    std::vector<JSAMPROW> rows;
    for (auto _ : state) {
        const Bytes jpeg = s.frame();
        const auto start = Clock::now();
        if (!decodeAlone(jpeg, rgb, rows)) state.SkipWithError("frame does not decode");
        benchmark::DoNotOptimize(rgb.data());
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}

// Breakdown: the production decode and makeLive on the sample frame.
void BM_ProductionDecode(benchmark::State& state) {
    const Bytes& jpeg = sampleFrame();
    Bytes rgb;
    int w = 0, h = 0;
    std::string error;
    for (auto _ : state) {
        if (!imaging::DecodeJpegRgb(jpeg.data(), jpeg.size(), w, h, rgb, error))
            state.SkipWithError("frame does not decode");
        benchmark::DoNotOptimize(rgb.data());
    }
}

void BM_MakeLive(benchmark::State& state) {
    const Bytes& jpeg = sampleFrame();
    mac::ScanCore core;
    for (auto _ : state)
        if (!core.makeLive(jpeg.data(), jpeg.size())) state.SkipWithError("frame does not decode");
}

// ---- saving

// Twelve 3600-dpi scans of the sample frame, as the snapshot button fills
// the strip.
void fillStrip(mac::ScanCore& core) {
    core.set3000DPI();
    core.save_format = mac::SaveFormat::Jpeg;
    core.keepFrame(sampleFrame().data(), sampleFrame().size());
    for (int i = 0; i < mac::kSlotCount; ++i)
        core.doSnapshot([&] { return core.copyFrame(); });
}

struct TempFolder {
    fs::path path;
    TempFolder() {
        std::string tmpl = (fs::temp_directory_path() / "tollvane-bench-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempFolder() { fs::remove_all(path); }
    void empty() {
        for (auto& e : fs::directory_iterator(path)) fs::remove(e.path());
    }
};

void BM_SaveTwelveAlone(benchmark::State& state) {
    // The very pictures the save path encodes: each slot doubled.
    mac::ScanCore core;
    fillStrip(core);
    std::vector<Bytes> pictures;
    int w = 0, h = 0;
    for (int i = 0; i < mac::kSlotCount; ++i) {
        mac::PictureRef p = core.getInterpolated(i);
        w = p.width;
        h = p.height;
        pictures.emplace_back(p.pixels, p.pixels + std::size_t(w) * h * 3);
    }
    std::vector<JSAMPROW> rows;
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        for (const auto& p : pictures) bytes += encodeAlone(p.data(), w, h, rows);
    }
    state.counters["jpeg_MB_each"] = double(bytes) / mac::kSlotCount / 1e6;
    state.counters["width"] = w;
    state.counters["height"] = h;
}

void BM_SaveTwelve(benchmark::State& state) {
    TempFolder folder;
    mac::ScanCore core;
    for (auto _ : state) {
        state.PauseTiming();
        folder.empty();
        fillStrip(core);
        state.ResumeTiming();
        const auto report = core.saveImage(folder.path.string());
        if (report.written.size() != std::size_t(mac::kSlotCount))
            state.SkipWithError("not every scan was written");
    }
}

// Breakdown: the save path's picture work without the files (doubling a
// band at a time straight into the encoder), and the files without the
// picture work.
void BM_SaveTwelveNoFiles(benchmark::State& state) {
    mac::ScanCore core;
    fillStrip(core);
    Bytes jpeg;
    std::string error;
    for (auto _ : state) {
        for (int i = 0; i < mac::kSlotCount; ++i) {
            if (!core.encodeJpeg(i, jpeg, error)) state.SkipWithError("encoding failed");
        }
    }
}

// The doubling alone, in the save path's bands of 32 output rows.
void BM_SaveTwelveDoublingOnly(benchmark::State& state) {
    mac::ScanCore core;
    fillStrip(core);
    constexpr int kBand = 32;
    const int w = mac::kFrameWidth * 2, h = mac::kFrameHeight * 2;
    Bytes band(std::size_t(w) * 3 * kBand);
    for (auto _ : state)
        for (int i = 0; i < mac::kSlotCount; ++i)
            for (int y = 0; y < h; y += kBand) {
                kernels::interpolate_2x_rows(core.slot(i).pixels.data(), band.data(), w, h, y,
                                             std::min(h, y + kBand));
                benchmark::DoNotOptimize(band.data());
            }
}

void BM_SaveTwelveEncoderOnly(benchmark::State& state) {
    mac::ScanCore core;
    fillStrip(core);
    std::vector<Bytes> pictures;
    int w = 0, h = 0;
    for (int i = 0; i < mac::kSlotCount; ++i) {
        mac::PictureRef p = core.getInterpolated(i);
        w = p.width;
        h = p.height;
        pictures.emplace_back(p.pixels, p.pixels + std::size_t(w) * h * 3);
    }
    Bytes jpeg;
    std::string error;
    for (auto _ : state)
        for (const auto& p : pictures)
            if (!imaging::EncodeJpegRgb(p.data(), w, h, mac::kJpegQuality, jpeg, error))
                state.SkipWithError("encoding failed");
}

void BM_SaveTwelveFilesOnly(benchmark::State& state) {
    mac::ScanCore core;
    fillStrip(core);
    const mac::PictureRef p = core.getInterpolated(0);
    Bytes jpeg;
    std::string error;
    imaging::EncodeJpegRgb(p.pixels, p.width, p.height, mac::kJpegQuality, jpeg, error);
    TempFolder folder;
    for (auto _ : state) {
        state.PauseTiming();
        folder.empty();
        state.ResumeTiming();
        std::string error;
        const int fd = imaging::OpenFolder(folder.path.string(), error);
        for (int i = 0; i < mac::kSlotCount; ++i) {
            imaging::AtomicFile file(fd);
            if (!file.write(jpeg.data(), jpeg.size()) ||
                !file.publish("IMG_" + std::to_string(i) + ".jpg"))
                state.SkipWithError(file.error().c_str());
        }
        ::close(fd);
    }
}

// The machine is shared: other work only ever adds time, so the fastest
// repetition is reported beside the median.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

BENCHMARK(BM_DecodeAlone)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->ComputeStatistics("min", fastest);
BENCHMARK(BM_LiveTick)->Unit(benchmark::kMillisecond)->UseManualTime()
    ->ComputeStatistics("min", fastest);
BENCHMARK(BM_DecodeAloneEachFrame)->Unit(benchmark::kMillisecond)->UseManualTime()
    ->ComputeStatistics("min", fastest);
BENCHMARK(BM_ProductionDecode)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->ComputeStatistics("min", fastest);
BENCHMARK(BM_MakeLive)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->ComputeStatistics("min", fastest);
BENCHMARK(BM_SaveTwelveAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)
    ->ComputeStatistics("min", fastest);
BENCHMARK(BM_SaveTwelve)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)
    ->ComputeStatistics("min", fastest);
BENCHMARK(BM_SaveTwelveNoFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)
    ->ComputeStatistics("min", fastest);
BENCHMARK(BM_SaveTwelveDoublingOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)
    ->ComputeStatistics("min", fastest);
BENCHMARK(BM_SaveTwelveEncoderOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)
    ->ComputeStatistics("min", fastest);
BENCHMARK(BM_SaveTwelveFilesOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)
    ->ComputeStatistics("min", fastest);

BENCHMARK_MAIN();
