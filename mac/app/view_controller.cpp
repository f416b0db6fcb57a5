/*
 * Builds the scanner window and ties its widgets, timers and sleep notes to a ScanCore and a
 * ScannerLink. The link is either the helper link or, when it is a DirectLink, the in-process
 * camera. After viewDidLoad opens the scanner, a 100 ms timer fetches frames for the live view, a
 * 300 ms timer polls the scanner's button latch to start scans, and, for the helper link only, a
 * 500 ms timer feeds its watchdog. The core's capture, save, sleep and preview flags keep these
 * ticks off a running scan or save. Closing, the destructor, a stall and a failed open all end
 * through terminationProcedure.
 */
#include "mac/app/view_controller.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>
#include <chrono>
#include <thread>

#include "mac/app/clickable_image.h"
#include "mac/app/color_window_controller.h"
#include "mac/app/direct_link.h"
#include "platform/log/log.h"
#include "platform/ui/localization.h"
#include "platform/ui/message_box.h"
#include "scanner/registers.h"

namespace tollvane::mac {

namespace {

constexpr int kGainMax = 255;
const char* const kWaitText = "Please Wait...";
// Shown in the button label whenever no scan is running.
const char* const kBlankText = "              ";  // 14 spaces

// The window's close runs the termination procedure first.
class MainWindow : public QMainWindow {
public:
    std::function<void()> onClose;

protected:
    // Closing the window runs the termination procedure before the window goes, so the scanner is
    // closed and no timer fires on a closed link; the close is always accepted.
    void closeEvent(QCloseEvent* e) override {
        if (onClose) onClose();
        e->accept();
    }
};

// Each gain slider spans 0 to kGainMax and starts at 128, the unity gain, matching the Gains
// defaults.
QSlider* gainSlider(QWidget* parent) {
    auto* s = new QSlider(Qt::Horizontal, parent);
    s->setRange(0, kGainMax);
    s->setValue(128);
    return s;
}

}  // namespace

ViewController::ViewController(Options options)
    : link_(std::move(options.link)),
      defaults_(options.defaultsPath.empty() ? settings::UserDefaults::defaultPath("TollvaneMac")
                                             : options.defaultsPath),
      exitProcess_(std::move(options.exitProcess)),
      chooseFolder_(std::move(options.chooseFolder)) {
    // direct_ is non-null only when the link is the in-process camera; every direct_ branch below
    // depends on this cast, and the helper link takes the other paths.
    direct_ = dynamic_cast<DirectLink*>(link_.get());
    // Without an injected exit, the status ends the Qt event loop.
    if (!exitProcess_) exitProcess_ = [](int status) { QCoreApplication::exit(status); };
    // A snapshot or save waiting for sleep to end keeps delivering events,
    // the wake notification among them.
    core.waitHook = [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 50); };
    buildWindow();
}

ViewController::~ViewController() {
    // Closes the scanner before the windows are deleted; it does nothing when a window close has
    // already run it.
    terminationProcedure();
    delete colorWindow_;
    delete mainWindow;
}

