/*
 * Gives each usb::Error a short lower-case name for log lines.
 */
#include "platform/usb/usb.h"

namespace tollvane::usb {

std::string_view errorName(Error error) {
    switch (error) {
    case Error::None: return "no error";
    case Error::NotFound: return "not found";
    case Error::Exclusive: return "exclusive access";
    case Error::NotOpen: return "not open";
    case Error::Unsupported: return "unsupported";
    case Error::Stall: return "stall";
    case Error::Timeout: return "time-out";
    case Error::Overrun: return "overrun";
    case Error::NoDevice: return "no device";
    case Error::Aborted: return "aborted";
    case Error::InvalidParam: return "invalid parameter";
    case Error::Io: return "i/o error";
    }
    // Reached only by a value outside the enumerators.
    return "unknown";
}

}  // namespace tollvane::usb
