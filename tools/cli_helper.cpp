// tollvane-cli open | status | read ADDR | write ADDR VALUE | watchdog |
// frame FILE | close [--socket PATH]: one helper command each, over the
// helper's socket. Results are plain decimal numbers on stdout; a protocol
// error is "error DOMAIN / CODE" on stderr with exit status 1.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Common/Common.h"
#include "platform/auth/auth.h"
#include "platform/ipc/connection.h"
#include "tools/cli.h"
#include "tools/scanner_session.h"

namespace tollvane::cli {

namespace {

// Two minutes, and it applies to every helper call sent through call, not only to open.
constexpr int kReplyTimeoutMs = 120000;  // an open with an authentication prompt can take long

// Each operation becomes one request to the helper over its socket. The authorization and the
// connection are created on the first call and reused by later calls. A connection that is missing
// or no longer valid is opened again on the next call.
class HelperSession final : public ScannerSession {
public:
    explicit HelperSession(std::string socket) : socket_(std::move(socket)) {}

    // Open, status and read go through numberCommand, so each expects the helper to send back one
    // number.
    std::optional<SessionError> open(int32_t& status) override {
        return numberCommand(commands::kOpen, {}, status);
    }
    std::optional<SessionError> status(int32_t& status) override {
        return numberCommand(commands::kStatus, {}, status);
    }
    std::optional<SessionError> read(int32_t address, int32_t& value) override {
        return numberCommand(commands::kReadDsp, {address}, value);
    }
    std::optional<SessionError> write(int32_t address, int32_t value) override {
        // The address is masked to 16 bits and the value to 8, e.g. address 0x12345 is sent as
        // 0x2345 and value 0x1FF as 0xFF. Read sends its address unmasked.
        std::vector<ipc::Value> reply;
        return call(commands::kWriteDsp, {address & 0xFFFF, value & 0xFF}, reply);
    }
    std::optional<SessionError> watchdog() override {
        std::vector<ipc::Value> reply;
        return call(commands::kWatchdog, {}, reply);
    }
    // A reply whose second value is an empty byte string counts as success with no frame; runOn's
    // frame loop treats that as "not yet" and asks again.
    std::optional<SessionError> frame(std::vector<uint8_t>& bytes) override {
        std::vector<ipc::Value> reply;
        if (auto e = call(commands::kBulkRead, {}, reply)) return e;
        const auto* data = reply.size() == 2 ? std::get_if<ipc::Bytes>(&reply[1]) : nullptr;
        if (!data) return SessionError{ipc::kIpcDomain, ipc::kReplyMalformed};
        bytes = *data;
        return std::nullopt;
    }
    std::optional<SessionError> close() override {
        std::vector<ipc::Value> reply;
        return call(commands::kClose, {}, reply);
    }

private:
    // A successful reply must hold exactly two values, the leading success marker and an int32;
    // any other shape is reported as a malformed reply.
    std::optional<SessionError> numberCommand(std::string_view selector,
                                              std::vector<int32_t> numbers, int32_t& out) {
        std::vector<ipc::Value> reply;
        if (auto e = call(selector, std::move(numbers), reply)) return e;
        const auto* n = reply.size() == 2 ? std::get_if<int32_t>(&reply[1]) : nullptr;
        if (!n) return SessionError{ipc::kIpcDomain, ipc::kReplyMalformed};
        out = *n;
        return std::nullopt;
    }

