// Puts the simulated scanner on an emulated USB bus: a umockdev testbed with
// the device node /dev/bus/usb/001/002 whose usbfs ioctls are answered from
// the sim's UsbFace, so that an unmodified libusb program talks to it. Runs
// the program given on the command line and returns its exit status.
//
//   umockdev-wrapper usbfs_harness [--fault NAME[=VALUE]]... PROGRAM [ARGS]...
//
// The child learns the active faults from TOLLVANE_USB_HARNESS (a comma list,
// empty for none); it is set only under this harness.
#include <sys/ioctl.h>
#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "platform/log/log.h"
#include "platform/usb/descriptors.h"
#include "sim/usb_face.h"

namespace {

using namespace tollvane;
using usb::Error;

// The ioctl handler is attached at this path, so it only reaches libusb when the face's bus and
// address, which sysfsRecord formats into DEVNAME, are 1 and 2.
constexpr const char* kDevNode = "/dev/bus/usb/001/002";
// 16 << 20 bytes; submit checks lengths against it before mapping any client memory.
constexpr int kMaxUrbLength = 16 << 20;  // more than any read the host makes
// main returns it when not run under umockdev-wrapper.
constexpr int kSkipped = 77;             // what ctest takes as "skipped"

// Drops one reference; a DataRef owns exactly the reference resolve returned.
struct Unref {
    void operator()(UMockdevIoctlData* d) const { g_object_unref(d); }
};
using DataRef = std::unique_ptr<UMockdevIoctlData, Unref>;

// Maps length bytes of the client's memory at offset within data. On failure it logs and returns
// an empty DataRef, which every caller turns into EFAULT.
DataRef resolve(UMockdevIoctlData* data, size_t offset, size_t length) {
    GError* error = nullptr;
    UMockdevIoctlData* r = umockdev_ioctl_data_resolve(data, offset, length, &error);
    if (!r) {
        log::err("usbfs harness: cannot read the client's memory: %s\n",
                 error ? error->message : "?");
        g_clear_error(&error);
    }
    return DataRef(r);
}

// The errno a usbfs ioctl fails with for an error of the face.
int errnoFor(Error e) {
    switch (e) {
    case Error::None: return 0;
    case Error::NotFound: return ENOENT;
    case Error::Exclusive: return EBUSY;
    case Error::NoDevice: return ENODEV;
    case Error::Stall: return EPIPE;
    case Error::Timeout: return ETIMEDOUT;
    case Error::Overrun: return EOVERFLOW;
    case Error::Aborted: return ENOENT;
    case Error::InvalidParam: return EINVAL;
    default: return EIO;
    }
}

// A submitted URB and its data buffer, held until the client reaps it.
struct Urb {
    // The client's usbdevfs_urb, mapped so that writes to status and actual_length reach the
    // client.
    DataRef urb;
    DataRef buffer;  // null for a zero-length transfer

    // Read fresh on each call from the mapped memory rather than cached.
    usbdevfs_urb* header() const { return reinterpret_cast<usbdevfs_urb*>(urb->data); }
    std::span<uint8_t> data() const {
        if (!buffer) return {};
        // buffer_length was checked to be non-negative and at most kMaxUrbLength in submit, and
        // the buffer was resolved with exactly that length.
        return {buffer->data, static_cast<size_t>(header()->buffer_length)};
    }
    void finish(const usb::TransferResult& r) const {
        // Success gives status 0; a failure gives a negative errno, for example -EPIPE for a
        // stall.
        header()->status = -errnoFor(r.error);
        header()->actual_length = static_cast<int>(r.transferred);
    }
};

// The usbfs side of one device node: claims, kernel drivers and URB queues.
// umockdev calls the handler from its own thread, one ioctl at a time; the
// lock keeps that assumption out of the correctness argument.
class UsbfsDevice {
public:
    // Holds a reference: the face must outlive the device, which main ensures by keeping both
    // alive until the child exits.
    explicit UsbfsDevice(sim::UsbFace& face) : face_(face) {}

