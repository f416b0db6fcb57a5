// One scanner session of tollvane-cli: the helper client's commands behind a
// small interface, so that the same subcommands run over the helper socket or
// on another backend (an in-process camera).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tollvane::cli {

struct SessionError {
    std::string domain;
    int32_t code = 0;
};

class ScannerSession {
public:
    virtual ~ScannerSession() = default;
    // Each call is one command; a returned error means nothing was done.
    virtual std::optional<SessionError> open(int32_t& status) = 0;
    virtual std::optional<SessionError> status(int32_t& status) = 0;
    virtual std::optional<SessionError> read(int32_t address, int32_t& value) = 0;
    virtual std::optional<SessionError> write(int32_t address, int32_t value) = 0;
    virtual std::optional<SessionError> watchdog() = 0;
    // The newest frame, or empty when none is ready.
    virtual std::optional<SessionError> frame(std::vector<uint8_t>& bytes) = 0;
    virtual std::optional<SessionError> close() = 0;
};

}  // namespace tollvane::cli
