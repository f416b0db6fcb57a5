// The simulated scanner behind the usb::Context interface, so that the
// production USB code runs unchanged against it.
#include <set>

#include "sim/usb_face.h"

namespace tollvane::sim {

using usb::Error;

namespace {

// One SimDevice is made per successful open. It tracks its own claimed interfaces and forwards
// everything else to the shared UsbFace.
class SimDevice final : public usb::Device {
public:
    explicit SimDevice(std::shared_ptr<UsbFace> face) : face_(std::move(face)) {}

    usb::DeviceInfo info() const override { return face_->info(); }

    std::optional<std::vector<uint8_t>> deviceDescriptor(Error* error) override {
        if (!plugged(error)) return std::nullopt;
        return face_->deviceDescriptor();
    }

    std::optional<std::vector<uint8_t>> configDescriptor(uint8_t index, Error* error) override {
        if (!plugged(error)) return std::nullopt;
        auto d = face_->configDescriptor();
        // Only configuration index 0 exists, and an empty descriptor from the face also answers
        // Stall.
        if (index != 0 || d.empty()) {
            if (error) *error = Error::Stall;
            return std::nullopt;
        }
        return d;
    }

    Error capture() override {
        auto& f = face_->model().faults();
        // The attempt is counted before any check, so failed attempts are counted too.
        f.captureAttempts++;
        if (!face_->model().plugged()) return Error::NoDevice;
        // With heldAttempts 2, the first two captures answer Exclusive and the third goes on to
        // the heldByOther check.
        if (f.heldAttempts > 0) {
            f.heldAttempts--;
            return Error::Exclusive;
        }
        if (f.heldByOther) return Error::Exclusive;
        return Error::None;
    }

    Error setConfiguration(uint8_t value) override {
        if (!face_->model().plugged()) return Error::NoDevice;
        // Only configuration value 1 is accepted.
        return value == 1 ? Error::None : Error::InvalidParam;
    }

    Error claimInterface(uint8_t number) override {
        Error e = face_->claim(number);
        // Claims are recorded only on success, so setAlternate and releaseInterface see just the
        // interfaces this device holds.
        if (e == Error::None) claimed_.insert(number);
        return e;
    }

    Error releaseInterface(uint8_t number) override {
        // erase returns 1 for a claimed interface and 0 otherwise, so a second release answers
        // NotOpen.
        return claimed_.erase(number) ? Error::None : Error::NotOpen;
    }

    Error setAlternate(uint8_t interfaceNumber, uint8_t alternate) override {
        if (!claimed_.count(interfaceNumber)) return Error::NotOpen;
        return face_->setAlternate(interfaceNumber, alternate);
    }

    Error detachKernelDriver(uint8_t) override {
        return face_->model().plugged() ? Error::None : Error::NoDevice;
    }

    Error reset() override {
        Error e = face_->reset();
        // A successful reset forgets all claims, so interfaces must be claimed again before
        // setAlternate.
        if (e == Error::None) claimed_.clear();
        return e;
    }

    usb::TransferResult control(const usb::SetupPacket& setup, std::span<uint8_t> data,
                                unsigned) override {
        return face_->control(setup, data);
    }

    usb::TransferResult bulkRead(uint8_t endpoint, std::span<uint8_t> buffer) override {
        return face_->bulkRead(endpoint, buffer);
    }

    // Endpoint numbers are not used, so any abort or resume acts on the face's bulk reads as a
    // whole.
    void abortPipe(uint8_t) override { face_->abortBulk(); }
    void resumePipe(uint8_t) override { face_->resumeBulk(); }

    Error clearHalt(uint8_t) override {
        return face_->model().plugged() ? Error::None : Error::NoDevice;
    }

private:
    // Sets NoDevice only when the caller passed an error pointer.
    bool plugged(Error* error) {
        if (face_->model().plugged()) return true;
        if (error) *error = Error::NoDevice;
        return false;
    }

    std::shared_ptr<UsbFace> face_;
    std::set<uint8_t> claimed_;
};

class SimContext final : public usb::Context {
public:
    explicit SimContext(std::shared_ptr<UsbFace> face) : face_(std::move(face)) {}

    // The bus shows at most the one simulated device, and none while it is unplugged or marked
    // absent.
    std::vector<usb::DeviceInfo> list() override {
        if (!face_->model().plugged()) return {};
        return {face_->info()};
    }

    std::unique_ptr<usb::Device> open(uint16_t vendorId, uint16_t productId, Error* error) override {
        auto info = face_->info();
        // An unplugged device and a different vendor or product ID both give NotFound.
        if (!face_->model().plugged() || info.vendorId != vendorId || info.productId != productId) {
            if (error) *error = Error::NotFound;
            return nullptr;
        }
        face_->resumeBulk();  // a new client starts with its pipes armed
        if (error) *error = Error::None;
        return std::make_unique<SimDevice>(face_);
    }

private:
    std::shared_ptr<UsbFace> face_;
};

}  // namespace

// Every context made from one face, and every device it opens, acts on the same device model.
std::unique_ptr<usb::Context> createSimContext(std::shared_ptr<UsbFace> face) {
    return std::make_unique<SimContext>(std::move(face));
}

}  // namespace tollvane::sim
