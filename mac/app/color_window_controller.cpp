/*
 * Builds a tool window with four rows for EV, red, green and blue, each a 0–255 slider beside a
 * numeric field, plus Default and Close buttons. Moving a slider copies its value into its field,
 * and Return in a field sets the slider. Both paths then pass the slider's value to the matching
 * ViewController setter, but only while working_ is set and a parent was given. setColors updates
 * the controls from outside without starting either path.
 */
#include "mac/app/color_window_controller.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QWidget>

#include "mac/app/view_controller.h"

namespace tollvane::mac {

ColorWindowController::ColorWindowController() {
    window_ = new QWidget(nullptr, Qt::Tool);
    window_->setObjectName("ColorWindowController");
    window_->setWindowTitle(tr("Colour"));
    auto* grid = new QGridLayout(window_);
    // The arrays are indexed together: row i pairs names[i], its slider and field members, and the
    // two slots it is wired to, so their orders must match.
    const char* names[] = {"EV", "Red", "Green", "Blue"};
    QSlider** sliders[] = {&EVSlider, &RedSlider, &GreenSlider, &BlueSlider};
    QLineEdit** texts[] = {&EVText, &RedText, &GreenText, &BlueText};
    void (ColorWindowController::*sliderActions[])() = {
        &ColorWindowController::setEV, &ColorWindowController::setRed,
        &ColorWindowController::setGreen, &ColorWindowController::setBlue};
    void (ColorWindowController::*textActions[])() = {
        &ColorWindowController::setEVTextField, &ColorWindowController::setRedTextField,
        &ColorWindowController::setGreenTextField, &ColorWindowController::setBlueTextField};
    for (int i = 0; i < 4; ++i) {
        auto* s = new QSlider(Qt::Horizontal, window_);
        s->setRange(0, 255);
        s->setValue(128);
        s->setMinimumWidth(200);
        auto* t = new QLineEdit("128", window_);
        t->setFixedWidth(56);
        *sliders[i] = s;
        *texts[i] = t;
        grid->addWidget(new QLabel(tr(names[i]), window_), i, 0);
        grid->addWidget(s, i, 1);
        grid->addWidget(t, i, 2);
        // valueChanged also fires on a setValue from code, which is why setColors and textEntered
        // block signals around their setValue calls.
        connect(s, &QSlider::valueChanged, this, sliderActions[i]);
        connect(t, &QLineEdit::returnPressed, this, textActions[i]);
    }
    auto* defaults = new QPushButton(tr("Default"), window_);
    auto* close = new QPushButton(tr("Close"), window_);
    grid->addWidget(defaults, 4, 1);
    grid->addWidget(close, 4, 2);
    connect(defaults, &QPushButton::clicked, this, &ColorWindowController::setDefault);
    connect(close, &QPushButton::clicked, this, &ColorWindowController::exitWindow);
}

// window_ was made without a Qt parent, so the controller deletes it; the sliders, fields and
// buttons are its children and are deleted with it.
ColorWindowController::~ColorWindowController() { delete window_; }

void ColorWindowController::showWindow() {
    window_->show();
    window_->raise();
}

void ColorWindowController::setColors(int ev, int red, int green, int blue) {
    QSlider* s[] = {EVSlider, RedSlider, GreenSlider, BlueSlider};
    QLineEdit* t[] = {EVText, RedText, GreenText, BlueText};
    const int v[] = {ev, red, green, blue};
    for (int i = 0; i < 4; ++i) {
        // Blocking stops sliderMoved from sending the value back to the parent, and the earlier
        // blocking state is restored rather than cleared. The field shows the slider's clamped
        // value, so 300 shows as 255.
        const bool was = s[i]->blockSignals(true);
        s[i]->setValue(v[i]);
        s[i]->blockSignals(was);
        t[i]->setText(QString::number(s[i]->value()));
    }
}

void ColorWindowController::sliderMoved(QSlider* slider, QLineEdit* text,
                                        void (ViewController::*remote)(int)) {
    // While working_ is false, the slider still moves, but its field and the parent keep their old
    // values.
    if (!working_) return;
    text->setText(QString::number(slider->value()));
    if (parent_) (parent_->*remote)(slider->value());
}

void ColorWindowController::textEntered(QSlider* slider, QLineEdit* text,
                                        void (ViewController::*remote)(int)) {
    if (!working_) return;
    // Non-numbers read as 0; the slider clamps to its range and its value
    // is what the gain takes. The field keeps what was typed.
    const bool was = slider->blockSignals(true);
    // For example, "300" sets the slider to 255 and sends 255 to the parent.
    slider->setValue(text->text().toInt());
    slider->blockSignals(was);
    if (parent_) (parent_->*remote)(slider->value());
}

void ColorWindowController::setEV() { sliderMoved(EVSlider, EVText, &ViewController::remotesetEV); }
void ColorWindowController::setRed() { sliderMoved(RedSlider, RedText, &ViewController::remotesetRed); }
void ColorWindowController::setGreen() {
    sliderMoved(GreenSlider, GreenText, &ViewController::remotesetGreen);
}
void ColorWindowController::setBlue() {
    sliderMoved(BlueSlider, BlueText, &ViewController::remotesetBlue);
}
void ColorWindowController::setEVTextField() {
    textEntered(EVSlider, EVText, &ViewController::remotesetEV);
}
void ColorWindowController::setRedTextField() {
    textEntered(RedSlider, RedText, &ViewController::remotesetRed);
}
void ColorWindowController::setGreenTextField() {
    textEntered(GreenSlider, GreenText, &ViewController::remotesetGreen);
}
void ColorWindowController::setBlueTextField() {
    textEntered(BlueSlider, BlueText, &ViewController::remotesetBlue);
}

void ColorWindowController::setDefault() {
    if (!working_) return;
    // setColors blocks the slider signals, so the parent is told afterwards, one call per channel,
    // with the resulting slider values.
    setColors(128, 128, 128, 128);
    if (!parent_) return;
    parent_->remotesetEV(EVSlider->value());
    parent_->remotesetRed(RedSlider->value());
    parent_->remotesetGreen(GreenSlider->value());
    parent_->remotesetBlue(BlueSlider->value());
}

void ColorWindowController::exitWindow() { window_->hide(); }

}  // namespace tollvane::mac
