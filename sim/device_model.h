// The simulated scanner's device model: register file, scan-button latch,
// film in the holder, and the image processor that renders what the sensor
// sees into the picture the scanner streams. Faces (USB, video) sit on top.
// Thread-safe: every method may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "scanner/color_matrix.h"
#include "scanner/film.h"
#include "scanner/models.h"

namespace tollvane::sim {

// Faults a test or the demo switches on.
struct Faults {
    std::atomic<bool> absent{false};          // the device is not on the bus
    std::atomic<bool> heldByOther{false};     // another client holds it (exclusive)
    std::atomic<int> heldAttempts{0};         // >0: held for this many more open attempts
    std::atomic<bool> noConfiguration{false}; // bNumConfigurations 0, no configuration
    std::atomic<bool> noStreamingEndpoint{false};
    std::atomic<int> failClaimInterface{-1};  // interface number whose claim fails
    std::atomic<bool> failSetAlternate{false};
    std::atomic<bool> failProbeSet{false};
    std::atomic<bool> failProbeGet{false};
    std::atomic<bool> failCommit{false};
    std::atomic<int> probeFrameIndexOverride{0};  // >0: GET_CUR answers this frame index
    std::atomic<bool> failReset{false};
    std::atomic<int> failRegister{-1};        // register address whose control stalls
    std::atomic<int> failRegisterStage{0};    // 0: both transfers, 1: SET_CUR only, 2: GET_CUR only
    std::atomic<int> stallBulkReads{0};       // the next N bulk reads stall
    std::atomic<bool> holdBulk{false};        // bulk reads block until aborted
    std::atomic<int> disconnectAfterPayloads{-1};  // unplug after this many more payloads
    std::atomic<int> dropPayloadEvery{0};     // lose every Nth payload
    std::atomic<int> corruptPayloadEvery{0};  // flip bytes in every Nth payload
    std::atomic<bool> oversizedHeader{false}; // bHeaderLength 13 on every payload
    std::atomic<bool> undecodableJpeg{false}; // frames hold markers around garbage

    // Counters, not faults.
    std::atomic<int> captureAttempts{0};
};

struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;  // packed R, G, B; top row first
};

class DeviceModel {
public:
    explicit DeviceModel(scanner::ScannerModel model = scanner::ScannerModel::Model6366,
                         scanner::FilmType loaded = scanner::FilmType::Negative);

    scanner::ScannerModel model() const { return model_; }
    uint16_t productId() const;

    uint8_t readRegister(uint16_t address);
    void writeRegister(uint16_t address, uint8_t value);
    // The power-on value of a register.
    static uint8_t powerOnValue(scanner::ScannerModel model, uint16_t address);
    // Back to power-on register values (a power cycle; a USB reset keeps them).
    void powerOn();

    void pressButton();
    void loadFilm(scanner::FilmType film);
    scanner::FilmType loadedFilm() const;
    // The film type the processor is set for (RegFilmType).
    scanner::FilmType processorFilmType() const;
    scanner::Matrix3 colorMatrix() const;
    int brightness() const;
    void setBrightness(int value);

    // Counts every change that alters the streamed picture.
    uint64_t imageVersion() const;

    // The processor's output picture at the given size.
    RgbImage render(int width, int height) const;
    // The same as a JPEG, cached per picture state and size.
    std::shared_ptr<const std::vector<uint8_t>> jpegFrame(int width, int height);

    Faults& faults() { return faults_; }

    // Unplug and plug back in (fault "disconnect").
    void unplug() { plugged_ = false; }
    void replug() { plugged_ = true; }
    bool plugged() const { return plugged_ && !faults_.absent; }

private:
    const scanner::ScannerModel model_;
    mutable std::mutex mutex_;
    std::array<uint8_t, 65536> registers_{};
    scanner::FilmType loaded_;
    scanner::FilmType processorFilm_ = scanner::FilmType::Negative;
    scanner::Matrix3 matrix_{};
    int brightness_ = 0;
    uint64_t version_ = 1;

    struct CachedJpeg {
        uint64_t version = 0;
        int width = 0, height = 0;
        std::shared_ptr<const std::vector<uint8_t>> bytes;
    } cache_;
    std::mutex cacheMutex_;

    Faults faults_;
    std::atomic<bool> plugged_{true};
};

}  // namespace tollvane::sim