    // Completes with the dispatch result on success, or with -1 and the errno on failure, so the
    // client sees an ordinary failing ioctl.
    void handle(UMockdevIoctlClient* client) {
        std::lock_guard lock(mutex_);
        unsigned long request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        long result = 0;
        int error = dispatch(request, arg, result);
        if (error) log::trace("usbfs harness: ioctl 0x%lx fails with %s\n", request, strerror(error));
        umockdev_ioctl_client_complete(client, error ? -1 : result, error);
    }

private:
    // Returns an errno (0 on success); result is the ioctl's return value.
    int dispatch(unsigned long request, UMockdevIoctlData* arg, long& result) {
        switch (request) {
        // BULK_CONTINUATION is advertised because tryRead follows the continuation flag when a URB
        // chain ends short.
        case USBDEVFS_GET_CAPABILITIES: {
            auto d = resolve(arg, 0, sizeof(uint32_t));
            if (!d) return EFAULT;
            uint32_t caps = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                            USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
            std::memcpy(d->data, &caps, sizeof caps);
            return 0;
        }
        case USBDEVFS_CONNECTINFO: {
            auto d = resolve(arg, 0, sizeof(usbdevfs_connectinfo));
            if (!d) return EFAULT;
            auto* info = reinterpret_cast<usbdevfs_connectinfo*>(d->data);
            // devnum comes from the face's address, the same value sysfsRecord writes into the
            // record.
            info->devnum = face_.info().address;
            info->slow = 0;
            return 0;
        }
        case USBDEVFS_GET_SPEED:
            // The speed goes back as the ioctl's return value; no client memory is touched.
            result = USB_SPEED_HIGH;
            return 0;
        case USBDEVFS_CLAIMINTERFACE: return withNumber(arg, [&](unsigned n) { return claim(n, false); });
        case USBDEVFS_RELEASEINTERFACE:
            // Only the local claim set changes; releasing an interface that was never claimed
            // gives EINVAL.
            return withNumber(arg, [&](unsigned n) { return claimed_.erase(n) ? 0 : EINVAL; });
        case USBDEVFS_DISCONNECT_CLAIM: {
            auto d = resolve(arg, 0, sizeof(usbdevfs_disconnect_claim));
            if (!d) return EFAULT;
            // Claims with disconnect set, so a bound kernel driver is dropped instead of causing
            // EBUSY.
            return claim(reinterpret_cast<usbdevfs_disconnect_claim*>(d->data)->interface, true);
        }
        case USBDEVFS_GETDRIVER: {
            auto d = resolve(arg, 0, sizeof(usbdevfs_getdriver));
            if (!d) return EFAULT;
            auto* g = reinterpret_cast<usbdevfs_getdriver*>(d->data);
            // Under the heldByOther fault every interface reports "usbfs"; otherwise our own
            // claims report "usbfs", still-bound interfaces report "uvcvideo", and anything else
            // has no driver (ENODATA).
            const char* driver = claimedElsewhere() || claimed_.contains(g->interface) ? "usbfs"
                                 : bound_.contains(g->interface)                        ? "uvcvideo"
                                                                                        : nullptr;
            if (!driver) return ENODATA;
            std::snprintf(g->driver, sizeof g->driver, "%s", driver);
            return 0;
        }
        case USBDEVFS_IOCTL: {
            auto d = resolve(arg, 0, sizeof(usbdevfs_ioctl));
            if (!d) return EFAULT;
            auto* c = reinterpret_cast<usbdevfs_ioctl*>(d->data);
            // Disconnect unbinds the kernel driver and fails with ENODATA if none is bound.
            // Connect rebinds unless we hold the claim; any other wrapped code is ENOTTY.
            if (c->ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT))
                return bound_.erase(c->ifno) ? 0 : ENODATA;
            if (c->ioctl_code == static_cast<int>(USBDEVFS_CONNECT)) {
                if (claimed_.contains(c->ifno)) return EBUSY;
                bound_.insert(c->ifno);
                return 0;
            }
            return ENOTTY;
        }
        case USBDEVFS_SETINTERFACE: {
            auto d = resolve(arg, 0, sizeof(usbdevfs_setinterface));
            if (!d) return EFAULT;
            auto* s = reinterpret_cast<usbdevfs_setinterface*>(d->data);
            // The interface must be claimed here before the face is asked.
            if (!claimed_.contains(s->interface)) return EINVAL;
            return errnoFor(face_.setAlternate(s->interface, s->altsetting));
        }
        case USBDEVFS_SETCONFIGURATION:
            // Refused with EBUSY while any interface is claimed; only configuration 1 is accepted.
            return withNumber(arg, [&](unsigned v) {
                if (!claimed_.empty()) return EBUSY;
                return v == 1 ? 0 : EINVAL;
            });
        case USBDEVFS_CLEAR_HALT:
            // Accepts the two endpoints the simulator has and does not call into the face.
            return withNumber(arg, [&](unsigned ep) {
                return ep == sim::kBulkEndpoint || ep == sim::kInterruptEndpoint ? 0 : ENOENT;
            });
        case USBDEVFS_RESET: return errnoFor(face_.reset());
        case USBDEVFS_CONTROL: return syncControl(arg, result);
        case USBDEVFS_SUBMITURB: return submit(arg);
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY: return reap(arg);
        case USBDEVFS_DISCARDURB: return discard(arg);
        default: return ENOTTY;
        }
    }