void ViewController::buildWindow() {
    auto* window = new MainWindow;
    // Closing the window ends the scanner session through the same procedure as the destructor.
    window->onClose = [this] { terminationProcedure(); };
    mainWindow = window;
    auto* central = new QWidget(window);
    auto* outer = new QHBoxLayout(central);

    // Pictures: live and preview side by side, the strip below.
    auto* pictures = new QVBoxLayout;
    auto* views = new QHBoxLayout;
    auto* liveBox = new QGroupBox(tr("Live"), central);
    auto* liveLayout = new QVBoxLayout(liveBox);
    liveNSView = new ImageView(liveBox);
    liveLayout->addWidget(liveNSView);
    auto* previewBox = new QGroupBox(tr("Selected scan"), central);
    auto* previewLayout = new QVBoxLayout(previewBox);
    snapshotNSView = new ImageView(previewBox);
    previewLayout->addWidget(snapshotNSView);
    views->addWidget(liveBox, 1);
    views->addWidget(previewBox, 1);
    pictures->addLayout(views, 3);

    auto* stripBox = new QGroupBox(tr("Strip"), central);
    auto* strip = new QGridLayout(stripBox);
    // Twelve thumbnails sit in two rows of six: slot i goes to row i / 6, column i % 6, so slot 7
    // is row 1, column 1. Each click carries its own index into selectSnap.
    for (int i = 0; i < kSlotCount; ++i) {
        auto* thumb = new clickableNSImage(stripBox);
        snapImages[i] = thumb;
        strip->addWidget(thumb, i / 6, i % 6);
        connect(thumb, &clickableNSImage::clicked, this,
                [this, i](clickableNSImage* v) { selectSnap(v, i); });
    }
    pictures->addWidget(stripBox, 2);
    outer->addLayout(pictures, 1);

    // Controls on the right, top to bottom in the order of work.
    auto* panel = new QVBoxLayout;
    auto* filmBox = new QGroupBox(tr("Film"), central);
    auto* filmLayout = new QVBoxLayout(filmBox);
    auto* negative = new QRadioButton(tr("Colour negative"), filmBox);
    auto* slide = new QRadioButton(tr("Slide"), filmBox);
    auto* bw = new QRadioButton(tr("Black-and-white negative"), filmBox);
    negative->setChecked(true);
    for (auto* b : {negative, slide, bw}) filmLayout->addWidget(b);
    connect(negative, &QRadioButton::clicked, this, [this] { setNegative(); });
    connect(slide, &QRadioButton::clicked, this, [this] { setSlide(); });
    connect(bw, &QRadioButton::clicked, this, [this] { setBW(); });
    panel->addWidget(filmBox);

    auto* gainBox = new QGroupBox(tr("Exposure and colour"), central);
    auto* gainLayout = new QGridLayout(gainBox);
    EVSlider = gainSlider(gainBox);
    RedSlider = gainSlider(gainBox);
    GreenSlider = gainSlider(gainBox);
    BlueSlider = gainSlider(gainBox);
    const char* names[] = {"EV", "Red", "Green", "Blue"};
    QSlider* sliders[] = {EVSlider, RedSlider, GreenSlider, BlueSlider};
    for (int i = 0; i < 4; ++i) {
        gainLayout->addWidget(new QLabel(tr(names[i]), gainBox), i, 0);
        gainLayout->addWidget(sliders[i], i, 1);
        connect(sliders[i], &QSlider::valueChanged, this, [this] { setGainsFromSliders(); });
    }
    auto* colours = new QPushButton(tr("Colour window…"), gainBox);
    gainLayout->addWidget(colours, 4, 0, 1, 2);
    connect(colours, &QPushButton::clicked, this, [this] { loadColorWindow(); });
    panel->addWidget(gainBox);

    auto* scanBox = new QGroupBox(tr("Scan"), central);
    auto* scanLayout = new QGridLayout(scanBox);
    auto* dpi1800 = new QRadioButton("1800 dpi", scanBox);
    auto* dpi3600 = new QRadioButton("3600 dpi", scanBox);
    dpi1800->setChecked(true);
    // The button ids are 0 for 3600 dpi and 1 for 1800 dpi; selectSnap checks a button by these
    // ids from the slot's dpi.
    dpiSelect = new QButtonGroup(this);
    dpiSelect->addButton(dpi3600, 0);
    dpiSelect->addButton(dpi1800, 1);
    // The 3600-dpi button goes through set3000DPI, which stores 3600 in the core.
    connect(dpi3600, &QRadioButton::clicked, this, [this] { set3000DPI(); });
    connect(dpi1800, &QRadioButton::clicked, this, [this] { set1800DPI(); });
    scanLayout->addWidget(dpi1800, 0, 0);
    scanLayout->addWidget(dpi3600, 0, 1);
    auto* snap = new QPushButton(tr("Scan"), scanBox);
    snap->setDefault(true);
    auto* rotate = new QPushButton(tr("Rotate"), scanBox);
    auto* mirror = new QPushButton(tr("Mirror"), scanBox);
    auto* remove = new QPushButton(tr("Delete"), scanBox);
    scanLayout->addWidget(snap, 1, 0, 1, 2);
    scanLayout->addWidget(rotate, 2, 0);
    scanLayout->addWidget(mirror, 2, 1);
    scanLayout->addWidget(remove, 3, 0, 1, 2);
    connect(snap, &QPushButton::clicked, this, [this] { snapshotNSImage(); });
    connect(rotate, &QPushButton::clicked, this, [this] { rotateSnapshot(); });
    connect(mirror, &QPushButton::clicked, this, [this] { mirrorSnapshot(); });
    connect(remove, &QPushButton::clicked, this, [this] { deleteImage(); });
    panel->addWidget(scanBox);

    auto* saveBox = new QGroupBox(tr("Save"), central);
    auto* saveLayout = new QGridLayout(saveBox);
    pathText = new QLineEdit(saveBox);
    auto* choose = new QPushButton(tr("Folder…"), saveBox);
    auto* jpeg = new QRadioButton("JPEG", saveBox);
    auto* tiff = new QRadioButton(tr("TIFF 16-bit"), saveBox);
    jpeg->setChecked(true);
    auto* save = new QPushButton(tr("Save all"), saveBox);
    saveLayout->addWidget(pathText, 0, 0, 1, 2);
    saveLayout->addWidget(choose, 1, 0, 1, 2);
    saveLayout->addWidget(jpeg, 2, 0);
    saveLayout->addWidget(tiff, 2, 1);
    saveLayout->addWidget(save, 3, 0, 1, 2);
    connect(choose, &QPushButton::clicked, this, [this] { getPath(); });
    connect(jpeg, &QRadioButton::clicked, this, [this] { setJPEG(); });
    connect(tiff, &QRadioButton::clicked, this, [this] { setTIFF(); });
    connect(save, &QPushButton::clicked, this, [this] { saveImage(); });
    panel->addWidget(saveBox);

    panel->addStretch(1);
    buttonValue = new QLabel(kBlankText, central);
    panel->addWidget(buttonValue);
    auto* panelWidget = new QWidget(central);
    panelWidget->setLayout(panel);
    panelWidget->setFixedWidth(280);
    outer->addWidget(panelWidget);

    window->setCentralWidget(central);
    window->resize(1280, 760);

    // The timers run as follows: the watchdog every 500 ms, the live view every 100 ms, the button
    // poll every 300 ms, a 1 s one-shot that writes the film type again, and a 5 s one-shot that
    // warns and exits.
    watchdogTimer = new QTimer(this);
    watchdogTimer->setInterval(500);
    connect(watchdogTimer, &QTimer::timeout, this, [this] { resetWatchdog(); });
    timer = new QTimer(this);
    timer->setInterval(100);
    connect(timer, &QTimer::timeout, this, [this] { updateLiveNSImage(); });
    ttimer = new QTimer(this);
    ttimer->setInterval(300);
    connect(ttimer, &QTimer::timeout, this, [this] { checkTriggerNSImage(); });
    ctimer = new QTimer(this);
    ctimer->setInterval(1000);
    ctimer->setSingleShot(true);
    connect(ctimer, &QTimer::timeout, this, [this] { delaySetNegative(); });
    // etimer is started around each direct open or restart and stopped only when that succeeds.
    // Left running after a failure, it reaches ExitWarning 5 s later while the event loop still
    // turns.
    etimer = new QTimer(this);
    etimer->setInterval(5000);
    etimer->setSingleShot(true);
    connect(etimer, &QTimer::timeout, this, [this] { ExitWarning(); });
}

