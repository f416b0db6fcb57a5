// The helper build's window against a real tollvane-helper process on the
// simulated scanner, over a real socket, offscreen, with the message-box
// service answered here.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QButtonGroup>
#include <QLineEdit>
#include <QTimer>
#include <algorithm>
#include <filesystem>

#include "mac/app/clickable_image.h"
#include "mac/app/helper_client.h"
#include "mac/app/localized_strings.h"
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

QApplication* app() { return test_support::offscreenApp(); }

// tollvane-helper --simulate on a socket of its own; the built-in rules
// grant root every right, and the tests run as root.
class HelperProcess {
public:
    HelperProcess(std::string socket, std::vector<std::string> extra = {})
        : socket_(std::move(socket)) {
        ::unlink(socket_.c_str());  // a killed helper leaves its socket file
        std::vector<std::string> argv{TOLLVANE_HELPER, "--simulate", "--listen", socket_};
        if (extra.empty()) extra.push_back("--authority=builtin");
        argv.insert(argv.end(), extra.begin(), extra.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            std::vector<char*> args;
            for (auto& s : argv) args.push_back(s.data());
            args.push_back(nullptr);
            if (std::find(argv.begin(), argv.end(), "--authority=polkit") != argv.end())
                ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
            ::execv(args[0], args.data());
            _exit(127);
        }
        struct stat st{};
        for (int i = 0; i < 1000 && ::stat(socket_.c_str(), &st) != 0; ++i) ::usleep(10000);
    }
    ~HelperProcess() { stop(SIGTERM); }
    // Stopped, it reads nothing and answers nothing.
    void pause() { ::kill(pid_, SIGSTOP); }
    void stop(int signal) {
        if (pid_ <= 0) return;
        ::kill(pid_, signal);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    std::string socket_;
    pid_t pid_ = -1;
};

class HelperWindow : public ::testing::Test {
protected:
    void SetUp() override {
        app();
        char tmpl[] = "/tmp/tollvane-hwindow-XXXXXX";
        dir = ::mkdtemp(tmpl);
        socket = (dir / "helper.sock").string();
        ::setenv("HOME", dir.c_str(), 1);
        ui::MessageBoxService::setResponder([this](const ui::Message& m) {
            messages.push_back(m);
            return ui::Button::Ok;
        });
    }
    void TearDown() override {
        vc.reset();
        helper.reset();
        ui::MessageBoxService::setResponder(nullptr);
        fs::remove_all(dir);
    }
    void make(std::vector<std::string> helperArgs = {}) {
        helper = std::make_unique<HelperProcess>(socket, helperArgs);
        mac::HelperClient::Options o;
        o.socketPath = socket;
        auto c = std::make_unique<mac::HelperClient>(o);
        c->initAction();
        client = c.get();
        ViewController::Options vo;
        vo.link = std::make_unique<mac::HelperLink>(std::move(c));
        vo.defaultsPath = (dir / "defaults.conf").string();
        vo.exitProcess = [this](int status) { exits.push_back(status); };
        vc = std::make_unique<ViewController>(std::move(vo));
    }
    void startWithFrame() {
        make();
        vc->viewDidLoad();
        ASSERT_TRUE(exits.empty());
        vc->updateLiveNSImage();
        ASSERT_FALSE(vc->liveNSView->image().isNull());
    }
    uint8_t reg(uint16_t address) { return vc->link()->readRegister(address).value_or(0xEE); }
    bool alerted(const std::string& key) const {
        for (const auto& m : messages)
            if (m.text == ui::localized(key) || m.informative == ui::localized(key)) return true;
        return false;
    }

    fs::path dir;
    std::string socket;
    std::unique_ptr<HelperProcess> helper;
    mac::HelperClient* client = nullptr;
    std::vector<ui::Message> messages;
    std::vector<int> exits;
    std::unique_ptr<ViewController> vc;
    log::LogCapture logs;
};

}  // namespace

