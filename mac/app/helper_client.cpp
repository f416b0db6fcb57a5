/*
 * Talks to the helper process over an IPC socket. execute connects when needed and sends a
 * selector, the numeric arguments and the authorization bytes, or None when there are none. On a
 * reply it checks the reply's shape, runs a store callback and then raises the done flag. The
 * command wrappers supply the selector and the store, and waitFor polls a ReplyFlag on the
 * caller's thread. HelperLink pairs each command with a waitFor where a result is needed, giving
 * ScannerLink calls that block.
 */
#include "mac/app/helper_client.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/log/log.h"

namespace tollvane::mac {

namespace {

const char* const kInstallDomain = "tollvane.install";

// Logs the message, echoes it to stderr and aborts; used wherever a required argument or a
// precondition does not hold.
[[noreturn]] void fatal(const char* message) {
    log::system(log::Level::Error, "%s", message);
    std::fprintf(stderr, "%s\n", message);
    std::abort();
}

// Runs argv without a shell and waits for it; the exit status, or -1 when it
// could not be started or did not exit normally.
int runProgram(const std::vector<std::string>& argv) {
    // The pointers come from argv's strings, which outlive the call, and execvp searches PATH for
    // argv[0]. A child whose exec fails exits with 127, which the parent returns as a status, not
    // as -1.
    if (argv.empty()) return -1;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        ::execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool replyHasShape(const std::vector<ipc::Value>& v, ReplyShape shape) {
    switch (shape) {
        case ReplyShape::Nothing:
            // v[0] is checked elsewhere; Nothing allows no value after it, and Number or
            // ByteString allow exactly one value of that type.
            return v.size() == 1;
        case ReplyShape::Number:
            return v.size() == 2 && std::holds_alternative<int32_t>(v[1]);
        case ReplyShape::ByteString:
            return v.size() == 2 && std::holds_alternative<ipc::Bytes>(v[1]);
    }
    return false;
}

}  // namespace

HelperClient::HelperClient() : HelperClient(Options{}) {}

HelperClient::HelperClient(Options options)
    : options_(std::move(options)), mainThread_(std::this_thread::get_id()) {}

HelperClient::~HelperClient() {
    std::shared_ptr<ipc::ClientConnection> c;
    {
        std::lock_guard lock(connectionMutex_);
        // The connection is moved out under the lock and released after the lock is gone, so it is
        // destroyed without connectionMutex_ held.
        c = std::move(helperToolConnection);
    }
    // Pending commands fail here, before the members their replies use go.
    c.reset();
}

void HelperClient::logText(std::string_view text) {
    log::write(log::Channel::System, log::Level::Notice, text);
}

void HelperClient::logWithFormat(const char* format, ...) {
    if (format == nullptr) fatal("format != nil");
    va_list args;
    va_start(args, format);
    char small[512];
    va_list copy;
    va_copy(copy, args);
    // A copy of the arguments is used because a va_list can be consumed only once. When the text
    // does not fit, for example n = 700, a 701-byte string is formatted from the untouched
    // original and then trimmed to 700.
    const int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) {
        va_end(args);
        return;
    }
    if (size_t(n) < sizeof small) {
        logText(std::string_view(small, size_t(n)));
    } else {
        std::string big(size_t(n) + 1, '\0');
        std::vsnprintf(big.data(), big.size(), format, args);
        big.resize(size_t(n));
        logText(big);
    }
    va_end(args);
}

void HelperClient::logError(const ipc::Error* error) {
    if (error == nullptr) fatal("error != nil");
    logWithFormat("error %s / %d\n", error->domain.c_str(), error->code);
}

void HelperClient::initAction() {
    int32_t status = auth::kStatusSuccess;
    authRef_ = auth::Authorization::create(&status);
    // A failed authorization is fatal. Its external form is kept as bytes, which execute then
    // sends with every command.
    if (!authRef_ || status != auth::kStatusSuccess) fatal("err == errAuthorizationSuccess");
    const auth::ExternalForm form = authRef_->externalForm();
    authorization_.assign(form.begin(), form.end());
    // The rights come with the installed policy; this reports any missing.
    auto authority = auth::createPolkitAuthority();
    Common::setupAuthorizationRights(*authRef_, *authority);
}

bool HelperClient::installAction() {
    struct stat st{};
    // Nothing runs when no helper path is configured or the path exists. Otherwise a non-zero
    // installer exit code, or -1 when the installer could not run, is logged under the install
    // domain.
    if (options_.installedHelper.empty() || ::stat(options_.installedHelper.c_str(), &st) == 0)
        return true;
    const int code = runProgram(options_.installer);
    if (code == 0) {
        logText("success\n");
        return true;
    }
    const ipc::Error error{kInstallDomain, code};
    logError(&error);
    return false;
}

bool HelperClient::connected() const {
    std::lock_guard lock(connectionMutex_);
    return helperToolConnection && helperToolConnection->valid();
}

void HelperClient::connectToHelperTool() {
    if (std::this_thread::get_id() != mainThread_) fatal("[NSThread isMainThread]");
    // dropped is declared before the lock guard, so the old connection is destroyed only after the
    // lock is released.
    std::shared_ptr<ipc::ClientConnection> dropped;
    std::lock_guard lock(connectionMutex_);
    // An invalidated connection counts as none: the next command reconnects.
    if (helperToolConnection && helperToolConnection->valid()) return;
    dropped = std::move(helperToolConnection);
    ipc::Error error;
    auto c = ipc::ClientConnection::connect(options_.socketPath, &error);
    if (!c) return;  // the command fails and logs
    c->setInvalidationHandler([] { logText("connection invalidated\n"); });
    helperToolConnection = std::move(c);
}

bool HelperClient::execute(std::string_view selector, std::vector<int32_t> numbers,
                           ReplyFlag* done, ReplyShape shape, Store store) {
    // Resetting first keeps a reused flag from showing the result of an earlier command.
    if (done) {
        done->failed.store(false);
        done->done.store(0);
    }
    connectToHelperTool();
    std::shared_ptr<ipc::ClientConnection> c;
    {
        std::lock_guard lock(connectionMutex_);
        // Taken under the lock so the send uses its own reference, even if the member is replaced
        // meanwhile.
        c = helperToolConnection;
    }
    auto fail = [done](const ipc::Error& e) {
        logError(&e);
        if (done) done->failed.store(true);
    };
    if (!c) {
        fail(ipc::Error{ipc::kIpcDomain, ipc::kConnectionInvalid});
        return false;
    }
    std::vector<ipc::Value> request{std::string(selector)};
    for (int32_t n : numbers) request.emplace_back(n);
    if (authorization_.empty()) request.emplace_back(ipc::None{});
    else request.emplace_back(ipc::Bytes(authorization_));
    c->send(std::move(request), [done, shape, fail, store = std::move(store)](ipc::Reply r) {
        if (r.failure) return fail(*r.failure);
        if (r.values.empty()) return fail({ipc::kIpcDomain, ipc::kReplyMalformed});
        if (const auto* e = std::get_if<ipc::Error>(&r.values[0])) return fail(*e);
        // For example, [None, 5] passes for Number, while [None] or [None, bytes] count as
        // malformed.
        if (!std::holds_alternative<ipc::None>(r.values[0]) || !replyHasShape(r.values, shape))
            return fail({ipc::kIpcDomain, ipc::kReplyMalformed});
        if (store) store(r.values);
        // Last: the waiting caller reads the results once it sees this.
        if (done) done->done.store(1, std::memory_order_release);
    });
    // True means only that the request was handed to a connection; the outcome arrives later
    // through done.
    return true;
}

void HelperClient::openusbAction(int* status, ReplyFlag* done) {
    execute(commands::kOpen, {}, done, ReplyShape::Number,
            [status](std::vector<ipc::Value>& v) { *status = std::get<int32_t>(v[1]); });
}

void HelperClient::readdspusbAction(uint16_t address, uint8_t* value, ReplyFlag* done) {
    execute(commands::kReadDsp, {int32_t(address)}, done, ReplyShape::Number,
            [this, value](std::vector<ipc::Value>& v) {
                std::lock_guard lock(usb_mutex);
                *value = uint8_t(std::get<int32_t>(v[1]) & 0xFF);
            });
}

bool HelperClient::writedspusbAction(uint16_t address, uint8_t value) {
    return execute(commands::kWriteDsp, {int32_t(address & 0xFFFF), int32_t(value & 0xFF)},
                   nullptr, ReplyShape::Nothing, nullptr);
}

void HelperClient::watchdogAction() {
    execute(commands::kWatchdog, {}, nullptr, ReplyShape::Nothing, nullptr);
}

void HelperClient::bulkusbAction(uint8_t** buffer, uint32_t* length, ReplyFlag* done) {
    execute(commands::kBulkRead, {}, done, ReplyShape::ByteString,
            [this, buffer, length](std::vector<ipc::Value>& v) {
                const auto& data = std::get<ipc::Bytes>(v[1]);
                // At least one byte is allocated, so an empty reply still gives the caller a
                // non-null buffer to delete[], with length 0.
                auto* copy = new uint8_t[data.size() ? data.size() : 1];
                if (!data.empty()) std::memcpy(copy, data.data(), data.size());
                std::lock_guard lock(usb_mutex);
                *buffer = copy;
                *length = uint32_t(data.size());
            });
}

void HelperClient::closeusbAction() {
    execute(commands::kClose, {}, nullptr, ReplyShape::Nothing, nullptr);
}

void HelperClient::killAction() {
    // Sent with the authorization: the command detaches a kernel driver and
    // is an administrator's right.
    execute(commands::kKillVDCAssistant, {}, nullptr, ReplyShape::Nothing, nullptr);
}

void HelperClient::killVDCAssistant() {
    logText("killVDCAssistant......\n");
    killAction();
}

bool HelperClient::waitFor(const ReplyFlag& flag) {
    using clock = std::chrono::steady_clock;
    // After the deadline the connection is invalidated once and the loop keeps polling, so the
    // wait ends only when the flag finishes.
    const auto deadline = clock::now() + std::chrono::milliseconds(options_.replyTimeoutMs);
    bool dropped = false;
    if (onWait) onWait();
    while (!flag.finished()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!dropped && clock::now() >= deadline) {
            logText("the helper did not answer; dropping the connection\n");
            std::lock_guard lock(connectionMutex_);
            if (helperToolConnection) helperToolConnection->invalidate();
            dropped = true;
        }
    }
    return flag.done.load(std::memory_order_acquire) == 1;
}