// Both keys are localized, and the caption is always the application name.
void ViewController::showAlert(const std::string& textKey, const std::string& informativeKey) {
    ui::Message m;
    m.caption = ui::localized("AppNameKey");
    m.text = ui::localized(textKey);
    m.informative = ui::localized(informativeKey);
    m.icon = ui::Icon::Warning;
    m.buttonTitles = {ui::localized("OK")};
    ui::MessageBoxService::show(mainWindow, m);
}

void ViewController::viewDidLoad() {
    mainWindow->setWindowTitle(QString::fromStdString(ui::localized("AppNameKey")));
    // The save folder comes from the stored defaults. On the first run it falls back to $HOME, or
    // to / when HOME is unset, and is stored at once so later runs read it back.
    if (auto saved = defaults_.stringForKey("save_path")) {
        currentPath = *saved;
    } else {
        const char* home = std::getenv("HOME");
        currentPath = home ? home : "/";
        defaults_.setString("save_path", currentPath);
        defaults_.synchronize();
    }
    pathText->setText(QString::fromStdString(currentPath));
    // Timers start only after a successful open, and the watchdog only for the helper link. A
    // negative status shows the no-hardware alert and exits with -1.
    if (ScannerInit() >= 0) {
        if (!direct_) watchdogTimer->start();
        selfStartLive();
        ttimer->start();
        // One second after start, the film type is written as negative again.
        ctimer->start();
        return;
    }
    showAlert("Warning", "NoHWKey");
    exitProcess_(-1);
}

