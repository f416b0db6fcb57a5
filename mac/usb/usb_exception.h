// The error every failure of the in-process camera library travels as: a
// message and a status code. Codes are 32-bit status numbers; the USB layer's
// errors map onto the few that callers and logs tell apart.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/usb/usb.h"

namespace tollvane::usb {

namespace code {
inline constexpr uint32_t none = 0;
inline constexpr uint32_t generic = 0xE00002BC;       // any other failure
inline constexpr uint32_t no_device = 0xE00002C0;
inline constexpr uint32_t bad_argument = 0xE00002C2;
inline constexpr uint32_t exclusive_access = 0xE00002C5;
inline constexpr uint32_t unsupported = 0xE00002C7;
inline constexpr uint32_t not_open = 0xE00002CD;
inline constexpr uint32_t overrun = 0xE00002E8;
inline constexpr uint32_t aborted = 0xE00002EB;
inline constexpr uint32_t stale_data = 0xE00002EE;    // isochronous data too old
inline constexpr uint32_t not_found = 0xE00002F0;
inline constexpr uint32_t pipe_stalled = 0xE000404F;
inline constexpr uint32_t transaction_timeout = 0xE0004051;
}  // namespace code

// The status code of a USB layer error.
uint32_t to_code(Error error);
// The human text of a status code ("Unknown error" for codes without one).
const char* code_text(uint32_t code);

class exception : public std::runtime_error {
public:
    explicit exception(std::string message, uint32_t code = code::none);

    const std::string& message() const { return message_; }
    uint32_t code() const { return code_; }
    // what() is the description: the message, and with a code " [code=0x%08x]"
    // (its low 16 bits) followed by the code's text.
    static std::string describe(const std::string& message, uint32_t code);

private:
    std::string message_;
    uint32_t code_;
};

}  // namespace tollvane::usb
