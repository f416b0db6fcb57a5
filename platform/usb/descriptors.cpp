/*
 * Splits raw descriptor bytes into length-prefixed descriptors and parses device and configuration
 * descriptors from them. DescriptorWalker advances by each descriptor's first byte and latches
 * malformed_ when a length is under 2 or runs past the span. parseConfigDescriptor walks the
 * configuration's bytes, opening a new InterfaceDesc at each interface descriptor and attaching
 * the endpoint and other descriptors that follow to it; findInterface searches the result.
 */
#include "platform/usb/descriptors.h"

namespace tollvane::usb {

std::optional<std::span<const uint8_t>> DescriptorWalker::next() {
    if (offset_ >= bytes_.size()) return std::nullopt;
    size_t left = bytes_.size() - offset_;
    if (left < 2) {
        malformed_ = true;
        return std::nullopt;
    }
    size_t length = bytes_[offset_];
    // A bLength of 0 or 1 would stop the offset from advancing. Example: with 9 bytes and offset
    // 7, 2 bytes are left; a bLength of 5 exceeds 2, so the walk is marked malformed.
    if (length < 2 || length > left) {
        malformed_ = true;
        return std::nullopt;
    }
    auto d = bytes_.subspan(offset_, length);
    offset_ += length;
    return d;
}

std::optional<DeviceDesc> parseDeviceDescriptor(std::span<const uint8_t> b) {
    if (b.size() < 18 || b[0] < 18 || b[1] != kDescDevice) return std::nullopt;
    DeviceDesc d;
    d.bcdUSB = readLe16(b, 2);
    d.maxPacketSize0 = b[7];
    d.vendorId = readLe16(b, 8);
    d.productId = readLe16(b, 10);
    d.bcdDevice = readLe16(b, 12);
    d.numConfigurations = b[17];
    return d;
}

std::optional<ConfigDesc> parseConfigDescriptor(std::span<const uint8_t> b) {
    if (b.size() < 9 || b[0] < 9 || b[1] != kDescConfiguration) return std::nullopt;
    ConfigDesc config;
    config.totalLength = readLe16(b, 2);
    config.configurationValue = b[5];
    // Bytes past wTotalLength are ignored. A wTotalLength shorter than the header's own bLength
    // makes the first next() fail, and the malformed check below then rejects the whole
    // configuration.
    size_t total = std::min<size_t>(config.totalLength, b.size());
    DescriptorWalker walker(b.subspan(0, total));
    walker.next();  // the configuration descriptor itself
    InterfaceDesc* current = nullptr;
    while (auto d = walker.next()) {
        auto desc = *d;
        switch (desc[1]) {
        case kDescInterface:
            if (desc.size() < 9) return std::nullopt;
            config.interfaces.push_back({});
            // current is reassigned after every push_back, so it never points into a reallocated
            // vector.
            current = &config.interfaces.back();
            current->number = desc[2];
            current->alternate = desc[3];
            current->interfaceClass = desc[5];
            current->subclass = desc[6];
            current->protocol = desc[7];
            break;
        case kDescEndpoint:
            if (desc.size() < 7) return std::nullopt;
            // Endpoint and other descriptors that come before the first interface descriptor are
            // dropped.
            if (current)
                current->endpoints.push_back({desc[2], desc[3], readLe16(desc, 4), desc[6]});
            break;
        default:
            if (current) current->classSpecific.push_back(desc);
            break;
        }
    }
    // A truncated or bad descriptor anywhere in the walk discards everything parsed so far.
    if (walker.malformed()) return std::nullopt;
    return config;
}

const InterfaceDesc* findInterface(const ConfigDesc& config, uint8_t interfaceClass,
                                   uint8_t subclass) {
    for (const auto& i : config.interfaces)
        if (i.interfaceClass == interfaceClass && i.subclass == subclass) return &i;
    return nullptr;
}

}  // namespace tollvane::usb
