// The helper's one connection to the scanner (0x0C45:0x6366): finds and
// captures it, opens its VideoControl and VideoStreaming interfaces,
// negotiates the stream, then keeps a bulk reader and a frame assembler
// running; register access goes through extension unit 3.
//
// Calls come from the command layer one at a time (it holds one helper-wide
// lock); the reader and assembler threads are internal. The usb::Context is
// shared: production passes usb::createLibusbContext(), tests and --simulate
// pass sim::createSimContext(face).
//
// Open status (get_status): 0 streaming, 1 not found / capture failed,
// 2 no configuration or interface, 3 VideoControl interface, 4 VideoStreaming
// interface, 5 alternate setting 0, 6 probe SET_CUR, 7 probe GET_CUR,
// 8 commit, 9 bulk pipe; after closeUSB 0 (device reset) or -1 (reset failed).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "mac/helper/BulkStream.h"
#include "mac/helper/FrameAssembler.h"
#include "mac/helper/WorkQueue.h"
#include "platform/usb/descriptors.h"
#include "platform/usb/usb.h"

namespace tollvane::helper {

inline constexpr uint16_t kHostVendorId = 0x0C45;
inline constexpr uint16_t kHostProductId = 0x6366;
inline constexpr int32_t kBulkBufferSize = 102656;  // 0x19100
inline constexpr uint16_t kProbeLength = 26;
inline constexpr uint8_t kSetCur = 0x01;
inline constexpr uint8_t kGetCur = 0x81;
inline constexpr uint8_t kProbeControl = 1;
inline constexpr uint8_t kCommitControl = 2;

class IOUvcHost {
public:
    struct Options {
        // Wait after capturing the device, before its interfaces are opened.
        std::chrono::milliseconds settle_wait{1000};
        // Every control transfer gets this time-out; bulk reads have none.
        unsigned control_timeout_ms = usb::kDefaultControlTimeoutMs;
    };

    // An interface of the captured device, bound to its work queue.
    struct Interface {
        uint8_t configuration = 0;
        uint8_t number = 0;
        std::shared_ptr<WorkQueue> queue;
    };

    explicit IOUvcHost(std::shared_ptr<usb::Context> ctx);
    IOUvcHost(std::shared_ptr<usb::Context> ctx, Options options);
    // Stops streaming and releases the device without resetting it.
    ~IOUvcHost();
    IOUvcHost(const IOUvcHost&) = delete;
    IOUvcHost& operator=(const IOUvcHost&) = delete;

    int openUSB();
    int get_status() const { return usb_status; }
    int get_width() const { return width; }
    int get_height() const { return height; }
    int get_bpp() const { return bpp; }

    uint8_t DSPread(uint16_t address);
    void DSPwrite(uint16_t address, uint8_t value);

    // The newest complete frame, or an empty vector.
    std::vector<uint8_t> get_frame();
    void closeUSB();

    // One transfer of the extension-unit register control (4 bytes).
    bool dsp_control_pipe(uint8_t request, uint8_t* data, uint32_t& size);
    // One transfer of a streaming-interface control (26 bytes).
    bool vs_control_pipe(uint8_t request, uint8_t selector, uint8_t* data, uint32_t& size);
    // Every configuration descriptor, whole, in index order; indices the
    // device fails to return are skipped.
    static std::vector<std::vector<uint8_t>> enumarateConfigurations(usb::Device& device);
    // Opens (claims) one interface of the first configuration after checking
    // its number, class and subclass against the descriptor.
    std::optional<Interface> getInterfaceInDevice(usb::Device& device,
                                                  std::shared_ptr<WorkQueue> if_queue,
                                                  uint8_t configId, uint8_t interfaceId,
                                                  uint8_t mainclass, uint8_t subclass);

    // The probe the host proposes.
    static std::array<uint8_t, kProbeLength> proposed_probe();

    // For diagnostics and tests: whether the reader and assembler exist, and
    // the reader's counters (0 when not streaming).
    bool streaming() const { return stream_ != nullptr; }
    uint64_t stream_reads() const { return stream_ ? stream_->reads() : 0; }
    uint64_t stream_failed_reads() const { return stream_ ? stream_->failed_reads() : 0; }

private:
    int fail(int status);
    void stop_streaming();
    int32_t bulk_read(uint8_t* data, uint32_t& size);

    const std::shared_ptr<usb::Context> context_;
    const Options options_;

    std::unique_ptr<usb::Device> device_g;
    std::shared_ptr<WorkQueue> queue_g;
    std::shared_ptr<WorkQueue> ic_queue_g;
    std::shared_ptr<WorkQueue> is_queue_g;
    std::optional<Interface> control_interface;
    std::optional<Interface> stream_interface;
    std::optional<usb::EndpointDesc> pipe_bulk_ep82;
    uint64_t ep82_addr = 0;
    int32_t controlif_id = 0;
    int32_t streamif_id = 0;
    int32_t usb_status = 0;
    int32_t buffer_size = 0;
    uint32_t frame_size = 0;
    const int32_t width = 2592;
    const int32_t height = 1680;
    const int32_t bpp = 8;

    // The first configuration descriptor and its parse (spans into the bytes).
    std::vector<uint8_t> config_bytes_;
    std::optional<usb::ConfigDesc> config_;

    std::unique_ptr<BulkStream> stream_;
    std::unique_ptr<FrameAssembler> assembler_;
};

}  // namespace tollvane::helper