    // Reads a single unsigned from the argument and passes it to f; the client's memory is not
    // written back.
    int withNumber(UMockdevIoctlData* arg, const std::function<int(unsigned)>& f) {
        auto d = resolve(arg, 0, sizeof(unsigned));
        if (!d) return EFAULT;
        unsigned n;
        std::memcpy(&n, d->data, sizeof n);
        return f(n);
    }

    bool claimedElsewhere() { return face_.model().faults().heldByOther; }

    // A repeated claim succeeds at once. The face is asked first, so its refusal (Exclusive →
    // EBUSY) wins. A bound kernel driver then blocks the claim unless disconnect is set, in which
    // case it is unbound.
    int claim(unsigned number, bool disconnect) {
        if (claimed_.contains(number)) return 0;
        if (Error e = face_.claim(static_cast<uint8_t>(number)); e != Error::None)
            return errnoFor(e);
        if (bound_.contains(number)) {
            if (!disconnect) return EBUSY;  // a kernel driver holds it
            bound_.erase(number);
        }
        claimed_.insert(number);
        return 0;
    }

    // The struct is mapped first, then wLength bytes at the address in its data field. c is
    // re-read afterwards because resolving rewrites that pointer field in the mapped struct. The
    // ioctl returns the number of bytes transferred.
    int syncControl(UMockdevIoctlData* arg, long& result) {
        auto d = resolve(arg, 0, sizeof(usbdevfs_ctrltransfer));
        if (!d) return EFAULT;
        auto* c = reinterpret_cast<usbdevfs_ctrltransfer*>(d->data);
        usb::SetupPacket setup{c->bRequestType, c->bRequest, c->wValue, c->wIndex, c->wLength};
        DataRef buffer;
        if (c->wLength) {
            buffer = resolve(d.get(), offsetof(usbdevfs_ctrltransfer, data), c->wLength);
            if (!buffer) return EFAULT;
            c = reinterpret_cast<usbdevfs_ctrltransfer*>(d->data);
        }
        std::span<uint8_t> data;
        if (buffer) data = {buffer->data, setup.wLength};
        auto r = face_.control(setup, data);
        if (!r.ok()) return errnoFor(r.error);
        result = static_cast<long>(r.transferred);
        return 0;
    }

    // Control URBs complete at once and go straight to done_. IN bulk and interrupt URBs either
    // complete now or wait in pending_; OUT endpoints give ENOENT and other types EINVAL.
    int submit(UMockdevIoctlData* arg) {
        Urb urb{resolve(arg, 0, sizeof(usbdevfs_urb)), nullptr};
        if (!urb.urb) return EFAULT;
        int length = urb.header()->buffer_length;
        if (length < 0 || length > kMaxUrbLength) return EINVAL;
        if (length > 0) {
            urb.buffer = resolve(urb.urb.get(), offsetof(usbdevfs_urb, buffer), length);
            if (!urb.buffer) return EFAULT;
        }
        usbdevfs_urb* h = urb.header();  // resolving rewrote the buffer pointer
        switch (h->type) {
        case USBDEVFS_URB_TYPE_CONTROL: {
            // The first 8 bytes are the setup packet; its data stage follows in the same buffer.
            if (length < 8) return EINVAL;
            auto bytes = urb.data();
            usb::SetupPacket setup{bytes[0], bytes[1], usb::readLe16(bytes, 2),
                                   usb::readLe16(bytes, 4), usb::readLe16(bytes, 6)};
            // For example, length 8 with wLength 2 needs 10 bytes and is refused.
            if (8u + setup.wLength > static_cast<size_t>(length)) return EINVAL;
            urb.finish(face_.control(setup, bytes.subspan(8, setup.wLength)));
            break;
        }
        case USBDEVFS_URB_TYPE_BULK:
        case USBDEVFS_URB_TYPE_INTERRUPT:
            if ((h->endpoint & 0x80) == 0) return ENOENT;  // the device has no OUT endpoint
            // Nothing ever arrives on the interrupt endpoint; a bulk read
            // with nothing due waits for a later reap or a discard.
            if (h->type == USBDEVFS_URB_TYPE_INTERRUPT || waiting(h->endpoint) || !tryRead(urb)) {
                pending_.push_back(std::move(urb));
                return 0;
            }
            break;
        default: return EINVAL;
        }
        done_.push_back(std::move(urb));
        return 0;
    }

