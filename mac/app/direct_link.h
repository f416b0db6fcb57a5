// The direct build's way to the scanner: the in-process camera library.
// Every call into the camera is made with usb_mutex held, because the
// camera's reader and assembler threads run beside the main thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "mac/app/scanner_link.h"
#include "platform/usb/usb.h"

namespace tollvane::uvc {
class camera;
}

namespace tollvane::mac {

class DirectLink : public ScannerLink {
public:
    // context: where to look for the scanner (the simulated one in tests and
    // with --simulate); null for the real USB bus.
    explicit DirectLink(std::shared_ptr<usb::Context> context = nullptr);
    ~DirectLink() override;

    // Asked before each opening attempt to free the scanner from the
    // system's video driver (the helper's killVDCAssistant command).
    std::function<void()> killAction;
    int attempts = 100001;

    // Full start: camera, format, capture. 0, or -10 (no device after all
    // attempts), -11 (wrong release number).
    int open() override { return start(false); }
    // The restart after a stall or wake: -10 or -2 for a wrong release.
    int restart() { return start(true); }
    // Stops streaming and drops the camera (nothing without one).
    void ScannerStop();
    // Resets the scanner's USB device.
    void reenumerate();
    void close() override;  // stop, reset, drop

    bool writeRegister(uint16_t address, uint8_t value) override;
    std::optional<uint8_t> readRegister(uint16_t address) override;
    FrameFetch fetchFrame() override;
    bool hasCamera() const { return camera != nullptr; }

    std::mutex usb_mutex;

private:
    int start(bool restart);

    std::shared_ptr<usb::Context> context_;
    std::unique_ptr<uvc::camera> camera;
};

}  // namespace tollvane::mac
