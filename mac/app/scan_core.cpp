/*
 * Keeps the scanner's latest compressed frame and turns frames into a reduced live picture or into
 * stored scans, which it can then write to a folder. Frames pass through decodeFrame, which
 * accepts only the scanner's full frame size. Gains are applied at that point, so changing them
 * affects only later pictures. Stored scans live in kSlotCount slots, of which the first snapCount
 * are in use, and snapFocus marks the selected one. snap_image is a shared working picture that
 * set_snap_image and get_snap_image copy to and from a slot. waitWhileBusy polls the
 * capture_enable and save_enable flags so that a snapshot waits for a running save and a save for
 * a running capture. Only the frame accessors take img_mutex.
 */
#include "mac/app/scan_core.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kernels/kernels.h"
#include "platform/imaging/codecs.h"
#include "platform/log/log.h"

namespace tollvane::mac {

// The widened samples are handed to libtiff as native 16-bit numbers.
static_assert(std::endian::native == std::endian::little);

// Construction runs the same reset as ScannerInit, so a fresh core starts with empty slots and all
// flags cleared.
ScanCore::ScanCore() { ScannerInit(); }

// Sizes the working buffers to one full frame and empties every slot, each with dpi 1800.
void ScanCore::ScannerInit() {
    turn_buffer.assign(kFrameBytes, 0);
    empty_pixels.assign(kFrameBytes, kEmptyValue);
    for (auto& s : snap_slots) {
        s.width = 0;
        s.height = 0;
        s.dpi = 1800;
        s.pixels.clear();
        s.pixels.shrink_to_fit();
    }
    preview_enable = capture_enable = save_enable = sleep_enable = false;
    snap_image.assign(kFrameBytes, 0);
    live_image.assign(kFrameBytes, 0);
}

// Frees the working buffers but leaves the slots' pixels in place.
void ScanCore::ScannerClose() {
    for (auto* b : {&empty_pixels, &turn_buffer, &snap_image, &live_image, &interp_buffer,
                    &deep_buffer, &decoded_}) {
        b->clear();
        b->shrink_to_fit();
    }
}

// Copies the compressed frame under img_mutex, so a concurrent copyFrame never sees a half-written
// frame.
void ScanCore::keepFrame(const uint8_t* data, std::size_t size) {
    std::lock_guard lock(img_mutex);
    current_frame.assign(data, data + size);
    current_size = size;
}

std::vector<uint8_t> ScanCore::copyFrame() {
    std::lock_guard lock(img_mutex);
    return std::vector<uint8_t>(current_frame.begin(), current_frame.begin() + current_size);
}

std::size_t ScanCore::currentSize() {
    std::lock_guard lock(img_mutex);
    return current_size;
}

// Decodes into rgb and accepts only the scanner's full frame size; on either failure it logs a
// warning and returns false.
bool ScanCore::decodeFrame(const uint8_t* data, std::size_t size, std::vector<uint8_t>& rgb) {
    int w = 0, h = 0;
    std::string error;
    if (!imaging::DecodeJpegRgb(data, size, w, h, rgb, error)) {
        log::system(log::Level::Warning, "frame does not decode (%zu bytes): %s\n", size,
                    error.c_str());
        return false;
    }
    // Reduction and slots assume the scanner's frame; anything else would
    // read past the picture or leave undefined pixels.
    if (w != kFrameWidth || h != kFrameHeight) {
        log::system(log::Level::Warning, "frame of %d x %d ignored\n", w, h);
        return false;
    }
    return true;
}

// Live path: decode into decoded_, reduce into live_image, then apply the current gains to the
// reduced kLiveWidth by kLiveHeight picture only.
bool ScanCore::makeLive(const uint8_t* jpeg, std::size_t size) {
    if (!decodeFrame(jpeg, size, decoded_)) return false;
    if (live_image.size() < kFrameBytes) live_image.assign(kFrameBytes, 0);
    kernels::reduce_by_4(decoded_.data(), kFrameWidth, kFrameHeight, live_image.data());
    kernels::apply_gains(live_image.data(), kLiveWidth, kLiveHeight, gains_.red, gains_.green,
                         gains_.blue, gains_.ev);
    return true;
}

// Polls every 100 ms, calling waitHook each round. A snapshot (forSave false) waits for preview,
// save and sleep; a save waits for preview, capture and sleep, so neither waits on its own flag.
void ScanCore::waitWhileBusy(bool forSave) {
    while (preview_enable || (forSave ? capture_enable : save_enable) || sleep_enable) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (waitHook) waitHook();
    }
}

