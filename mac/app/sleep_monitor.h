// Sleep and wake from the login manager's PrepareForSleep signal on the
// system bus, where there is one. Tests call the controller's notes directly.
#pragma once

#include <QObject>

namespace tollvane::mac {

class SleepMonitor : public QObject {
    Q_OBJECT
public:
    explicit SleepMonitor(QObject* parent = nullptr);
    bool connected() const { return connected_; }

signals:
    void willSleep();
    void didWake();

private slots:
    void prepareForSleep(bool sleeping);

private:
    bool connected_ = false;
};

}  // namespace tollvane::mac