int ViewController::ScannerInit() {
    if (direct_) {
        etimer->start();
        const int status = direct_->open();
        if (status != 0) return status;
        etimer->stop();
    } else {
        const int status = link_->open();
        log::system(log::Level::Notice, "openusbAction status %d\n", status);
        // A positive helper status is negated, so 3 becomes -3 and viewDidLoad's >= 0 test reads
        // it as a failure.
        if (status != 0) return status > 0 ? -status : status;
    }
    // The core's buffers and slots are reset only after the link opens. scannerOpen_ then lets
    // writeDSP reach the scanner, and film type 0 matches the checked Colour negative button.
    core.ScannerInit();
    scannerOpen_ = true;
    writeDSP(scanner::RegFilmType, 0);
    return 0;
}

// Called only with a direct link; like the open, the restart is watched by etimer.
int ViewController::ScannerRestart() {
    etimer->start();
    const int status = direct_->restart();
    if (status == 0) etimer->stop();
    return status;
}

void ViewController::ScannerStop() {
    if (direct_) direct_->ScannerStop();
}

void ViewController::ScannerClose() {
    // scannerOpen_ is cleared first, so a second close does nothing and the timer handlers,
    // readDSP and writeDSP stop reaching the link.
    if (!scannerOpen_) return;
    scannerOpen_ = false;
    link_->close();
    core.ScannerClose();
}

void ViewController::terminationProcedure() {
    // end_done turns every call after the first into a no-op, so terminated is emitted once.
    if (end_done) return;
    // No timer may reach the scanner once it is closed.
    for (QTimer* t : {watchdogTimer, timer, ttimer, ctimer, etimer})
        if (t) t->stop();
    ScannerClose();
    end_done = true;
    emit terminated();
}

void ViewController::ExitWarning() {
    showAlert("Warning", "HWWarning");
    // The camera is re-enumerated before the termination closes the link.
    if (direct_) direct_->reenumerate();
    terminationProcedure();
    exitProcess_(-1);
}

void ViewController::selfStartLive() {
    // Each restart of the live view clears the stall count, so stallHandling exits only after two
    // stalls within one live run.
    retry = 0;
    timer->start();
}

void ViewController::selfStopLive() { timer->stop(); }

void ViewController::updateLiveNSImage() {
    // No frame is fetched while a scan, a save or sleep is in progress, or once the scanner is
    // closed. preview_enable is held during the fetch so the button poll does not start a scan
    // over it.
    if (core.capture_enable || core.save_enable || core.sleep_enable || !scannerOpen_) return;
    core.preview_enable = true;
    std::vector<uint8_t> frame;
    if (direct_) {
        // polls reaches 0 on the first fetch. The 1001st fetch makes it 1000, and that tick ends
        // in stallHandling whatever the fetch returned, after about 3 s of 3 ms sleeps.
        int polls = -1;
        for (;;) {
            FrameFetch f = direct_->fetchFrame();
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            ++polls;
            if (polls > 999) {
                stallHandling();
                return;
            }
            if (f.status == FrameFetch::Status::Frame) {
                frame = std::move(f.bytes);
                break;
            }
        }
    } else {
        // While the helper reports Empty it is asked again at once; only a Frame or a failure
        // leaves the loop.
        for (;;) {
            FrameFetch f = link_->fetchFrame();
            if (f.status == FrameFetch::Status::Failed) {
                // A lost helper or an error reply ends the tick.
                core.preview_enable = false;
                return;
            }
            if (f.status == FrameFetch::Status::Frame) {
                frame = std::move(f.bytes);
                break;
            }
        }
        // Both paths store the encoded frame in the core, and helper-build snapshots copy it from
        // there.
        core.keepFrame(frame.data(), frame.size());
    }
    if (direct_) core.keepFrame(frame.data(), frame.size());
    // A frame that does not decode to full size leaves the live view as it was.
    const bool ok = core.makeLive(frame.data(), frame.size());
    core.preview_enable = false;
    if (!ok) return;
    const PictureRef live = core.liveImage();
    liveNSView->setImage(toImage(live.pixels, live.width, live.height));
}