    // The request is the selector, then the numbers in order, then the authorization's external
    // form as the last value. On success, reply receives all values, including the leading marker,
    // so callers read their payload from index 1.
    std::optional<SessionError> call(std::string_view selector, std::vector<int32_t> numbers,
                                     std::vector<ipc::Value>& reply) {
        if (!authorization_) {
            authorization_ = auth::Authorization::create();
            // authorization_ stays empty here, so the next call tries to create it again.
            if (!authorization_) return SessionError{ipc::kStatusDomain, auth::kStatusInternal};
        }
        if (!connection_ || !connection_->valid()) {
            ipc::Error error;
            connection_ = ipc::ClientConnection::connect(socket_, &error);
            // A failed connect leaves connection_ null, so a later call on the same session
            // retries the connect.
            if (!connection_) return SessionError{error.domain, error.code};
        }
        std::vector<ipc::Value> request{std::string(selector)};
        for (int32_t n : numbers) request.emplace_back(n);
        auto form = authorization_->externalForm();
        request.emplace_back(ipc::Bytes(form.begin(), form.end()));
        ipc::Reply r = connection_->sendAndWait(std::move(request), kReplyTimeoutMs);
        // A failure of the exchange itself is reported first; an error that the helper sends back
        // arrives as the first reply value instead.
        if (r.failure) return SessionError{r.failure->domain, r.failure->code};
        if (r.values.empty()) return SessionError{ipc::kIpcDomain, ipc::kReplyMalformed};
        if (const auto* e = std::get_if<ipc::Error>(&r.values[0]))
            return SessionError{e->domain, e->code};
        if (!std::holds_alternative<ipc::None>(r.values[0]))
            return SessionError{ipc::kIpcDomain, ipc::kReplyMalformed};
        reply = std::move(r.values);
        return std::nullopt;
    }

