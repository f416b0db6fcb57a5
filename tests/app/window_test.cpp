// The direct build's window on the simulated scanner, offscreen, with the
// message-box service answered here.
#include <gtest/gtest.h>

#include <QApplication>
#include <QButtonGroup>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QSlider>
#include <QTimer>
#include <filesystem>
#include <fstream>

#include "mac/app/clickable_image.h"
#include "mac/app/color_window_controller.h"
#include "mac/app/direct_link.h"
#include "mac/app/localized_strings.h"
#include "mac/app/sim_options.h"
#include "mac/app/view_controller.h"
#include "platform/log/log.h"
#include "platform/ui/localization.h"
#include "platform/ui/message_box.h"
#include "scanner/registers.h"
#include "tests/app/offscreen_app.h"

namespace fs = std::filesystem;
using namespace tollvane;
using mac::ViewController;

namespace {

// Makes sure the single offscreen QApplication exists before any widget is created.
QApplication* app() { return test_support::offscreenApp(); }

class Window : public ::testing::Test {
protected:
    // HOME points at a fresh temp folder, so the default save path and the defaults file land
    // there. Every message box is recorded and answered Ok, so no dialog waits for input.
    // exitProcess records the status instead of ending the test binary.
    void SetUp() override {
        app();
        char tmpl[] = "/tmp/tollvane-window-XXXXXX";
        dir = ::mkdtemp(tmpl);
        ::setenv("HOME", dir.c_str(), 1);
        std::string error;
        sim = mac::makeSimulation("--simulate", error);
        ui::MessageBoxService::setResponder([this](const ui::Message& m) {
            messages.push_back(m);
            return ui::Button::Ok;
        });
        ViewController::Options o;
        auto link = std::make_unique<mac::DirectLink>(sim->context);
        link->attempts = 3;
        o.link = std::move(link);
        o.defaultsPath = (dir / "defaults.conf").string();
        o.exitProcess = [this](int status) { exits.push_back(status); };
        vc = std::make_unique<ViewController>(std::move(o));
    }
    // The controller is destroyed while the responder is still installed, and only then is the
    // folder removed.
    void TearDown() override {
        vc.reset();
        ui::MessageBoxService::setResponder(nullptr);
        fs::remove_all(dir);
    }
    // Every window test needs a scanner that did not trigger an exit and one decoded live frame on
    // screen.
    void startWithFrame() {
        vc->viewDidLoad();
        ASSERT_TRUE(exits.empty());
        vc->updateLiveNSImage();
        ASSERT_FALSE(vc->liveNSView->image().isNull());
    }
    // A key counts as alerted when its localized text is either the main text or the informative
    // text of any recorded message.
    bool alerted(const std::string& key) const {
        for (const auto& m : messages)
            if (m.text == ui::localized(key) || m.informative == ui::localized(key)) return true;
        return false;
    }

    fs::path dir;
    std::optional<mac::Simulation> sim;
    std::vector<ui::Message> messages;
    std::vector<int> exits;
    std::unique_ptr<ViewController> vc;
    log::LogCapture logs;
};

}  // namespace

// With no stored save_path, the home folder becomes the current path, the stored default and the
// path field. Slide mode writes 1 to the film-type register and arms a one-shot timer for 1000 ms.
// Firing it writes 0 again. The other two timers run at 100 and 300 ms.
TEST_F(Window, StartWithoutSavePathUsesHomeAndWritesNegativeTwice) {
    startWithFrame();
    EXPECT_EQ(vc->currentPath, dir.string());
    settings::UserDefaults stored((dir / "defaults.conf").string());
    EXPECT_EQ(stored.stringForKey("save_path"), dir.string());
    EXPECT_EQ(vc->pathText->text().toStdString(), dir.string());
    EXPECT_EQ(sim->model->readRegister(scanner::RegFilmType), 0);
    vc->setSlide();
    EXPECT_EQ(sim->model->readRegister(scanner::RegFilmType), 1);
    // The one-shot film-type timer is armed for 1 s and writes 0 again.
    EXPECT_TRUE(vc->ctimer->isActive());
    EXPECT_TRUE(vc->ctimer->isSingleShot());
    EXPECT_EQ(vc->ctimer->interval(), 1000);
    vc->delaySetNegative();
    EXPECT_EQ(sim->model->readRegister(scanner::RegFilmType), 0);
    EXPECT_EQ(vc->timer->interval(), 100);
    EXPECT_EQ(vc->ttimer->interval(), 300);
}

