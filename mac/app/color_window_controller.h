// The colour window: four sliders with numeric fields for exposure and the
// red, green and blue gains, mirroring the main window's sliders and
// passing changes on to the main controller.
#pragma once

#include <QObject>

class QLineEdit;
class QSlider;
class QWidget;

namespace tollvane::mac {

class ViewController;

class ColorWindowController : public QObject {
    Q_OBJECT
public:
    ColorWindowController();
    ~ColorWindowController() override;

    void setParent(ViewController* parent) { parent_ = parent; }
    void showWindow();
    void setWorking(bool working) { working_ = working; }
    bool working() const { return working_; }
    void setColors(int ev, int red, int green, int blue);

    void setEV();
    void setRed();
    void setGreen();
    void setBlue();
    void setEVTextField();
    void setRedTextField();
    void setGreenTextField();
    void setBlueTextField();
    void setDefault();
    void exitWindow();

    QWidget* window() const { return window_; }
    QSlider* EVSlider = nullptr;
    QSlider* RedSlider = nullptr;
    QSlider* GreenSlider = nullptr;
    QSlider* BlueSlider = nullptr;
    QLineEdit* EVText = nullptr;
    QLineEdit* RedText = nullptr;
    QLineEdit* GreenText = nullptr;
    QLineEdit* BlueText = nullptr;

private:
    void sliderMoved(QSlider* slider, QLineEdit* text, void (ViewController::*remote)(int));
    void textEntered(QSlider* slider, QLineEdit* text, void (ViewController::*remote)(int));

    ViewController* parent_ = nullptr;
    bool working_ = false;
    QWidget* window_ = nullptr;
};

}  // namespace tollvane::mac