    std::string socket_;
    std::optional<auth::Authorization> authorization_;
    std::shared_ptr<ipc::ClientConnection> connection_;
};

// Exit status 1 marks an error from the exchange or the helper, kept apart from usageError's 2.
int reportError(const SessionError& e) {
    std::fprintf(stderr, "error %s / %d\n", e.domain.c_str(), e.code);
    return 1;
}

int usageError(const char* message) {
    std::fprintf(stderr, "tollvane-cli: %s\n", message);
    return 2;
}

// Base 0 accepts decimal, 0x hex and leading-0 octal: "0x10" gives 16, "010" gives 8. "12ab" fails
// because only 2 of 4 characters were used. Values above 0x7FFFFFFF and text starting with '-' are
// rejected; an empty string makes stoul throw, which is caught before text[0] is read.
bool parseNumber(const std::string& text, int32_t& out) {
    try {
        size_t used = 0;
        unsigned long v = std::stoul(text, &used, 0);
        if (used != text.size() || v > 0x7FFFFFFFul || text[0] == '-') return false;
        out = int32_t(v);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Runs one subcommand on a session. args are the subcommand's own arguments.
int runOn(ScannerSession& s, const std::string& name, const std::vector<std::string>& args,
          int frameTimeoutMs) {
    int32_t n = 0;
    if (name == "open" || name == "status") {
        if (!args.empty()) return usageError("open and status take no arguments");
        // Open and status differ only in the method called; both print the number they get back.
        auto e = name == "open" ? s.open(n) : s.status(n);
        if (e) return reportError(*e);
        std::printf("%d\n", n);
        return 0;
    }
    if (name == "read") {
        int32_t address;
        if (args.size() != 1 || !parseNumber(args[0], address))
            return usageError("usage: read ADDR");
        if (auto e = s.read(address, n)) return reportError(*e);
        std::printf("%d\n", n);
        return 0;
    }
    if (name == "write") {
        int32_t address, value;
        if (args.size() != 2 || !parseNumber(args[0], address) || !parseNumber(args[1], value))
            return usageError("usage: write ADDR VALUE");
        if (auto e = s.write(address, value)) return reportError(*e);
        return 0;
    }
    if (name == "watchdog" || name == "close") {
        if (!args.empty()) return usageError("watchdog and close take no arguments");
        if (auto e = name == "watchdog" ? s.watchdog() : s.close()) return reportError(*e);
        return 0;
    }
    if (name == "frame") {
        if (args.size() != 1) return usageError("usage: frame FILE");
        std::vector<uint8_t> bytes;
        // The deadline is checked only after a request, so even a zero timeout still makes one
        // attempt. An error from the session ends the loop at once instead of retrying.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(frameTimeoutMs);
        for (;;) {
            if (auto e = s.frame(bytes)) return reportError(*e);
            if (!bytes.empty()) break;
            if (std::chrono::steady_clock::now() >= deadline) {
                std::fprintf(stderr, "tollvane-cli frame: no frame within %d ms\n", frameTimeoutMs);
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // The file is opened only once a frame has arrived, so a timeout leaves any existing file
        // untouched. Checking the stream after close catches failures to open, write or close.
        std::ofstream out(args[0], std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        out.close();
        if (!out) {
            std::fprintf(stderr, "tollvane-cli frame: cannot write %s\n", args[0].c_str());
            return 1;
        }
        // On success, stdout gets the number of bytes written.
        std::printf("%zu\n", bytes.size());
        return 0;
    }
    return usageError("unknown helper command");
}

// Takes --socket PATH and --timeout SECONDS out of args.
int runHelperCommand(const std::string& name, std::vector<std::string> args) {
    // The default socket is Common::kSocketPath, and the default wait is 10000 ms, which only
    // frame uses. Options may appear anywhere among the arguments, and a later --socket overrides
    // an earlier one. A trailing --socket or --timeout with no value is passed through to runOn,
    // which rejects it as an extra argument.
    std::string socket(Common::kSocketPath);
    int timeoutMs = 10000;
    std::vector<std::string> rest;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--socket" && i + 1 < args.size()) {
            socket = args[++i];
        } else if (args[i] == "--timeout" && i + 1 < args.size()) {
            int32_t seconds;
            if (!parseNumber(args[++i], seconds) || seconds > 3600)
                return usageError("--timeout takes whole seconds");
            // The limit of 3600 keeps the product at 3,600,000 ms, well inside int.
            timeoutMs = seconds * 1000;
        } else {
            rest.push_back(args[i]);
        }
    }
    HelperSession session(socket);
    return runOn(session, name, rest, timeoutMs);
}

// The command token serves as both the registered name and the name given to runOn, e.g. open
// registers "open" and calls runHelperCommand("open", args).
#define TOLLVANE_HELPER_COMMAND(NAME, HELP)                                                 \
    const Registrar NAME##Registrar{Command{                                                \
        #NAME, HELP, [](std::vector<std::string> args) { return runHelperCommand(#NAME, std::move(args)); }}}

TOLLVANE_HELPER_COMMAND(open, "[--socket PATH] helper: open the scanner; prints the open status");
TOLLVANE_HELPER_COMMAND(status, "[--socket PATH] helper: prints the scanner status");
TOLLVANE_HELPER_COMMAND(read, "ADDR [--socket PATH] helper: prints register ADDR");
TOLLVANE_HELPER_COMMAND(write, "ADDR VALUE [--socket PATH] helper: writes register ADDR");
TOLLVANE_HELPER_COMMAND(watchdog, "[--socket PATH] helper: resets the watchdog");
TOLLVANE_HELPER_COMMAND(frame, "FILE [--socket PATH] [--timeout S] helper: saves the next frame");
TOLLVANE_HELPER_COMMAND(close, "[--socket PATH] helper: closes the scanner");

// tollvane-cli --socket PATH COMMAND [ARGS]: the same, socket first.
const Registrar socketRegistrar{Command{
    "--socket", "PATH COMMAND [ARGS] helper command on the helper at PATH",
    [](std::vector<std::string> args) {
        // "--socket /tmp/s read 5" gives name "read" and arguments {"--socket", "/tmp/s", "5"}.
        // Because the rebuilt --socket comes first, another --socket after the command overrides
        // it.
        if (args.size() < 2) return usageError("usage: --socket PATH COMMAND [ARGS]");
        std::string name = args[1];
        std::vector<std::string> rest{"--socket", args[0]};
        rest.insert(rest.end(), args.begin() + 2, args.end());
        return runHelperCommand(name, rest);
    }}};

}  // namespace

}  // namespace tollvane::cli
