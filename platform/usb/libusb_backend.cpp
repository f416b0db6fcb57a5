// The USB layer on libusb-1.0.
//
// Bulk reads use the asynchronous API so that abortPipe() can cancel them
// from another thread; every wait goes through
// libusb_handle_events_completed(), which is what makes control transfers
// from one thread and a blocked bulk read in another safe together.
#include "platform/usb/libusb_backend.h"

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <map>
#include <mutex>
#include <set>

#include "platform/log/log.h"
#include "platform/usb/descriptors.h"

namespace tollvane::usb {

namespace libusb {

// Any non-negative return counts as success, since libusb returns byte counts. BUSY and ACCESS
// both become Exclusive, and codes not listed fall to Io.
Error mapError(int code) {
    if (code >= 0) return Error::None;
    switch (code) {
    case LIBUSB_ERROR_PIPE: return Error::Stall;
    case LIBUSB_ERROR_TIMEOUT: return Error::Timeout;
    case LIBUSB_ERROR_OVERFLOW: return Error::Overrun;
    case LIBUSB_ERROR_NO_DEVICE: return Error::NoDevice;
    case LIBUSB_ERROR_BUSY:
    case LIBUSB_ERROR_ACCESS: return Error::Exclusive;
    case LIBUSB_ERROR_NOT_SUPPORTED: return Error::Unsupported;
    case LIBUSB_ERROR_NOT_FOUND: return Error::NotFound;
    case LIBUSB_ERROR_INVALID_PARAM: return Error::InvalidParam;
    default: return Error::Io;
    }
}

// Statuses not listed here, such as LIBUSB_TRANSFER_ERROR, become Io.
Error mapTransferStatus(int status) {
    switch (status) {
    case LIBUSB_TRANSFER_COMPLETED: return Error::None;
    case LIBUSB_TRANSFER_TIMED_OUT: return Error::Timeout;
    case LIBUSB_TRANSFER_CANCELLED: return Error::Aborted;
    case LIBUSB_TRANSFER_STALL: return Error::Stall;
    case LIBUSB_TRANSFER_NO_DEVICE: return Error::NoDevice;
    case LIBUSB_TRANSFER_OVERFLOW: return Error::Overrun;
    default: return Error::Io;
    }
}

}  // namespace libusb

namespace {

using libusb::mapError;
using libusb::mapTransferStatus;

// GET_DESCRIPTOR, sent with request type 0x80, which means device-to-host, standard, device
// recipient.
constexpr uint8_t kGetDescriptor = 0x06;
constexpr uint8_t kDeviceToHostStandardDevice = 0x80;
// A device descriptor is 18 bytes; the first 9 bytes of a configuration descriptor include its
// wTotalLength field.
constexpr size_t kDeviceDescriptorLength = 18;
constexpr size_t kConfigHeaderLength = 9;

void LIBUSB_CALL forwardLibusbLog(libusb_context*, enum libusb_log_level, const char* text) {
    log::printf(log::Channel::Trace, log::Level::Debug, "libusb: %s", text);
}

// Owns the libusb context; devices share it so it outlives them.
struct Session {
    // ctx is null when libusb_init failed; list() and open() then find nothing, and the destructor
    // skips libusb_exit. Every device holds the shared_ptr, so libusb_exit runs only after the
    // last device has closed its handle.
    libusb_context* ctx = nullptr;
    ~Session() {
        if (ctx) libusb_exit(ctx);
    }
};

// error starts as NotFound, so a search that matches no device reports NotFound; handle is set
// only on success.
struct Match {
    libusb_device_handle* handle = nullptr;
    DeviceInfo info;
    Error error = Error::NotFound;
};

DeviceInfo infoOf(libusb_device* device, const libusb_device_descriptor& d) {
    return {d.idVendor, d.idProduct, d.bcdDevice, libusb_get_bus_number(device),
            libusb_get_device_address(device)};
}

// Opens the first attached device with these IDs.
Match openFirst(libusb_context* ctx, uint16_t vendorId, uint16_t productId) {
    Match match;
    libusb_device** devices = nullptr;
    ssize_t count = libusb_get_device_list(ctx, &devices);
    if (count < 0) {
        log::trace("usb: listing devices failed: %s\n", libusb_error_name(static_cast<int>(count)));
        match.error = Error::Io;
        return match;
    }
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor d{};
        if (libusb_get_device_descriptor(devices[i], &d) != 0) continue;
        if (d.idVendor != vendorId || d.idProduct != productId) continue;
        int r = libusb_open(devices[i], &match.handle);
        if (r != 0) {
            log::trace("usb: opening %04x:%04x failed: %s\n", vendorId, productId,
                       libusb_error_name(r));
            // The handle is cleared so that a null handle alone marks failure, with error saying
            // why.
            match.handle = nullptr;
            match.error = mapError(r);
        } else {
            match.info = infoOf(devices[i], d);
            match.error = Error::None;
        }
        // Only the first device with matching IDs is tried: if opening it fails, the loop still
        // stops and that error is returned.
        break;
    }
    // libusb_open keeps its own reference to the device, so unreferencing the list does not affect
    // the opened handle.
    libusb_free_device_list(devices, 1);
    return match;
}

// One opened libusb device handle. mutex_ guards the claim, detach and pipe bookkeeping, while the
// transfers themselves run outside it and wait through waitFor().
class LibusbDevice final : public Device {
public:
    LibusbDevice(std::shared_ptr<Session> session, libusb_device_handle* handle, DeviceInfo info)
        : session_(std::move(session)), handle_(handle), info_(info) {}