    // Linear scan of pending_; true if any URB queued there targets this endpoint.
    bool waiting(uint8_t endpoint) const {
        for (const auto& u : pending_)
            if (u.header()->endpoint == endpoint) return true;
        return false;
    }

    // libusb splits a long read into URBs chained with BULK_CONTINUATION. As
    // the kernel does, a short or failed URB ends the chain: its successors get no data
    // and wait for the client to discard them.
    bool tryRead(const Urb& urb) {
        usbdevfs_urb* h = urb.header();
        if (h->type != USBDEVFS_URB_TYPE_BULK) return false;
        bool continuation = h->flags & USBDEVFS_URB_BULK_CONTINUATION;
        if (continuation && shortEnded_.contains(h->endpoint)) return false;
        if (!continuation) shortEnded_.erase(h->endpoint);
        auto r = face_.tryBulkRead(h->endpoint, urb.data());
        if (!r) return false;
        urb.finish(*r);
        if (!r->ok()) {
            shortEnded_.insert(h->endpoint);
        } else if (r->transferred < urb.data().size()) {
            shortEnded_.insert(h->endpoint);
            if (h->flags & USBDEVFS_URB_SHORT_NOT_OK) h->status = -EREMOTEIO;
        }
        return true;
    }

    // Pending URBs are tried oldest first. Once one on an endpoint cannot complete, later ones on
    // that endpoint are skipped, which keeps their order. Both reap ioctls return EAGAIN when
    // nothing is done, so neither blocks.
    int reap(UMockdevIoctlData* arg) {
        // The emulated node never blocks poll, so reaps come often: deliver
        // whatever became due, oldest first.
        std::set<uint8_t> stuck;
        for (auto it = pending_.begin(); it != pending_.end();) {
            uint8_t endpoint = it->header()->endpoint;
            if (!stuck.contains(endpoint) && tryRead(*it)) {
                done_.push_back(std::move(*it));
                it = pending_.erase(it);
            } else {
                stuck.insert(endpoint);
                ++it;
            }
        }
        if (done_.empty()) return EAGAIN;
        auto d = resolve(arg, 0, sizeof(void*));
        if (!d) return EFAULT;
        // Stores the client's own address of the completed URB into the pointer the client passed.
        umockdev_ioctl_data_set_ptr(d.get(), 0, done_.front().urb.get());
        done_.pop_front();
        return 0;
    }

    // The match is on the client-side address. A discarded URB completes as Aborted with 0 bytes
    // and joins done_, so a later reap still returns it. A URB that is no longer pending gives
    // EINVAL.
    int discard(UMockdevIoctlData* arg) {
        // The argument is the client's URB address itself.
        unsigned long address = 0;
        // Copies no more than the argument holds, in case it is shorter than an unsigned long.
        std::memcpy(&address, arg->data, std::min<size_t>(sizeof address, arg->data_len));
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if (it->urb->client_addr != address) continue;
            log::trace("usbfs harness: pending URB on %02x discarded\n", it->header()->endpoint);
            it->finish({Error::Aborted, 0});
            done_.push_back(std::move(*it));
            pending_.erase(it);
            return 0;
        }
        return EINVAL;  // already completed
    }

    sim::UsbFace& face_;
    std::mutex mutex_;
    // URBs submitted but not yet complete, oldest first.
    std::deque<Urb> pending_;
    // Completed URBs waiting for a reap, returned in the order they completed.
    std::deque<Urb> done_;
    std::set<uint8_t> shortEnded_;  // endpoints whose URB chain a short URB ended
    // Interfaces claimed through this node.
    std::set<unsigned> claimed_;
    // Both interfaces start out bound, so a plain claim fails with EBUSY until the driver is
    // detached or DISCONNECT_CLAIM is used.
    std::set<unsigned> bound_{0, 1};  // the video driver the kernel would bind
};

