// How the scanner programs reach the scanner: through tollvane-helper, or
// in process through the camera library. The controller and tollvane-cli
// drive either through this interface.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace tollvane::mac {

struct FrameFetch {
    enum class Status { Frame, Empty, Failed };
    Status status = Status::Empty;
    std::vector<uint8_t> bytes;
};

class ScannerLink {
public:
    virtual ~ScannerLink() = default;
    // 0 when streaming; a negative code when the scanner could not be opened.
    virtual int open() = 0;
    virtual void close() = 0;
    // False when the write could not be delivered.
    virtual bool writeRegister(uint16_t address, uint8_t value) = 0;
    // None when the read failed (a lost helper, an error reply, a stall).
    virtual std::optional<uint8_t> readRegister(uint16_t address) = 0;
    // One try for the newest complete frame; Empty when there is none yet.
    virtual FrameFetch fetchFrame() = 0;
    virtual void watchdog() {}
};

}  // namespace tollvane::mac