    // Claims are released before drivers are re-attached, because libusb cannot attach a kernel
    // driver to an interface that is still claimed; the handle is closed last.
    ~LibusbDevice() override {
        std::lock_guard lock(mutex_);
        for (uint8_t number : claimed_) libusb_release_interface(handle_, number);
        // Give the operating system its drivers back.
        for (uint8_t number : detached_) {
            int r = libusb_attach_kernel_driver(handle_, number);
            if (r != 0 && r != LIBUSB_ERROR_NOT_FOUND)
                log::trace("usb: re-attaching the driver of interface %u: %s\n", number,
                           libusb_error_name(r));
        }
        libusb_close(handle_);
    }

    DeviceInfo info() const override {
        std::lock_guard lock(mutex_);
        return info_;
    }

    std::optional<std::vector<uint8_t>> deviceDescriptor(Error* error) override {
        // wValue carries the descriptor type in its high byte and the index, 0 here, in its low
        // byte.
        return readDescriptor(static_cast<uint16_t>(kDescDevice << 8), kDeviceDescriptorLength,
                              error);
    }

    // Sends two GET_DESCRIPTOR requests: the 9-byte header first to learn wTotalLength, then the
    // whole descriptor. Example: index 1 gives wValue 0x0201, and header bytes 2-3 of 0x20 0x01
    // ask for 288 bytes.
    std::optional<std::vector<uint8_t>> configDescriptor(uint8_t index, Error* error) override {
        uint16_t wValue = static_cast<uint16_t>((kDescConfiguration << 8) | index);
        auto header = readDescriptor(wValue, kConfigHeaderLength, error);
        if (!header) return std::nullopt;
        // readLe16 below reads bytes 2 and 3, and the device may return fewer than the 9 bytes
        // requested.
        if (header->size() < 4 || (*header)[1] != kDescConfiguration) {
            log::trace("usb: configuration descriptor %u is malformed\n", index);
            if (error) *error = Error::Io;
            return std::nullopt;
        }
        return readDescriptor(wValue, readLe16(*header, 2), error);
    }