// When the simulated scanner is absent, the NoHW alert is shown and the exit callback is called
// exactly once, with -1.
TEST_F(Window, NoScannerAlertsAndExits) {
    sim->model->faults().absent = true;
    vc->viewDidLoad();
    EXPECT_TRUE(alerted("NoHWKey"));
    EXPECT_EQ(exits, std::vector<int>{-1});
}

// Twelve snapshots fill the strip and raise the last cell. A hardware button press with the strip
// full shows the file-full alert (with the save hint), clears the button latch register to 0,
// blanks the button label to 14 spaces, and stores no further scan.
TEST_F(Window, ButtonPressWithFullStrip) {
    startWithFrame();
    for (int i = 0; i < 12; ++i) vc->snapshotNSImage();
    EXPECT_EQ(vc->core.snapCount, 12);
    EXPECT_EQ(vc->core.snapFocus, 11);
    EXPECT_EQ(vc->snapImages[11]->frame(), mac::clickableNSImage::Frame::Raised);
    EXPECT_FALSE(alerted("FileIsFullKey"));
    sim->model->pressButton();
    vc->checkTriggerNSImage();
    EXPECT_TRUE(alerted("FileIsFullKey"));
    EXPECT_EQ(messages.back().informative, ui::localized("SaveImageKey"));
    EXPECT_EQ(sim->model->readRegister(scanner::RegButtonLatch), 0);
    EXPECT_EQ(vc->buttonValue->text().toStdString(), std::string(14, ' '));
    EXPECT_EQ(vc->core.snapCount, 12);
}

// A slot taken at 3000 dpi (stored as 3600) checks button 0, and an 1800 slot checks button 1.
// Checking the button this way does not run its action, so the core's snap_dpi stays 1800.
// Selecting empty slot 5 keeps the focus on 1.
TEST_F(Window, SelectingA3600SlotChecksTagZero) {
    startWithFrame();
    vc->set3000DPI();
    vc->snapshotNSImage();
    vc->set1800DPI();
    vc->snapshotNSImage();
    vc->selectSnap(vc->snapImages[0], 0);
    EXPECT_EQ(vc->dpiSelect->checkedId(), 0);
    EXPECT_EQ(vc->core.snap_dpi, 1800u);  // the cell's action did not run
    vc->selectSnap(vc->snapImages[1], 1);
    EXPECT_EQ(vc->dpiSelect->checkedId(), 1);
    vc->selectSnap(vc->snapImages[5], 5);  // empty: nothing changes
    EXPECT_EQ(vc->core.snapFocus, 1);
}

// The language is English, so the sheet shows the plain texts. A failed save keeps the three scans
// and the stored save_path. Once the path is corrected, the save writes numbers 1 to 3, so
// IMG_000003.jpg exists and the counter reaches 4.
TEST_F(Window, SavingAndTheWrongPathSheet) {
    startWithFrame();
    for (int i = 0; i < 3; ++i) vc->snapshotNSImage();
    std::ofstream(dir / "plain") << "x";
    vc->pathText->setText(QString::fromStdString((dir / "plain").string()));
    vc->saveImage();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().text, "Specified path is wrong.");
    EXPECT_EQ(messages.back().informative, "Please change the path.");
    EXPECT_TRUE(messages.back().sheet);
    EXPECT_EQ(vc->core.snapCount, 3);
    settings::UserDefaults stored((dir / "defaults.conf").string());
    EXPECT_EQ(stored.stringForKey("save_path"), dir.string());  // unchanged
    vc->pathText->setText(QString::fromStdString(dir.string()));
    vc->saveImage();
    EXPECT_TRUE(fs::exists(dir / "IMG_000003.jpg"));
    EXPECT_EQ(vc->core.fileCount, 4);
    EXPECT_EQ(vc->core.snapCount, 0);
}

