/*
 * Sends text to one of four sinks behind a single mutex or, while a LogCapture is installed, hands
 * every line to the innermost capture instead. The printf-style entry points format into a
 * 512-byte stack buffer and switch to a heap string only when the text is longer, and all of them
 * end up in write. Captures form a stack through previous_: each constructor pushes itself and its
 * destructor pops it when it is on top. syslog is opened lazily by the first System line and
 * closed when the identity changes, so the next line reopens it under the new name.
 */
#include "platform/log/log.h"

#include <syslog.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace tollvane::log {

namespace {

std::mutex g_mutex;  // guards g_capture and the real sinks' line order
LogCapture* g_capture = nullptr;
// The exchange flips the open state and reports the old one in a single step; both writers also
// hold g_mutex.
std::atomic<bool> g_syslogOpen{false};
const char* g_identity = "tollvane";

bool traceEnabled() {
    // Read once, on the first trace line, so later changes to TOLLVANE_TRACE have no effect; an
    // empty value or "0" counts as off.
    static const bool enabled = [] {
        const char* v = std::getenv("TOLLVANE_TRACE");
        return v && *v && std::string_view(v) != "0";
    }();
    return enabled;
}

}  // namespace

void setIdentity(const char* name) {
    std::lock_guard lock(g_mutex);
    g_identity = name;
    // Closing here makes the next System line call openlog with the new name.
    if (g_syslogOpen.exchange(false)) closelog();
}

void write(Channel channel, Level level, std::string_view text) {
    std::lock_guard lock(g_mutex);
    // A capture takes every line, including Trace lines when tracing is off, and the real sinks
    // see nothing.
    if (g_capture) {
        g_capture->record(channel, level, text);
        return;
    }
    switch (channel) {
    case Channel::System:
        // The text goes through "%.*s", so percent signs in it are printed rather than
        // interpreted, and it need not be null-terminated.
        if (!g_syslogOpen.exchange(true)) openlog(g_identity, LOG_PID, LOG_USER);
        ::syslog(static_cast<int>(level), "%.*s", static_cast<int>(text.size()), text.data());
        break;
    case Channel::Stdout:
        std::fwrite(text.data(), 1, text.size(), stdout);
        // Stdout is flushed after each line; stderr is unbuffered by default in C.
        std::fflush(stdout);
        break;
    case Channel::Stderr:
        std::fwrite(text.data(), 1, text.size(), stderr);
        break;
    case Channel::Trace:
        if (traceEnabled()) {
            std::fwrite("trace: ", 1, 7, stderr);
            std::fwrite(text.data(), 1, text.size(), stderr);
        }
        break;
    }
}

void vprintf(Channel channel, Level level, const char* format, va_list args) {
    char small[512];
    va_list copy;
    // vsnprintf consumes a va_list, so the measuring pass works on a copy and args stays usable
    // for the second pass.
    va_copy(copy, args);
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return;
    // n is the full length without the terminator: up to 511 fits in small, while 512 or more
    // takes the heap path.
    if (static_cast<size_t>(n) < sizeof small) {
        write(channel, level, std::string_view(small, n));
        return;
    }
    // One extra byte for the terminator that vsnprintf writes; resize then drops it.
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), format, args);
    big.resize(n);
    write(channel, level, big);
}

void printf(Channel channel, Level level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprintf(channel, level, format, args);
    va_end(args);
}

#define TOLLVANE_LOG_FORWARD(channel, level) \
    va_list args;                            \
    va_start(args, format);                  \
    vprintf(channel, level, format, args);   \
    va_end(args)

void system(Level level, const char* format, ...) { TOLLVANE_LOG_FORWARD(Channel::System, level); }
void out(const char* format, ...) { TOLLVANE_LOG_FORWARD(Channel::Stdout, Level::Info); }
void err(const char* format, ...) { TOLLVANE_LOG_FORWARD(Channel::Stderr, Level::Error); }
void trace(const char* format, ...) { TOLLVANE_LOG_FORWARD(Channel::Trace, Level::Debug); }

#undef TOLLVANE_LOG_FORWARD

LogCapture::LogCapture() {
    std::lock_guard lock(g_mutex);
    previous_ = g_capture;
    g_capture = this;
}

LogCapture::~LogCapture() {
    std::lock_guard lock(g_mutex);
    // Pops only when this is the innermost capture; otherwise g_capture is left as it is.
    if (g_capture == this) g_capture = previous_;
}

void LogCapture::record(Channel channel, Level level, std::string_view text) {
    std::lock_guard lock(mutex_);
    entries_.push_back({channel, level, std::string(text)});
}

std::vector<Entry> LogCapture::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::string LogCapture::text(Channel channel) const {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& e : entries_)
        if (e.channel == channel) all += e.text;
    return all;
}

bool LogCapture::contains(Channel channel, std::string_view needle) const {
    return text(channel).find(needle) != std::string::npos;
}

size_t LogCapture::count(Channel channel, std::string_view needle) const {
    std::string all = text(channel);
    size_t n = 0;
    // Counts without overlap because the search resumes after each match, so "aa" occurs twice in
    // "aaaa".
    for (size_t pos = all.find(needle); pos != std::string::npos;
         pos = all.find(needle, pos + needle.size()))
        ++n;
    return n;
}

void LogCapture::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

}  // namespace tollvane::log