    // For each interface, detaches the kernel driver of its first alternate setting, then claims
    // and releases the interface to check that no other program holds it. The loop stops at the
    // first error, which is returned.
    Error capture() override {
        libusb_config_descriptor* config = nullptr;
        int r = libusb_get_active_config_descriptor(libusb_get_device(handle_), &config);
        if (r == LIBUSB_ERROR_NOT_FOUND) return Error::None;  // unconfigured: no driver bound
        if (r != 0) return logged("reading the active configuration", r);
        Error result = Error::None;
        std::lock_guard lock(mutex_);
        for (int i = 0; i < config->bNumInterfaces && result == Error::None; ++i) {
            if (config->interface[i].num_altsetting < 1) continue;
            uint8_t number = config->interface[i].altsetting[0].bInterfaceNumber;
            result = detachLocked(number);
            if (result != Error::None || claimed_.contains(number)) continue;
            // Only a claim shows that another program holds the interface
            // (libusb reports a usbfs owner as "no driver").
            r = libusb_claim_interface(handle_, number);
            if (r != 0)
                result = logged("claiming interface", r);
            else
                libusb_release_interface(handle_, number);
        }
        libusb_free_config_descriptor(config);
        return result;
    }

    Error setConfiguration(uint8_t value) override {
        return logged("setting the configuration", libusb_set_configuration(handle_, value));
    }

    // A second claim of the same interface succeeds without calling libusb. Unsupported from the
    // detach is tolerated, so a platform that cannot detach drivers can still claim. The number is
    // recorded only after libusb accepts the claim.
    Error claimInterface(uint8_t number) override {
        std::lock_guard lock(mutex_);
        if (claimed_.contains(number)) return Error::None;
        if (Error e = detachLocked(number); e != Error::None && e != Error::Unsupported) return e;
        int r = libusb_claim_interface(handle_, number);
        if (r != 0) return logged("claiming interface", r);
        claimed_.insert(number);
        return Error::None;
    }

    Error releaseInterface(uint8_t number) override {
        std::lock_guard lock(mutex_);
        // The number leaves claimed_ even when libusb's release fails, so the destructor does not
        // release it again.
        if (!claimed_.erase(number)) return Error::NotOpen;
        return logged("releasing interface", libusb_release_interface(handle_, number));
    }

    Error setAlternate(uint8_t interfaceNumber, uint8_t alternate) override {
        {
            std::lock_guard lock(mutex_);
            // The lock covers only the claim check; the request to the device runs without it.
            if (!claimed_.contains(interfaceNumber)) return Error::NotOpen;
        }
        return logged("selecting the alternate setting",
                      libusb_set_interface_alt_setting(handle_, interfaceNumber, alternate));
    }

    Error detachKernelDriver(uint8_t interfaceNumber) override {
        std::lock_guard lock(mutex_);
        return detachLocked(interfaceNumber);
    }

    Error reset() override {
        int r = libusb_reset_device(handle_);
        // Zero and every error other than NOT_FOUND are returned through logged(). NOT_FOUND,
        // which libusb returns when the device re-enumerated or vanished, leads to reopen().
        if (r != LIBUSB_ERROR_NOT_FOUND) return logged("resetting", r);
        // The device came back as a new device (or lost its claims): open it
        // again so the caller keeps one handle.
        log::trace("usb: the device re-enumerated after reset; opening it again\n");
        return reopen();
    }