TEST_F(HelperWindow, StartWithoutSavePathWritesNegativeTwice) {
    startWithFrame();
    EXPECT_EQ(vc->currentPath, dir.string());
    settings::UserDefaults stored((dir / "defaults.conf").string());
    EXPECT_EQ(stored.stringForKey("save_path"), dir.string());
    EXPECT_TRUE(logs.contains(log::Channel::System, "openusbAction status 0\n"));
    EXPECT_EQ(reg(scanner::RegFilmType), 0);
    vc->setSlide();
    EXPECT_EQ(reg(scanner::RegFilmType), 1);
    // The second write of 0 comes from the one-shot 1 s film-type timer.
    EXPECT_TRUE(vc->ctimer->isActive() && vc->ctimer->isSingleShot());
    EXPECT_EQ(vc->ctimer->interval(), 1000);
    vc->delaySetNegative();
    EXPECT_EQ(reg(scanner::RegFilmType), 0);
    // The helper build keeps the helper's watchdog fed and never arms the
    // exit warning.
    EXPECT_TRUE(vc->watchdogTimer->isActive());
    EXPECT_EQ(vc->watchdogTimer->interval(), 500);
    EXPECT_FALSE(vc->etimer->isActive());
    vc->resetWatchdog();
}

// Every kind of helper failure releases the waiting caller.
TEST_F(HelperWindow, HelperErrorsEndTheWaits) {
    // An error reply: the helper cannot reach polkit and refuses everything.
    make({"--authority=polkit"});
    vc->viewDidLoad();
    EXPECT_TRUE(logs.contains(log::Channel::System, "error tollvane.status / -60008\n"));
    EXPECT_TRUE(alerted("NoHWKey"));
    EXPECT_EQ(exits, std::vector<int>{-1});
}

TEST_F(HelperWindow, LostHelperMidWaitEndsTheTickAndTheRead) {
    startWithFrame();
    const QImage before = vc->liveNSView->image();
    // Killed while the main thread waits for the frame reply.
    helper->pause();
    client->onWait = [this] { helper->stop(SIGKILL); };
    vc->updateLiveNSImage();
    EXPECT_FALSE(vc->core.preview_enable);
    EXPECT_EQ(vc->liveNSView->image(), before);
    EXPECT_TRUE(logs.contains(log::Channel::System, "error tollvane.ipc / 1\n"));
    client->onWait = nullptr;
    // No helper any more: the scan-button read fails at once and counts as 0.
    EXPECT_EQ(vc->readDSP(scanner::RegButtonLatch), 0);
    vc->checkTriggerNSImage();
    EXPECT_EQ(vc->core.snapCount, 0);
}

TEST_F(HelperWindow, ReconnectsAfterInvalidation) {
    startWithFrame();
    helper->stop(SIGKILL);
    // The next command finds the connection invalidated and fails.
    EXPECT_FALSE(vc->link()->readRegister(scanner::RegFilmType));
    helper = std::make_unique<HelperProcess>(socket);
    EXPECT_EQ(vc->link()->open(), 0);
    EXPECT_TRUE(client->connected());
    vc->setSlide();
    EXPECT_EQ(reg(scanner::RegFilmType), 1);
    // Logged once, by the dropped connection (gone before the new one came).
    EXPECT_EQ(logs.count(log::Channel::System, "connection invalidated\n"), 1u);
}

