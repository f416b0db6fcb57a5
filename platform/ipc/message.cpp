/*
 * Turns a Message into its wire bytes and back. encodeBody writes the kind byte, the four-byte
 * serial, a one-byte value count and then each value as a tag byte plus its payload, with every
 * integer big-endian. encode puts the body's length in front of that. On the receiving side,
 * bodyLength reads the four-byte prefix and decodeBody parses the body through a Reader, which is
 * a cursor over the span that records why it stopped. decodeBody rejects any body it does not
 * consume exactly, so a body must be cut out by its length before it is decoded.
 */
#include "platform/ipc/message.h"

#include <cstring>

namespace tollvane::ipc {

namespace {

// Tag bytes that come before each value; encodeBody and decodeBody must agree on these numbers.
enum Tag : uint8_t { TagNone = 0, TagInt = 1, TagBytes = 2, TagString = 3, TagError = 4 };

void put8(std::vector<uint8_t>& out, uint8_t v) { out.push_back(v); }
// Most significant byte first: 0x1234 is written as 0x12, then 0x34.
void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}
void putString(std::vector<uint8_t>& out, const std::string& s) {
    // Two-byte length prefix followed by the raw characters, with no terminator.
    put16(out, uint16_t(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}

// Cursor over one body: each get advances pos only on success, and a failure leaves the reason in
// why for decodeBody to pass on.
struct Reader {
    std::span<const uint8_t> in;
    size_t pos = 0;
    std::string why;

    bool need(size_t n, const char* what) {
        // Written as a subtraction so that a huge n, such as a 32-bit length from the wire, cannot
        // overflow pos + n; pos never passes in.size(), so the difference cannot wrap.
        if (in.size() - pos < n) {
            why = std::string("truncated ") + what;
            return false;
        }
        return true;
    }
    bool get8(uint8_t& v, const char* what) {
        if (!need(1, what)) return false;
        v = in[pos++];
        return true;
    }
    bool get16(uint16_t& v, const char* what) {
        if (!need(2, what)) return false;
        v = uint16_t(in[pos] << 8 | in[pos + 1]);
        pos += 2;
        return true;
    }
    bool get32(uint32_t& v, const char* what) {
        if (!need(4, what)) return false;
        v = uint32_t(in[pos]) << 24 | uint32_t(in[pos + 1]) << 16 | uint32_t(in[pos + 2]) << 8 |
            uint32_t(in[pos + 3]);
        pos += 4;
        return true;
    }
    bool getString(std::string& s, const char* what) {
        uint16_t n;
        if (!get16(n, what)) return false;
        // Checked before need, so an over-long length reports the limit rather than truncation.
        if (n > kMaxStringLength) {
            why = std::string(what) + " longer than the limit";
            return false;
        }
        if (!need(n, what)) return false;
        s.assign(reinterpret_cast<const char*>(in.data() + pos), n);
        pos += n;
        return true;
    }
};

}  // namespace

std::vector<uint8_t> encodeBody(const Message& message) {
    std::vector<uint8_t> out;
    put8(out, uint8_t(message.kind));
    put32(out, message.serial);
    put8(out, uint8_t(message.values.size()));
    for (const Value& value : message.values) {
        if (std::holds_alternative<None>(value)) {
            put8(out, TagNone);
        } else if (auto* i = std::get_if<int32_t>(&value)) {
            put8(out, TagInt);
            // Negative numbers travel as their two's-complement bits and decodeBody casts them
            // back, so -1 round-trips through 0xFFFFFFFF.
            put32(out, uint32_t(*i));
        } else if (auto* b = std::get_if<Bytes>(&value)) {
            put8(out, TagBytes);
            // Byte strings carry a four-byte length, unlike text and error domains, which carry
            // two.
            put32(out, uint32_t(b->size()));
            out.insert(out.end(), b->begin(), b->end());
        } else if (auto* s = std::get_if<std::string>(&value)) {
            put8(out, TagString);
            putString(out, *s);
        } else if (auto* e = std::get_if<Error>(&value)) {
            put8(out, TagError);
            putString(out, e->domain);
            put32(out, uint32_t(e->code));
        }
    }
    return out;
}

std::vector<uint8_t> encode(const Message& message) {
    std::vector<uint8_t> body = encodeBody(message);
    std::vector<uint8_t> out;
    // kHeaderSize is the four bytes of the length prefix that put32 writes next.
    out.reserve(kHeaderSize + body.size());
    put32(out, uint32_t(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Same big-endian order as put32; no limit is applied here, so the result can be as large as
// 4294967295.
uint32_t bodyLength(std::span<const uint8_t, kHeaderSize> h) {
    return uint32_t(h[0]) << 24 | uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | uint32_t(h[3]);
}

std::optional<Message> decodeBody(std::span<const uint8_t> body, std::string* why) {
    Reader r{body, 0, {}};
    Message m;
    // Copies the reason out only when the caller asked for one, since why may be null.
    auto fail = [&](std::string reason) -> std::optional<Message> {
        if (why) *why = std::move(reason);
        return std::nullopt;
    };
    uint8_t kind, count;
    if (!r.get8(kind, "kind") || !r.get32(m.serial, "serial") || !r.get8(count, "value count"))
        return fail(r.why);
    // Only the two Kind values pass, so an arbitrary byte never becomes a Kind.
    if (kind != uint8_t(Kind::Request) && kind != uint8_t(Kind::Reply))
        return fail("unknown message kind " + std::to_string(kind));
    m.kind = Kind(kind);
    // count is one byte, so up to 255 can arrive; anything above kMaxValues (16) is rejected
    // before any value is parsed.
    if (count > kMaxValues) return fail("too many values (" + std::to_string(count) + ")");
    for (unsigned i = 0; i < count; ++i) {
        uint8_t tag;
        if (!r.get8(tag, "value tag")) return fail(r.why);
        switch (tag) {
        case TagNone:
            m.values.emplace_back(None{});
            break;
        case TagInt: {
            uint32_t v;
            if (!r.get32(v, "number")) return fail(r.why);
            m.values.emplace_back(int32_t(v));
            break;
        }
        case TagBytes: {
            uint32_t n;
            if (!r.get32(n, "byte string length")) return fail(r.why);
            // need is checked before the vector is built, so a claimed length of 0xFFFFFFFF in a
            // 20-byte body fails instead of allocating.
            if (!r.need(n, "byte string")) return fail(r.why);
            m.values.emplace_back(Bytes(body.begin() + r.pos, body.begin() + r.pos + n));
            r.pos += n;
            break;
        }
        case TagString: {
            std::string s;
            if (!r.getString(s, "text")) return fail(r.why);
            m.values.emplace_back(std::move(s));
            break;
        }
        case TagError: {
            Error e;
            uint32_t code;
            if (!r.getString(e.domain, "error domain") || !r.get32(code, "error code"))
                return fail(r.why);
            e.code = int32_t(code);
            m.values.emplace_back(std::move(e));
            break;
        }
        default:
            return fail("unknown value tag " + std::to_string(tag));
        }
    }
    // Bytes left over after count values make the body invalid, so the whole length given by the
    // prefix must be used up.
    if (r.pos != body.size()) return fail("trailing bytes after the last value");
    return m;
}

}  // namespace tollvane::ipc