    // Asynchronous underneath, like the reads, so that every transfer's
    // completion reaches its waiter through the same flag (libusb's own
    // synchronous call keeps its flag inside the library).
    TransferResult control(const SetupPacket& setup, std::span<uint8_t> data,
                           unsigned timeoutMs) override {
        if (data.size() < setup.wLength) return {Error::InvalidParam, 0};
        const bool in = (setup.bmRequestType & 0x80) != 0;
        // One block holds the 8 setup bytes followed by wLength data bytes, the layout libusb
        // control transfers use. For OUT requests, the caller's bytes are copied in behind the
        // setup.
        std::vector<uint8_t> block(LIBUSB_CONTROL_SETUP_SIZE + setup.wLength);
        libusb_fill_control_setup(block.data(), setup.bmRequestType, setup.bRequest, setup.wValue,
                                  setup.wIndex, setup.wLength);
        if (!in) std::copy_n(data.begin(), setup.wLength, block.begin() + LIBUSB_CONTROL_SETUP_SIZE);
        libusb_transfer* transfer = libusb_alloc_transfer(0);
        if (!transfer) return {Error::Io, 0};
        // pending lives on this stack frame and serves as the callback's user_data. waitFor() does
        // not return until the callback has run, so pending outlives every use.
        PendingTransfer pending{transfer};
        libusb_fill_control_transfer(transfer, handle_, block.data(), &LibusbDevice::onTransferDone,
                                     &pending, timeoutMs);
        auto failed = [&](const char* why) {
            log::trace("usb: control %02x %02x %04x %04x failed: %s\n", setup.bmRequestType,
                       setup.bRequest, setup.wValue, setup.wIndex, why);
        };
        if (int r = libusb_submit_transfer(transfer); r != 0) {
            libusb_free_transfer(transfer);
            failed(libusb_error_name(r));
            return {mapError(r), 0};
        }
        waitFor(pending);
        // Nothing cancels a control transfer but a failed event loop: an
        // I/O error, as libusb's synchronous call reports it.
        const Error error = transfer->status == LIBUSB_TRANSFER_CANCELLED ? Error::Io
                                                                          : mapTransferStatus(transfer->status);
        // The count is clamped at zero before the size_t cast, so a negative value cannot wrap.
        const size_t length = static_cast<size_t>(std::max(transfer->actual_length, 0));
        libusb_free_transfer(transfer);
        if (error != Error::None) {
            failed(std::string(errorName(error)).c_str());
            return {error, 0};
        }
        if (in) std::copy_n(block.begin() + LIBUSB_CONTROL_SETUP_SIZE, length, data.begin());
        return {Error::None, length};
    }

    TransferResult bulkRead(uint8_t endpoint, std::span<uint8_t> buffer) override {
        // The endpoint address must have the IN bit set, and the buffer length must fit libusb's
        // int length field.
        if ((endpoint & 0x80) == 0 || buffer.size() > static_cast<size_t>(INT_MAX))
            return {Error::InvalidParam, 0};
        libusb_transfer* transfer = libusb_alloc_transfer(0);
        if (!transfer) return {Error::Io, 0};
        PendingTransfer read{transfer};
        // A time-out of 0 is libusb's unlimited wait, so only completion, cancellation or loss of
        // the device ends the read.
        libusb_fill_bulk_transfer(transfer, handle_, endpoint, buffer.data(),
                                  static_cast<int>(buffer.size()), &LibusbDevice::onTransferDone, &read,
                                  0);
        {
            // Submitting under the lock means abortPipe() either sees this
            // transfer and cancels it, or has already marked the pipe.
            std::lock_guard lock(mutex_);
            // operator[] creates the pipe entry on first use, in the not-aborted state.
            Pipe& pipe = pipes_[endpoint];
            // An aborted pipe refuses new reads until resumePipe() runs, without submitting
            // anything.
            if (pipe.aborted) {
                libusb_free_transfer(transfer);
                return {Error::Aborted, 0};
            }
            int r = libusb_submit_transfer(transfer);
            if (r != 0) {
                libusb_free_transfer(transfer);
                log::trace("usb: submitting a read on %02x failed: %s\n", endpoint,
                           libusb_error_name(r));
                return {mapError(r), 0};
            }
            // A read is registered only after a successful submit, so abortPipe() cancels only
            // transfers that libusb holds.
            pipe.pending.push_back(&read);
        }
        // Tests wait for this line to know that a read is in flight.
        log::trace("usb: read of %zu bytes on %02x submitted\n", buffer.size(), endpoint);
        waitFor(read);
        {
            std::lock_guard lock(mutex_);
            auto& pending = pipes_[endpoint].pending;
            // The read is removed before its stack object goes away, so abortPipe() never holds a
            // dangling pointer. A cancel that races the completion gets NOT_FOUND.
            pending.erase(std::remove(pending.begin(), pending.end(), &read), pending.end());
        }
        TransferResult result{mapTransferStatus(transfer->status),
                              static_cast<size_t>(std::max(transfer->actual_length, 0))};
        libusb_free_transfer(transfer);
        // Aborted is the expected end of a cancelled read and is not logged.
        if (result.error != Error::None && result.error != Error::Aborted)
            log::trace("usb: read on %02x ended with %s\n", endpoint,
                       std::string(errorName(result.error)).c_str());
        return result;
    }

