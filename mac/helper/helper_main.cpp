// tollvane-helper: the root daemon that owns the scanner's USB device.
//   tollvane-helper [--listen PATH] [--simulate[=MODEL]] [--clients FILE]
//                   [--authority=polkit|builtin]
// Without --listen it takes the socket systemd passes (socket activation).
// Runs until SIGTERM or SIGINT, then closes the scanner.
#include <signal.h>
#include <systemd/sd-daemon.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "Common/Common.h"
#include "mac/helper/HelperTool.h"
#include "platform/log/log.h"
#include "platform/usb/usb.h"
#include "scanner/models.h"
#include "sim/usb_face.h"

using namespace tollvane;

namespace {

const char* const kUsage =
    "usage: tollvane-helper [--listen PATH] [--simulate[=MODEL]] [--clients FILE]\n"
    "                       [--authority=polkit|builtin]\n";

}  // namespace

// The exit status is 0 after a signal-driven stop or --help, 1 when the given socket path or USB
// cannot be opened, and 2 for a bad argument or a missing systemd socket.
int main(int argc, char** argv) {
    log::setIdentity("tollvane-helper");
    ipc::tuneAllocatorForFrames();
    // Without options the helper uses the default clients file and asks polkit.
    std::string listenPath, clientsFile = helper::kDefaultClientsFile, authorityName = "polkit";
    std::optional<scanner::ScannerModel> simulate;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // When --listen or --clients is the last argument, it matches no branch and ends in the
        // unknown-argument error.
        if (a == "--listen" && i + 1 < argc) {
            listenPath = argv[++i];
        } else if (a == "--clients" && i + 1 < argc) {
            clientsFile = argv[++i];
        } else if (a == "--simulate") {
            simulate = scanner::ScannerModel::Model6366;
        } else if (a.rfind("--simulate=", 0) == 0) {
            // The text after the 11-character prefix names the model; an unrecognised name exits
            // with status 2.
            simulate = scanner::parseModel(a.substr(11));
            if (!simulate) {
                log::err("tollvane-helper: unknown model %s\n%s", a.substr(11).c_str(), kUsage);
                return 2;
            }
        } else if (a == "--authority=polkit" || a == "--authority=builtin") {
            // Dropping the 12 characters of --authority= leaves polkit or builtin; any other value
            // is an unknown argument.
            authorityName = a.substr(12);
        } else if (a == "--help" || a == "-h") {
            log::out("%s", kUsage);
            return 0;
        } else {
            log::err("tollvane-helper: unknown argument %s\n%s", a.c_str(), kUsage);
            return 2;
        }
    }

    // Signals are taken by one thread with sigwait; every other thread,
    // started below, inherits the blocked mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    // Left unblocked, either signal's default action would end the process before the scanner is
    // closed.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::unique_ptr<ipc::Listener> listener;
    if (!listenPath.empty()) {
        std::string why;
        listener = ipc::Listener::listenOn(listenPath, &why);
        if (!listener) {
            log::err("tollvane-helper: cannot listen: %s\n", why.c_str());
            return 1;
        }
    } else {
        int n = sd_listen_fds(1);
        // Exactly one descriptor must be passed, and it must be a listening Unix stream socket;
        // otherwise the helper exits with status 2.
        if (n != 1 || sd_is_socket_unix(SD_LISTEN_FDS_START, SOCK_STREAM, 1, nullptr, 0) <= 0) {
            log::err("tollvane-helper: no socket from systemd; use --listen PATH\n%s", kUsage);
            return 2;
        }
        listener = ipc::Listener::adopt(SD_LISTEN_FDS_START);
    }

    std::shared_ptr<usb::Context> context;
    if (simulate) {
        auto model = std::make_shared<sim::DeviceModel>(*simulate);
        // The simulated scanner sits behind the same usb::Context interface as libusb, so the rest
        // of the helper runs unchanged.
        auto face = std::make_shared<sim::UsbFace>(model, sim::Pacing::RealTime);
        context = sim::createSimContext(face);
    } else {
        usb::Error error{};
        context = usb::createLibusbContext(&error);
        if (!context) {
            log::err("tollvane-helper: USB is not available\n");
            return 1;
        }
    }

    // The built-in rules know the direct build's right too.
    auto rules = Common::defaultRules();
    rules.merge(Common::defaultRules(Common::Table::Direct));
    // Only the builtin authority consults the merged rules; the polkit one is built without them.
    std::shared_ptr<auth::Authority> authority =
        authorityName == "polkit" ? std::shared_ptr<auth::Authority>(auth::createPolkitAuthority())
                                  : auth::createRulesAuthority(rules);
    auto clients = helper::AuthorizedClients::load(clientsFile);

    helper::HelperTool tool(std::move(listener), context, authority, std::move(clients));
    // tool is captured by reference, so this thread must be joined before main returns and tool is
    // destroyed.
    std::thread signalThread([&] {
        int sig = 0;
        sigwait(&signals, &sig);
        log::system(log::Level::Notice, "stopping on signal %d", sig);
        tool.stop();
    });
    log::system(log::Level::Notice, "serving%s with %s", simulate ? " the simulated scanner" : "",
                authority->name());
    // run returns once the signal thread calls stop; shutdown then closes the scanner.
    tool.run();
    tool.shutdown();
    signalThread.join();
    return 0;
}
