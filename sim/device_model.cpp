/*
 * Simulates the scanner's register file and image processor. writeRegister turns writes to the
 * film-type and colour-matrix apply registers into processor state. render turns that state, the
 * loaded film and the brightness into a picture. Each change that can alter the picture bumps
 * version_, and jpegFrame re-encodes only when that version or the size differs from its cache.
 * cacheMutex_ is taken before mutex_.
 */
#include "sim/device_model.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "scanner/registers.h"
#include "platform/imaging/codecs.h"

namespace tollvane::sim {

using namespace tollvane::scanner;

namespace {

// The processor's colour matrix at power-on: RGB to Y, Cb, Cr in 1/256.
constexpr Matrix3 kPowerOnMatrix = {{{77, 150, 29}, {-43, -85, 128}, {128, -107, -21}}};
constexpr Matrix3 kPowerOnOutputMatrix = {{{22, 39, 9}, {-20, -40, 52}, {74, -67, 3}}};
// These are the input levels of the RGB gamma curve's 24 points; powerOnValue stores 255 ×
// (in/255)^0.45 for each.
constexpr int kRgbGammaInputs[24] = {0, 4, 8, 16, 24, 32, 48, 64, 80, 96, 112, 128,
                                     144, 160, 176, 184, 192, 200, 208, 216, 224, 232, 240, 255};
constexpr int kYGammaInputs[18] = {0, 8, 16, 24, 32, 48, 64, 80, 96,
                                   128, 160, 192, 208, 224, 232, 240, 248, 255};

// Orange base of colour negative film, as transmittance per channel.
constexpr double kMask[3] = {0.92, 0.60, 0.36};

double clamp01(double v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }

// The scene on the film, as a positive: sky, sun, hills, a row of colour
// patches and a grey wedge, so that every film type shows something.
void scene(double x, double y, double rgb[3]) {
    // Example: x = 0.55 gives floor(5.5) / 9 = 0.556, and the last tenth of the width reaches 9 /
    // 9 = 1.
    if (y > 0.82) {  // grey wedge of 10 steps
        double g = std::floor(x * 10) / 9.0;
        rgb[0] = rgb[1] = rgb[2] = g;
        return;
    }
    if (y > 0.66) {  // colour patches
        static const double patches[6][3] = {{0.8, 0.1, 0.1}, {0.9, 0.6, 0.1}, {0.9, 0.9, 0.2},
                                             {0.1, 0.6, 0.2}, {0.1, 0.3, 0.8}, {0.5, 0.2, 0.6}};
        int i = std::min(5, static_cast<int>(x * 6));
        double fx = x * 6 - i;
        bool gap = fx < 0.06 || fx > 0.94 || y < 0.68 || y > 0.80;
        for (int c = 0; c < 3; ++c) rgb[c] = gap ? 0.15 : patches[i][c];
        return;
    }
    double hill = 0.48 + 0.06 * std::sin(x * 9.0) + 0.03 * std::sin(x * 23.0 + 1.0);
    if (y > hill) {
        // d runs from 0 at the hill line toward 1 at the patch row, shifting the ground from green
        // toward red.
        double d = (y - hill) / (0.66 - hill + 1e-9);
        rgb[0] = 0.20 + 0.15 * d;
        rgb[1] = 0.45 - 0.15 * d;
        rgb[2] = 0.15;
        return;
    }
    // dy is scaled by 0.65, so the sun is taller than it is wide. sun is 1 inside r 0.08 and fades
    // to 0 at 0.09.
    double dx = x - 0.72, dy = (y - 0.22) * 0.65;
    double r = std::sqrt(dx * dx + dy * dy);
    double sun = clamp01((0.09 - r) / 0.01);
    double t = y / 0.5;
    rgb[0] = clamp01(0.35 + 0.35 * t + sun);
    rgb[1] = clamp01(0.55 + 0.25 * t + 0.9 * sun);
    rgb[2] = clamp01(0.95 - 0.15 * t + 0.5 * sun);
}

}  // namespace

// Registers, processor film and matrix start at power-on values, while the loaded film is kept as
// given.
DeviceModel::DeviceModel(ScannerModel model, FilmType loaded) : model_(model), loaded_(loaded) {
    powerOn();
}

uint16_t DeviceModel::productId() const { return scanner::productId(model_); }

uint8_t DeviceModel::powerOnValue(ScannerModel model, uint16_t address) {
    // Block ranges are tested before the single-register switch. Unlisted addresses read 0, which
    // for RegFilmType means Negative.
    if (address == RegStillFormat) return model == ScannerModel::Model6355 ? 0 : 1;
    if (address >= RegColorMatrix && address < RegColorMatrix + kColorMatrixRegisters)
        return packColorMatrix(kPowerOnMatrix)[address - RegColorMatrix];
    if (address >= RegOutputMatrix && address < RegOutputMatrix + kOutputMatrixRegisters)
        return packOutputMatrix(kPowerOnOutputMatrix)[address - RegOutputMatrix];
    if (address >= RegGammaCurve && address < RegGammaCurve + kGammaCurvePoints) {
        double in = kRgbGammaInputs[address - RegGammaCurve] / 255.0;
        // Example: the second point, input 4, gives 255 × (4/255)^0.45 ≈ 39.3, stored as 39. Input
        // 255 stays 255.
        return static_cast<uint8_t>(std::lround(255.0 * std::pow(in, 0.45)));
    }
    if (address >= RegYGammaCurve && address < RegYGammaCurve + kYGammaCurvePoints)
        return static_cast<uint8_t>(kYGammaInputs[address - RegYGammaCurve]);
    if (address >= RegUvGain && address < RegUvGain + kUvGainRegisters) {
        static const uint8_t uv[4] = {64, 0, 0, 64};
        return uv[address - RegUvGain];
    }
    switch (address) {
    case RegRawGammaEnable: return 0x01;
    case RegYGammaEnable: return 0x02;
    case RegGainR: case RegGainG: case RegGainB: return 128;
    case RegOffsetR: case RegOffsetG: case RegOffsetB: return 64;
    case RegEdgeGain: return 64;
    case RegEdgeThreshold: return 6;
    case RegEdgeHigh: return 0xF0;
    case RegEdgeLow: return 0x10;
    case RegKillerHigh: return 0xE0;
    case RegKillerLow: return 0x20;
    default: return 0;
    }
}

void DeviceModel::powerOn() {
    std::lock_guard lock(mutex_);
    // a is 32-bit so the loop can reach 65536 and stop. A 16-bit counter would wrap to 0 and never
    // end.
    for (uint32_t a = 0; a < registers_.size(); ++a)
        registers_[a] = powerOnValue(model_, static_cast<uint16_t>(a));
    // The processor returns to Negative whatever film is loaded, matching RegFilmType's power-on
    // value of 0.
    processorFilm_ = FilmType::Negative;
    matrix_ = kPowerOnMatrix;
    ++version_;
}

uint8_t DeviceModel::readRegister(uint16_t address) {
    std::lock_guard lock(mutex_);
    return registers_[address];
}

void DeviceModel::writeRegister(uint16_t address, uint8_t value) {
    std::lock_guard lock(mutex_);
    registers_[address] = value;
    // The value is stored first, so the apply path reads the latest RegFilmType. Bytes above 2 are
    // ignored, and the version only moves when the processor's film actually changes.
    if (address == RegFilmType || (address == RegFilmTypeApply && value == 1)) {
        uint8_t film = registers_[RegFilmType];
        if (film <= 2 && static_cast<FilmType>(film) != processorFilm_) {
            processorFilm_ = static_cast<FilmType>(film);
            ++version_;
        }
    } else if (address == RegColorMatrixApply && value == 1) {
        std::array<uint8_t, 15> regs;
        // The matrix registers are read only here, so writes to them show in the picture only
        // after an apply.
        std::copy_n(registers_.begin() + RegColorMatrix, regs.size(), regs.begin());
        matrix_ = unpackColorMatrix(regs);
        ++version_;
    }
}

void DeviceModel::pressButton() {
    std::lock_guard lock(mutex_);
    registers_[RegButtonLatch] = 1;
}

void DeviceModel::loadFilm(FilmType film) {
    std::lock_guard lock(mutex_);
    // The processor film is untouched, so a loaded film that differs from RegFilmType renders
    // mis-processed until the film type is set.
    loaded_ = film;
    ++version_;
}

FilmType DeviceModel::loadedFilm() const {
    std::lock_guard lock(mutex_);
    return loaded_;
}

FilmType DeviceModel::processorFilmType() const {
    std::lock_guard lock(mutex_);
    return processorFilm_;
}

Matrix3 DeviceModel::colorMatrix() const {
    std::lock_guard lock(mutex_);
    return matrix_;
}

int DeviceModel::brightness() const {
    std::lock_guard lock(mutex_);
    return brightness_;
}

void DeviceModel::setBrightness(int value) {
    std::lock_guard lock(mutex_);
    brightness_ = value;
    ++version_;
}

uint64_t DeviceModel::imageVersion() const {
    std::lock_guard lock(mutex_);
    return version_;
}

RgbImage DeviceModel::render(int width, int height) const {
    FilmType loaded, processor;
    Matrix3 m;
    int brightness;
    {
        // State is copied under the lock and the per-pixel work runs without it, so register
        // traffic is not held up by a render.
        std::lock_guard lock(mutex_);
        loaded = loaded_;
        processor = processorFilm_;
        m = matrix_;
        brightness = brightness_;
    }
    RgbImage image{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 3)};
    uint8_t* p = image.pixels.data();
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            double s[3];
            scene((x + 0.5) / width, (y + 0.5) / height, s);
            // What the sensor sees through the film.
            double t[3];
            if (loaded == FilmType::Negative) {
                // Example: a red of 0.8 through the orange mask gives 0.92 × (0.04 + 0.96 × 0.2) ≈
                // 0.213.
                for (int c = 0; c < 3; ++c) t[c] = kMask[c] * (0.04 + 0.96 * (1.0 - s[c]));
            } else if (loaded == FilmType::BlackAndWhite) {
                double l = 0.299 * s[0] + 0.587 * s[1] + 0.114 * s[2];
                t[0] = t[1] = t[2] = 0.04 + 0.96 * (1.0 - l);
            } else {
                for (int c = 0; c < 3; ++c) t[c] = s[c];
            }
            // The processor: undo the film for the film type it is set for.
            double o[3];
            if (processor == FilmType::Negative) {
                // This exactly inverts the negative model when film and processor agree: (1 −
                // 0.213 / 0.92) / 0.96 = 0.8.
                for (int c = 0; c < 3; ++c) o[c] = clamp01((1.0 - t[c] / kMask[c]) / 0.96);
            } else if (processor == FilmType::BlackAndWhite) {
                double l = 0.299 * t[0] + 0.587 * t[1] + 0.114 * t[2];
                // Black-and-white processing gives grey from the luminance of what the sensor
                // sees, whatever film is loaded.
                o[0] = o[1] = o[2] = clamp01((1.0 - l) / 0.96);
            } else {
                for (int c = 0; c < 3; ++c) o[c] = t[c];
            }
            // Colour matrix (RGB to Y, Cb, Cr in 1/256), brightness, and back.
            double r = o[0] * 255, g = o[1] * 255, b = o[2] * 255;
            // Power-on row 0 sums to 256, so white (255 in each channel) gives Y 255. Rows 1 and 2
            // sum to 0, so any grey gives U = V = 0. Brightness shifts Y only.
            double Y = (m[0][0] * r + m[0][1] * g + m[0][2] * b) / 256.0 + brightness;
            double U = (m[1][0] * r + m[1][1] * g + m[1][2] * b) / 256.0;
            double V = (m[2][0] * r + m[2][1] * g + m[2][2] * b) / 256.0;
            double out[3] = {Y + 1.402 * V, Y - 0.344136 * U - 0.714136 * V, Y + 1.772 * U};
            for (int c = 0; c < 3; ++c)
                *p++ = static_cast<uint8_t>(std::clamp(std::lround(out[c]), 0L, 255L));
        }
    }
    return image;
}

std::shared_ptr<const std::vector<uint8_t>> DeviceModel::jpegFrame(int width, int height) {
    // The cache lock is held through render and encode, so concurrent callers for the same state
    // wait and then share one encoded frame.
    std::lock_guard lock(cacheMutex_);
    uint64_t version = imageVersion();
    // Re-encodes when the cache is empty, when the image version has moved, or when the size
    // changes.
    if (!cache_.bytes || cache_.version != version || cache_.width != width ||
        cache_.height != height) {
        RgbImage image = render(width, height);
        auto bytes = std::make_shared<std::vector<uint8_t>>();
        std::string error;
        // Encoding a well-formed picture only fails when memory runs out;
        // the stream then carries empty frames rather than stopping.
        imaging::EncodeJpegRgb(image.pixels.data(), width, height, 85, *bytes, error);
        cache_.bytes = std::move(bytes);
        cache_.version = version;
        cache_.width = width;
        cache_.height = height;
    }
    // Callers get a shared pointer, so a frame they hold stays valid after the cache is replaced.
    return cache_.bytes;
}

}  // namespace tollvane::sim
