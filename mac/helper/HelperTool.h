// The helper's command side: accepts connections from authorized clients,
// checks every command's authorization with the authority, runs the seven
// commands on the one IOUvcHost under one helper-wide lock, and keeps the
// watchdog counter.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mac/helper/IOUvcHost.h"
#include "platform/auth/auth.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/peer.h"

namespace tollvane::helper {

// The programs allowed to connect besides root: absolute paths, one a line,
// '#' starts a comment. Written at install time.
inline constexpr const char* kDefaultClientsFile = "/etc/tollvane/authorized-clients";

struct AuthorizedClients {
    std::vector<std::string> paths;
    std::vector<ipc::FileIdentity> identities;  // of the paths that pass the checks

    // Reads the list. The list file and every listed program must be owned
    // by root (or by this process's user) and writable by no one else:
    // otherwise anyone who can write them could make any program a client.
    // Entries that fail the checks are logged and left out.
    static AuthorizedClients load(const std::string& file);
    static AuthorizedClients fromPaths(const std::vector<std::string>& paths);
    bool contains(const ipc::FileIdentity& id) const;
};

class HelperTool final : public ipc::ServiceDelegate {
public:
    HelperTool(std::unique_ptr<ipc::Listener> listener, std::shared_ptr<usb::Context> context,
               std::shared_ptr<auth::Authority> authority, AuthorizedClients clients);
    HelperTool(std::unique_ptr<ipc::Listener> listener, std::shared_ptr<usb::Context> context,
               std::shared_ptr<auth::Authority> authority, AuthorizedClients clients,
               IOUvcHost::Options hostOptions);
    ~HelperTool() override;

    // Starts serving, then runs the watchdog timer until stop().
    void run();
    // Ends run(); safe from any thread.
    void stop();
    // Stops serving (waits for running commands) and closes the scanner if
    // it is open. run() must have returned.
    void shutdown();

    bool shouldAcceptNewConnection(const ipc::Peer& peer) override;
    std::optional<std::vector<ipc::Value>> handleRequest(const ipc::Peer& peer,
                                                         const ipc::Message& request) override;

    // No value when the peer holds the command's right; the error otherwise.
    std::optional<ipc::Error> checkAuthorization(const ipc::Value& authorization,
                                                 std::string_view command,
                                                 const ipc::Peer& peer);

    int32_t watchdogCount() const { return watchdog_count.load(); }
    IOUvcHost& uvcHost() { return *uvc_host; }
    std::mutex& hostLock() { return host_lock_; }

private:
    void countWatchdog() { watchdog_count.fetch_add(1); }
    // The direct build's request: frees the scanner from the kernel's video
    // driver so that the client can open it itself.
    void detachVideoDriver();

    std::unique_ptr<ipc::Listener> listener;
    std::unique_ptr<IOUvcHost> uvc_host;
    // Written by the timer and by the watchdog command on connection queues.
    std::atomic<int32_t> watchdog_count{-1000};
    std::shared_ptr<auth::Authority> authority_;
    AuthorizedClients clients_;

    std::shared_ptr<usb::Context> context_;
    // Held open so that the detached drivers stay detached (closing it
    // gives them back); under host_lock_.
    std::unique_ptr<usb::Device> detached_;
    std::mutex host_lock_;  // around every call into uvc_host
    std::mutex run_mutex_;
    std::condition_variable run_wake_;
    bool stop_requested_ = false;
    bool served_ = false;
};

}  // namespace tollvane::helper
