// The bottom of the in-process camera library: the scanner as a USB device,
// its interfaces, and their pipes. Stands on the platform USB layer, so the
// same code runs on libusb and on the simulated scanner.
//
// Pipe numbers are those of one interface: pipe 0 is the default control
// pipe, pipe n the interface's n-th endpoint of its current alternate setting.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "mac/usb/usb_exception.h"
#include "platform/usb/descriptors.h"
#include "platform/usb/usb.h"

namespace tollvane::usb {

class interface;

class device {
public:
    // Finds the first device with these IDs and opens it. No such device is
    // not an error: the object then holds none (is_open() is false). Throws
    // usb::exception when the device is there but cannot be opened.
    device(int vendor_id, int product_id, std::shared_ptr<Context> context);
    ~device();
    device(const device&) = delete;
    device& operator=(const device&) = delete;

    bool is_open() const { return handle_ != nullptr; }
    int vendor_id() const { return vendor_id_; }
    int product_id() const { return product_id_; }
    int bcdDevice() const { return bcd_device_; }
    // Configuration index 0, wTotalLength bytes (empty when not open).
    std::span<const uint8_t> configuration_descriptor() const { return config_; }

    // The first interface with this class and subclass (any protocol, any
    // alternate setting), not yet opened; none when there is none.
    std::unique_ptr<interface> find_interface(uint8_t interface_class, uint8_t subclass);

    // Resets the device so that it enumerates again.
    void reenumerate();

    const std::shared_ptr<Device>& handle() const { return handle_; }

    // How often opening retries while another client holds the device.
    static constexpr int open_attempts = 100;

private:
    int vendor_id_;
    int product_id_;
    int bcd_device_ = 0;
    std::shared_ptr<Context> context_;
    std::shared_ptr<Device> handle_;
    std::vector<uint8_t> config_;
};

enum class direction : uint8_t { out = 0x00, in = 0x80 };

class interface {
public:
    // One interface of an opened device, described by the device's
    // configuration descriptor (every alternate setting of it).
    interface(std::shared_ptr<Device> handle, std::vector<uint8_t> config_descriptor,
              uint8_t number, uint8_t alternate);
    ~interface();
    interface(const interface&) = delete;
    interface& operator=(const interface&) = delete;

    void open();
    void close();
    bool is_open() const { return open_; }

    void set_alternate(uint8_t alternate);
    uint8_t number() const { return number_; }
    uint8_t alternate() const { return alternate_; }
    uint16_t device_release_number() const;
    // Pipe index of the first interrupt IN endpoint; 0 when there is none.
    int interrupt_pipe() const { return interrupt_pipe_; }

    // A class request addressed to the interface; bytes transferred, 0 on
    // failure. data must hold wLength bytes.
    uint32_t control_request(direction dir, uint8_t request, uint16_t value, uint16_t index,
                             uint16_t length, std::span<uint8_t> data, int pipe = 0);
    // A synchronous read of pipe 1: bytes read, or -1.
    int64_t read_bulk(std::span<uint8_t> buffer);
    // Clears a stall of the pipe; the result is of no use to callers.
    void clear_stall(int pipe, bool both_ends);

    // Releases a read_bulk blocked on pipe 1 (and any later one) until
    // resume_bulk(); callable from any thread.
    void abort_bulk();
    void resume_bulk();

    // How often opening retries while another client holds the interface.
    static constexpr int open_attempts = 100;

private:
    bool check_open() const;
    // Endpoint address of a pipe; none for a pipe the interface lacks.
    std::optional<uint8_t> endpoint(int pipe) const;
    void load_endpoints();

    std::shared_ptr<Device> handle_;
    std::vector<uint8_t> config_;
    uint8_t number_;
    uint8_t alternate_;
    bool open_ = false;
    int interrupt_pipe_ = 0;
    std::vector<EndpointDesc> endpoints_;
};

}  // namespace tollvane::usb
