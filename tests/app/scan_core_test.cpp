// The widget-free core on frames of the simulated scanner: slots, dpi
// rules, transforms and saving with its file names and formats.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

#include "kernels/kernels.h"
#include "mac/app/scan_core.h"
#include "platform/imaging/codecs.h"
#include "platform/log/log.h"
#include "sim/device_model.h"

namespace fs = std::filesystem;
using namespace tollvane;
using mac::ScanCore;

namespace {

// Every call reuses one static model, so the film loaded last stays loaded for later calls. The
// frame comes back as JPEG bytes at the core's frame size.
std::vector<uint8_t> simFrame(scanner::FilmType film = scanner::FilmType::Negative) {
    static sim::DeviceModel model;
    model.loadFilm(film);
    return *model.jpegFrame(mac::kFrameWidth, mac::kFrameHeight);
}

// Each instance makes a new uniquely named folder under /tmp through mkdtemp, and deletes the
// whole tree when it is destroyed.
struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/tollvane-app-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
    // The names are sorted so that tests can compare them with an ordered list, whatever order the
    // directory listing returns.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(path)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// SetUp stores the shared frame in the core, so every test can take a snapshot at once. snap()
// passes a callback that copies the kept frame, and snaps(n) fails the test unless each of the n
// snapshots is Stored.
class Core : public ::testing::Test {
protected:
    void SetUp() override { core.keepFrame(frame.data(), frame.size()); }
    mac::SnapshotResult snap() { return core.doSnapshot([this] { return core.copyFrame(); }); }
    void snaps(int n) {
        for (int i = 0; i < n; ++i) ASSERT_EQ(snap(), mac::SnapshotResult::Stored);
    }
    // The frame is built once for the whole fixture, from negative film, so every Core test and
    // every fresh ScanCore below works on the same picture.
    static std::vector<uint8_t> frame;
    ScanCore core;
    // Holds the log output for the lifetime of the test, so WriteFailureKeepsTheScans can search
    // it.
    log::LogCapture logs;
};
std::vector<uint8_t> Core::frame = simFrame();

}  // namespace

// The strip has twelve slots, and the focus follows the newest scan, ending at index 11. A
// thirteenth snapshot is refused as Full and changes neither the count nor the focus.
TEST_F(Core, TwelveSnapshotsThenFull) {
    snaps(12);
    EXPECT_EQ(core.snapCount, 12);
    EXPECT_EQ(core.snapFocus, 11);
    EXPECT_EQ(snap(), mac::SnapshotResult::Full);
    EXPECT_EQ(core.snapCount, 12);
    EXPECT_EQ(core.snapFocus, 11);
}

// The bytes do not decode as a picture. A snapshot of them and a snapshot with no callback both
// report NoFrame. No slot is filled, the focus stays at -1 (nothing selected), and makeLive also
// refuses the bytes.
TEST_F(Core, UndecodableFrameFillsNoSlot) {
    const uint8_t junk[] = {0xFF, 0xD8, 1, 2, 3, 0xFF, 0xD9};
    core.keepFrame(junk, sizeof junk);
    EXPECT_EQ(snap(), mac::SnapshotResult::NoFrame);
    EXPECT_EQ(core.doSnapshot(nullptr), mac::SnapshotResult::NoFrame);
    EXPECT_EQ(core.snapCount, 0);
    EXPECT_EQ(core.snapFocus, -1);
    EXPECT_FALSE(core.makeLive(junk, sizeof junk));
}

// With the second gain at 0, every sampled first-channel value of the stored scan is 0 (one pixel
// in 997 is checked). Resetting the gains afterwards leaves the stored scan as it was, and a new
// live image can still be made from the original frame.
TEST_F(Core, SnapshotAppliesGainsOnce) {
    core.setGains({128, 0, 128, 128});
    snaps(1);
    auto p = core.slotPicture(0);
    ASSERT_TRUE(p);
    for (int i = 0; i < p.width * p.height; i += 997) EXPECT_EQ(p.pixels[i * 3], 0);
    core.setGains({});  // later gains do not touch stored scans
    EXPECT_EQ(core.slotPicture(0).pixels[0], 0);
    ASSERT_TRUE(core.makeLive(frame.data(), frame.size()));
    EXPECT_EQ(core.liveImage().width, 648);
}

