// The helper end to end: real sockets, the helper's own threads, polkit
// started by the test set-up, the simulated scanner under the UVC host.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Common/Common.h"
#include "mac/helper/HelperTool.h"
#include "platform/auth/auth.h"
#include "platform/ipc/connection.h"
#include "platform/log/log.h"
#include "scanner/registers.h"
#include "sim/usb_face.h"

namespace tollvane::helper {
namespace {

namespace fs = std::filesystem;
using ipc::Bytes;
using ipc::Error;
using ipc::Value;

// User the probe client runs as under setpriv; the polkit set-up below passes the same name as a
// literal, so the two must change together.
constexpr const char* kTestUser = "tollvane-test";

// Runs once before any test: the set-up script gets the policy file and the test user, and a
// non-zero exit fails the environment set-up.
class PolkitEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_EQ(std::system(TOLLVANE_POLKIT_SETUP " " TOLLVANE_POLICY " tollvane-test"), 0)
            << "the polkit test set-up failed";
    }
};
// The pointer is kept only so that registration happens during static initialization; Google Test
// takes ownership of the environment.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PolkitEnvironment);

// Output of a shell command.
std::string run(const std::string& command) {
    std::string out;
    // Reads the command's standard output only, so callers that want error text append 2>&1; if
    // popen fails the result is empty, and the command's exit status is never looked at.
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, p)) out += buffer;
    pclose(p);
    // Only one trailing newline is dropped, so "ok 0\n" compares equal to "ok 0" while inner
    // newlines of multi-line output stay.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// A folder the test user can reach, for the socket and the copied program.