void ViewController::stallHandling() {
    log::system(log::Level::Error, "Can not get a frame from Kelda sensor....\n");
    core.preview_enable = false;
    direct_->reenumerate();
    ScannerStop();
    ScannerRestart();
    // The first stall only restarts the camera. A second one before the live view restarts shows
    // the warning, re-enumerates, terminates and exits with -1.
    if (retry++ == 0) return;
    showAlert("Warning", "HWWarning");
    direct_->reenumerate();
    terminationProcedure();
    exitProcess_(-1);
}

void ViewController::checkTriggerNSImage() {
    if (!scannerOpen_) return;
    // In the direct build, the button is not read at all while a live fetch runs.
    if (direct_ && core.preview_enable) return;
    const uint8_t value = readDSP(scanner::RegButtonLatch);
    // A nonzero latch means the button was pressed. It is cleared before the scan, so one press
    // starts one scan.
    if (core.preview_enable || value == 0) return;
    writeDSP(scanner::RegButtonLatch, 0);
    buttonValue->setText(kWaitText);
    doSnapshotNSImage();
    buttonValue->setText(kBlankText);
}

void ViewController::resetWatchdog() {
    if (scannerOpen_) link_->watchdog();
}

void ViewController::delaySetNegative() { writeDSP(scanner::RegFilmType, 0); }

void ViewController::writeDSP(uint16_t address, uint8_t value) {
    if (scannerOpen_) link_->writeRegister(address, value);
}

uint8_t ViewController::readDSP(uint16_t address) {
    if (!scannerOpen_) return 0;
    // A failed read counts as 0: no scan is started from it.
    return link_->readRegister(address).value_or(0);
}

void ViewController::setNegative() { writeDSP(scanner::RegFilmType, 0); }
void ViewController::setSlide() { writeDSP(scanner::RegFilmType, 1); }
void ViewController::setBW() { writeDSP(scanner::RegFilmType, 2); }

// The core always gets all four slider values together, whichever slider moved.
void ViewController::setGainsFromSliders() {
    core.setGains({EVSlider->value(), RedSlider->value(), GreenSlider->value(),
                   BlueSlider->value()});
}

namespace {
void moveQuietly(QSlider* slider, int value) {
    // Signals are blocked while the slider moves, so valueChanged does not run setGainsFromSliders
    // and send the gains again; the earlier blocked state is then restored.
    const bool was = slider->blockSignals(true);
    slider->setValue(value);
    slider->blockSignals(was);
}
}  // namespace

// Each remote setter changes one gain in the core's current set and moves its slider to match
// without an echo.
void ViewController::remotesetEV(int value) {
    Gains g = core.gains();
    g.ev = value;
    core.setGains(g);
    moveQuietly(EVSlider, value);
}
void ViewController::remotesetRed(int value) {
    Gains g = core.gains();
    g.red = value;
    core.setGains(g);
    moveQuietly(RedSlider, value);
}
void ViewController::remotesetGreen(int value) {
    Gains g = core.gains();
    g.green = value;
    core.setGains(g);
    moveQuietly(GreenSlider, value);
}
void ViewController::remotesetBlue(int value) {
    Gains g = core.gains();
    g.blue = value;
    core.setGains(g);
    moveQuietly(BlueSlider, value);
}

void ViewController::snapshotNSImage() {
    // The label shows the wait text during the scan, which runs on this thread, and is blanked
    // afterwards.
    buttonValue->setText(kWaitText);
    doSnapshotNSImage();
    buttonValue->setText(kBlankText);
}

