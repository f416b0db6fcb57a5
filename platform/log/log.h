// The one logging layer. Four channels: the system log (syslog, collected by
// journald), standard output, standard error and a trace channel for
// developers (on when TOLLVANE_TRACE is set). A LogCapture in a test takes
// every line instead of the real sinks.
#pragma once

#include <cstdarg>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tollvane::log {

enum class Channel { System, Stdout, Stderr, Trace };

// syslog priorities, in their order.
enum class Level { Error = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };

void write(Channel channel, Level level, std::string_view text);
void vprintf(Channel channel, Level level, const char* format, va_list args);
void printf(Channel channel, Level level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Shorthands for the common cases.
void system(Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void out(const char* format, ...) __attribute__((format(printf, 1, 2)));
void err(const char* format, ...) __attribute__((format(printf, 1, 2)));
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The program name that syslog lines carry; set once at start.
void setIdentity(const char* name);

struct Entry {
    Channel channel;
    Level level;
    std::string text;
};

// While alive, every line on every channel (trace included) is recorded here
// and not written to the real sinks. Captures nest; the innermost one wins.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Entry> entries() const;
    // All text written to one channel, concatenated.
    std::string text(Channel channel) const;
    bool contains(Channel channel, std::string_view needle) const;
    size_t count(Channel channel, std::string_view needle) const;
    void clear();

private:
    friend void write(Channel, Level, std::string_view);
    void record(Channel channel, Level level, std::string_view text);

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    LogCapture* previous_;
};

}  // namespace tollvane::log
