/*
 * Implements the helper's command side. load reads the clients file and strips comments and blank
 * lines. fromPaths keeps the device and inode identity of each absolute, regular, suitably owned
 * program, and shouldAcceptNewConnection admits root or a peer whose executable identity matches
 * one of them. handleRequest checks each request's shape and runs checkAuthorization, then
 * executes the command on the IOUvcHost while holding host_lock_. run resumes the listener once
 * and ticks the watchdog counter every 100 ms until stop; shutdown then stops the listener and
 * closes the scanner if it is streaming.
 */
#include "mac/helper/HelperTool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "Common/Common.h"
#include "platform/log/log.h"
#include "scanner/models.h"

namespace tollvane::helper {

namespace {

using log::Level;

// Fills st and passes only when stat succeeds, the owner is root or the effective user, and
// neither group nor others have write permission. stat follows symbolic links, so the target's
// metadata is what gets judged.
bool safelyOwned(const std::string& path, struct stat& st) {
    if (::stat(path.c_str(), &st) != 0) return false;
    return (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

AuthorizedClients AuthorizedClients::fromPaths(const std::vector<std::string>& paths) {
    AuthorizedClients clients;
    for (const std::string& path : paths) {
        struct stat st {};
        // path[0] is read only after the empty check, so an empty line is reported here and not
        // indexed.
        if (path.empty() || path[0] != '/') {
            log::system(Level::Warning, "authorized clients: %s is not an absolute path",
                        path.c_str());
        } else if (!safelyOwned(path, st) || !S_ISREG(st.st_mode)) {
            log::system(Level::Warning,
                        "authorized clients: %s is missing or writable by others; left out",
                        path.c_str());
        } else {
            clients.paths.push_back(path);
            // Clients are later matched by this device and inode pair, not by the path string.
            clients.identities.push_back(ipc::FileIdentity{st.st_dev, st.st_ino});
        }
    }
    return clients;
}

AuthorizedClients AuthorizedClients::load(const std::string& file) {
    struct stat st {};
    if (!safelyOwned(file, st)) {
        log::system(Level::Warning,
                    "authorized clients: %s is missing or writable by others; only root "
                    "may connect", file.c_str());
        // An empty list makes contains false for every peer, so only uid 0 gets through
        // shouldAcceptNewConnection.
        return {};
    }
    std::ifstream in(file);
    std::vector<std::string> paths;
    std::string line;
    while (std::getline(in, line)) {
        // Example: "  /opt/a  # app" becomes "  /opt/a  " after the erase and "/opt/a" after
        // trimming spaces, tabs and CR. A line holding only a comment becomes blank and is
        // skipped.
        if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos) continue;
        auto last = line.find_last_not_of(" \t\r");
        paths.push_back(line.substr(first, last - first + 1));
    }
    // Each entry's absolute-path, ownership and regular-file checks happen in fromPaths.
    return fromPaths(paths);
}

bool AuthorizedClients::contains(const ipc::FileIdentity& id) const {
    for (const auto& known : identities)
        if (known == id) return true;
    return false;
}

HelperTool::HelperTool(std::unique_ptr<ipc::Listener> listener_,
                       std::shared_ptr<usb::Context> context,
                       std::shared_ptr<auth::Authority> authority, AuthorizedClients clients)
    : HelperTool(std::move(listener_), std::move(context), std::move(authority),
                 std::move(clients), IOUvcHost::Options{}) {}

HelperTool::HelperTool(std::unique_ptr<ipc::Listener> listener_,
                       std::shared_ptr<usb::Context> context,
                       std::shared_ptr<auth::Authority> authority, AuthorizedClients clients,
                       IOUvcHost::Options hostOptions)
    : listener(std::move(listener_)),
      uvc_host(std::make_unique<IOUvcHost>(context, hostOptions)),
      authority_(std::move(authority)),
      clients_(std::move(clients)),
      context_(std::move(context)) {}

HelperTool::~HelperTool() {
    // stop ends any run loop first; shutdown then stops serving and closes the scanner.
    stop();
    shutdown();
}

void HelperTool::run() {
    {
        std::lock_guard lock(run_mutex_);
        // served_ makes a repeated run call skip resuming the listener again.
        if (!served_) {
            served_ = true;
            listener->resume(*this);
        }
    }
    // The watchdog timer: +1 every 0.1 s. Nothing acts on the count.
    using clock = std::chrono::steady_clock;
    auto next = clock::now() + std::chrono::milliseconds(100);
    // wait_until releases this lock while waiting, and stop sets stop_requested_ under the same
    // mutex, so its notify cannot be lost.
    std::unique_lock lock(run_mutex_);
    while (!stop_requested_) {
        // A notify or spurious wake does not count as a tick. Because next advances by a fixed 100
        // ms, ticks do not drift with wake-up latency.
        if (run_wake_.wait_until(lock, next) == std::cv_status::timeout) {
            countWatchdog();
            next += std::chrono::milliseconds(100);
        }
    }
}

void HelperTool::stop() {
    {
        std::lock_guard lock(run_mutex_);
        stop_requested_ = true;
    }
    run_wake_.notify_all();
}

void HelperTool::shutdown() {
    // The listener is stopped before host_lock_ is taken, so commands already running finish
    // before the scanner is closed.
    if (listener) listener->stop();
    std::lock_guard lock(host_lock_);
    if (uvc_host && uvc_host->streaming()) {
        log::system(Level::Notice, "closing the scanner");
        uvc_host->closeUSB();
    }
}

void HelperTool::detachVideoDriver() {
    std::lock_guard lock(host_lock_);
    // Nothing happens while the host is streaming or when there is no USB context.
    if (uvc_host->streaming() || !context_) return;  // already ours, nothing bound
    // Dropping an earlier handle hands those drivers back before the scanner is opened again.
    detached_.reset();
    usb::Error error{};
    auto device = context_->open(scanner::kVendorId, scanner::kProduct6366, &error);
    if (!device) return;  // no scanner: the client's next attempt will tell
    // The scanner's interfaces only; nothing else on the bus is touched.
    if (device->capture() == usb::Error::None) {
        log::system(Level::Notice, "detached the video driver from the scanner");
        // If capture fails, the device handle is released when this function returns.
        detached_ = std::move(device);
    }
}

bool HelperTool::shouldAcceptNewConnection(const ipc::Peer& peer) {
    if (peer.uid() == 0) return true;
    // A peer with no known executable fails the identity check and is refused.
    auto exe = peer.executable();
    if (exe && clients_.contains(*exe)) return true;
    log::system(Level::Warning, "pid %d (uid %u) is not an authorized client", int(peer.pid()),
                unsigned(peer.uid()));
    return false;
}

std::optional<ipc::Error> HelperTool::checkAuthorization(const ipc::Value& authorization,
                                                         std::string_view command,
                                                         const ipc::Peer& peer) {
    const auto* data = std::get_if<ipc::Bytes>(&authorization);
    // None, or bytes of the wrong size, are refused with bad-parameter before the authority is
    // asked anything.
    if (!data || data->size() != auth::kExternalFormSize)
        return ipc::Error{ipc::kStatusDomain, auth::kStatusBadParameter};
    int32_t status = auth::kStatusSuccess;
    // The external form must belong to this peer; on failure, status carries the reason into the
    // returned error.
    auto ref = auth::Authorization::fromExternalForm(*data, peer, &status);
    if (!ref) {
        log::system(Level::Warning, "pid %d: authorization does not belong to it (%d)",
                    int(peer.pid()), status);
        return ipc::Error{ipc::kStatusDomain, status};
    }
    std::string right = Common::authorizationRightForCommand(command);
    // The command is looked up in the default table first and then in the Direct table.
    if (right.empty()) right = Common::authorizationRightForCommand(command, Common::Table::Direct);
    if (right.empty()) {
        log::system(Level::Error, "no right for command %.*s", int(command.size()), command.data());
        std::abort();  // every protocol command has a row
    }
    status = authority_->checkRight(ref->subject(), right, true);
    if (status != auth::kStatusSuccess) {
        log::system(Level::Notice, "pid %d uid %u: %s refused: %s (%d)", int(peer.pid()),
                    unsigned(peer.uid()), right.c_str(), auth::statusName(status), status);
        return ipc::Error{ipc::kStatusDomain, status};
    }
    return std::nullopt;
}

std::optional<std::vector<ipc::Value>> HelperTool::handleRequest(const ipc::Peer& peer,
                                                                 const ipc::Message& request) {
    // Shape: selector, the command's numbers, the authorization (bytes or none).
    const auto& v = request.values;
    // A malformed request of any shape gets no value rather than an error reply.
    if (v.empty()) return std::nullopt;
    const auto* selector = std::get_if<std::string>(&v[0]);
    if (selector && *selector == commands::kKillVDCAssistant) {
        // The direct build's one command: its authorization only.
        if (v.size() != 2 || (!std::holds_alternative<ipc::None>(v[1]) &&
                              !std::holds_alternative<ipc::Bytes>(v[1])))
            return std::nullopt;
        if (auto error = checkAuthorization(v[1], commands::kKillVDCAssistant, peer))
            return std::vector<ipc::Value>{*error};
        detachVideoDriver();
        return std::vector<ipc::Value>{ipc::None{}};
    }
    const CommandSpec* spec = selector ? findCommand(*selector) : nullptr;
    // Example: a spec with numbers = 2 must arrive as exactly four values, which are the selector,
    // two int32 values and the authorization.
    if (!spec || v.size() != size_t(spec->numbers) + 2) return std::nullopt;
    int32_t numbers[2] = {0, 0};
    for (int i = 0; i < spec->numbers; ++i) {
        const auto* n = std::get_if<int32_t>(&v[1 + i]);
        if (!n) return std::nullopt;
        numbers[i] = *n;
    }
    const ipc::Value& authorization = v.back();
    if (!std::holds_alternative<ipc::None>(authorization) &&
        !std::holds_alternative<ipc::Bytes>(authorization))
        return std::nullopt;

    if (auto error = checkAuthorization(authorization, spec->selector, peer))
        return std::vector<ipc::Value>{*error};

    const std::string_view command = spec->selector;
    std::vector<ipc::Value> reply{ipc::None{}};
    if (command == commands::kWatchdog) {
        // The watchdog command only resets the counter, which starts at -1000. It never takes
        // host_lock_ or touches the host.
        watchdog_count.store(0);
        return reply;
    }
    std::lock_guard lock(host_lock_);
    if (command == commands::kOpen) {
        // Releasing the detached handle first lets openUSB capture the device itself.
        detached_.reset();  // the host takes the device itself
        reply.emplace_back(int32_t(uvc_host->openUSB()));
    } else if (command == commands::kStatus) {
        reply.emplace_back(int32_t(uvc_host->get_status()));
    } else if (command == commands::kReadDsp) {
        // Only the low 16 bits are used; for example -1 becomes address 0xFFFF.
        reply.emplace_back(int32_t(uvc_host->DSPread(uint16_t(numbers[0] & 0xFFFF))));
    } else if (command == commands::kWriteDsp) {
        // The value keeps only its low byte; for example 0x1FF writes 0xFF.
        uvc_host->DSPwrite(uint16_t(numbers[0] & 0xFFFF), uint8_t(numbers[1] & 0xFF));
    } else if (command == commands::kBulkRead) {
        // When the host is not streaming, get_frame returns an empty vector, so the reply carries
        // empty bytes.
        reply.emplace_back(ipc::Bytes(uvc_host->get_frame()));
    } else if (command == commands::kClose) {
        uvc_host->closeUSB();
    }
    // Every reply starts with None, followed by the command's result if it has one.
    return reply;
}

}  // namespace tollvane::helper
