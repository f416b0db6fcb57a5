#include "mac/helper/stream/frame_builder.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tollvane::uvc_stream {

FrameBuilder::FrameBuilder(uint32_t capacity) : data_(capacity), capacity_(capacity) {}

uint32_t FrameBuilder::append(const uint8_t* bytes, size_t count) {
    size_t room = capacity_ - length_;
    uint32_t take = static_cast<uint32_t>(count < room ? count : room);
    if (take) std::memcpy(data_.data() + length_, bytes, take);
    length_ += take;
    return take;
}

void FrameBuilder::clear() {
    length_ = 0;
    in_frame_ = false;
}

void FrameBuilder::swap_storage(std::vector<uint8_t>& other) {
    other.resize(capacity_);
    data_.swap(other);
}

PayloadResult parse_payload(std::span<const uint8_t> payload, FrameBuilder& builder) {
    PayloadResult result;
    const size_t size = payload.size();
    if (size > 0) result.header_length = payload[0];
    if (size < kPayloadHeaderLength) {
        result.verdict = PayloadVerdict::TooShort;
        return result;
    }
    if (payload[0] > kPayloadHeaderLength) {
        result.verdict = PayloadVerdict::BadHeaderLength;
        return result;
    }

    const uint8_t* p = payload.data();
    int flags = builder.in_frame() ? kBuildingFrame : 0;
    size_t start = kPayloadHeaderLength;
    size_t end = size;
    size_t start_at_end = start;  // where the frame that the end marker closes began

    // Only 0xFF bytes matter, so jump between them: a few bytes by hand
    // (stuffed 0xFF 0x00 pairs can be dense), then memchr for long runs.
    size_t i = kPayloadHeaderLength;
    while (i < size) {
        size_t k = i;
        const size_t near = std::min(size, i + 16);
        while (k < near && p[k] != 0xFF) ++k;
        if (k == near) {
            if (k == size) break;
            const void* hit = std::memchr(p + k, 0xFF, size - k);
            if (!hit) break;
            k = static_cast<size_t>(static_cast<const uint8_t*>(hit) - p);
        }
        if (k + 1 >= size) break;
        uint8_t next = p[k + 1];
        if (next == 0xD8) {
            start = k;
            flags |= kStartOfImage | kBuildingFrame;
            builder.set_in_frame(true);
        } else if (next == 0xD9) {
            end = k + 2;
            flags |= kEndOfImage;
            start_at_end = start;
        }
        i = k + 2;
    }

    result.flags = flags;
    if (flags == 0) return result;

    size_t from = start;
    if (start >= end) {
        // A start marker after the end marker (never a negative span):
        // finish the frame up to its end marker and
        // leave the new frame's head for after the hand-over.
        from = start_at_end;
        result.tail_start = start;
    }
    size_t count = end - from;
    result.appended = builder.append(p + from, count);
    result.dropped = static_cast<uint32_t>(count - result.appended);
    return result;
}

}  // namespace tollvane::uvc_stream
