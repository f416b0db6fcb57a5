/*
 * Turns the login manager's PrepareForSleep(bool) signal on the system bus into willSleep when the
 * argument is true and didWake when it is false.
 */
#include "mac/app/sleep_monitor.h"

#include <QDBusConnection>

namespace tollvane::mac {

SleepMonitor::SleepMonitor(QObject* parent) : QObject(parent) {
    QDBusConnection bus = QDBusConnection::systemBus();
    // Without a system bus, the monitor stays unconnected and never emits.
    if (!bus.isConnected()) return;
    connected_ = bus.connect("org.freedesktop.login1", "/org/freedesktop/login1",
                             "org.freedesktop.login1.Manager", "PrepareForSleep", this,
                             SLOT(prepareForSleep(bool)));
}

void SleepMonitor::prepareForSleep(bool sleeping) {
    if (sleeping) emit willSleep();
    else emit didWake();
}

}  // namespace tollvane::mac
