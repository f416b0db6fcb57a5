// The scanner programs' side of tollvane-helper: the authorization made once
// per run, installing the helper when it is missing, the connection to its
// socket, and one wrapper per helper command. Each wrapper returns at once;
// its results arrive through the pointers it was given, published by a done
// flag. HelperLink puts the ScannerLink interface on top for the controller
// and tollvane-cli.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Common/Common.h"
#include "mac/app/scanner_link.h"
#include "platform/auth/auth.h"
#include "platform/ipc/connection.h"

namespace tollvane::mac {

// A reply destination's flags. done is set last, after the results are
// stored; failed is set instead when the command could not be delivered or
// the helper answered with an error, so that a waiting caller is released
// either way.
struct ReplyFlag {
    std::atomic<int> done{0};
    std::atomic<bool> failed{false};
    bool finished() const { return done.load(std::memory_order_acquire) != 0 || failed.load(); }
};

class HelperClient {
public:
    struct Options {
        // Where the helper listens (the installed helper's socket by default).
        std::string socketPath = std::string(Common::kSocketPath);
        // The installed helper: installAction does nothing when it exists.
        std::string installedHelper;
        // The privileged installer, run when the helper is missing (pkexec and
        // the install script; tests give a staging install instead).
        std::vector<std::string> installer;
        // A waiting caller gives up on a helper that stays connected but does
        // not answer: the connection is dropped, which fails the command.
        int replyTimeoutMs = 120000;  // an open may wait for an administrator
    };

    HelperClient();
    explicit HelperClient(Options options);
    ~HelperClient();
    HelperClient(const HelperClient&) = delete;
    HelperClient& operator=(const HelperClient&) = delete;

    void initAction();
    // True when the helper was there or was installed.
    bool installAction();
    // Main thread only (the thread that made the client).
    void connectToHelperTool();

    // The command wrappers, in the argument orders of the helper's commands.
    void openusbAction(int* status, ReplyFlag* done);
    void readdspusbAction(uint16_t address, uint8_t* value, ReplyFlag* done);
    // False when the command could not be handed to a connection.
    bool writedspusbAction(uint16_t address, uint8_t value);
    void watchdogAction();
    // The caller owns and frees (delete[]) the copy stored in *buffer.
    void bulkusbAction(uint8_t** buffer, uint32_t* length, ReplyFlag* done);
    void closeusbAction();
    // The direct build's request to free the scanner from the kernel's video
    // driver; not awaited, a reply error is logged.
    void killAction();
    void killVDCAssistant();

    // Sleeps 1 ms at a time until the flag is set; true on a stored reply.
    // A helper that does not answer within the time-out loses its
    // connection, which fails the command and ends the wait.
    bool waitFor(const ReplyFlag& flag);

    // Runs on the waiting thread as each wait begins, after the command was
    // sent; lets a test end the helper in the middle of a wait.
    std::function<void()> onWait;

    static void logText(std::string_view text);
    static void logWithFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void logError(const ipc::Error* error);

    // Held while a reply stores a register value or a frame.
    std::mutex usb_mutex;

    const std::vector<uint8_t>& authorization() const { return authorization_; }
    bool connected() const;
    const Options& options() const { return options_; }

private:
    using Store = std::function<void(std::vector<ipc::Value>&)>;
    // Connects and sends; on a reply without error runs store (on the reply
    // queue), on any failure logs it and raises the flag's failure.
    bool execute(std::string_view selector, std::vector<int32_t> numbers, ReplyFlag* done,
                 ReplyShape shape, Store store);

    Options options_;
    std::thread::id mainThread_;
    std::optional<auth::Authorization> authRef_;
    std::vector<uint8_t> authorization_;
    mutable std::mutex connectionMutex_;
    std::shared_ptr<ipc::ClientConnection> helperToolConnection;
};

// ScannerLink over the helper: every call waits for its reply where the
// controller needs the result; failures come back as Failed / nullopt.
class HelperLink : public ScannerLink {
public:
    // Status of an open that never reached the helper or got an error reply.
    static constexpr int kNotReached = -12;

    explicit HelperLink(std::unique_ptr<HelperClient> client);
    ~HelperLink() override;

    int open() override;
    void close() override;
    bool writeRegister(uint16_t address, uint8_t value) override;
    std::optional<uint8_t> readRegister(uint16_t address) override;
    FrameFetch fetchFrame() override;
    void watchdog() override;

    HelperClient& client() { return *client_; }

private:
    std::unique_ptr<HelperClient> client_;
};

}  // namespace tollvane::mac