HelperLink::HelperLink(std::unique_ptr<HelperClient> client) : client_(std::move(client)) {}

HelperLink::~HelperLink() = default;

int HelperLink::open() {
    int status = 0;
    ReplyFlag done;
    client_->openusbAction(&status, &done);
    // The status is returned only for a stored reply; a failed send, an error reply or a dropped
    // connection gives kNotReached.
    return client_->waitFor(done) ? status : kNotReached;
}

void HelperLink::close() { client_->closeusbAction(); }

bool HelperLink::writeRegister(uint16_t address, uint8_t value) {
    // The write is not awaited, so true means only that it was sent.
    std::lock_guard lock(client_->usb_mutex);
    return client_->writedspusbAction(address, value);
}

std::optional<uint8_t> HelperLink::readRegister(uint16_t address) {
    uint8_t value = 0;
    ReplyFlag done;
    client_->readdspusbAction(address, &value, &done);
    if (!client_->waitFor(done)) return std::nullopt;
    return value;
}

FrameFetch HelperLink::fetchFrame() {
    uint8_t* buffer = nullptr;
    uint32_t length = 0;
    ReplyFlag done;
    client_->bulkusbAction(&buffer, &length, &done);
    FrameFetch f;
    if (!client_->waitFor(done)) {
        f.status = FrameFetch::Status::Failed;
        return f;
    }
    // buffer stays nullptr unless a store ran, so the failure path above has nothing to free. An
    // empty reply leaves f with its default status.
    std::unique_ptr<uint8_t[]> owned(buffer);
    if (length == 0) return f;
    f.status = FrameFetch::Status::Frame;
    f.bytes.assign(owned.get(), owned.get() + length);
    return f;
}

void HelperLink::watchdog() { client_->watchdogAction(); }

}  // namespace tollvane::mac
