// Messages of the helper connection and their wire form. One message is a
// 4-byte big-endian length followed by that many bytes of body; the body is a
// kind, a serial number and a short list of typed values. docs/helper-protocol.md
// is the reference for the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace tollvane::ipc {

// An error object: a domain and a code, as the protocol carries them.
struct Error {
    std::string domain;
    int32_t code = 0;
    bool operator==(const Error&) const = default;
};

// Status codes of the platform's authorization interface travel in this domain.
inline constexpr const char* kStatusDomain = "tollvane.status";
// Failures of the connection itself (never sent by the helper).
inline constexpr const char* kIpcDomain = "tollvane.ipc";
inline constexpr int32_t kConnectionInvalid = 1;   // the peer went away or refused us
inline constexpr int32_t kReplyMalformed = 2;      // the reply had the wrong shape
inline constexpr int32_t kSendFailed = 3;          // the request could not be written

struct None {
    bool operator==(const None&) const = default;
};
using Bytes = std::vector<uint8_t>;
using Value = std::variant<None, int32_t, Bytes, std::string, Error>;

enum class Kind : uint8_t { Request = 1, Reply = 2 };

struct Message {
    Kind kind = Kind::Request;
    uint32_t serial = 0;
    std::vector<Value> values;
    bool operator==(const Message&) const = default;
};

inline constexpr size_t kHeaderSize = 4;
// A request carries at most a few numbers and 32 bytes of authorization.
inline constexpr uint32_t kMaxRequestBody = 4096;
// A reply can carry one JPEG frame of 2592 x 1680.
inline constexpr uint32_t kMaxReplyBody = 32u << 20;
inline constexpr size_t kMaxValues = 16;
inline constexpr size_t kMaxStringLength = 1024;

// The body's bytes, without the length prefix.
std::vector<uint8_t> encodeBody(const Message& message);
// Length prefix plus body.
std::vector<uint8_t> encode(const Message& message);

// Decodes one body. On malformed input returns nullopt and puts a reason
// into *why.
std::optional<Message> decodeBody(std::span<const uint8_t> body, std::string* why = nullptr);

// Reads the body length out of a 4-byte header.
uint32_t bodyLength(std::span<const uint8_t, kHeaderSize> header);

}  // namespace tollvane::ipc
