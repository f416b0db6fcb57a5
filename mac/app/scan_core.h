// The widget-free heart of both scanner programs: the kept frame, the live
// picture, the gains, the strip of twelve slots with the working picture,
// and saving. The window controller and tollvane-cli drive the same object,
// so a scan saved by either gives the same file.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tollvane::mac {

inline constexpr int kFrameWidth = 2592;
inline constexpr int kFrameHeight = 1680;
inline constexpr std::size_t kFrameBytes = 13063680;  // 2592 × 1680 × 3
inline constexpr int kLiveWidth = 648;
inline constexpr int kLiveHeight = 420;
inline constexpr int kSlotCount = 12;
inline constexpr uint8_t kEmptyValue = 243;  // the placeholder's grey
inline constexpr int kJpegQuality = 90;      // compression factor 0.9

// Four gains, 128 = unity, never negative.
struct Gains {
    int ev = 128;
    int red = 128;
    int green = 128;
    int blue = 128;
};

struct snap_slot {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t dpi = 1800;
    std::vector<uint8_t> pixels;  // packed RGB, gains applied
};

enum class SaveFormat : uint8_t { Jpeg = 0, Tiff = 1 };

// A picture to show: packed RGB rows of width × 3 bytes.
struct PictureRef {
    int width = 0;
    int height = 0;
    const uint8_t* pixels = nullptr;
    explicit operator bool() const { return pixels != nullptr && width > 0 && height > 0; }
};

enum class SnapshotResult { Stored, Full, NoFrame };

struct SaveReport {
    bool wrongPath = false;           // the folder test failed; nothing changed
    std::vector<std::string> written; // file names, in slot order
    std::vector<std::string> errors;  // one line per scan that stayed in its slot
    bool ok() const { return !wrongPath && errors.empty(); }
};

class ScanCore {
public:
    ScanCore();

    // Called while a snapshot or save waits for a live update or sleep to
    // end (every 100 ms); the window pumps its events here so that the wake
    // notification still arrives. Without one the wait just sleeps.
    std::function<void()> waitHook;

    // --- scanner start-up: buffers, slots and flags as at start
    void ScannerInit();
    void ScannerClose();  // frees the large buffers

    // --- the kept frame (guarded by img_mutex)
    void keepFrame(const uint8_t* data, std::size_t size);
    std::vector<uint8_t> copyFrame();
    std::size_t currentSize();

    // --- live picture: decode, reduce to 648 × 420, apply the gains.
    // False (and the previous live picture kept) when the frame does not
    // decode to a 2592 × 1680 picture.
    bool makeLive(const uint8_t* jpeg, std::size_t size);
    PictureRef liveImage() const { return {kLiveWidth, kLiveHeight, live_image.data()}; }

    // --- snapshots. frameSource yields the encoded frame to scan (the kept
    // frame, or a camera poll in the direct build).
    SnapshotResult doSnapshot(const std::function<std::vector<uint8_t>()>& frameSource);
    int set_snap_image(int slot);
    int get_snap_image(int slot);
    void swapSnapImage(int a, int b);
    PictureRef getRotateSnap(int slot);
    PictureRef getMirrorSnap(int slot);
    // The selected slot's transform; empty when there is nothing to change.
    PictureRef rotateSelected();
    PictureRef mirrorSelected();
    // Selects a filled slot; false for an empty one (nothing changes).
    bool selectSnap(int slot);
    // Deletes the selected slot and closes the gap. True if a scan was deleted.
    bool deleteImage();
    PictureRef snapImage() const { return {int(snap_width), int(snap_height), snap_image.data()}; }
    PictureRef slotPicture(int slot) const;
    PictureRef emptyPicture() const { return {kFrameWidth, kFrameHeight, empty_pixels.data()}; }
    void set1800DPI() { snap_dpi = 1800; }
    void set3000DPI() { snap_dpi = 3600; }

    // --- gains (clamped at 0)
    void setGains(const Gains& g);
    const Gains& gains() const { return gains_; }

    // --- saving
    // The picture of a slot at its saving resolution (8 or 16 bits per sample).
    // Takes over the slot's size and dpi; an 1800-dpi picture is the slot's
    // own pixels, valid until the slot changes.
    PictureRef getInterpolated(int slot);
    // The slot's picture at its saving resolution as a JPEG at kJpegQuality,
    // the same bytes as EncodeJpegRgb of getInterpolated(slot). A 3600-dpi
    // picture is doubled a band at a time as the encoder takes its rows,
    // never whole: writing and re-reading 52 MB per scan cost more than the
    // doubling itself. Takes over the slot's size and dpi as getInterpolated.
    bool encodeJpeg(int slot, std::vector<uint8_t>& out, std::string& error);
    // 16-bit samples, native order; width and height through the arguments.
    const uint16_t* getInterpolated48(int slot, int& width, int& height);
    // True if path names a folder, tested in full whatever its length.
    static bool isFolder(const std::string& path);
    SaveReport saveImage(const std::string& path);

    // State, public like the controller's fields it stands for.
    int snapCount = 0;
    int snapFocus = -1;
    int fileCount = 1;
    uint32_t snap_width = kFrameWidth;
    uint32_t snap_height = kFrameHeight;
    uint32_t snap_dpi = 1800;
    SaveFormat save_format = SaveFormat::Jpeg;
    bool preview_enable = false;
    bool capture_enable = false;
    bool save_enable = false;
    bool sleep_enable = false;

    const snap_slot& slot(int i) const { return snap_slots[i]; }

private:
    void waitWhileBusy(bool forSave);
    bool decodeFrame(const uint8_t* data, std::size_t size, std::vector<uint8_t>& rgb);

    std::mutex img_mutex;
    std::vector<uint8_t> current_frame;
    std::size_t current_size = 0;

    std::vector<uint8_t> snap_image;
    std::vector<uint8_t> live_image;
    std::vector<uint8_t> turn_buffer;
    std::vector<uint8_t> empty_pixels;
    std::vector<uint8_t> interp_buffer;
    std::vector<uint8_t> band_buffer;  // doubled rows on their way to the encoder
    std::vector<uint8_t> deep_buffer;  // 16-bit little-endian samples
    std::vector<uint8_t> decoded_;
    snap_slot snap_slots[kSlotCount];
    Gains gains_;
};

}  // namespace tollvane::mac
