// A frame fetch over the helper socket: request out, 1 MB byte string back,
// decoded on the client's reply queue. Goal: at most 2 ms a round trip, so
// the live view's 0.1 s goes to decoding, not transport.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "platform/ipc/connection.h"

namespace tollvane::ipc {
namespace {

class FrameService : public ServiceDelegate {
public:
    explicit FrameService(size_t size) : frame_(size, 0xA5) {}
    bool shouldAcceptNewConnection(const Peer&) override { return true; }
    std::optional<std::vector<Value>> handleRequest(const Peer&, const Message&) override {
        return std::vector<Value>{None{}, frame_};
    }

private:
    Bytes frame_;
};

void BM_FrameFetchRoundTrip(benchmark::State& state) {
    const size_t size = size_t(state.range(0));
    auto path = (std::filesystem::temp_directory_path() /
                 ("tollvane-ipc-bench-" + std::to_string(getpid()))).string();
    FrameService service(size);
    auto listener = Listener::listenOn(path);
    listener->resume(service);
    auto client = ClientConnection::connect(path);
    const Bytes authorization(32, 1);
    for (auto _ : state) {
        Reply reply = client->sendAndWait(
            {std::string("bulkreadUSBAuthorization:withReply:"), authorization}, 10000);
        if (reply.failure || std::get<Bytes>(reply.values.at(1)).size() != size) {
            state.SkipWithError("fetch failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
    client.reset();
    listener.reset();
}
BENCHMARK(BM_FrameFetchRoundTrip)->Arg(1 << 20)->Arg(130 << 10)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace tollvane::ipc

int main(int argc, char** argv) {
    tollvane::ipc::tuneAllocatorForFrames();  // as the helper and its clients do
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
