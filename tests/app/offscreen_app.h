// The one QApplication of a window test binary, on the offscreen platform,
// with the program's strings in English.
#pragma once

#include <QApplication>
#include <cstdlib>

#include "mac/app/localized_strings.h"
#include "platform/ui/localization.h"

namespace tollvane::test_support {

inline QApplication* offscreenApp() {
    static int argc = 1;
    static char name[] = "tollvane-test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        auto* created = new QApplication(argc, argv);
        mac::registerLocalizedStrings();
        ui::setLanguage("en");
        return created;
    }();
    return app;
}

}  // namespace tollvane::test_support