// The colour window starts from the main sliders, with green at its 128 default. A change in
// either window updates the other window, the text field and the core's gains. A typed 999 clamps
// to 255 on the slider and in the gains, while the text keeps what was typed. Default sets all
// eight sliders to 128, and reopening returns the same window.
TEST_F(Window, ColourWindow) {
    startWithFrame();
    vc->EVSlider->setValue(140);
    vc->RedSlider->setValue(120);
    vc->BlueSlider->setValue(100);
    vc->loadColorWindow();
    auto* cw = vc->colorWindow();
    EXPECT_EQ(cw->EVText->text(), "140");
    EXPECT_EQ(cw->RedSlider->value(), 120);
    EXPECT_EQ(cw->GreenText->text(), "128");
    EXPECT_EQ(cw->BlueSlider->value(), 100);
    cw->RedSlider->setValue(90);
    EXPECT_EQ(cw->RedText->text(), "90");
    EXPECT_EQ(vc->core.gains().red, 90);
    EXPECT_EQ(vc->RedSlider->value(), 90);
    cw->EVText->setText("999");
    cw->setEVTextField();
    EXPECT_EQ(cw->EVSlider->value(), 255);
    EXPECT_EQ(vc->core.gains().ev, 255);
    EXPECT_EQ(cw->EVText->text(), "999");
    cw->setDefault();
    for (auto* s : {cw->EVSlider, cw->RedSlider, cw->GreenSlider, cw->BlueSlider, vc->EVSlider,
                    vc->RedSlider, vc->GreenSlider, vc->BlueSlider})
        EXPECT_EQ(s->value(), 128);
    EXPECT_EQ(vc->core.gains().blue, 128);
    vc->loadColorWindow();
    EXPECT_EQ(vc->colorWindow(), cw);  // one window
}

// Closing the window and then calling termination twice emits terminated only once, and the frame
// timer is left stopped.
TEST_F(Window, TerminationRunsOnce) {
    startWithFrame();
    int runs = 0;
    QObject::connect(vc.get(), &ViewController::terminated, [&] { ++runs; });
    vc->mainWindow->show();
    vc->mainWindow->close();
    vc->terminationProcedure();
    vc->terminationProcedure();
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(vc->timer->isActive());
}

// The first stalled frame is logged and only raises retry to 1, with no exit. A second stall shows
// the hardware warning, exits with -1 and marks end_done.
TEST_F(Window, StallRestartsThenSecondStallEnds) {
    startWithFrame();
    sim->model->faults().holdBulk = true;
    vc->updateLiveNSImage();
    // A frame whose payloads were all read before the hold may still come out.
    if (vc->retry == 0) vc->updateLiveNSImage();
    EXPECT_TRUE(logs.contains(log::Channel::System, "Can not get a frame from Kelda sensor"));
    EXPECT_EQ(vc->retry, 1);
    EXPECT_TRUE(exits.empty());
    vc->updateLiveNSImage();
    EXPECT_TRUE(alerted("HWWarning"));
    EXPECT_EQ(exits, std::vector<int>{-1});
    EXPECT_TRUE(vc->end_done);
}

// processEvents lets the layout settle before the grab. A PNG over 10000 bytes is a rough sign
// that the window content, not a blank image, was saved.
TEST_F(Window, RendersTheWindow) {
    startWithFrame();
    vc->mainWindow->resize(1280, 760);
    vc->mainWindow->show();
    for (int i = 0; i < 4; ++i) vc->snapshotNSImage();
    vc->rotateSnapshot();
    vc->selectSnap(vc->snapImages[1], 1);
    QApplication::processEvents();
    const QString path = QString(TOLLVANE_BINARY_DIR) + "/tollvane-mac-window.png";
    ASSERT_TRUE(vc->mainWindow->grab().save(path));
    EXPECT_TRUE(fs::file_size(path.toStdString()) > 10000);
}
