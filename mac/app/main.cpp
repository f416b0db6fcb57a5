// TollvaneMac and TollvaneMacDirect: one source, two programs. The direct
// build drives the scanner in process; the helper build through
// tollvane-helper.
#include <QApplication>
#include <QMainWindow>
#include <cstdio>
#include <cstring>
#include <string>

#include "mac/app/direct_link.h"
#include "mac/app/localized_strings.h"
#include "mac/app/sim_options.h"
#include "mac/app/sleep_monitor.h"
#include "mac/app/view_controller.h"
#include "platform/log/log.h"

using namespace tollvane;

int main(int argc, char** argv) {
#ifdef TOLLVANE_DIRECT_BUILD
    log::setIdentity("TollvaneMacDirect");
#else
    log::setIdentity("TollvaneMac");
#endif
    QApplication app(argc, argv);
    mac::registerLocalizedStrings();

    std::string simulate;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--simulate", 10) == 0) simulate = argv[i];
    }
    std::optional<mac::Simulation> sim;
    mac::ViewController::Options options;
#ifdef TOLLVANE_DIRECT_BUILD
    std::shared_ptr<usb::Context> context;
    if (!simulate.empty()) {
        std::string error;
        sim = mac::makeSimulation(simulate, error);
        if (!sim) {
            std::fprintf(stderr, "TollvaneMacDirect: %s\n", error.c_str());
            return 2;
        }
        context = sim->context;
    }
    auto link = std::make_unique<mac::DirectLink>(context);
    options.link = std::move(link);
    options.defaultsPath = settings::UserDefaults::defaultPath("TollvaneMacDirect");
#else
    std::fprintf(stderr, "TollvaneMac: the helper client is not available in this build; "
                         "use TollvaneMacDirect\n");
    return 2;
#endif
    mac::ViewController controller(std::move(options));
    mac::SleepMonitor sleep;
    QObject::connect(&sleep, &mac::SleepMonitor::willSleep, &controller,
                     [&] { controller.receiveSleepNote(); });
    QObject::connect(&sleep, &mac::SleepMonitor::didWake, &controller,
                     [&] { controller.receiveWakeNote(); });
    controller.mainWindow->show();
    controller.viewDidLoad();
    if (controller.end_done) return 255;
    return app.exec();
}
