// The simulated scanner as the camera sees it, with a tap on the wire: every
// setup packet and pipe clear is recorded on its way to the simulated device,
// and the configuration descriptor can be swapped for a fixture's.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/usb_face.h"

namespace camera_rig {

using namespace tollvane;

// Builds the simulated scanner used by the camera tests and taps its USB traffic. Scanner connects
// a device model to a USB face and wraps the sim's context in TappedContext, whose open wraps each
// device in a TappedDevice; every device opened this way shares the one Wire. TappedDevice
// forwards each call to the sim. Before forwarding, it records control setups with their OUT data
// and endpoint halt clears in Wire, and when Wire::config is set it serves that configuration
// descriptor instead. Wire's lookups lock the same mutex as the recording, so tests can query it
// while reader threads are still sending.
struct Wire {
    std::mutex mutex;
    std::vector<usb::SetupPacket> setups;
    std::vector<std::vector<uint8_t>> sent;  // data stage of each OUT setup
    std::vector<uint8_t> cleared;  // endpoints whose halt was cleared
    std::optional<std::vector<uint8_t>> config;  // replaces the device's

    // Returns copies of the recorded setups that match the request code and wValue, in the order
    // they were sent.
    std::vector<usb::SetupPacket> setups_with(uint8_t request, uint16_t value) {
        std::lock_guard lock(mutex);
        std::vector<usb::SetupPacket> out;
        for (const auto& s : setups)
            if (s.bRequest == request && s.wValue == value) out.push_back(s);
        return out;
    }
    // Relies on setups and sent being pushed together under one lock, so index i in both refers to
    // the same transfer; IN setups give empty data.
    std::vector<std::vector<uint8_t>> sent_with(uint8_t request, uint16_t value) {
        std::lock_guard lock(mutex);
        std::vector<std::vector<uint8_t>> out;
        for (size_t i = 0; i < setups.size(); ++i)
            if (setups[i].bRequest == request && setups[i].wValue == value) out.push_back(sent[i]);
        return out;
    }
    // Counts how many times the halt on this endpoint was cleared.
    size_t clears(uint8_t endpoint) {
        std::lock_guard lock(mutex);
        size_t n = 0;
        for (uint8_t e : cleared) n += e == endpoint;
        return n;
    }
};

class TappedDevice final : public usb::Device {
public:
    TappedDevice(std::unique_ptr<usb::Device> inner, std::shared_ptr<Wire> wire)
        : inner_(std::move(inner)), wire_(std::move(wire)) {}

    usb::DeviceInfo info() const override { return inner_->info(); }
    std::optional<std::vector<uint8_t>> deviceDescriptor(usb::Error* e) override {
        return inner_->deviceDescriptor(e);
    }
    // The replacement is returned for any index when set; the lock is released before falling back
    // to the sim.
    std::optional<std::vector<uint8_t>> configDescriptor(uint8_t index, usb::Error* e) override {
        {
            std::lock_guard lock(wire_->mutex);
            if (wire_->config) return wire_->config;
        }
        return inner_->configDescriptor(index, e);
    }
    usb::Error capture() override { return inner_->capture(); }
    usb::Error setConfiguration(uint8_t v) override { return inner_->setConfiguration(v); }
    usb::Error claimInterface(uint8_t n) override { return inner_->claimInterface(n); }
    usb::Error releaseInterface(uint8_t n) override { return inner_->releaseInterface(n); }
    usb::Error setAlternate(uint8_t n, uint8_t a) override { return inner_->setAlternate(n, a); }
    usb::Error detachKernelDriver(uint8_t n) override { return inner_->detachKernelDriver(n); }
    usb::Error reset() override { return inner_->reset(); }
    usb::TransferResult control(const usb::SetupPacket& s, std::span<uint8_t> data,
                                unsigned timeout) override {
        {
            // Recorded before forwarding, so a setup that the sim fails still appears in the log.
            std::lock_guard lock(wire_->mutex);
            wire_->setups.push_back(s);
            wire_->sent.push_back(s.isIn() ? std::vector<uint8_t>{}
                                           : std::vector<uint8_t>(data.begin(), data.end()));
        }
        return inner_->control(s, data, timeout);
    }
    usb::TransferResult bulkRead(uint8_t ep, std::span<uint8_t> buffer) override {
        return inner_->bulkRead(ep, buffer);
    }
    void abortPipe(uint8_t ep) override { inner_->abortPipe(ep); }
    void resumePipe(uint8_t ep) override { inner_->resumePipe(ep); }
    usb::Error clearHalt(uint8_t ep) override {
        {
            std::lock_guard lock(wire_->mutex);
            wire_->cleared.push_back(ep);
        }
        return inner_->clearHalt(ep);
    }

private:
    std::unique_ptr<usb::Device> inner_;
    std::shared_ptr<Wire> wire_;
};

class TappedContext final : public usb::Context {
public:
    TappedContext(std::unique_ptr<usb::Context> inner, std::shared_ptr<Wire> wire)
        : inner_(std::move(inner)), wire_(std::move(wire)) {}
    std::vector<usb::DeviceInfo> list() override { return inner_->list(); }
    std::unique_ptr<usb::Device> open(uint16_t vid, uint16_t pid, usb::Error* e) override {
        // A failed open returns nullptr with the sim's error in e, and nothing is wrapped.
        auto d = inner_->open(vid, pid, e);
        if (!d) return nullptr;
        return std::make_unique<TappedDevice>(std::move(d), wire_);
    }

private:
    std::unique_ptr<usb::Context> inner_;
    std::shared_ptr<Wire> wire_;
};

struct Scanner {
    // Members are built in declaration order: face needs model, and context needs both face and
    // wire, so this order must stay.
    std::shared_ptr<sim::DeviceModel> model = std::make_shared<sim::DeviceModel>();
    std::shared_ptr<sim::UsbFace> face =
        std::make_shared<sim::UsbFace>(model, sim::Pacing::AsFastAsRead);
    std::shared_ptr<Wire> wire = std::make_shared<Wire>();
    std::shared_ptr<usb::Context> context =
        std::make_shared<TappedContext>(sim::createSimContext(face), wire);

    // The fault switches live in the model, which every device opened through the context shares.
    sim::Faults& faults() { return model->faults(); }
};

}  // namespace camera_rig