// Each case traces filled → selected → remaining count and focus. For example, five scans with
// slot 2 deleted leave 4, with the focus on 3. In every case the expected focus is count − 1, the
// last remaining slot, or -1 when the strip is empty. With selected -1, nothing is selected and
// the delete finds nothing to remove.
TEST_F(Core, DeleteCases) {
    struct Case {
        int filled, selected, count, focus;
    } cases[] = {{5, 2, 4, 3}, {1, 0, 0, -1}, {3, 2, 2, 1}, {0, -1, 0, -1}};
    for (const auto& c : cases) {
        ScanCore fresh;
        fresh.keepFrame(frame.data(), frame.size());
        // The pixel buffer address of each slot is recorded. After the delete, slot i must hold
        // the buffer of old slot i + 1, which shows that the buffers were moved up rather than
        // copied.
        std::vector<const uint8_t*> buffers;
        for (int i = 0; i < c.filled; ++i) {
            fresh.doSnapshot([&] { return fresh.copyFrame(); });
            buffers.push_back(fresh.slot(i).pixels.data());
        }
        if (c.selected >= 0) {
            ASSERT_TRUE(fresh.selectSnap(c.selected));
        }
        fresh.deleteImage();
        EXPECT_EQ(fresh.snapCount, c.count) << c.filled << "/" << c.selected;
        EXPECT_EQ(fresh.snapFocus, c.focus) << c.filled << "/" << c.selected;
        // The later scans moved up by one, in order.
        for (int i = c.selected; i >= 0 && i < c.count; ++i)
            EXPECT_EQ(fresh.slot(i).pixels.data(), buffers[i + 1]);
    }
}

// Selecting slot 5 when only two slots are filled returns false and leaves the focus on the newest
// scan, 1.
TEST_F(Core, SelectEmptySlotChangesNothing) {
    snaps(2);
    EXPECT_FALSE(core.selectSnap(5));
    EXPECT_EQ(core.snapFocus, 1);
    EXPECT_TRUE(core.selectSnap(0));
    EXPECT_EQ(core.snapFocus, 0);
}

// A scan is 2592 × 1680, and one rotation swaps that to 1680 × 2592. Four rotations, or two
// mirrors, restore the exact original pixels.
TEST_F(Core, RotationsAndMirrors) {
    snaps(1);
    const std::vector<uint8_t> original = core.slot(0).pixels;
    core.rotateSelected();
    EXPECT_EQ(core.slot(0).width, 1680u);
    EXPECT_EQ(core.slot(0).height, 2592u);
    for (int i = 0; i < 3; ++i) core.rotateSelected();
    EXPECT_EQ(core.slot(0).width, 2592u);
    EXPECT_EQ(core.slot(0).pixels, original);
    core.mirrorSelected();
    EXPECT_NE(core.slot(0).pixels, original);
    core.mirrorSelected();
    EXPECT_EQ(core.slot(0).pixels, original);
}

// The 3000-dpi setting stores 3600 in the slot. Rotating that slot after switching to 1800 brings
// the slot's 3600 back into the core, so the next snapshot is taken at 3600 too.
TEST_F(Core, RotationLoadsTheSlotsDpi) {
    core.set3000DPI();
    snaps(1);
    core.set1800DPI();
    core.rotateSelected();
    EXPECT_EQ(core.slot(0).dpi, 3600u);
    snaps(1);
    EXPECT_EQ(core.slot(1).dpi, 3600u);
}