TEST_F(HelperWindow, SlotsThroughTheWindow) {
    startWithFrame();
    vc->set3000DPI();
    vc->snapshotNSImage();
    vc->set1800DPI();
    for (int i = 0; i < 2; ++i) vc->snapshotNSImage();
    ASSERT_EQ(vc->core.snapCount, 3);

    // Four rotations give the original, in the slot, the preview and the strip.
    vc->selectSnap(vc->snapImages[0], 0);
    EXPECT_EQ(vc->dpiSelect->checkedId(), 0);  // the 3600 cell
    const std::vector<uint8_t> original = vc->core.slot(0).pixels;
    const QImage preview = vc->snapshotNSView->image();
    vc->set1800DPI();
    vc->rotateSnapshot();
    EXPECT_EQ(vc->core.snap_dpi, 3600u);  // rotation loads the slot's dpi
    EXPECT_EQ(vc->snapshotNSView->image().width(), preview.height());
    for (int i = 0; i < 3; ++i) vc->rotateSnapshot();
    EXPECT_EQ(vc->core.slot(0).pixels, original);
    EXPECT_EQ(vc->snapshotNSView->image(), preview);

    // Deleting the first slot moves the others up; the focus goes to the
    // next scan and the emptied thumbnail shows the placeholder.
    vc->deleteImage();
    EXPECT_EQ(vc->core.snapCount, 2);
    EXPECT_EQ(vc->core.snapFocus, 1);
    EXPECT_EQ(vc->snapImages[1]->frame(), mac::clickableNSImage::Frame::Raised);
    EXPECT_EQ(vc->snapImages[2]->image().pixelColor(0, 0),
              QColor(mac::kEmptyValue, mac::kEmptyValue, mac::kEmptyValue));
    EXPECT_EQ(vc->dpiSelect->checkedId(), 0);  // not changed by the delete
    vc->selectSnap(vc->snapImages[1], 1);
    EXPECT_EQ(vc->dpiSelect->checkedId(), 1);
    vc->deleteImage();
    EXPECT_EQ(vc->core.snapFocus, 0);
    vc->deleteImage();
    EXPECT_EQ(vc->core.snapCount, 0);
    EXPECT_EQ(vc->core.snapFocus, -1);
    vc->deleteImage();  // nothing selected: nothing happens
    EXPECT_EQ(vc->core.snapCount, 0);
}

// The direct build's request goes with the authorization; without one the
// helper refuses it.
TEST_F(HelperWindow, KillVDCAssistantCarriesTheAuthorization) {
    helper = std::make_unique<HelperProcess>(socket);
    for (bool authorized : {true, false}) {
        log::LogCapture capture;
        mac::HelperClient::Options o;
        o.socketPath = socket;
        mac::HelperClient c(o);
        if (authorized) c.initAction();
        c.killVDCAssistant();
        // Replies come in order: once this one is in, so is the first.
        uint8_t value = 0;
        mac::ReplyFlag done;
        c.readdspusbAction(scanner::RegFilmType, &value, &done);
        c.waitFor(done);
        EXPECT_TRUE(capture.contains(log::Channel::System, "killVDCAssistant......\n"));
        EXPECT_EQ(capture.contains(log::Channel::System, "error tollvane.status / -50\n"),
                  !authorized);
    }
}

// Installation: nothing when the helper is there, the installer once when
// it is missing, a failing installer logged.
TEST(HelperInstall, InstallsOnlyWhenMissing) {
    char tmpl[] = "/tmp/tollvane-install-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    const fs::path stage = dir / "stage";
    const std::string installed = (stage / "opt/tv/libexec/tollvane/tollvane-helper").string();
    const std::vector<std::string> script{TOLLVANE_INSTALL_SCRIPT, "--build", TOLLVANE_BUILD_DIR,
                                          "--prefix", "/opt/tv", "--destdir", stage.string()};
    struct Case {
        const char* name;
        std::string installedHelper;
        std::vector<std::string> installer;
        bool ok;
        const char* logged;
    } cases[] = {
        {"present", TOLLVANE_HELPER, {"false"}, true, nullptr},
        {"missing", installed, script, true, "success\n"},
        {"now present", installed, {"false"}, true, nullptr},
        {"installer fails", (dir / "none").string(), {"false"}, false,
         "error tollvane.install / 1\n"},
    };
    for (const auto& c : cases) {
        log::LogCapture logs;
        mac::HelperClient::Options o;
        o.installedHelper = c.installedHelper;
        o.installer = c.installer;
        mac::HelperClient client(o);
        EXPECT_EQ(client.installAction(), c.ok) << c.name;
        const std::string text = logs.text(log::Channel::System);
        EXPECT_EQ(text, c.logged ? c.logged : "") << c.name;
    }
    EXPECT_TRUE(fs::exists(installed));
    fs::remove_all(dir);
}

TEST(HelperLog, TextIsNotAFormat) {
    log::LogCapture logs;
    mac::HelperClient::logText("100% %s %n\n");
    mac::HelperClient::logWithFormat("%d-%s\n", 7, "x");
    const ipc::Error e{"tollvane.status", -60005};
    mac::HelperClient::logError(&e);
    EXPECT_EQ(logs.text(log::Channel::System), "100% %s %n\n7-x\nerror tollvane.status / -60005\n");
}
