/*
 * Opens a scanner as a USB device through the platform Context and Device layer, and wraps its
 * interfaces with pipe-numbered access. The device constructor opens, captures and configures the
 * device and keeps its configuration descriptor. find_interface parses that descriptor and gives
 * each interface its own reference to the Device and its own copy of the descriptor. An interface
 * must be opened before control_request, read_bulk or set_alternate can succeed. Pipe numbers
 * resolve through the endpoint list of the current alternate setting, and platform errors become
 * 32-bit status codes or usb::exception throws.
 */
#include "mac/usb/usb_device.h"

#include <cstdio>

#include "platform/log/log.h"

namespace tollvane::usb {

namespace log = tollvane::log;

// ---------------------------------------------------------------- exception

uint32_t to_code(Error error) {
    // Each platform error maps to one code. Io, and any value outside the enum, fall to generic;
    // the second case reaches it through the return after the switch.
    switch (error) {
    case Error::None: return code::none;
    case Error::NotFound: return code::not_found;
    case Error::Exclusive: return code::exclusive_access;
    case Error::NotOpen: return code::not_open;
    case Error::Unsupported: return code::unsupported;
    case Error::Stall: return code::pipe_stalled;
    case Error::Timeout: return code::transaction_timeout;
    case Error::Overrun: return code::overrun;
    case Error::NoDevice: return code::no_device;
    case Error::Aborted: return code::aborted;
    case Error::InvalidParam: return code::bad_argument;
    case Error::Io: return code::generic;
    }
    return code::generic;
}

// Only seven codes have a text. not_found, no_device, aborted, bad_argument, stale_data and
// generic all read "Unknown error".
const char* code_text(uint32_t c) {
    switch (c) {
    case code::exclusive_access: return "Cannot open device exlusively (already open)";
    case code::unsupported: return "unsupported function";
    case code::not_open: return "device not open";
    case code::overrun: return "Data Overrun";
    case code::pipe_stalled: return "Pipe stalled";
    case code::transaction_timeout: return "Transaction Timeout";
    case code::none: return "No error";
    default: return "Unknown error";
    }
}

std::string exception::describe(const std::string& message, uint32_t c) {
    if (c == code::none) return message;
    char number[32];
    // Only the low 16 bits are printed, and the text follows with no space. pipe_stalled
    // 0xE000404F with message "x" gives "x [code=0x0000404f]Pipe stalled".
    std::snprintf(number, sizeof number, " [code=0x%08x]", c & 0xFFFFu);
    return message + number + code_text(c);
}

// what() carries the full description, while message() returns the bare message without the code.
exception::exception(std::string message, uint32_t c)
    : std::runtime_error(describe(message, c)), message_(std::move(message)), code_(c) {}

namespace {

// The format string takes the code as a hex number and then its text, in that order.
void print_wtf(const char* format, uint32_t c) { log::out(format, c, code_text(c)); }

}  // namespace

// ------------------------------------------------------------------- device

device::device(int vendor_id, int product_id, std::shared_ptr<Context> context)
    : vendor_id_(vendor_id), product_id_(product_id), context_(std::move(context)) {
    // Each early return leaves handle_ null, so is_open() is false instead of an exception being
    // thrown.
    if (!context_) return;
    // IDs outside 16 bits cannot match any device.
    if (vendor_id < 0 || vendor_id > 0xFFFF || product_id < 0 || product_id > 0xFFFF) return;

    Error error = Error::None;
    std::shared_ptr<Device> found = context_->open(static_cast<uint16_t>(vendor_id),
                                                   static_cast<uint16_t>(product_id), &error);
    if (!found) {
        // NotFound, or a null result with no error set, means no matching device. Any other error
        // is a real failure and throws.
        if (error == Error::NotFound || error == Error::None) return;
        log::out("error %x\n", to_code(error));
        throw exception("Could not create plugin interface", to_code(error));
    }
    bcd_device_ = found->info().bcdDevice;

    // Another client may be letting go of the device right now: retry a
    // bounded number of times while it refuses exclusive access.
    Error opened = Error::Exclusive;
    // The attempts follow each other with no pause. After the loop, opened holds the last result,
    // so 100 straight Exclusive refusals throw with exclusive_access.
    for (int attempt = 0; attempt < open_attempts; ++attempt) {
        opened = found->capture();
        if (opened != Error::Exclusive) break;
    }
    if (opened != Error::None) {
        log::system(log::Level::Error, "USBDeviceOpen failed.");
        print_wtf("WTF? %x=%s\n", to_code(opened));
        throw exception("opening usb device failed", to_code(opened));
    }

    Error descError = Error::None;
    auto deviceDesc = found->deviceDescriptor(&descError);
    // A standard device descriptor is 18 bytes, and byte 17 holds bNumConfigurations. A short
    // descriptor reports Io; a missing one reports the error the call set.
    if (!deviceDesc || deviceDesc->size() < 18) {
        throw exception("Could not get number of configurations",
                        to_code(deviceDesc ? Error::Io : descError));
    }
    if ((*deviceDesc)[17] == 0) throw exception("Device as no configurations");

    auto config = found->configDescriptor(0, &descError);
    // Shorter than a configuration descriptor is as good as none.
    if (!config || config->size() < 9) {
        uint32_t c = to_code(config ? Error::Io : descError);
        print_wtf("WTF? %x=%s\n", c);
        throw exception("Failed getting configuration descriptor", c);
    }
    // Byte 5 of a configuration descriptor is bConfigurationValue, which is what SetConfiguration
    // takes. It need not equal the index 0 used to read the descriptor.
    Error set = found->setConfiguration((*config)[5]);
    if (set != Error::None) {
        log::system(log::Level::Error, "SetConfiguration failed.");
        print_wtf("WTF? %x=%s\n", to_code(set));
        throw exception("failed setting configuration", to_code(set));
    }
    // handle_ is set last, so the object counts as open only once capture, descriptors and
    // configuration have all succeeded.
    config_ = std::move(*config);
    handle_ = std::move(found);
}

device::~device() = default;

std::unique_ptr<interface> device::find_interface(uint8_t interface_class, uint8_t subclass) {
    if (!handle_) throw exception("could not create interface iterator", code::not_open);
    // The descriptor is parsed again on each call. A parse failure throws bad_argument instead of
    // returning none.
    auto parsed = parseConfigDescriptor(config_);
    if (!parsed) throw exception("could not create interface iterator", code::bad_argument);
    const InterfaceDesc* found = findInterface(*parsed, interface_class, subclass);
    if (!found) return nullptr;
    // The interface gets copies of the shared handle and of the descriptor, so it holds its own
    // reference to the Device.
    return std::make_unique<interface>(handle_, config_, found->number, found->alternate);
}

void device::reenumerate() {
    if (!handle_) return;
    // Any reset error throws. A device without a handle is left alone.
    Error e = handle_->reset();
    if (e != Error::None) {
        print_wtf("WTF? %x=%s\n", to_code(e));
        throw exception("reset usb device failed", to_code(e));
    }
}

// ---------------------------------------------------------------- interface

interface::interface(std::shared_ptr<Device> handle, std::vector<uint8_t> config_descriptor,
                     uint8_t number, uint8_t alternate)
    : handle_(std::move(handle)), config_(std::move(config_descriptor)), number_(number),
      alternate_(alternate) {
    load_endpoints();
}

interface::~interface() {
    // The release result is ignored here, so the destructor never throws.
    if (open_) handle_->releaseInterface(number_);
}

void interface::load_endpoints() {
    endpoints_.clear();
    auto parsed = parseConfigDescriptor(config_);
    if (!parsed) return;
    // When several entries match the number and alternate, the last one wins. A descriptor that
    // fails to parse, or has no match, leaves endpoints_ empty, and every pipe above 0 is then
    // missing.
    for (const auto& i : parsed->interfaces)
        if (i.number == number_ && i.alternate == alternate_) endpoints_ = i.endpoints;
}

void interface::open() {
    if (open_) return;
    Error e = Error::Exclusive;
    // Another client may hold the interface for a moment; without a bound a
    // client that never lets go would keep us here for ever.
    for (int attempt = 0; attempt < open_attempts && e == Error::Exclusive; ++attempt) {
        e = handle_->claimInterface(number_);
        if (e != Error::Exclusive) break;
        // Nothing was claimed, so "not open" is a clean close.
        Error closed = handle_->releaseInterface(number_);
        if (closed != Error::None && closed != Error::NotOpen && closed != Error::NotFound) {
            print_wtf("WTF after close? %x=%s\n", to_code(closed));
            throw exception("could not re-close interface", to_code(closed));
        }
        log::out("USBInterfaceClose done!\n");
    }
    if (e != Error::None) {
        log::system(log::Level::Error, "USBInterfaceOpen failed.");
        print_wtf("WTF? %x=%s\n", to_code(e));
        throw exception("could not open interface", to_code(e));
    }
    open_ = true;
    interrupt_pipe_ = 0;
    // interrupt_pipe_ is 1-based to match pipe numbers, and transfer type 3 is interrupt in USB
    // endpoint attributes. With endpoints [bulk IN, interrupt IN] it becomes 2; with no such
    // endpoint it stays 0.
    for (size_t i = 0; i < endpoints_.size(); ++i) {
        if (endpoints_[i].transferType() == 3 && endpoints_[i].isIn()) {
            interrupt_pipe_ = static_cast<int>(i + 1);
            break;
        }
    }
}

void interface::close() {
    if (!open_) return;
    Error e = handle_->releaseInterface(number_);
    // On failure open_ stays true, so close() can be retried and the destructor still releases the
    // interface.
    if (e != Error::None) throw exception("could not close interface", to_code(e));
    open_ = false;
}

bool interface::check_open() const {
    if (!open_) log::out("intf_ is not open!\n");
    return open_;
}

void interface::set_alternate(uint8_t alternate) {
    if (!check_open()) throw exception("SetAlternateInterface failed", code::not_open);
    Error e = handle_->setAlternate(number_, alternate);
    if (e != Error::None) throw exception("SetAlternateInterface failed", to_code(e));
    alternate_ = alternate;
    // Pipe numbers follow the new setting's endpoint list. The list is reloaded only after the
    // platform has accepted the change.
    load_endpoints();
}

uint16_t interface::device_release_number() const { return handle_->info().bcdDevice; }

std::optional<uint8_t> interface::endpoint(int pipe) const {
    // Pipe 0 is the default control pipe at address 0, and pipe n maps to endpoints_[n-1]. With
    // three endpoints, pipe 3 is the last valid one and pipe 4 gives none.
    if (pipe == 0) return uint8_t{0};
    if (pipe < 0 || static_cast<size_t>(pipe) > endpoints_.size()) return std::nullopt;
    return endpoints_[static_cast<size_t>(pipe) - 1].address;
}

uint32_t interface::control_request(direction dir, uint8_t request, uint16_t value, uint16_t index,
                                    uint16_t length, std::span<uint8_t> data, int pipe) {
    if (!check_open()) return 0;
    // Never let the device write past the caller's buffer.
    if (data.size() < length || pipe != 0) return 0;
    // 0xA1 and 0x21 differ only in the USB direction bit. Both mark a class request to an
    // interface.
    SetupPacket setup{static_cast<uint8_t>(dir == direction::in ? 0xA1 : 0x21), request, value,
                      index, length};
    TransferResult r = handle_->control(setup, data.first(length));
    if (!r.ok()) {
        // Because pipe must be 0 to get here, only the control pipe's stall is ever cleared. Every
        // failure reads as 0 bytes.
        if (r.error == Error::Stall) clear_stall(pipe, false);
        return 0;
    }
    return static_cast<uint32_t>(r.transferred);
}

int64_t interface::read_bulk(std::span<uint8_t> buffer) {
    if (!check_open()) return -1;
    auto ep = endpoint(1);
    // A missing pipe 1 fails as InvalidParam. That maps to bad_argument and is logged under the
    // WTF line as "Unknown error".
    TransferResult r = ep ? handle_->bulkRead(*ep, buffer) : TransferResult{Error::InvalidParam, 0};
    if (r.ok()) return static_cast<int64_t>(r.transferred);
    uint32_t c = to_code(r.error);
    if (c == code::stale_data)
        log::system(log::Level::Notice, "read_bulk: TOO OLD, YUCK!\n");
    else if (c == code::pipe_stalled)
        log::system(log::Level::Notice, "read_bulk: STALL, YUCK!\n");
    else
        log::system(log::Level::Notice, "read_bulk: WTF? %x=%s\n", c, code_text(c));
    // Any failure, not only a stall, clears pipe 1 before -1 is returned.
    clear_stall(1, false);
    return -1;
}

// both_ends is ignored, and a pipe without an endpoint is passed over silently.
void interface::clear_stall(int pipe, bool /*both_ends*/) {
    // The platform clears the halt on the host and the device together.
    if (auto ep = endpoint(pipe)) handle_->clearHalt(*ep);
}

// Both are no-ops when the current alternate setting has no pipe 1.
void interface::abort_bulk() {
    if (auto ep = endpoint(1)) handle_->abortPipe(*ep);
}

void interface::resume_bulk() {
    if (auto ep = endpoint(1)) handle_->resumePipe(*ep);
}

}  // namespace tollvane::usb