// The file counter starts at 1. Saving three scans writes numbers 1 to 3, leaves the counter at 4
// for the next file, and empties the strip. At the default dpi the saved picture keeps the scan's
// 2592 × 1680 size.
TEST_F(Core, SavesThreeJpegsAndCountsOn) {
    TempDir dir;
    snaps(3);
    auto report = core.saveImage(dir.path);
    EXPECT_TRUE(report.ok());
    EXPECT_EQ(dir.files(),
              (std::vector<std::string>{"IMG_000001.jpg", "IMG_000002.jpg", "IMG_000003.jpg"}));
    EXPECT_EQ(core.fileCount, 4);
    EXPECT_EQ(core.snapCount, 0);
    EXPECT_EQ(core.snapFocus, -1);
    // The saved file is the slot's picture at quality 90.
    std::vector<uint8_t> bytes;
    std::string error;
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
    std::ifstream in(dir.path / "IMG_000001.jpg", std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
    ASSERT_TRUE(imaging::DecodeJpegRgb(bytes.data(), bytes.size(), w, h, rgb, error));
    EXPECT_EQ(w, 2592);
    EXPECT_EQ(h, 1680);
}

// A number already taken by a file with the same extension is skipped, so two JPEGs push the new
// one to 3. A TIFF with number 1 does not block IMG_000001.jpg. Existing files keep their 4 bytes
// ("keep"), and exactly one new entry appears in the folder.
TEST_F(Core, NamesAreNeverReplaced) {
    struct Case {
        std::vector<std::string> existing;
        mac::SaveFormat format;
        std::string expected;
    } cases[] = {
        {{"IMG_000001.jpg", "IMG_000002.jpg"}, mac::SaveFormat::Jpeg, "IMG_000003.jpg"},
        {{"IMG_000001.tiff"}, mac::SaveFormat::Jpeg, "IMG_000001.jpg"},
        {{"IMG_000001.tiff", "IMG_000002.tiff"}, mac::SaveFormat::Tiff, "IMG_000003.tiff"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        for (const auto& n : c.existing) std::ofstream(dir.path / n) << "keep";
        ScanCore fresh;
        fresh.keepFrame(frame.data(), frame.size());
        fresh.doSnapshot([&] { return fresh.copyFrame(); });
        fresh.save_format = c.format;
        auto report = fresh.saveImage(dir.path);
        ASSERT_EQ(report.written.size(), 1u);
        EXPECT_EQ(report.written[0], c.expected);
        for (const auto& n : c.existing) EXPECT_EQ(fs::file_size(dir.path / n), 4u);
        // No temporary file is left behind.
        EXPECT_EQ(dir.files().size(), c.existing.size() + 1);
    }
}

// Both formats draw on the one counter. The JPEG takes number 1, so the TIFF after it gets 2, and
// the counter ends at 3.
TEST_F(Core, JpegAndTiffShareTheCounter) {
    TempDir dir;
    snaps(1);
    core.saveImage(dir.path);
    core.save_format = mac::SaveFormat::Tiff;
    snaps(1);
    auto report = core.saveImage(dir.path);
    ASSERT_EQ(report.written.size(), 1u);
    EXPECT_EQ(report.written[0], "IMG_000002.tiff");
    EXPECT_EQ(core.fileCount, 3);
}

// The scan is rotated to 1680 × 2592 and saved at 3000-dpi doubling, which gives 3360 × 5184 with
// 16-bit samples. For example, neighbours 10 and 20 give (10 + 20) / 2 × 256 = 3840. The averaging
// divides before scaling, so the low byte of every sample stays 0.
TEST_F(Core, TiffSamplesAndRotatedDoubledSize) {
    TempDir dir;
    core.setGains({256, 128, 128, 128});  // pushes most samples to 255
    core.set3000DPI();
    snaps(1);
    core.rotateSelected();
    const std::vector<uint8_t> slot = core.slot(0).pixels;
    core.save_format = mac::SaveFormat::Tiff;
    ASSERT_TRUE(core.saveImage(dir.path).ok());
    int w = 0, h = 0;
    std::vector<uint16_t> rgb16;
    std::string error;
    ASSERT_TRUE(imaging::ReadTiff48(dir.path / "IMG_000001.tiff", w, h, rgb16, error)) << error;
    EXPECT_EQ(w, 3360);
    EXPECT_EQ(h, 5184);
    // Every sample is the doubled 8-bit value × 256; corner rules hold.
    const int sw = 1680;
    // s reads the rotated slot, which has width 1680. d reads the saved TIFF, which has width w.
    // Both index interleaved RGB.
    auto s = [&](int x, int y, int c) { return int(slot[(size_t(y) * sw + x) * 3 + c]); };
    auto d = [&](int x, int y, int c) { return int(rgb16[(size_t(y) * w + x) * 3 + c]); };
    bool saw255 = false;
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(d(0, 0, c), s(0, 0, c) * 256);
        EXPECT_EQ(d(1, 0, c), (s(0, 0, c) + s(1, 0, c)) / 2 * 256);
        EXPECT_EQ(d(0, 1, c), (s(0, 0, c) + s(0, 1, c)) / 2 * 256);
        EXPECT_EQ(d(1, 1, c), (s(0, 0, c) + s(1, 0, c) + s(0, 1, c) + s(1, 1, c)) / 4 * 256);
        // The last output pixel copies the last source pixel unchanged, because it has no later
        // neighbour to average with.
        EXPECT_EQ(d(w - 1, h - 1, c), s(sw - 1, 2591, c) * 256);
    }
    // One sample in 101 is checked. 65280 is 255 × 256, and at least one such sample must occur,
    // because the gains saturate most samples.
    for (size_t i = 0; i < rgb16.size(); i += 101) {
        EXPECT_EQ(rgb16[i] & 0xFF, 0);
        saw255 |= rgb16[i] == 65280;
    }
    EXPECT_TRUE(saw255);
}

TEST_F(Core, DoubledJpegIsTheWholePicturesEncoding) {
    // The 3600-dpi save doubles and encodes a band at a time; the file must
    // be byte for byte the encoding of the whole doubled picture.
    TempDir dir;
    core.set3000DPI();
    snaps(2);
    std::vector<std::vector<uint8_t>> expected;
    std::string error;
    for (int i = 0; i < 2; ++i) {
        // At 3600 dpi each 2592 × 1680 scan doubles to 5184 × 3360. That whole picture, encoded in
        // one go at the app's JPEG quality, is the reference.
        const mac::PictureRef p = core.getInterpolated(i);
        ASSERT_EQ(p.width, 5184);
        ASSERT_EQ(p.height, 3360);
        expected.emplace_back();
        ASSERT_TRUE(imaging::EncodeJpegRgb(p.pixels, p.width, p.height, mac::kJpegQuality,
                                           expected.back(), error));
    }
    ASSERT_TRUE(core.saveImage(dir.path).ok());
    for (int i = 0; i < 2; ++i) {
        // Building the name from a single digit is enough here, because only scans 1 and 2 exist.
        std::ifstream in(dir.path / ("IMG_00000" + std::to_string(i + 1) + ".jpg"), std::ios::binary);
        const std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
        EXPECT_TRUE(bytes == expected[i]) << "scan " << i + 1;
    }
}

// The odd size, 37 × 29, lets bands end partway through the encoder's row groups. Band heights of
// 1, 3, 8, 16, the full 29 and an oversized 100 must all ask for rows in order from 0, reach row
// 29 exactly, and produce the same bytes as the one-shot encoder.
TEST(StreamedJpeg, SameBytesForAnyBandAndStopsOnMissingRows) {
    const int w = 37, h = 29;
    std::vector<uint8_t> rgb(std::size_t(w) * h * 3);
    // The fill is a fixed, non-uniform pattern truncated to bytes, so any row that is misplaced
    // changes the output.
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(i * 7 + i / 97);
    std::vector<uint8_t> whole, banded;
    std::string error;
    ASSERT_TRUE(imaging::EncodeJpegRgb(rgb.data(), w, h, 90, whole, error));
    std::vector<uint8_t> band;
    for (int rows : {1, 3, 8, 16, h, 100}) {
        int next = 0;
        ASSERT_TRUE(imaging::EncodeJpegRgbRows(
            w, h, 90, rows,
            [&](int first, int count) -> const uint8_t* {
                EXPECT_EQ(first, next);
                next = first + count;
                band.assign(rgb.begin() + std::ptrdiff_t(first) * w * 3,
                            rgb.begin() + std::ptrdiff_t(first + count) * w * 3);
                return band.data();
            },
            banded, error)) << error;
        EXPECT_EQ(next, h);
        EXPECT_TRUE(banded == whole) << "band " << rows;
    }
    // The callback supplies rows only below 16, and the null returned for the next band must end
    // the encoding with a failure and an error message.
    EXPECT_FALSE(imaging::EncodeJpegRgbRows(
        w, h, 90, 8, [&](int first, int) { return first < 16 ? rgb.data() : nullptr; }, banded,
        error));
    EXPECT_FALSE(error.empty());
}

// Only the first channel is checked. Each new pixel averages its source neighbours with integer
// division: (10 + 20) / 2 = 15, (10 + 20 + 30 + 41) / 4 = 101 / 4 = 25, and (30 + 41) / 2 = 35.
// The original samples stay at the even positions.
TEST(Doubling, CornerExample) {
    // 2 × 2 source doubled: the top-left 3 × 3 block of the worked example.
    const uint8_t v[4] = {10, 20, 30, 41};
    std::vector<uint8_t> src(4 * 3), dst(16 * 3);
    for (int i = 0; i < 4; ++i) src[i * 3] = src[i * 3 + 1] = src[i * 3 + 2] = v[i];
    ASSERT_TRUE(kernels::interpolate_2x(src.data(), dst.data(), 4, 4));
    const int expect[3][3] = {{10, 15, 20}, {20, 25, 30}, {30, 35, 41}};
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x) EXPECT_EQ(dst[(y * 4 + x) * 3], expect[y][x]);
}

