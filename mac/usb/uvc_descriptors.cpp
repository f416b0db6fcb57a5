/*
 * Walks a USB configuration descriptor as a chain of length-prefixed descriptors and gathers its
 * video class parts into a confdesc. Each interface descriptor sets one of three states, and that
 * state decides how the class-specific and endpoint descriptors after it are read. A VideoControl
 * interface fills the version, the terminal and unit ids, and their control bitmaps. A
 * VideoStreaming interface collects IN endpoints, the format list sized by its input header, each
 * format's fields, and the frames and colour matching that follow a format. Descriptors of other
 * interfaces are skipped until the next interface descriptor.
 */
#include "mac/usb/uvc_descriptors.h"

#include <algorithm>

#include "mac/usb/usb_exception.h"
#include "platform/log/log.h"
#include "platform/usb/descriptors.h"

namespace tollvane::uvc {

namespace {

// These are bDescriptorSubtype values. VideoControl and VideoStreaming reuse values such as 0x01,
// so which one applies depends on the interface the descriptor follows.
constexpr uint8_t kVcHeader = 0x01;
constexpr uint8_t kVcInputTerminal = 0x02;
constexpr uint8_t kVcProcessingUnit = 0x05;
constexpr uint8_t kVsInputHeader = 0x01;

// A descriptor's bytes; every field read goes through need() first.
void need(std::span<const uint8_t> d, size_t length) {
    // Throwing ends the whole parse, and no partial confdesc is returned.
    if (d.size() < length) throw usb::exception("Malformed descriptor");
}

// Up to max_bytes little-endian bytes at offset, as far as both the declared
// control size and the descriptor's length allow.
uint32_t controls_bitmap(std::span<const uint8_t> d, size_t offset, size_t declared,
                         size_t max_bytes) {
    // An offset at or past the end gives an empty bitmap instead of an exception.
    if (d.size() <= offset) return 0;
    // For example, a declared size of 3 with max_bytes 4 and only 2 bytes left reads 2 bytes, so
    // 0x0A, 0x01 give 0x010A.
    size_t n = std::min({declared, max_bytes, d.size() - offset});
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint32_t>(d[offset + i]) << (8 * i);
    return v;
}

}  // namespace

confdesc confdesc::parse(std::span<const uint8_t> b) {
    using usb::readLe16;
    using usb::readLe32;
    enum class Where { Other, Control, Streaming } where = Where::Other;
    confdesc c;
    uint8_t alternate = 0;
    int current = -1;  // the format that frames and colour matching belong to

    size_t offset = 0;
    // Three bytes are the least that length, type and subtype take; a shorter tail is ignored.
    while (b.size() - offset >= 3) {
        size_t length = b[offset];
        // A zero length would never advance; one past the end would read
        // beyond the buffer.
        if (length < 2 || length > b.size() - offset) throw usb::exception("Malformed descriptor");
        auto d = b.subspan(offset, length);
        offset += length;
        uint8_t type = d[1];

        if (type == usb::kDescInterface) {
            need(d, 9);
            where = Where::Other;
            // The class byte is at offset 5 and the subclass at offset 6; a streaming interface's
            // alternate setting is at offset 3.
            if (d[5] != usb::kClassVideo) continue;
            if (d[6] == usb::kSubclassVideoControl) {
                where = Where::Control;
            } else if (d[6] == usb::kSubclassVideoStreaming) {
                where = Where::Streaming;
                // Endpoints that follow this descriptor are tagged with this alternate setting.
                alternate = d[3];
            } else {
                log::out("unexpected sub-class\n");
            }
            continue;
        }

        if (where == Where::Control && type == usb::kDescClassInterface) {
            switch (d[2]) {
            case kVcHeader:
                need(d, 5);
                c.bcdUVC = readLe16(d, 3);
                break;
            case kVcInputTerminal:
                need(d, 4);
                c.input_terminal_id = d[3];
                // bControlSize says how many of the four bytes exist.
                c.input_terminal_controls = d.size() > 14 ? controls_bitmap(d, 15, d[14], 4) : 0;
                break;
            case kVcProcessingUnit:
                need(d, 4);
                c.processing_unit_id = d[3];
                // bControlSize is at offset 7 and bmControls at 8, and at most two bytes are kept.
                c.processing_unit_controls = static_cast<uint16_t>(
                    d.size() > 7 ? controls_bitmap(d, 8, d[7], 2) : 0);
                break;
            default:
                break;
            }
            continue;
        }

        if (where != Where::Streaming) continue;

        if (type == usb::kDescEndpoint) {
            need(d, 7);
            // Only IN endpoints, those with bit 7 of the address set, are kept.
            if (!(d[2] & 0x80)) continue;
            endpoint_t e;
            e.alternate = alternate;
            e.address = d[2];
            e.attributes = d[3];
            e.max_packet_size = readLe16(d, 4);
            // The interval is kept unless the transfer type bits are 1 (isochronous).
            if ((d[3] & 0x03) != 1) e.interval = d[6];
            c.endpoints.push_back(e);
            continue;
        }
        if (type != usb::kDescClassInterface) continue;

        switch (d[2]) {
        case kVsInputHeader: {
            need(d, 13);
            // A second input header is logged and ignored, so the first one's format count stands.
            if (!c.formats.empty()) {
                log::out("ARGH! This should not happen\n");
                break;
            }
            uint8_t count = d[3];
            size_t control_size = d[12];
            // Formats are created here and numbered from 1, and the format descriptors later fill
            // them by index. Each bmaControls entry is control_size bytes long from offset 13 and
            // only its first byte is kept. For example, 2 formats with a size of 1 read bytes 13
            // and 14, and an entry past the end gives 0.
            c.formats.resize(count);
            for (size_t i = 0; i < count; ++i) {
                size_t at = 13 + i * control_size;
                c.formats[i].index = static_cast<uint8_t>(i + 1);
                c.formats[i].controls = at < d.size() ? d[at] : 0;
            }
            break;
        }
        case kVsFormatUncompressed:
        case kVsFormatMjpeg: {
            // An uncompressed format needs 22 bytes to reach bBitsPerPixel at 21, while MJPEG only
            // needs the frame count at 4.
            need(d, d[2] == kVsFormatUncompressed ? 22 : 5);
            if (c.formats.empty()) {
                log::out("ARGH! SHOULD not happen\n");
                break;
            }
            uint8_t index = d[3];
            if (index < 1 || index > c.formats.size()) {
                log::out("Unexpected format!\n");
                break;
            }
            format_t& f = c.formats[index - 1];
            f.subtype = d[2];
            f.index = index;
            if (d[2] == kVsFormatUncompressed)
                f.bpp = d[21];
            else
                f.num_frames = d[4];
            // Frame and colour descriptors that follow attach to this format until another format
            // descriptor replaces it.
            current = index - 1;
            break;
        }
        case kVsFrameUncompressed:
        case kVsFrameMjpeg: {
            if (current < 0) throw usb::exception("Out of order video frames");
            need(d, 26);
            frame_t f;
            f.subtype = d[2];
            f.index = d[3];
            f.capabilities = d[4];
            f.width = readLe16(d, 5);
            f.height = readLe16(d, 7);
            f.min_bit_rate = readLe32(d, 9);
            f.max_bit_rate = readLe32(d, 13);
            f.max_frame_buffer_size = readLe32(d, 17);
            f.default_interval = readLe32(d, 21);
            f.interval_type = d[25];
            // Zero means a continuous range in 38 bytes. A value n means n discrete intervals from
            // offset 26, so 3 needs 26 + 12 = 38 bytes.
            if (f.interval_type == 0) {
                need(d, 38);
                f.min_interval = readLe32(d, 26);
                f.max_interval = readLe32(d, 30);
                f.interval_step = readLe32(d, 34);
            } else {
                need(d, 26 + 4 * static_cast<size_t>(f.interval_type));
                for (size_t i = 0; i < f.interval_type; ++i)
                    f.intervals.push_back(readLe32(d, 26 + 4 * i));
            }
            c.formats[static_cast<size_t>(current)].frames.push_back(std::move(f));
            break;
        }
        case kVsColorFormat: {
            if (current < 0) throw usb::exception("Out of order video frames");
            need(d, 6);
            // Colour matching overwrites the current format's fields, so a later one for the same
            // format wins.
            format_t& f = c.formats[static_cast<size_t>(current)];
            f.color_primaries = d[3];
            f.transfer_characteristics = d[4];
            f.matrix_coefficients = d[5];
            break;
        }
        default:
            break;
        }
    }
    return c;
}

}  // namespace tollvane::uvc