// Returning TRUE tells umockdev that the ioctl has been handled.
gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    static_cast<UsbfsDevice*>(self)->handle(client);
    return TRUE;
}

// Two lowercase hex digits per byte; b has room for both plus the terminating NUL.
std::string hex(const std::vector<uint8_t>& bytes) {
    std::string s;
    char b[3];
    for (uint8_t x : bytes) {
        std::snprintf(b, sizeof b, "%02x", x);
        s += b;
    }
    return s;
}

// Builds a umockdev record: P is the sysfs path, N the device node, E the properties, A the
// attributes and H a binary attribute in hex. When unconfigured, bConfigurationValue is empty and
// bNumConfigurations is 0. The dev minor is (bus − 1) × 128 + address − 1, so bus 1, address 2
// gives minor 1.
std::string sysfsRecord(const usb::DeviceInfo& info, const std::vector<uint8_t>& descriptors,
                        bool configured) {
    char head[512];
    std::snprintf(head, sizeof head,
                  "P: /devices/pci0000:00/0000:00:14.0/usb%u/%u-1\n"
                  "N: bus/usb/%03u/%03u\n"
                  "E: SUBSYSTEM=usb\n"
                  "E: DEVTYPE=usb_device\n"
                  "E: DEVNAME=/dev/bus/usb/%03u/%03u\n"
                  "E: BUSNUM=%03u\n"
                  "E: DEVNUM=%03u\n"
                  "A: busnum=%u\n"
                  "A: devnum=%u\n"
                  "A: speed=480\n"
                  "A: bConfigurationValue=%s\n"
                  "A: bNumConfigurations=%u\n"
                  "A: idVendor=%04x\n"
                  "A: idProduct=%04x\n"
                  "A: bcdDevice=%04x\n"
                  "A: dev=189:%u\n",
                  info.bus, info.bus, info.bus, info.address, info.bus, info.address, info.bus,
                  info.address, info.bus, info.address, configured ? "1" : "",
                  configured ? 1u : 0u, info.vendorId, info.productId, info.bcdDevice,
                  (info.bus - 1u) * 128u + info.address - 1u);
    // The descriptors attribute holds the device descriptor followed by the configuration
    // descriptor, as main concatenates them.
    return head + ("H: descriptors=" + hex(descriptors) + "\n");
}

// A device of another vendor, so that "absent" still has a bus to enumerate.
std::string standInRecord() {
    const std::vector<uint8_t> d = {18, 1, 0, 2, 0, 0, 0, 64, 0x6b, 0x1d, 0x04, 0x01, 0, 1, 0, 0, 0, 1,
                                    9, 2, 18, 0, 1, 1, 0, 0x80, 50,
                                    9, 4, 0, 0, 0, 0xff, 0, 0, 0};
    // Added as configured, so enumeration finds a complete device that does not match the
    // scanner's IDs.
    return sysfsRecord({0x1d6b, 0x0104, 0x0100, 1, 2}, d, true);
}

struct FaultOption {
    const char* name;
    // When true, the option must be written NAME=VALUE; when false, a value is refused.
    bool takesValue;
    std::function<void(sim::Faults&, int)> apply;
};

// Built once; these names are what --fault accepts and what the tests put in FaultCase::fault.
const std::vector<FaultOption>& faultOptions() {
    static const std::vector<FaultOption> options = {
        {"absent", false, [](sim::Faults& f, int) { f.absent = true; }},
        {"held", false, [](sim::Faults& f, int) { f.heldByOther = true; }},
        {"hold-bulk", false, [](sim::Faults& f, int) { f.holdBulk = true; }},
        {"stall-bulk", true, [](sim::Faults& f, int n) { f.stallBulkReads = n; }},
        {"stall-register", true, [](sim::Faults& f, int a) { f.failRegister = a; }},
        {"disconnect-after", true, [](sim::Faults& f, int n) { f.disconnectAfterPayloads = n; }},
        {"no-configuration", false, [](sim::Faults& f, int) { f.noConfiguration = true; }},
        {"fail-reset", false, [](sim::Faults& f, int) { f.failReset = true; }},
    };
    return options;
}

