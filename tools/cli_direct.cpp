// tollvane-cli --direct / direct: the helper client's subcommands run as a
// short script through uvc::camera in this process, e.g.
//   tollvane-cli --direct --simulate open status read 0x09C5 frame out.jpg close
// open      opens the scanner, negotiates and starts capture; prints the status
// status    0 streaming, 1 no scanner, 2 the stream could not be set up, 3 closed
// read A    register A; prints its value (255/254 when the read failed)
// write A V writes V to register A; prints what the camera returned
// frame F   waits for the next frame and writes it to file F
// close     stops capture, re-enumerates and releases the scanner
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mac/usb/uvc_camera.h"
#include "platform/log/log.h"
#include "scanner/models.h"
#include "sim/usb_face.h"
#include "tools/cli.h"

namespace tollvane::cli {

namespace {

constexpr int kStreaming = 0;
constexpr int kNoScanner = 1;
constexpr int kNoStream = 2;
constexpr int kClosed = 3;

const char* const kUsage =
    "usage: tollvane-cli --direct [--simulate[=MODEL]] COMMAND [ARGS]... \n"
    "       tollvane-cli direct [--simulate[=MODEL]] COMMAND [ARGS]...\n"
    "commands: open | status | read ADDR | write ADDR VALUE | frame FILE | close\n";

// The number at args[at] (decimal, 0x hex or 0 octal), when there is one
// within 0..max.
bool number(const std::vector<std::string>& args, size_t at, unsigned long max,
            unsigned long& value) {
    if (at >= args.size()) return false;
    try {
        size_t used = 0;
        value = std::stoul(args[at], &used, 0);
        return used == args[at].size() && value <= max;
    } catch (const std::exception&) {
        return false;
    }
}

class DirectSession {
public:
    explicit DirectSession(std::shared_ptr<usb::Context> context) : context_(std::move(context)) {}

    int open() {
        close_camera();
        try {
            camera_ = std::make_unique<uvc::camera>(scanner::kVendorId, scanner::kProduct6366,
                                                    context_);
        } catch (const usb::exception& e) {
            log::err("open: %s\n", e.what());
            return status_ = kNoStream;
        }
        if (!camera_->is_open()) {
            camera_.reset();
            return status_ = kNoScanner;
        }
        try {
            if (!camera_->set_format(false)) return status_ = kNoStream;
            camera_->set_frame_callback([](const uint8_t*, uint32_t) {});
            camera_->start_capture();
        } catch (const usb::exception& e) {
            log::err("open: %s\n", e.what());
            return status_ = kNoStream;
        }
        return status_ = camera_->capturing() ? kStreaming : kNoStream;
    }

    int status() const { return status_; }

    uint8_t read(uint16_t address) { return camera_ ? camera_->ASICRead(address) : 0; }
    uint8_t write(uint16_t address, uint8_t value) {
        return camera_ ? camera_->ASICWrite(address, value) : 255;
    }

    // The next complete frame; a few seconds at most.
    std::optional<std::vector<uint8_t>> frame() {
        if (!camera_ || !camera_->capturing()) return std::nullopt;
        for (int i = 0; i < 500; ++i) {
            if (auto f = camera_->get_frame()) return f;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

    void close() {
        if (!camera_) return;
        try {
            if (camera_->capturing()) camera_->stop_capture();
            camera_->reenumerate();
        } catch (const usb::exception& e) {
            log::err("close: %s\n", e.what());
        }
        close_camera();
        status_ = kClosed;
    }

    ~DirectSession() { close_camera(); }

private:
    void close_camera() { camera_.reset(); }

    std::shared_ptr<usb::Context> context_;
    std::unique_ptr<uvc::camera> camera_;
    int status_ = kClosed;
};

int runDirect(std::vector<std::string> args) {
    std::optional<std::string> simulate;
    size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--direct") continue;
        if (a == "--simulate" || a.rfind("--simulate=", 0) == 0) {
            simulate = a.size() > 11 ? a.substr(11) : "6366";
            continue;
        }
        if (a == "--help" || a == "-h") {
            log::out("%s", kUsage);
            return 0;
        }
        break;
    }
    if (i == args.size()) {
        log::err("%s", kUsage);
        return 2;
    }

    std::shared_ptr<usb::Context> context;
    if (simulate) {
        auto model = scanner::parseModel(*simulate);
        if (!model) {
            log::err("direct: unknown model '%s'\n", simulate->c_str());
            return 2;
        }
        auto face = std::make_shared<sim::UsbFace>(std::make_shared<sim::DeviceModel>(*model),
                                                   sim::Pacing::RealTime);
        context = sim::createSimContext(face);
    } else {
        context = usb::createLibusbContext();
        if (!context) {
            log::err("direct: no USB access\n");
            return 1;
        }
    }

    DirectSession session(context);
    int result = 0;
    auto missing = [](const char* what) {
        log::err("direct: %s\n", what);
        return 2;
    };
    for (; i < args.size(); ++i) {
        const std::string& cmd = args[i];
        if (cmd == "open") {
            int s = session.open();
            log::out("open: %d\n", s);
            if (s != kStreaming) result = 1;
        } else if (cmd == "status") {
            log::out("status: %d\n", session.status());
        } else if (cmd == "read") {
            unsigned long a = 0;
            if (!number(args, i + 1, 0xFFFF, a))
                return missing("read needs a register address (0 to 0xFFFF)");
            ++i;
            log::out("read 0x%04lX: 0x%02X\n", a, session.read(static_cast<uint16_t>(a)));
        } else if (cmd == "write") {
            unsigned long a = 0, v = 0;
            if (!number(args, i + 1, 0xFFFF, a) || !number(args, i + 2, 0xFF, v))
                return missing("write needs a register address and a value (0 to 0xFF)");
            i += 2;
            log::out("write 0x%04lX: 0x%02X\n", a,
                     session.write(static_cast<uint16_t>(a), static_cast<uint8_t>(v)));
        } else if (cmd == "frame") {
            if (i + 1 >= args.size()) return missing("frame needs a file name");
            const std::string& path = args[++i];
            auto f = session.frame();
            if (!f) {
                log::out("frame: none\n");
                result = 1;
                continue;
            }
            std::FILE* out = std::fopen(path.c_str(), "wb");
            bool ok = out && std::fwrite(f->data(), 1, f->size(), out) == f->size();
            if (out) ok = (std::fclose(out) == 0) && ok;
            if (!ok) {
                log::err("frame: cannot write %s\n", path.c_str());
                result = 1;
                continue;
            }
            log::out("frame: %zu bytes to %s\n", f->size(), path.c_str());
        } else if (cmd == "close") {
            session.close();
            log::out("close: %d\n", session.status());
        } else {
            log::err("direct: unknown subcommand '%s'\n%s", cmd.c_str(), kUsage);
            return 2;
        }
    }
    return result;  // the session's end stops a capture still running
}

const Registrar direct({"direct", "the helper client's commands through the camera in this process",
                        runDirect});
// So that "tollvane-cli --direct ..." reaches the same commands.
const Registrar directOption({"--direct", "same as direct", runDirect});

}  // namespace

}  // namespace tollvane::cli
