// Shared frame cutting, part 2 of 3: the frame builder and the payload parser.
//
// A FrameBuilder collects the bytes of one frame in a buffer allocated once
// (capacity fixed at construction: width x height x bpp / 8 of the format in
// use; the helper's scanner format by default). Bytes beyond the capacity are
// dropped, never grown into.
//
// parse_payload() takes one bulk payload (a UVC payload whose header is taken
// to be 12 bytes long) and appends its frame bytes to the builder. Frames are
// found by their JPEG start (FF D8) and end (FF D9) markers alone; the byte
// after any 0xFF is skipped, a 0xFF in the last byte is no marker. The result
// carries the flags 1 (start seen), 2 (end seen), 4 (a frame is being built)
// and a verdict telling a rejected header apart from a payload that simply
// gave no flags, so that each caller can log in its own words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tollvane::uvc_stream {

inline constexpr uint32_t kFrameWidth = 2592;
inline constexpr uint32_t kFrameHeight = 1680;
inline constexpr uint32_t kFrameBpp = 8;
inline constexpr uint32_t kFrameSize = kFrameWidth * kFrameHeight * kFrameBpp / 8;  // 4,354,560

inline constexpr size_t kPayloadHeaderLength = 12;

enum PayloadFlag : int {
    kStartOfImage = 1,
    kEndOfImage = 2,
    kBuildingFrame = 4,
};

class FrameBuilder {
public:
    explicit FrameBuilder(uint32_t capacity = kFrameSize);

    const uint8_t* base() const { return data_.data(); }
    uint32_t length() const { return length_; }
    uint32_t capacity() const { return capacity_; }
    std::span<const uint8_t> bytes() const { return {data_.data(), length_}; }

    bool in_frame() const { return in_frame_; }
    void set_in_frame(bool in_frame) { in_frame_ = in_frame; }

    // Appends what fits in the room left; returns the bytes taken.
    uint32_t append(const uint8_t* bytes, size_t count);
    // Length 0, cursor at the base, in-frame flag cleared.
    void clear();
    // Exchanges the storage with another capacity-sized buffer (the mailbox),
    // so that handing a frame over copies nothing. The length is kept.
    void swap_storage(std::vector<uint8_t>& other);

private:
    std::vector<uint8_t> data_;
    uint32_t capacity_;
    uint32_t length_ = 0;
    bool in_frame_ = false;
};

enum class PayloadVerdict {
    Parsed,           // the header was accepted; flags tell the rest
    TooShort,         // under 12 bytes
    BadHeaderLength,  // bHeaderLength (byte 0) greater than 12
};

struct PayloadResult {
    int flags = 0;
    PayloadVerdict verdict = PayloadVerdict::Parsed;
    uint8_t header_length = 0;  // byte 0, when there is one
    uint32_t appended = 0;      // bytes the builder took
    uint32_t dropped = 0;       // bytes that did not fit
    // A start marker after the end marker (the next frame begins in this
    // payload): its offset, else 0. The builder then got only the bytes up to
    // the end marker; FrameAssemblerCore appends [tail_start, size) once the
    // finished frame has been handed over.
    size_t tail_start = 0;

    bool rejected() const { return verdict != PayloadVerdict::Parsed; }
};

PayloadResult parse_payload(std::span<const uint8_t> payload, FrameBuilder& builder);

}  // namespace tollvane::uvc_stream
