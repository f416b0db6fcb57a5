// The scanner program's window controller, shared by both builds: start-up,
// live view, scan-button poll, film type and gains, the slot strip, saving
// and the colour window. The direct build reaches the scanner in process
// (DirectLink); the helper build through tollvane-helper.
#pragma once

#include <QObject>
#include <QPointer>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mac/app/scan_core.h"
#include "mac/app/scanner_link.h"
#include "platform/settings/user_defaults.h"

class QButtonGroup;
class QLabel;
class QLineEdit;
class QMainWindow;
class QRadioButton;
class QSlider;
class QTimer;

namespace tollvane::mac {

class ColorWindowController;
class DirectLink;
class ImageView;
class clickableNSImage;

class ViewController : public QObject {
    Q_OBJECT
public:
    struct Options {
        // The way to the scanner; a DirectLink makes this the direct build.
        std::unique_ptr<ScannerLink> link;
        std::string defaultsPath;  // the user-defaults file
        // Ends the process (tests record it instead).
        std::function<void(int)> exitProcess;
        // The folder chooser; tests answer it. Empty optional: cancelled.
        std::function<std::optional<std::string>()> chooseFolder;
    };

    explicit ViewController(Options options);
    ~ViewController() override;

    // --- life cycle
    void viewDidLoad();
    int ScannerInit();
    void ScannerClose();
    void terminationProcedure();
    void ExitWarning();

    // --- timers' work
    void updateLiveNSImage();
    void checkTriggerNSImage();
    void resetWatchdog();
    void delaySetNegative();
    void selfStartLive();
    void selfStopLive();

    // --- scanner registers
    void writeDSP(uint16_t address, uint8_t value);
    uint8_t readDSP(uint16_t address);

    // --- film type and gains
    void setNegative();
    void setSlide();
    void setBW();
    void remotesetEV(int value);
    void remotesetRed(int value);
    void remotesetGreen(int value);
    void remotesetBlue(int value);

    // --- slots
    void snapshotNSImage();
    void doSnapshotNSImage();
    void selectSnap(clickableNSImage* view, int slot);
    void setSnapImageFocus();
    void rotateSnapshot();
    void mirrorSnapshot();
    void deleteImage();
    void set1800DPI();
    void set3000DPI();

    // --- saving
    void saveImage();
    void setJPEG();
    void setTIFF();
    void getPath();

    // --- colour window
    void loadColorWindow();

    // --- sleep and wake
    void receiveSleepNote();
    void receiveWakeNote();

    // Direct build only.
    void killVDCAssistant();

    // Parts a test or the window may look at.
    ScanCore core;
    QMainWindow* mainWindow = nullptr;
    ImageView* liveNSView = nullptr;
    ImageView* snapshotNSView = nullptr;
    std::array<clickableNSImage*, kSlotCount> snapImages{};
    QLineEdit* pathText = nullptr;
    QSlider* EVSlider = nullptr;
    QSlider* RedSlider = nullptr;
    QSlider* GreenSlider = nullptr;
    QSlider* BlueSlider = nullptr;
    QLabel* buttonValue = nullptr;
    QButtonGroup* dpiSelect = nullptr;  // ids are the cell tags: 0 = 3600, 1 = 1800
    QTimer* watchdogTimer = nullptr;
    QTimer* timer = nullptr;
    QTimer* ttimer = nullptr;
    QTimer* ctimer = nullptr;
    QTimer* etimer = nullptr;
    std::string currentPath;
    bool end_done = false;
    int retry = 0;
    ColorWindowController* colorWindow() const { return colorWindow_; }
    ScannerLink* link() const { return link_.get(); }
    bool isDirect() const { return direct_ != nullptr; }
    settings::UserDefaults& standardUserDefaults() { return defaults_; }

signals:
    void terminated();

private:
    void buildWindow();
    void showAlert(const std::string& textKey, const std::string& informativeKey);
    void showThumbnail(int slot, const PictureRef& picture);
    void showPlaceholder(int slot);
    void refreshStrip();
    void setGainsFromSliders();
    void stallHandling();
    int ScannerRestart();
    void ScannerStop();

    std::unique_ptr<ScannerLink> link_;
    DirectLink* direct_ = nullptr;
    settings::UserDefaults defaults_;
    std::function<void(int)> exitProcess_;
    std::function<std::optional<std::string>()> chooseFolder_;
    ColorWindowController* colorWindow_ = nullptr;
    bool scannerOpen_ = false;
};

}  // namespace tollvane::mac