    // The flag stays set until resumePipe(), so reads submitted later also return Aborted. Each
    // read already registered is cancelled, and its reader sees Aborted once its callback runs.
    void abortPipe(uint8_t endpoint) override {
        std::lock_guard lock(mutex_);
        Pipe& pipe = pipes_[endpoint];
        pipe.aborted = true;
        for (PendingTransfer* read : pipe.pending) {
            // NOT_FOUND: it completed already and its reader will see that.
            int r = libusb_cancel_transfer(read->transfer);
            if (r != 0 && r != LIBUSB_ERROR_NOT_FOUND)
                log::trace("usb: cancelling a read on %02x failed: %s\n", endpoint,
                           libusb_error_name(r));
        }
    }

    void resumePipe(uint8_t endpoint) override {
        std::lock_guard lock(mutex_);
        pipes_[endpoint].aborted = false;
    }

    Error clearHalt(uint8_t endpoint) override {
        return logged("clearing the halt", libusb_clear_halt(handle_, endpoint));
    }

private:
    // The per-transfer completion flag; its address is what reaches the callback and waitFor().
    struct PendingTransfer {
        libusb_transfer* transfer;
        int completed = 0;  // set by the callback; libusb reads it under its event lock
    };
    struct Pipe {
        bool aborted = false;
        // Reads in flight on this endpoint, kept so that abortPipe() can cancel them.
        std::vector<PendingTransfer*> pending;
    };

    // Runs on whichever thread is handling libusb events, possibly not the waiter. The store is
    // atomic because the waiter reads the flag in its loop.
    static void LIBUSB_CALL onTransferDone(libusb_transfer* transfer) {
        auto* pending = static_cast<PendingTransfer*>(transfer->user_data);
        std::atomic_ref<int>(pending->completed).store(1);
    }

    // Runs libusb's event loop until this transfer has completed. Whichever
    // thread holds the event lock delivers the callback; the others wait.
    void waitFor(PendingTransfer& pending) {
        while (!std::atomic_ref<int>(pending.completed).load()) {
            // Returns once this flag is set or after events have been handled; INTERRUPTED and
            // other wake-ups loop back to the flag check.
            int r = libusb_handle_events_completed(session_->ctx, &pending.completed);
            if (r == 0 || r == LIBUSB_ERROR_INTERRUPTED) continue;
            log::trace("usb: event handling failed (%s); cancelling the transfer\n",
                       libusb_error_name(r));
            // The transfer is cancelled but the loop continues, because its buffer and this stack
            // frame stay in use until the callback reports the cancellation.
            libusb_cancel_transfer(pending.transfer);
        }
    }

    std::optional<std::vector<uint8_t>> readDescriptor(uint16_t wValue, size_t length,
                                                       Error* error) {
        std::vector<uint8_t> bytes(length);
        SetupPacket setup{kDeviceToHostStandardDevice, kGetDescriptor, wValue, 0,
                          static_cast<uint16_t>(length)};
        TransferResult result = control(setup, bytes, kDefaultControlTimeoutMs);
        if (error) *error = result.error;
        if (!result.ok()) return std::nullopt;
        // The vector is shrunk to what the device actually sent, so a short reply yields a short
        // vector.
        bytes.resize(result.transferred);
        return bytes;
    }

    // The caller holds mutex_. Only drivers this handle detached go into detached_, so the
    // destructor re-attaches just those. NOT_FOUND means no driver was bound and counts as
    // success; other codes map through logged().
    Error detachLocked(uint8_t number) {
        int r = libusb_detach_kernel_driver(handle_, number);
        if (r == 0) {
            detached_.insert(number);
            return Error::None;
        }
        if (r == LIBUSB_ERROR_NOT_FOUND) return Error::None;  // no driver bound
        return logged("detaching the kernel driver", r);
    }