TEST_F(Core, WrongPaths) {
    TempDir dir;
    std::ofstream(dir.path / "plain") << "x";
    // A long path (over 256 bytes) to a real folder is tested in full.
    fs::path deep = dir.path;
    // Thirty copies of a 23-character name, each with a separator, make a path of more than 720
    // bytes beneath the temp folder.
    for (int i = 0; i < 30; ++i) deep /= "folder-with-a-long-name";
    fs::create_directories(deep);
    ASSERT_GT(deep.string().size(), 256u);
    struct Case {
        std::string path;
        bool folder;
    } cases[] = {
        {dir.path / "plain", false},
        {dir.path / "missing", false},
        {"", false},
        {deep.string(), true},
        {deep.string() + "/missing", false},
        {(deep / "plain").string(), false},
    };
    // The plain file inside the deep folder is created after the case list but before the checks,
    // so its case tests a real file.
    std::ofstream(deep / "plain") << "x";
    // isFolder is true only for an existing directory. A file, a missing entry, the empty string,
    // a missing child of the deep folder and a file in it are all false.
    for (const auto& c : cases) EXPECT_EQ(ScanCore::isFolder(c.path), c.folder) << c.path;
    snaps(2);
    // A save aimed at a file reports wrongPath and writes nothing. Both scans and the counter,
    // still at 1, are kept, and the same scans can then be saved into the deep folder.
    auto report = core.saveImage(dir.path / "plain");
    EXPECT_TRUE(report.wrongPath);
    EXPECT_EQ(core.snapCount, 2);
    EXPECT_EQ(core.fileCount, 1);
    ASSERT_TRUE(core.saveImage(deep.string()).ok());
    EXPECT_TRUE(fs::exists(deep / "IMG_000001.jpg"));
}

TEST_F(Core, WriteFailureKeepsTheScans) {
    // A file-size limit makes every write fail, for root as well.
    TempDir dir;
    snaps(2);
    // The soft file-size limit is cut to 4096 bytes, and SIGXFSZ is ignored, so an oversized write
    // fails with an error instead of ending the process. Both are restored straight after the
    // save.
    struct rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto report = core.saveImage(dir.path);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);
    EXPECT_FALSE(report.ok());
    // One error is reported per scan. The strip, the focus and the counter are untouched, so the
    // retry after the limit is lifted reuses numbers 1 and 2.
    EXPECT_EQ(report.errors.size(), 2u);
    EXPECT_EQ(core.snapCount, 2);
    EXPECT_EQ(core.snapFocus, 1);
    EXPECT_EQ(core.fileCount, 1);
    EXPECT_TRUE(dir.files().empty());  // no partial file under any name
    EXPECT_TRUE(logs.contains(log::Channel::System, "cannot save scan 1"));
    EXPECT_TRUE(core.saveImage(dir.path).ok());
    EXPECT_EQ(dir.files(), (std::vector<std::string>{"IMG_000001.jpg", "IMG_000002.jpg"}));
}