void ViewController::doSnapshotNSImage() {
    std::function<std::vector<uint8_t>()> source;
    if (direct_) {
        // The camera is polled until it has a frame; a lost camera ends it.
        source = [this] {
            for (;;) {
                FrameFetch f = direct_->fetchFrame();
                if (f.status == FrameFetch::Status::Frame) return f.bytes;
                if (f.status == FrameFetch::Status::Failed) return std::vector<uint8_t>();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        };
    } else {
        // In the helper build, the scan uses a copy of the frame last kept by the live view.
        source = [this] { return core.copyFrame(); };
    }
    switch (core.doSnapshot(source)) {
        // A full strip shows the alert and keeps every slot; a missing frame is only logged.
        case SnapshotResult::Full:
            showAlert("FileIsFullKey", "SaveImageKey");
            return;
        case SnapshotResult::NoFrame:
            log::system(log::Level::Warning, "no frame to scan yet\n");
            return;
        case SnapshotResult::Stored:
            break;
    }
    // On success, the core's working picture becomes the preview, and its thumbnail goes to the
    // slot in snapFocus.
    const PictureRef p = core.snapImage();
    QImage image = toImage(p.pixels, p.width, p.height);
    snapshotNSView->setImage(image);
    showThumbnail(core.snapFocus, p);
    setSnapImageFocus();
}

void ViewController::showThumbnail(int slot, const PictureRef& picture) {
    if (slot < 0 || slot >= kSlotCount) return;
    QImage image = toImage(picture.pixels, picture.width, picture.height);
    // The thumbnail fits within 324 × 324 with its aspect kept, so a 2592 × 1680 scan becomes 324
    // × 210.
    snapImages[slot]->setImage(image.scaled(324, 324, Qt::KeepAspectRatio, Qt::FastTransformation));
}

void ViewController::showPlaceholder(int slot) {
    // The placeholder is 162 × 105, one sixteenth of the 2592 × 1680 frame each way.
    QImage grey(162, 105, QImage::Format_RGB888);
    grey.fill(QColor(kEmptyValue, kEmptyValue, kEmptyValue));
    snapImages[slot]->setImage(grey);
}

void ViewController::refreshStrip() {
    for (int i = 0; i < kSlotCount; ++i) {
        // Filled slots are the first snapCount. A later slot is greyed only if it shows something,
        // so slots never filled stay blank.
        if (i < core.snapCount) showThumbnail(i, core.slotPicture(i));
        else if (!snapImages[i]->image().isNull()) showPlaceholder(i);
    }
}

void ViewController::selectSnap(clickableNSImage* view, int slot) {
    if (!core.selectSnap(slot)) return;
    // The dpi buttons follow the selected scan: 3600 checks id 0, and any other dpi checks id 1.
    dpiSelect->button(core.slot(slot).dpi == 3600 ? 0 : 1)->setChecked(true);
    const PictureRef p = core.slotPicture(slot);
    // Without a slot picture, the preview falls back to the thumbnail's own image.
    snapshotNSView->setImage(p ? toImage(p.pixels, p.width, p.height) : view->image());
    setSnapImageFocus();
}

void ViewController::setSnapImageFocus() {
    for (auto* t : snapImages) t->setFrame(clickableNSImage::Frame::GreyBezel);
    // Every thumbnail gets the grey bezel first; only the focused one, if any, is then raised.
    if (core.snapFocus >= 0) snapImages[core.snapFocus]->setFrame(clickableNSImage::Frame::Raised);
}

void ViewController::rotateSnapshot() {
    const PictureRef p = core.rotateSelected();
    if (!p) return;
    snapshotNSView->setImage(toImage(p.pixels, p.width, p.height));
    // The transformed picture replaces both the preview and the focused slot's thumbnail.
    showThumbnail(core.snapFocus, p);
}

void ViewController::mirrorSnapshot() {
    const PictureRef p = core.mirrorSelected();
    if (!p) return;
    snapshotNSView->setImage(toImage(p.pixels, p.width, p.height));
    showThumbnail(core.snapFocus, p);
}

void ViewController::deleteImage() {
    if (!core.deleteImage()) return;
    // After a deletion the later scans have moved up, so the whole strip is redrawn and the
    // preview follows the new focus, if there is one.
    refreshStrip();
    if (core.snapFocus >= 0) {
        const PictureRef p = core.slotPicture(core.snapFocus);
        snapshotNSView->setImage(toImage(p.pixels, p.width, p.height));
    }
    setSnapImageFocus();
}

// These only change core state; the widgets already show the choice.
void ViewController::set1800DPI() { core.set1800DPI(); }
void ViewController::set3000DPI() { core.set3000DPI(); }
void ViewController::setJPEG() { core.save_format = SaveFormat::Jpeg; }
void ViewController::setTIFF() { core.save_format = SaveFormat::Tiff; }

void ViewController::saveImage() {
    // The path is read from the text field at each save, so a typed path is used; it is not stored
    // in the defaults here.
    currentPath = pathText->text().toStdString();
    const SaveReport report = core.saveImage(currentPath);
    // A failed folder test leaves the slots untouched and shows a sheet with fixed English text.
    if (report.wrongPath) {
        ui::Message m;
        m.caption = ui::localized("AppNameKey");
        m.text = "Specified path is wrong.";
        m.informative = "Please change the path.";
        m.icon = ui::Icon::Warning;
        m.buttonTitles = {ui::localized("OK")};
        m.sheet = true;
        ui::MessageBoxService::show(mainWindow, m);
        return;
    }
    // Saved scans leave their slots, so the strip and focus are redrawn from the core;
    // report.errors names each scan that stayed.
    refreshStrip();
    setSnapImageFocus();
    if (!report.errors.empty()) {
        // Losing a scan silently is not acceptable: say which stayed.
        ui::Message m;
        m.caption = ui::localized("AppNameKey");
        m.text = ui::localized("SaveFailedKey");
        for (const auto& e : report.errors) m.informative += e + "\n";
        m.icon = ui::Icon::Critical;
        m.buttonTitles = {ui::localized("OK")};
        ui::MessageBoxService::show(mainWindow, m);
    }
}

void ViewController::getPath() {
    // The live view is paused while the modal chooser runs and restarted after, which also clears
    // the stall count.
    selfStopLive();
    std::optional<std::string> chosen;
    // An injected chooser replaces the dialog. A nullopt from either means cancel and keeps the
    // current path.
    if (chooseFolder_) {
        chosen = chooseFolder_();
    } else {
        QFileDialog dialog(mainWindow, QString::fromStdString(ui::localized("ChooseDir")),
                           QString::fromStdString(currentPath));
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly);
        dialog.setLabelText(QFileDialog::Accept, QString::fromStdString(ui::localized("Choose")));
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
            chosen = dialog.selectedFiles().first().toStdString();
    }
    if (chosen) {
        currentPath = *chosen;
        pathText->setText(QString::fromStdString(currentPath));
        // A chosen folder is stored at once, so the next start reads it.
        defaults_.setString("save_path", currentPath);
        defaults_.synchronize();
    }
    selfStartLive();
}