SnapshotResult ScanCore::doSnapshot(const std::function<std::vector<uint8_t>()>& frameSource) {
    // Full once snapCount has reached kSlotCount; checked before waiting, so a full strip returns
    // at once.
    if (snapCount > kSlotCount - 1) return SnapshotResult::Full;
    waitWhileBusy(false);
    // Set while the frame is fetched and decoded so that a save waits for it; it is cleared on
    // both exits below.
    capture_enable = true;
    std::vector<uint8_t> frame = frameSource ? frameSource() : std::vector<uint8_t>();
    // No slot is ever filled with undefined pixels: without a decodable
    // frame the strip stays as it was.
    if (frame.empty() || !decodeFrame(frame.data(), frame.size(), decoded_)) {
        capture_enable = false;
        return SnapshotResult::NoFrame;
    }
    // The new scan goes to the first unused slot and becomes the selection: with three scans
    // stored it lands in slot 3, snapFocus becomes 3 and snapCount 4.
    snapFocus = snapCount;
    snap_width = kFrameWidth;
    snap_height = kFrameHeight;
    // decodeFrame's size check is what keeps this fixed-size copy inside the decoded picture.
    std::memcpy(snap_image.data(), decoded_.data(), kFrameBytes);
    kernels::apply_gains(snap_image.data(), kFrameWidth, kFrameHeight, gains_.red, gains_.green,
                         gains_.blue, gains_.ev);
    capture_enable = false;
    set_snap_image(snapFocus);
    if (snapCount < kSlotCount) ++snapCount;
    return SnapshotResult::Stored;
}

// Copies width × height × 3 bytes of the working picture into slot s, along with its size and dpi.
// Returns -1 for an index outside the slots and 0 otherwise.
int ScanCore::set_snap_image(int s) {
    if (s < 0 || s >= kSlotCount) return -1;
    auto& slot = snap_slots[s];
    slot.width = snap_width;
    slot.height = snap_height;
    slot.dpi = snap_dpi;
    const std::size_t bytes = std::size_t(snap_width) * snap_height * 3;
    slot.pixels.assign(snap_image.begin(), snap_image.begin() + bytes);
    return 0;
}

// The reverse copy: slot s becomes the working picture and its dpi is the return value, so callers
// test for a negative result rather than zero.
int ScanCore::get_snap_image(int s) {
    if (s < 0 || s >= kSlotCount) return -1;
    const auto& slot = snap_slots[s];
    snap_width = slot.width;
    snap_height = slot.height;
    snap_dpi = slot.dpi;
    std::copy(slot.pixels.begin(), slot.pixels.end(), snap_image.begin());
    return int(slot.dpi);
}

// Swaps the whole slot records, pixel buffers included, so reordering moves buffers rather than
// copying pixel data.
void ScanCore::swapSnapImage(int a, int b) {
    if (a < 0 || a >= kSlotCount || b < 0 || b >= kSlotCount) return;
    std::swap(snap_slots[a], snap_slots[b]);
}

// Loads the slot, copies it to turn_buffer and rotates it back into the working picture with the
// sizes swapped: a 4 × 3 picture comes back 3 × 4. The result is stored back in the slot, and the
// returned view is of the working picture.
PictureRef ScanCore::getRotateSnap(int s) {
    if (get_snap_image(s) < 0 || snap_slots[s].pixels.empty()) return {};
    const int w = int(snap_width), h = int(snap_height);
    std::memcpy(turn_buffer.data(), snap_image.data(), kFrameBytes);
    kernels::rotate_clockwise(turn_buffer.data(), w, h, snap_image.data());
    snap_width = uint32_t(h);
    snap_height = uint32_t(w);
    set_snap_image(s);
    return snapImage();
}

// Same round trip as getRotateSnap, without the size change.
PictureRef ScanCore::getMirrorSnap(int s) {
    if (get_snap_image(s) < 0 || snap_slots[s].pixels.empty()) return {};
    std::memcpy(turn_buffer.data(), snap_image.data(), kFrameBytes);
    kernels::mirror_horizontal(turn_buffer.data(), int(snap_width), int(snap_height),
                               snap_image.data());
    set_snap_image(s);
    return snapImage();
}

// Needs at least one stored scan and a selection; otherwise it returns an empty picture.
PictureRef ScanCore::rotateSelected() {
    if (snapCount < 1 || snapFocus < 0) return {};
    return getRotateSnap(snapFocus);
}

