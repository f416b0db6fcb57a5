// The USB layer both scanner hosts stand on (the helper's UVC host and the
// in-process camera library). A Context finds devices; a Device is one opened
// device. Backends: libusb-1.0 (real hardware) and the simulated scanner.
//
// Threading: every call may come from any thread. bulkRead() blocks with no
// time-out; abortPipe() from another thread makes a pending or later
// bulkRead() on that endpoint return Error::Aborted until the pipe is
// re-armed with resumePipe().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tollvane::usb {

// What the callers need to tell apart.
enum class Error {
    None = 0,
    NotFound,      // no such device
    Exclusive,     // held by another client (or a kernel driver we may not detach)
    NotOpen,       // the device or interface is not open / claimed
    Unsupported,   // the request is not supported
    Stall,         // the endpoint stalled
    Timeout,       // a control transfer timed out
    Overrun,       // the device sent more than the buffer holds
    NoDevice,      // the device went away
    Aborted,       // the transfer was aborted by abortPipe()
    InvalidParam,  // a bad argument
    Io,            // any other failure
};

std::string_view errorName(Error error);

struct DeviceInfo {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t bcdDevice = 0;
    uint8_t bus = 0;
    uint8_t address = 0;
};

// An 8-byte setup packet (multi-byte fields in host order here, little-endian
// on the wire).
struct SetupPacket {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;

    bool isIn() const { return (bmRequestType & 0x80) != 0; }
};

struct TransferResult {
    Error error = Error::None;
    size_t transferred = 0;

    bool ok() const { return error == Error::None; }
};

// The default time-out of control transfers.
inline constexpr unsigned kDefaultControlTimeoutMs = 5000;

class Device {
public:
    virtual ~Device() = default;

    virtual DeviceInfo info() const = 0;

    // The 18-byte device descriptor, and a configuration descriptor by index
    // (wTotalLength bytes, as the device returned them).
    virtual std::optional<std::vector<uint8_t>> deviceDescriptor(Error* error = nullptr) = 0;
    virtual std::optional<std::vector<uint8_t>> configDescriptor(uint8_t index,
                                                                 Error* error = nullptr) = 0;

    // Takes the device away from the operating system's drivers: detaches
    // kernel drivers from every interface of the active configuration.
    // Exclusive when another client holds it.
    virtual Error capture() = 0;
    virtual Error setConfiguration(uint8_t value) = 0;
    // Claims one interface (detaching a kernel driver from it first).
    virtual Error claimInterface(uint8_t number) = 0;
    virtual Error releaseInterface(uint8_t number) = 0;
    virtual Error setAlternate(uint8_t interfaceNumber, uint8_t alternate) = 0;
    // Detaches the kernel driver from one interface without claiming it.
    virtual Error detachKernelDriver(uint8_t interfaceNumber) = 0;

    // Resets the device; it re-enumerates with the same descriptors.
    virtual Error reset() = 0;

    // A control transfer on the default pipe. data must hold wLength bytes.
    virtual TransferResult control(const SetupPacket& setup, std::span<uint8_t> data,
                                   unsigned timeoutMs = kDefaultControlTimeoutMs) = 0;

    // A bulk IN read with no time-out: completes at a short packet or when the
    // buffer is full.
    virtual TransferResult bulkRead(uint8_t endpoint, std::span<uint8_t> buffer) = 0;
    virtual void abortPipe(uint8_t endpoint) = 0;
    virtual void resumePipe(uint8_t endpoint) = 0;
    virtual Error clearHalt(uint8_t endpoint) = 0;
};

class Context {
public:
    virtual ~Context() = default;

    virtual std::vector<DeviceInfo> list() = 0;
    // Opens the first device with these IDs. NotFound when none is attached;
    // Exclusive when another client holds it.
    virtual std::unique_ptr<Device> open(uint16_t vendorId, uint16_t productId,
                                         Error* error = nullptr) = 0;
};

// The libusb-1.0 backend.
std::unique_ptr<Context> createLibusbContext(Error* error = nullptr);

}  // namespace tollvane::usb