// The name is everything before '='. An unknown name, a value where none is taken (or none where
// one is required), an empty value, trailing text or a value outside 0 to 0xFFFF all give false.
// strtol with base 0 accepts hex, so stall-bulk=2 applies 2 and held=1 is refused.
bool applyFault(sim::Faults& faults, const std::string& spec) {
    auto eq = spec.find('=');
    std::string name = spec.substr(0, eq);
    for (const auto& option : faultOptions()) {
        if (name != option.name) continue;
        if (option.takesValue != (eq != std::string::npos)) return false;
        int value = 0;
        if (option.takesValue) {
            char* end = nullptr;
            long v = std::strtol(spec.c_str() + eq + 1, &end, 0);
            if (*end || end == spec.c_str() + eq + 1 || v < 0 || v > 0xFFFF) return false;
            value = static_cast<int>(v);
        }
        option.apply(faults, value);
        return true;
    }
    return false;
}

// Lists every fault name, adding =N to those that take a value, and exits with 2.
int usage() {
    std::string names;
    for (const auto& o : faultOptions()) names += std::string(" ") + o.name + (o.takesValue ? "=N" : "");
    log::err("usage: umockdev-wrapper usbfs_harness [--fault NAME[=N]]... PROGRAM [ARGS]...\n"
             "faults:%s\n", names.c_str());
    return 2;
}

}  // namespace

// Options run up to the first argument not starting with "--", or up to a bare "--". Everything
// after that is the program and its arguments, starting at argv[i].
int main(int argc, char** argv) {
    log::setIdentity("usbfs_harness");
    auto model = std::make_shared<sim::DeviceModel>();
    // Pacing AsFastAsRead.
    auto face = std::make_shared<sim::UsbFace>(model, sim::Pacing::AsFastAsRead);

    std::string active;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a.rfind("--", 0) != 0) break;
        if (a != "--fault" || i + 1 >= argc || !applyFault(model->faults(), argv[i + 1]))
            return usage();
        // Specs are joined in the order given, so "--fault stall-bulk=2 --fault held" yields
        // "stall-bulk=2,held". The tests compare this string exactly.
        active += (active.empty() ? "" : ",") + std::string(argv[++i]);
    }
    if (i >= argc) return usage();

    // The testbed must exist before the check: it is what sets up the mock
    // environment that the preloaded library then serves.
    UMockdevTestbed* testbed = umockdev_testbed_new();
    // Exits with kSkipped so that ctest reports the test as skipped rather than failed.
    if (!umockdev_in_mock_environment()) {
        log::err("usbfs harness: run me under umockdev-wrapper\n");
        g_object_unref(testbed);
        return kSkipped;
    }
    bool absent = model->faults().absent;
    // Under absent only the other vendor's record is added and no handler is attached, so libusb
    // can still enumerate a bus but finds no scanner.
    std::string record = absent ? standInRecord()
                                : sysfsRecord(face->info(), [&] {
                                      auto d = face->deviceDescriptor();
                                      auto c = face->configDescriptor();
                                      d.insert(d.end(), c.begin(), c.end());
                                      return d;
                                  }(), !model->faults().noConfiguration);
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed, record.c_str(), &error)) {
        log::err("usbfs harness: adding the device failed: %s\n", error->message);
        return 1;
    }

    // Lives on main's stack until after the child has exited and the handler is detached.
    UsbfsDevice device(*face);
    UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
    if (!absent) {
        g_signal_connect(handler, "handle-ioctl", G_CALLBACK(onIoctl), &device);
        if (!umockdev_testbed_attach_ioctl(testbed, kDevNode, handler, &error)) {
            log::err("usbfs harness: attaching the ioctl handler failed: %s\n", error->message);
            return 1;
        }
    }

    // Overwrite is TRUE, and the variable is set even when empty, because an empty value is how
    // tests tell "harness, no faults" from no harness.
    gchar** env = g_environ_setenv(g_get_environ(), "TOLLVANE_USB_HARNESS", active.c_str(), TRUE);
    int status = 0;
    // The child inherits stdout and stderr, so its report reaches ctest.
    if (!g_spawn_sync(nullptr, argv + i, env, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                      nullptr, &status, &error)) {
        log::err("usbfs harness: starting %s failed: %s\n", argv[i], error->message);
        return 1;
    }
    g_strfreev(env);
    if (!absent) umockdev_testbed_detach_ioctl(testbed, kDevNode, nullptr);
    g_object_unref(handler);
    g_object_unref(testbed);

    // A normal exit passes the child's status through; a child ended by a signal logs that signal
    // and gives 1.
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    log::err("usbfs harness: %s ended by signal %d\n", argv[i], WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return 1;
}
