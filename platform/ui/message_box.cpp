/*
 * Answers a Message either through the installed responder or with a real QMessageBox, and returns
 * the chosen Button. The responder lives in a function-local static guarded by responderMutex:
 * setResponder swaps it and show copies it. Without a responder, show builds the box through the
 * toQt mappings. It then either opens a parented sheet window-modally and returns Ok at once, or
 * runs exec() and maps the clicked standard button back to a Button.
 */
#include "platform/ui/message_box.h"

#include <QMessageBox>
#include <QPushButton>
#include <mutex>

namespace tollvane::ui {

namespace {
std::mutex responderMutex;
Responder& current() {
    static Responder r;
    return r;
}

// Values outside the enumerators map to Ok here, and to NoIcon in the icon overload.
QMessageBox::StandardButton toQt(Button b) {
    switch (b) {
        case Button::Ok: return QMessageBox::Ok;
        case Button::Cancel: return QMessageBox::Cancel;
        case Button::Yes: return QMessageBox::Yes;
        case Button::No: return QMessageBox::No;
    }
    return QMessageBox::Ok;
}

QMessageBox::Icon toQt(Icon i) {
    switch (i) {
        case Icon::None: return QMessageBox::NoIcon;
        case Icon::Information: return QMessageBox::Information;
        case Icon::Warning: return QMessageBox::Warning;
        case Icon::Critical: return QMessageBox::Critical;
        case Icon::Question: return QMessageBox::Question;
    }
    return QMessageBox::NoIcon;
}
}  // namespace

Responder MessageBoxService::setResponder(Responder responder) {
    std::lock_guard lock(responderMutex);
    Responder previous = std::move(current());
    current() = std::move(responder);
    return previous;
}

Button MessageBoxService::show(QWidget* parent, const Message& message) {
    Responder responder;
    {
        std::lock_guard lock(responderMutex);
        // The responder is copied under the lock and called after the lock is released, so a
        // responder may call setResponder itself without deadlocking on the non-recursive mutex.
        responder = current();
    }
    if (responder) return responder(message);

    auto* box = new QMessageBox(parent);
    // Self-deletion on close is what frees a box shown with open() below, because show() does not
    // wait for that box to close.
    box->setAttribute(Qt::WA_DeleteOnClose, message.sheet);
    box->setIcon(toQt(message.icon));
    box->setWindowTitle(QString::fromStdString(message.caption));
    box->setText(QString::fromStdString(message.text));
    box->setInformativeText(QString::fromStdString(message.informative));
    for (std::size_t i = 0; i < message.buttons.size(); ++i) {
        QPushButton* b = box->addButton(toQt(message.buttons[i]));
        if (i < message.buttonTitles.size() && !message.buttonTitles[i].empty())
            b->setText(QString::fromStdString(message.buttonTitles[i]));
    }
    if (message.sheet && parent != nullptr) {
        box->setWindowModality(Qt::WindowModal);
        box->open();
        return Button::Ok;
    }
    box->exec();
    const auto pressed = box->standardButton(box->clickedButton());
    delete box;
    for (Button b : message.buttons)
        if (toQt(b) == pressed) return b;
    return message.buttons.empty() ? Button::Ok : message.buttons.front();
}

}  // namespace tollvane::ui