void ViewController::loadColorWindow() {
    // The colour window is made once and reused; each opening loads the current slider values into
    // it.
    if (colorWindow_ == nullptr) colorWindow_ = new ColorWindowController;
    colorWindow_->setParent(this);
    colorWindow_->showWindow();
    colorWindow_->setColors(EVSlider->value(), RedSlider->value(), GreenSlider->value(),
                            BlueSlider->value());
    colorWindow_->setWorking(true);
    // Lower-left corner 520 right of and 10 above the main window's; screen
    // y grows downwards here.
    QWidget* w = colorWindow_->window();
    // QRect::bottom is top + height - 1, so the + 1 puts the colour window's bottom 10 pixels
    // above the main window's. A main bottom of 799 and a height of 300 give y 490, whose bottom
    // is 789.
    const QRect main = mainWindow ? mainWindow->frameGeometry() : QRect(0, 0, 0, 0);
    w->move(main.left() + 520, main.bottom() - 10 - w->frameGeometry().height() + 1);
}

void ViewController::receiveSleepNote() {
    // sleep_enable stops the live ticks and holds waiting snapshots and saves. Only the camera is
    // stopped here and restarted on wake; the helper link is left alone.
    core.sleep_enable = true;
    if (direct_) ScannerStop();
}

void ViewController::receiveWakeNote() {
    core.sleep_enable = false;
    if (direct_) ScannerRestart();
}

void ViewController::killVDCAssistant() {
    log::system(log::Level::Notice, "killVDCAssistant......\n");
    // Only a direct link with a kill action set does anything.
    if (direct_ && direct_->killAction) direct_->killAction();
}

}  // namespace tollvane::mac