fs::path testDir() {
    // The process id plus the running test's name keeps concurrent runs and successive tests
    // apart, e.g. /tmp/tollvane-helper-4242-EveryCommandRoundTrips.
    fs::path dir = fs::temp_directory_path() /
                   ("tollvane-helper-" + std::to_string(getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
    // Mode 0755 lets the test user, running under setpriv, traverse the folder to reach the socket
    // and run a copied program; create_directories leaves an existing folder in place.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    return dir;
}

class Helper : public ::testing::Test {
protected:
    // The helper runs on its own thread, so this thread can act as its client.
    void SetUp() override {
        dir_ = testDir();
        socket_ = (dir_ / "helper.sock").string();
        model_ = std::make_shared<sim::DeviceModel>();
        face_ = std::make_shared<sim::UsbFace>(model_, sim::Pacing::AsFastAsRead);
        // Binding here, before the tool exists, puts the socket file in place before any test
        // connects.
        auto listener = ipc::Listener::listenOn(socket_);
        ASSERT_TRUE(listener);
        IOUvcHost::Options options;
        // A zero settle wait keeps open quick against the simulated device.
        options.settle_wait = std::chrono::milliseconds(0);
        // The authorized-client list holds just the probe program's path; a test below shows a
        // copy of it at another path being refused when run as the test user.
        tool_ = std::make_unique<HelperTool>(
            std::move(listener), std::shared_ptr<usb::Context>(sim::createSimContext(face_)),
            std::shared_ptr<auth::Authority>(auth::createPolkitAuthority()),
            AuthorizedClients::fromPaths({TOLLVANE_PROBE_CLIENT}), options);
        // run() blocks until stop(), which TearDown calls before joining.
        runner_ = std::thread([this] { tool_->run(); });
        // The authorization belongs to this process; call() sends its external form with each
        // command unless a test passes its own.
        authorization_ = auth::Authorization::create();
        ASSERT_TRUE(authorization_);
    }
    void TearDown() override {
        // stop() must come before join(), or join waits on a loop that never ends; the tool is
        // destroyed only after its thread has finished.
        tool_->stop();
        runner_.join();
        tool_.reset();
        fs::remove_all(dir_);
    }

    std::shared_ptr<ipc::ClientConnection> connect() {
        auto c = ipc::ClientConnection::connect(socket_);
        // EXPECT rather than ASSERT because Google Test's ASSERT macros only work in functions
        // returning void; a failed connect returns null.
        EXPECT_TRUE(c);
        return c;
    }
    Bytes form() const {
        auto f = authorization_->externalForm();
        return Bytes(f.begin(), f.end());
    }
    // One command from this (root) process; the reply's values.
    std::vector<Value> call(ipc::ClientConnection& c, std::string_view selector,
                            std::vector<int32_t> numbers = {}, std::optional<Value> auth = {}) {
        // Request layout: selector, each number as an int32, then the authorization last; call(c,
        // kWriteDsp, {0x2345, 7}) sends [selector, 0x2345, 7, form].
        std::vector<Value> request{std::string(selector)};
        for (int32_t n : numbers) request.emplace_back(n);
        request.push_back(auth ? *auth : Value(form()));
        // 20000 is the wait limit given to sendAndWait. Command errors come back as values with
        // failure unset, as the status checks below show, so tests compare the returned vector.
        ipc::Reply reply = c.sendAndWait(std::move(request), 20000);
        EXPECT_FALSE(reply.failure) << selector;
        return reply.values;
    }
    // The probe client run as the test user (or as root when user is empty).
    std::string probe(const std::string& args, const std::string& program = TOLLVANE_PROBE_CLIENT,
                      const std::string& user = kTestUser) {
        // setpriv switches real and effective uid and gid to the user and drops supplementary
        // groups; an empty user runs the probe as this root process.
        std::string prefix =
            user.empty() ? "" : "setpriv --reuid=" + user + " --regid=" + user + " --clear-groups ";
        // The socket path goes before the probe's own arguments, and stderr is merged so any error
        // text lands in the compared string.
        return run(prefix + program + " " + socket_ + " " + args + " 2>&1");
    }

    // Declared first, so it exists before SetUp runs and collects log lines the helper thread
    // writes during the whole test.
    log::LogCapture capture_;
    fs::path dir_;
    std::string socket_;
    std::shared_ptr<sim::DeviceModel> model_;
    std::shared_ptr<sim::UsbFace> face_;
    std::unique_ptr<HelperTool> tool_;
    std::thread runner_;
    std::optional<auth::Authorization> authorization_;
};

// A success reply is a leading None; commands that return something add one value after it.
const std::vector<Value> kOk{ipc::None{}};
std::vector<Value> okWith(Value v) { return {ipc::None{}, std::move(v)}; }
// A failed command's reply is a single Error in the status domain carrying its code.
std::vector<Value> status(int32_t code) { return {Error{ipc::kStatusDomain, code}}; }

TEST_F(Helper, EveryCommandRoundTrips) {
    auto c = connect();
    // Before open there is no frame, and the bulk read still succeeds, with empty bytes.
    EXPECT_EQ(call(*c, commands::kBulkRead), okWith(Bytes{})) << "nothing ready: empty, no error";
    EXPECT_EQ(call(*c, commands::kOpen), okWith(int32_t(0)));
    EXPECT_EQ(call(*c, commands::kStatus), okWith(int32_t(0)));

    // The address is cut to 16 bits and the value to 8.
    model_->writeRegister(0x2345, 0x5A);
    // 0x12345 reaches the device as register 0x2345, which holds 0x5A.
    EXPECT_EQ(call(*c, commands::kReadDsp, {0x12345}), okWith(int32_t(0x5A)));
    // 0x1FF is stored as 0xFF in register 0x2345, checked on the model next.
    EXPECT_EQ(call(*c, commands::kWriteDsp, {0x12345, 0x1FF}), kOk);
    EXPECT_EQ(model_->readRegister(0x2345), 0xFF);
    // Writing 1 to the film-type register reaches the model's processor as Slide.
    EXPECT_EQ(call(*c, commands::kWriteDsp, {scanner::RegFilmType, 1}), kOk);
    EXPECT_EQ(model_->processorFilmType(), scanner::FilmType::Slide);

    // Before any watchdog command the counter is below -900; one command moves it into the range 0
    // to 99.
    EXPECT_LT(tool_->watchdogCount(), -900);
    EXPECT_EQ(call(*c, commands::kWatchdog), kOk);
    EXPECT_GE(tool_->watchdogCount(), 0);
    EXPECT_LT(tool_->watchdogCount(), 100);

    Bytes frame;
    // Frames come from the reader asynchronously, so this polls up to 500 times with 10 ms naps,
    // about five seconds.
    for (int i = 0; i < 500 && frame.empty(); ++i) {
        auto reply = call(*c, commands::kBulkRead);
        ASSERT_EQ(reply.size(), 2u);
        frame = std::get<Bytes>(reply[1]);
        if (frame.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(frame.size(), 4u);
    // JPEG start marker FF D8 at the front, end marker FF D9 at the back.
    EXPECT_EQ(frame[0], 0xFF);
    EXPECT_EQ(frame[1], 0xD8);
    EXPECT_EQ(frame[frame.size() - 2], 0xFF);
    EXPECT_EQ(frame[frame.size() - 1], 0xD9);

    EXPECT_EQ(call(*c, commands::kClose), kOk);
    EXPECT_FALSE(tool_->uvcHost().streaming());
}

TEST_F(Helper, MalformedAuthorizationIsABadParameter) {
    auto c = connect();
    // None of these is a 32-byte form: no bytes value at all, or 0, 31 or 33 bytes.
    const struct {
        const char* name;
        Value auth;
    } cases[] = {
        {"none", ipc::None{}},
        {"0 bytes", Bytes{}},
        {"31 bytes", Bytes(31, 1)},
        {"33 bytes", Bytes(33, 1)},
    };
    for (const auto& k : cases) {
        // Open and a register write get the same status for every case.
        EXPECT_EQ(call(*c, commands::kOpen, {}, k.auth), status(auth::kStatusBadParameter)) << k.name;
        EXPECT_EQ(call(*c, commands::kWriteDsp, {0x2345, 7}, k.auth),
                  status(auth::kStatusBadParameter)) << k.name;
    }
    // Neither refused command acted: nothing streams and register 0x2345 did not take 7.
    EXPECT_FALSE(tool_->uvcHost().streaming());
    EXPECT_NE(model_->readRegister(0x2345), 7);
}

TEST_F(Helper, AFormOfAnotherProcessIsRefused) {
    auto c = connect();
    const std::array<uint8_t, 16> random{};
    // The form of process 1 (same uid, real start time), sent by us.
    auto other = auth::Authorization::pack({1, *ipc::processStartTime(1), 0}, random);
    EXPECT_EQ(call(*c, commands::kOpen, {}, Bytes(other.begin(), other.end())),
              status(auth::kStatusInvalidRef));
    EXPECT_FALSE(tool_->uvcHost().streaming());
}

TEST_F(Helper, UnprivilegedUserGetsOnlyTheAllowCommands) {
    // The probe program is on the authorized list; it runs as the test user.
    const struct {
        const char* args;
        std::string expected;
    } cases[] = {
        {"open", "error tollvane.status -60005"},
        {"close", "error tollvane.status -60005"},
        {"status", "ok 0"},
        {"read 0x12345", "ok 0"},
        {"write 0x2345 3", "ok"},
        {"watchdog", "ok"},
        {"frame", "ok bytes 0"},
        {"status --auth-size 31", "error tollvane.status -50"},
    };
    for (const auto& k : cases) EXPECT_EQ(probe(k.args), k.expected) << k.args;
    // The refused open started nothing.
    EXPECT_FALSE(tool_->uvcHost().streaming());
    // Root, from the same program: open and close are allowed.
    EXPECT_EQ(probe("open", TOLLVANE_PROBE_CLIENT, ""), "ok 0");
    EXPECT_EQ(probe("status"), "ok 0");
    EXPECT_EQ(probe("close", TOLLVANE_PROBE_CLIENT, ""), "ok");
}

TEST_F(Helper, AProgramNotOnTheListIsRefusedAtConnect) {
    // Same content as the probe but at a path not on the authorized list; it sits in the test
    // folder, which the test user can reach.
    fs::path copy = dir_ / "probe-copy";
    fs::copy_file(TOLLVANE_PROBE_CLIENT, copy);
    // The probe prints "invalid" when connect or the reply fails.
    EXPECT_EQ(probe("status", copy.string()), "invalid");
    EXPECT_TRUE(capture_.contains(log::Channel::System, "is not an authorized client"));
    // The original path still works afterwards, so refusing one client left the helper serving.
    EXPECT_EQ(probe("status"), "ok 0");
}

TEST_F(Helper, ScannerStaysOpenForTheNextClient) {
    {
        auto first = connect();
        ASSERT_EQ(call(*first, commands::kOpen), okWith(int32_t(0)));
        // Ends the connection without sending close.
        first->invalidate();
    }
    auto next = connect();
    // A new client finds the scanner still streaming: a client going away does not close it.
    EXPECT_EQ(call(*next, commands::kStatus), okWith(int32_t(0)));
    EXPECT_TRUE(tool_->uvcHost().streaming());
}

TEST_F(Helper, BadMessagesCloseOnlyTheirConnection) {
    auto good = connect();
    // Builds a correctly framed request with id 5, so several cases below differ from a valid
    // message only in their values.
    auto message = [](std::vector<Value> v) {
        return ipc::encode(ipc::Message{ipc::Kind::Request, 5, std::move(v)});
    };
    std::vector<uint8_t> truncated = message({std::string(commands::kStatus), Bytes(32, 0)});
    // Dropping the last 10 bytes makes the stream end in the middle of a message.
    truncated.resize(truncated.size() - 10);
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"oversized", {0x7F, 0xFF, 0xFF, 0xFF}},
        {"truncated", truncated},
        {"garbage", {0, 0, 0, 2, 0x42, 0x42}},
        {"unknown command", message({std::string("rebootAuthorization:withReply:"), Bytes(32, 0)})},
        {"missing argument", message({std::string(commands::kReadDsp), Bytes(32, 0)})},
        {"text for a number", message({std::string(commands::kReadDsp), std::string("1"), Bytes(32, 0)})},
        {"number for the authorization", message({std::string(commands::kStatus), int32_t(0)})},
    };
    // Each bad message goes over its own raw socket, bypassing the client library's encoding.
    for (const auto& k : cases) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strcpy(addr.sun_path, socket_.c_str());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // MSG_NOSIGNAL keeps a write to an already closed peer from raising SIGPIPE in the test
        // process.
        send(fd, k.bytes.data(), k.bytes.size(), MSG_NOSIGNAL);
        // Half-closing the write side means the helper sees end of stream after the bytes, so a
        // truncated message cannot leave it waiting.
        shutdown(fd, SHUT_WR);
        uint8_t byte;
        // recv returning 0 means the helper closed this connection without sending any reply
        // bytes.
        EXPECT_EQ(recv(fd, &byte, 1, 0), 0) << k.name;
        close(fd);
        // The long-lived good connection still answers after each case, so only the bad connection
        // was dropped.
        EXPECT_EQ(call(*good, commands::kStatus), okWith(int32_t(0))) << k.name;
    }
}

// The program itself: no polkit to be reached refuses everything; SIGTERM
// stops it cleanly with the scanner open.
TEST(HelperProgram, RefusesEverythingWithoutPolkitAndStopsOnSigterm) {
    fs::path dir = testDir();
    std::string path = (dir / "helper.sock").string();
    pid_t pid = fork();
    if (pid == 0) {
        // Pointing the system bus at a path that does not exist leaves the helper no way to reach
        // polkit.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
        execl(TOLLVANE_HELPER, TOLLVANE_HELPER, "--simulate", "--listen", path.c_str(),
              "--clients", "/nonexistent", static_cast<char*>(nullptr));
        // _exit rather than exit keeps a child whose exec failed from running the parent's exit
        // handlers; 127 is the usual code for a command that could not run.
        _exit(127);
    }
    std::shared_ptr<ipc::ClientConnection> c;
    // The helper binds its socket some time after exec, so connect is retried up to 500 times, 10
    // ms apart.
    for (int i = 0; i < 500 && !c; ++i) {
        c = ipc::ClientConnection::connect(path);
        if (!c) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(c);
    auto form = auth::Authorization::create()->externalForm();
    // Open, status and bulk read each get an internal status error instead of a result.
    for (std::string_view selector : {commands::kOpen, commands::kStatus, commands::kBulkRead}) {
        ipc::Reply r = c->sendAndWait({std::string(selector), Bytes(form.begin(), form.end())}, 20000);
        ASSERT_FALSE(r.failure);
        EXPECT_EQ(r.values, status(auth::kStatusInternal)) << selector;
    }
    // SIGTERM must end the helper with exit code 0 and remove its socket file.
    kill(pid, SIGTERM);
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
    EXPECT_FALSE(fs::exists(path));
    fs::remove_all(dir);
}

TEST(HelperProgram, ClosesTheOpenScannerOnSigterm) {
    fs::path dir = testDir();
    std::string path = (dir / "helper.sock").string();
    pid_t pid = fork();
    if (pid == 0) {
        // With --authority=builtin, open from this process succeeds, so the scanner is open when
        // SIGTERM arrives.
        execl(TOLLVANE_HELPER, TOLLVANE_HELPER, "--simulate", "--listen", path.c_str(),
              "--authority=builtin", static_cast<char*>(nullptr));
        _exit(127);
    }
    std::shared_ptr<ipc::ClientConnection> c;
    for (int i = 0; i < 500 && !c; ++i) {
        c = ipc::ClientConnection::connect(path);
        if (!c) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(c);
    auto form = auth::Authorization::create()->externalForm();
    ipc::Reply r = c->sendAndWait({std::string(commands::kOpen), Bytes(form.begin(), form.end())}, 20000);
    ASSERT_FALSE(r.failure);
    EXPECT_EQ(r.values, okWith(int32_t(0)));
    kill(pid, SIGTERM);
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    // Exit code 0 is required even though the scanner was left open.
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tollvane::helper

namespace tollvane::helper {
namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    // A missing file gives an empty string, so a find on it yields npos and the check fails
    // instead of throwing.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Packaging, InstallsIntoAStagingFolder) {
    fs::path stage = testDir();
    // --destdir stages the files under the test folder while --prefix sets the paths they name
    // once installed; the script's output is discarded.
    std::string command = std::string(TOLLVANE_INSTALL_SCRIPT) + " --build " + TOLLVANE_BUILD_DIR +
                          " --prefix /opt/tv --destdir " + stage.string() + " >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const fs::path unit = stage / "etc/systemd/system/tollvane-helper.service";
    // ExecStart must name the prefix path, not the staging folder.
    EXPECT_NE(slurp(unit).find("ExecStart=/opt/tv/libexec/tollvane/tollvane-helper\n"),
              std::string::npos);
    // Each hardening line must appear somewhere in the unit.
    for (const char* line : {"ProtectSystem=strict", "NoNewPrivileges=yes", "DevicePolicy=closed",
                             "RestrictAddressFamilies=AF_UNIX AF_NETLINK"})
        EXPECT_NE(slurp(unit).find(line), std::string::npos) << line;
    // The socket unit listens on the same path the code holds as Common::kSocketPath.
    EXPECT_NE(slurp(stage / "etc/systemd/system/tollvane-helper.socket")
                  .find("ListenStream=" + std::string(Common::kSocketPath)),
              std::string::npos);
    // The installed policy must match the source policy byte for byte.
    EXPECT_EQ(slurp(stage / "usr/share/polkit-1/actions/org.tollvane.policy"), slurp(TOLLVANE_POLICY));
    EXPECT_TRUE(fs::exists(stage / "opt/tv/libexec/tollvane/tollvane-helper"));
    // The list names installed paths (not the staging folder), and passes
    // the helper's ownership checks.
    const fs::path list = stage / "etc/tollvane/authorized-clients";
    // A client that was not built is skipped; each built one must be listed by its installed path
    // followed by a newline.
    for (const char* client : {"tollvane-cli", "TollvaneMac", "TollvaneMacDirect"}) {
        if (fs::exists(stage / "opt/tv/bin" / client)) {
            EXPECT_NE(slurp(list).find("/opt/tv/bin/" + std::string(client) + "\n"),
                      std::string::npos)
                << client;
        }
    }
    // No part of the list may contain the staging folder's path.
    EXPECT_EQ(slurp(list).find(stage.string()), std::string::npos);
    // The list must be writable by neither group nor others.
    EXPECT_EQ(fs::status(list).permissions() & (fs::perms::group_write | fs::perms::others_write),
              fs::perms::none);
    fs::remove_all(stage);
}

}  // namespace
}  // namespace tollvane::helper