PictureRef ScanCore::mirrorSelected() {
    if (snapCount < 1 || snapFocus < 0) return {};
    return getMirrorSnap(snapFocus);
}

// Only slots below snapCount can be selected, so an empty slot never gets focus.
bool ScanCore::selectSnap(int s) {
    if (s < 0 || s >= snapCount) return false;
    snapFocus = s;
    return true;
}

// Removes the selected scan by swapping it step by step to the end of the used slots, which keeps
// the others in order. With four scans and focus 1, swaps (1,2) and (2,3) give the order 0, 2, 3,
// 1; the count drops to 3 and focus moves to the last scan, slot 2. The removed pixels stay in
// slot 3 until a snapshot overwrites them.
bool ScanCore::deleteImage() {
    if (snapCount == 0) {
        snapFocus = -1;
        return false;
    }
    if (snapFocus < 0) return false;
    for (int i = snapFocus; i < snapCount - 1; ++i) swapSnapImage(i, i + 1);
    --snapCount;
    snapFocus = snapCount - 1;
    return true;
}

// A view into the slot's own pixels, valid only while that slot's pixels are not replaced.
PictureRef ScanCore::slotPicture(int s) const {
    if (s < 0 || s >= kSlotCount || snap_slots[s].pixels.empty()) return {};
    const auto& slot = snap_slots[s];
    return {int(slot.width), int(slot.height), slot.pixels.data()};
}

// Negative gains are raised to 0. Because gains are applied when a frame is decoded, stored scans
// keep the gains they were taken with.
void ScanCore::setGains(const Gains& g) {
    gains_.ev = std::max(0, g.ev);
    gains_.red = std::max(0, g.red);
    gains_.green = std::max(0, g.green);
    gains_.blue = std::max(0, g.blue);
}

PictureRef ScanCore::getInterpolated(int s) {
    if (s < 0 || s >= kSlotCount) return {};
    // The slot's size and dpi become the working ones as when it is loaded,
    // but its pixels are read where they are: copying 13 MB into the working
    // picture first was a whole extra pass over memory per saved scan, and
    // nothing reads the working picture before a load or snapshot replaces it.
    const snap_slot& slot = snap_slots[s];
    snap_width = slot.width;
    snap_height = slot.height;
    snap_dpi = slot.dpi;
    if (slot.pixels.empty()) return {};
    // At 1800 dpi the slot is returned at its own size. Any other dpi gives a picture doubled in
    // both directions in interp_buffer, four times the bytes: a W × H slot becomes 2W × 2H.
    if (snap_dpi == 1800) return {int(snap_width), int(snap_height), slot.pixels.data()};
    if (interp_buffer.empty()) interp_buffer.resize(kFrameBytes * 4);
    const int w = int(snap_width) * 2, h = int(snap_height) * 2;
    kernels::interpolate_2x(slot.pixels.data(), interp_buffer.data(), w, h);
    return {w, h, interp_buffer.data()};
}

bool ScanCore::encodeJpeg(int s, std::vector<uint8_t>& out, std::string& error) {
    if (s < 0 || s >= kSlotCount) {
        error = "no such slot";
        return false;
    }
    const snap_slot& slot = snap_slots[s];
    snap_width = slot.width;
    snap_height = slot.height;
    snap_dpi = slot.dpi;
    if (slot.pixels.empty()) {
        error = "empty slot";
        return false;
    }
    // At native resolution the slot goes to the encoder in one piece; other dpi values are doubled
    // band by band rather than into interp_buffer.
    if (snap_dpi == 1800)
        return imaging::EncodeJpegRgb(slot.pixels.data(), int(snap_width), int(snap_height),
                                      kJpegQuality, out, error);
    // 16 source rows: about 500 KB of doubled rows, which stay in cache
    // between the doubling and the encoder.
    constexpr int kBandRows = 32;
    const int w = int(snap_width) * 2, h = int(snap_height) * 2;
    // Holds one band of 32 doubled rows, each w pixels of 3 bytes, refilled by the row callback
    // for rows first to first+count.
    band_buffer.resize(std::size_t(w) * 3 * kBandRows);
    const uint8_t* src = slot.pixels.data();
    return imaging::EncodeJpegRgbRows(
        w, h, kJpegQuality, kBandRows,
        [&](int first, int count) -> const uint8_t* {
            return kernels::interpolate_2x_rows(src, band_buffer.data(), w, h, first,
                                                first + count)
                       ? band_buffer.data()
                       : nullptr;
        },
        out, error);
}