    Error reopen() {
        // info() is read before mutex_ is taken, because info() locks mutex_ itself and std::mutex
        // is not recursive.
        DeviceInfo old = info();
        Match match = openFirst(session_->ctx, old.vendorId, old.productId);
        if (!match.handle) {
            log::trace("usb: the device did not come back after reset\n");
            return Error::NoDevice;
        }
        std::lock_guard lock(mutex_);
        // The old handle is closed and replaced under the lock. Each interface in claimed_ is then
        // detached and claimed again on the new handle; every claim is retried, and only the first
        // failure is returned.
        libusb_close(handle_);
        handle_ = match.handle;
        info_ = match.info;
        Error result = Error::None;
        for (uint8_t number : claimed_) {
            detachLocked(number);
            if (int r = libusb_claim_interface(handle_, number); r != 0 && result == Error::None)
                result = logged("claiming interface again", r);
        }
        return result;
    }

    // Only negative codes are logged; zero and positive counts map to None.
    static Error logged(const char* what, int code) {
        if (code < 0) log::trace("usb: %s failed: %s\n", what, libusb_error_name(code));
        return mapError(code);
    }

    std::shared_ptr<Session> session_;
    // Replaced only by reset(), which callers do not overlap with transfers.
    libusb_device_handle* handle_;
    mutable std::mutex mutex_;
    DeviceInfo info_;
    // Keyed by endpoint address, so IN endpoint 0x81 and OUT endpoint 0x01 are separate pipes.
    std::map<uint8_t, Pipe> pipes_;
    std::set<uint8_t> claimed_;
    std::set<uint8_t> detached_;  // interfaces whose kernel driver we took away
};

class LibusbContext final : public Context {
public:
    explicit LibusbContext(std::shared_ptr<Session> session) : session_(std::move(session)) {}

    // Empty without a libusb context or when listing fails; devices whose descriptor cannot be
    // read are left out.
    std::vector<DeviceInfo> list() override {
        std::vector<DeviceInfo> result;
        if (!session_->ctx) return result;
        libusb_device** devices = nullptr;
        ssize_t count = libusb_get_device_list(session_->ctx, &devices);
        if (count < 0) return result;
        for (ssize_t i = 0; i < count; ++i) {
            libusb_device_descriptor d{};
            if (libusb_get_device_descriptor(devices[i], &d) == 0)
                result.push_back(infoOf(devices[i], d));
        }
        libusb_free_device_list(devices, 1);
        return result;
    }

    std::unique_ptr<Device> open(uint16_t vendorId, uint16_t productId, Error* error) override {
        Match match;
        // Without a context, match keeps its NotFound default and no device is opened.
        if (session_->ctx) match = openFirst(session_->ctx, vendorId, productId);
        if (error) *error = match.error;
        if (!match.handle) return nullptr;
        return std::make_unique<LibusbDevice>(session_, match.handle, match.info);
    }

private:
    std::shared_ptr<Session> session_;
};

}  // namespace

// A machine without USB (no usbfs) still gets a context: it finds nothing,
// so open() reports NotFound as with no scanner attached; *error says why.
std::unique_ptr<Context> createLibusbContext(Error* error) {
    // The global callback is installed before libusb_init so that libusb's own init messages are
    // forwarded too. After a successful init, the context gets the same callback and its log level
    // is set to warnings.
    libusb_set_log_cb(nullptr, forwardLibusbLog, LIBUSB_LOG_CB_GLOBAL);
    auto session = std::make_shared<Session>();
    int r = libusb_init(&session->ctx);
    if (r != 0) {
        log::trace("usb: libusb is not available here: %s\n", libusb_error_name(r));
        // ctx is cleared so that Session's destructor skips libusb_exit and list() and open() see
        // no context.
        session->ctx = nullptr;
    } else {
        libusb_set_log_cb(session->ctx, forwardLibusbLog, LIBUSB_LOG_CB_CONTEXT);
        libusb_set_option(session->ctx, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_WARNING);
    }
    if (error) *error = mapError(r);
    // A context is returned even when init failed; *error then carries the mapped libusb_init
    // code.
    return std::make_unique<LibusbContext>(std::move(session));
}

}  // namespace tollvane::usb
