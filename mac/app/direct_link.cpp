/*
 * Drives the scanner through an in-process uvc::camera. start opens the device by vendor and
 * product id, checks its release number, picks a stream format and starts capture, and retries the
 * opening up to `attempts` times. The other calls take usb_mutex, do nothing or fail quietly when
 * no camera is held, and turn camera exceptions into logged warnings plus a false, nullopt or
 * Failed result.
 */
#include "mac/app/direct_link.h"

#include "mac/usb/uvc_camera.h"
#include "platform/log/log.h"
#include "scanner/models.h"

namespace tollvane::mac {

DirectLink::DirectLink(std::shared_ptr<usb::Context> context) : context_(std::move(context)) {}

DirectLink::~DirectLink() { ScannerStop(); }

int DirectLink::start(bool restart) {
    // killAction runs here and again after each failed attempt, so every opening attempt is
    // preceded by one call.
    if (killAction) killAction();
    for (int attempt = 0; attempt < attempts; ++attempt) {
        std::unique_ptr<uvc::camera> made;
        try {
            std::lock_guard lock(usb_mutex);
            // A throwing constructor is logged, and that attempt counts as a failure and is
            // retried.
            made = std::make_unique<uvc::camera>(scanner::kVendorId, scanner::kProduct6366, context_);
        } catch (const std::exception& e) {
            log::system(log::Level::Warning, "camera: %s\n", e.what());
        }
        if (made && made->is_open()) {
            // A bcdDevice other than 0x0100 ends start at once with no retry, and the unopened
            // camera in `made` is destroyed on return.
            if (made->bcdDevice() != 0x0100) return restart ? -2 : -11;
            std::lock_guard lock(usb_mutex);
            camera = std::move(made);
            try {
                if (!camera->set_format(false)) {
                    log::system(log::Level::Error, "camera: no usable stream format\n");
                    camera.reset();
                    return -10;
                }
                // The callback ignores frames; fetchFrame collects them through get_frame instead.
                camera->set_frame_callback([](const uint8_t*, uint32_t) {});
                camera->start_capture();
            } catch (const std::exception& e) {
                log::system(log::Level::Error, "camera: %s\n", e.what());
                camera.reset();
                return -10;
            }
            return 0;
        }
        if (killAction) killAction();
    }
    return -10;
}

void DirectLink::ScannerStop() {
    std::lock_guard lock(usb_mutex);
    if (!camera) return;
    try {
        camera->stop_capture();
    } catch (const std::exception& e) {
        log::system(log::Level::Warning, "camera: %s\n", e.what());
    }
    // The camera is dropped even when stop_capture threw, so a failed stop still leaves no camera.
    camera.reset();
}

void DirectLink::reenumerate() {
    std::lock_guard lock(usb_mutex);
    if (!camera) return;
    try {
        camera->reenumerate();
    } catch (const std::exception& e) {
        log::system(log::Level::Warning, "camera: %s\n", e.what());
    }
}

void DirectLink::close() {
    std::lock_guard lock(usb_mutex);
    if (!camera) return;
    try {
        camera->stop_capture();
        camera->reenumerate();
    } catch (const std::exception& e) {
        log::system(log::Level::Warning, "camera: %s\n", e.what());
    }
    camera.reset();
}

bool DirectLink::writeRegister(uint16_t address, uint8_t value) {
    std::lock_guard lock(usb_mutex);
    if (!camera) return false;
    try {
        camera->ASICWrite(address, value);
        return true;
    } catch (const std::exception& e) {
        log::system(log::Level::Warning, "camera: %s\n", e.what());
        return false;
    }
}

std::optional<uint8_t> DirectLink::readRegister(uint16_t address) {
    std::lock_guard lock(usb_mutex);
    if (!camera) return std::nullopt;
    try {
        return camera->ASICRead(address);
    } catch (const std::exception& e) {
        log::system(log::Level::Warning, "camera: %s\n", e.what());
        return std::nullopt;
    }
}

FrameFetch DirectLink::fetchFrame() {
    std::lock_guard lock(usb_mutex);
    FrameFetch f;
    if (!camera) {
        f.status = FrameFetch::Status::Failed;
        return f;
    }
    try {
        auto frame = camera->get_frame();
        // A null or empty frame leaves f without bytes and with its default status; only a missing
        // camera or an exception sets Failed.
        if (frame && !frame->empty()) {
            f.status = FrameFetch::Status::Frame;
            f.bytes = std::move(*frame);
        }
    } catch (const std::exception& e) {
        log::system(log::Level::Warning, "camera: %s\n", e.what());
        f.status = FrameFetch::Status::Failed;
    }
    return f;
}

}  // namespace tollvane::mac
