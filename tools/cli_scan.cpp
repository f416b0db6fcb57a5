// tollvane-cli scan: takes N scans and saves them through the scanner
// programs' own core, so the files are those the programs would write.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mac/app/direct_link.h"
#include "mac/app/scan_core.h"
#include "mac/app/sim_options.h"
#include "scanner/film.h"
#include "scanner/registers.h"
#include "tools/cli.h"
#include "tools/cli_scan_link.h"

namespace tollvane::cli {
namespace {

// Printed to stdout for --help. For an unknown argument or a missing --count or --out it goes to
// stderr with exit code 2.
constexpr const char* kUsage =
    "usage: tollvane-cli scan --count N [--dpi 1800|3600] [--format jpeg|tiff]\n"
    "         [--film negative|slide|bw] [--ev E --red R --green G --blue B]\n"
    "         [--direct] [--simulate[=MODEL]] [--socket PATH] --out DIR\n";

// Accepts text only when std::stoi consumed all of it and the value lies in low..high. stoi's
// invalid_argument and out_of_range both land in the catch. "12abc" fails because used is 2, and
// out keeps its old value on any failure.
bool parseInt(const std::string& text, int low, int high, int& out) {
    try {
        std::size_t used = 0;
        const int v = std::stoi(text, &used);
        if (used != text.size() || v < low || v > high) return false;
        out = v;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

int fail(const std::string& message) {
    std::fprintf(stderr, "tollvane-cli scan: %s\n", message.c_str());
    return 1;
}

// The live tick's fetch: poll until a frame arrives; bounded so that a
// silent scanner ends the command instead of hanging it.
bool nextFrame(mac::ScannerLink& link, mac::ScanCore& core) {
    // Polls up to 4000 times, 3 ms apart (about 12 seconds of sleep), before giving up. Every
    // frame received goes to keepFrame, but only one that makeLive accepts ends the wait; a Failed
    // fetch ends it at once.
    for (int poll = 0; poll < 4000; ++poll) {
        auto f = link.fetchFrame();
        if (f.status == mac::FrameFetch::Status::Failed) return false;
        if (f.status == mac::FrameFetch::Status::Frame) {
            core.keepFrame(f.bytes.data(), f.bytes.size());
            if (core.makeLive(f.bytes.data(), f.bytes.size())) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    return false;
}

// Parses the options and builds a link: direct USB, optionally simulated, or through the helper.
// It then sets up a ScanCore, opens the scanner and sets the film type, takes count snapshots from
// live frames, and saves them at the end. Usage errors return 2 and runtime failures 1.
int runScan(std::vector<std::string> args) {
    int count = -1, dpi = 1800;
    mac::Gains gains;
    std::string out, simulate, socket;
    bool direct = false;
    auto format = mac::SaveFormat::Jpeg;
    auto film = scanner::FilmType::Negative;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the next argument as the option's value and advances i past it; returns false when
        // the option is last.
        auto value = [&](std::string& v) {
            if (i + 1 >= args.size()) return false;
            v = args[++i];
            return true;
        };
        std::string v;
        if (a == "--count") {
            if (!value(v) || !parseInt(v, 1, mac::kSlotCount, count))
                return fail("--count takes 1 to 12");
        } else if (a == "--dpi") {
            if (!value(v) || (v != "1800" && v != "3600")) return fail("--dpi takes 1800 or 3600");
            // stoi cannot throw here, since v is one of the two strings just checked.
            dpi = std::stoi(v);
        } else if (a == "--format") {
            if (!value(v) || (v != "jpeg" && v != "tiff")) return fail("--format takes jpeg or tiff");
            format = v == "tiff" ? mac::SaveFormat::Tiff : mac::SaveFormat::Jpeg;
        } else if (a == "--film") {
            auto f = value(v) ? scanner::parseFilmType(v) : std::nullopt;
            if (!f) return fail("--film takes negative, slide or bw");
            film = *f;
        } else if (a == "--ev" || a == "--red" || a == "--green" || a == "--blue") {
            int g = 0;
            if (!value(v) || !parseInt(v, 0, 1024, g)) return fail(a + " takes 0 to 1024");
            (a == "--ev" ? gains.ev : a == "--red" ? gains.red : a == "--green" ? gains.green
                                                                             : gains.blue) = g;
        } else if (a == "--direct") {
            direct = true;
        } else if (a == "--simulate" || a.rfind("--simulate=", 0) == 0) {
            // The whole argument, including any "=MODEL", is kept and later handed to
            // makeSimulation as is.
            simulate = a;
        } else if (a == "--socket") {
            if (!value(socket)) return fail("--socket takes a path");
        } else if (a == "--out") {
            if (!value(out)) return fail("--out takes a folder");
        } else if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    // count stays -1 when --count was never given.
    if (count < 1 || out.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (!mac::ScanCore::isFolder(out)) return fail("Specified path is wrong. " + out);

    // sim is declared before link, so it is destroyed after it.
    std::optional<mac::Simulation> sim;
    std::unique_ptr<mac::ScannerLink> link;
    if (direct) {
        std::shared_ptr<usb::Context> context;
        if (!simulate.empty()) {
            std::string error;
            sim = mac::makeSimulation(simulate, error);
            if (!sim) return fail(error);
            context = sim->context;
        }
        auto d = std::make_unique<mac::DirectLink>(context);
        // Without --simulate the DirectLink gets an empty context; attempts is set to 3 for this
        // command.
        d->attempts = 3;
        link = std::move(d);
    } else {
        std::string error;
        link = makeHelperLink(socket, !simulate.empty(), error);
        if (!link) return fail(error);
    }

    mac::ScanCore core;
    core.setGains(gains);
    core.save_format = format;
    // 3600 selects set3000DPI; anything else, which can only be 1800, selects set1800DPI.
    dpi == 3600 ? core.set3000DPI() : core.set1800DPI();
    const int status = link->open();
    // A non-zero open status ends the command before any register is written.
    if (status != 0) return fail("no scanner (status " + std::to_string(status) + ")");
    // Negative first, as the programs do at start, then the film asked for.
    link->writeRegister(scanner::RegFilmType, 0);
    link->writeRegister(scanner::RegFilmType, static_cast<uint8_t>(film));
    // Frames already under way were rendered before the film type changed.
    for (int i = 0; i < 2; ++i) nextFrame(*link, core);

    // Each scan waits for a new live frame, stores a snapshot copied from the core's current
    // frame, then calls watchdog. Any failure closes the link before returning.
    for (int n = 0; n < count; ++n) {
        if (!nextFrame(*link, core)) {
            link->close();
            return fail("no frame from the scanner");
        }
        if (core.doSnapshot([&] { return core.copyFrame(); }) != mac::SnapshotResult::Stored) {
            link->close();
            return fail("the frame did not decode");
        }
        link->watchdog();
    }
    link->close();
    // Saving happens once, after the link is closed. Each written name is printed as DIR/name,
    // each error goes to stderr, and the exit code follows report.ok().
    const auto report = core.saveImage(out);
    for (const auto& name : report.written) std::printf("%s/%s\n", out.c_str(), name.c_str());
    for (const auto& e : report.errors) std::fprintf(stderr, "tollvane-cli scan: %s\n", e.c_str());
    return report.ok() ? 0 : 1;
}

// The entry for the scan command.
const Registrar registrar({"scan", "take scans with the 6366 and save them as JPEG or TIFF", runScan});

}  // namespace
}  // namespace tollvane::cli