// Produces the 48-bit form for TIFF: the 8-bit samples of getInterpolated are widened into
// deep_buffer, which is sized for a doubled frame at two bytes per sample. The pointer stays valid
// until the next call overwrites deep_buffer.
const uint16_t* ScanCore::getInterpolated48(int s, int& width, int& height) {
    PictureRef p = getInterpolated(s);
    if (!p) return nullptr;
    if (deep_buffer.empty()) deep_buffer.resize(kFrameBytes * 8);
    const std::size_t count = std::size_t(p.width) * p.height * 3;
    kernels::widen_to_16(p.pixels, count, deep_buffer.data());
    width = p.width;
    height = p.height;
    return reinterpret_cast<const uint16_t*>(deep_buffer.data());
}

// True when OpenFolder can open path as a folder; the descriptor is closed at once.
bool ScanCore::isFolder(const std::string& path) {
    std::string error;
    const int fd = imaging::OpenFolder(path, error);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

namespace {

// Six-digit zero-padded names: number 7 gives IMG_000007.jpg or IMG_000007.tiff.
std::string fileName(int number, SaveFormat format) {
    char name[32];
    std::snprintf(name, sizeof name, format == SaveFormat::Tiff ? "IMG_%06d.tiff" : "IMG_%06d.jpg",
                  number);
    return name;
}

// Any entry counts as taken, a dangling symbolic link included, because the link itself is
// examined rather than its target.
bool nameTaken(int folder, const std::string& name) {
    struct stat st;
    return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

SaveReport ScanCore::saveImage(const std::string& path) {
    SaveReport report;
    std::string error;
    // A folder that cannot be opened is reported before waiting, so no flag is set and the slots
    // are untouched.
    const int folder = imaging::OpenFolder(path, error);
    if (folder < 0) {
        report.wrongPath = true;
        return report;
    }
    waitWhileBusy(true);
    save_enable = true;

    std::vector<int> kept;  // slots whose scan could not be written
    for (int i = 0; i < snapCount; ++i) {
        // Each scan is first written to a temporary file in the folder and only gets its final
        // name through publish.
        imaging::AtomicFile file(folder);
        bool ok = file.ok();
        std::string why = file.error();
        if (ok && save_format == SaveFormat::Tiff) {
            int w = 0, h = 0;
            const uint16_t* deep = getInterpolated48(i, w, h);
            ok = deep != nullptr && imaging::WriteTiff48(file.fd(), file.tempName().c_str(), deep,
                                                         w, h, why);
        } else if (ok) {
            std::vector<uint8_t> jpeg;
            ok = encodeJpeg(i, jpeg, why);
            if (ok && !file.write(jpeg.data(), jpeg.size())) {
                ok = false;
                why = file.error();
            }
        }
        // The first free name at or after fileCount; a name that appears
        // while we publish is skipped, never replaced.
        while (ok) {
            // fileCount advances for every name tried, taken or not: with fileCount 5 and
            // IMG_000005 present, the scan is published as IMG_000006 and fileCount ends at 7.
            std::string name = fileName(fileCount, save_format);
            ++fileCount;
            if (nameTaken(folder, name)) continue;
            if (file.publish(name)) {
                report.written.push_back(name);
                break;
            }
            // If the temporary file has vanished, no further name can help, so the scan fails with
            // the file's error.
            if (!file.exists()) {
                ok = false;
                why = file.error();
            }
        }
        // A failed scan is reported with its 1-based number and kept for the strip.
        if (!ok) {
            char line[64];
            std::snprintf(line, sizeof line, "scan %d: ", i + 1);
            report.errors.push_back(line + why);
            log::system(log::Level::Error, "cannot save scan %d in %s: %s\n", i + 1, path.c_str(),
                        why.c_str());
            kept.push_back(i);
        }
    }
    ::close(folder);

    // Scans that were not written move to the front, in their order.
    for (std::size_t k = 0; k < kept.size(); ++k) swapSnapImage(int(k), kept[k]);
    // Kept indices are ascending, so each swap moves a failed scan forward without disturbing
    // earlier ones. With four scans and failures at 1 and 3, swaps (0,1) and (1,3) leave them in
    // slots 0 and 1, with count 2 and focus 1. Every scan that was written drops out of the strip.
    snapCount = int(kept.size());
    snapFocus = snapCount > 0 ? snapCount - 1 : -1;
    save_enable = false;
    return report;
}

}  // namespace tollvane::mac
