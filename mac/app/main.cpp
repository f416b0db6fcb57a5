// TollvaneMac and TollvaneMacDirect: one source, two programs. The direct
// build drives the scanner in process; the helper build through
// tollvane-helper.
//   TollvaneMac [--socket PATH] [--simulate[=MODEL]]
//   TollvaneMacDirect [--socket PATH] [--simulate[=MODEL]]
#include <QApplication>
#include <QMainWindow>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <string>

#include "mac/app/direct_link.h"
#include "mac/app/helper_client.h"
#include "mac/app/localized_strings.h"
#include "mac/app/private_helper.h"
#include "mac/app/sim_options.h"
#include "mac/app/sleep_monitor.h"
#include "mac/app/view_controller.h"
#include "platform/ipc/connection.h"
#include "platform/log/log.h"

using namespace tollvane;

namespace {

#ifdef TOLLVANE_DIRECT_BUILD
const char* const kName = "TollvaneMacDirect";
#else
const char* const kName = "TollvaneMac";
#endif

// The installed helper and, when it is missing, its installer run through
// pkexec (the administrator is asked once).
mac::HelperClient::Options installedHelper() {
    mac::HelperClient::Options o;
    const std::string prefix = "/usr/local";
    o.installedHelper = prefix + "/libexec/tollvane/tollvane-helper";
    o.installer = {"pkexec", TOLLVANE_INSTALL_SCRIPT, "--build", TOLLVANE_BUILD_DIR, "--prefix",
                   prefix};
    return o;
}

// Authorization, installation if needed; the connection comes with the
// first command.
std::unique_ptr<mac::HelperClient> prepareHelper(mac::HelperClient::Options options) {
    auto client = std::make_unique<mac::HelperClient>(std::move(options));
    client->initAction();
    client->installAction();
    return client;
}

}  // namespace

int main(int argc, char** argv) {
    log::setIdentity(kName);
    ipc::tuneAllocatorForFrames();
    QApplication app(argc, argv);
    mac::registerLocalizedStrings();

    std::string simulate, socket;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--simulate", 10) == 0) {
            simulate = argv[i];
        } else if (std::strcmp(argv[i], "--socket") == 0 && i + 1 < argc) {
            socket = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--socket PATH] [--simulate[=MODEL]]\n", kName);
            return 2;
        }
    }
    mac::ViewController::Options options;
    options.defaultsPath = settings::UserDefaults::defaultPath(kName);
    // Queued, so that an exit asked for before the event loop runs still ends it.
    options.exitProcess = [](int code) {
        QTimer::singleShot(0, [code] { QCoreApplication::exit(code); });
    };
#ifdef TOLLVANE_DIRECT_BUILD
    std::optional<mac::Simulation> sim;
    std::shared_ptr<usb::Context> context;
    if (!simulate.empty()) {
        std::string error;
        sim = mac::makeSimulation(simulate, error);
        if (!sim) {
            std::fprintf(stderr, "%s: %s\n", kName, error.c_str());
            return 2;
        }
        context = sim->context;
    }
    auto link = std::make_unique<mac::DirectLink>(context);
    // The helper frees the scanner from the kernel's video driver; the
    // simulated scanner has none, so it needs the helper only when asked.
    std::unique_ptr<mac::HelperClient> helper;
    if (!socket.empty()) {
        mac::HelperClient::Options o;
        o.socketPath = socket;
        helper = prepareHelper(o);
    } else if (simulate.empty()) {
        helper = prepareHelper(installedHelper());
    }
    if (helper) link->killAction = [h = helper.get()] { h->killAction(); };
    options.link = std::move(link);
#else
    std::unique_ptr<mac::PrivateHelper> privateHelper;
    mac::HelperClient::Options o;
    if (!socket.empty()) {
        o.socketPath = socket;
    } else if (!simulate.empty()) {
        std::string error;
        privateHelper = mac::PrivateHelper::start(simulate, error);
        if (!privateHelper) {
            std::fprintf(stderr, "%s: %s\n", kName, error.c_str());
            return 2;
        }
        o.socketPath = privateHelper->socketPath();
    } else {
        o = installedHelper();
    }
    options.link = std::make_unique<mac::HelperLink>(prepareHelper(o));
#endif
    int status = 0;
    {
        mac::ViewController controller(std::move(options));
        mac::SleepMonitor sleep;
        QObject::connect(&sleep, &mac::SleepMonitor::willSleep, &controller,
                         [&] { controller.receiveSleepNote(); });
        QObject::connect(&sleep, &mac::SleepMonitor::didWake, &controller,
                         [&] { controller.receiveWakeNote(); });
        controller.mainWindow->show();
        controller.viewDidLoad();
        status = controller.end_done ? 255 : app.exec();
    }
    // The controller has closed the scanner; a private helper stops here.
    return status;
}
