/*
 * Exercises the IPC layer from the wire format up. encode builds messages and bodyLength and
 * decodeBody read them back. Peer reads the kernel's credentials for the far end of a Unix socket.
 * The IpcConnection fixture runs a Listener on a socket in a temporary folder, with EchoService as
 * its delegate. Clients are either ClientConnection, whose replies and invalidation handler run on
 * one queue, or raw sockets that push hand-made bytes. Every connection test relies on SetUp
 * having resumed the listener before any client connects, and on TearDown resetting it before the
 * folder is removed.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "platform/ipc/connection.h"
#include "platform/ipc/message.h"
#include "platform/ipc/peer.h"
#include "platform/log/log.h"

namespace tollvane::ipc {
namespace {

TEST(IpcMessage, RoundTripsEveryValueKind) {
    // One message per value kind. The serial is tried at both ends of its range (1 and
    // 0xFFFFFFFF), along with an empty value list, empty and 1000-byte Bytes, a negative number
    // and an Error; each must come back equal.
    const Message cases[] = {
        {Kind::Request, 1, {}},
        {Kind::Request, 0xFFFFFFFFu, {std::string("statusUSBAuthorization:withReply:"), None{}}},
        {Kind::Reply, 7, {None{}, int32_t(-1000), int32_t(0x12345)}},
        {Kind::Reply, 8, {Error{kStatusDomain, -60005}}},
        {Kind::Reply, 9, {None{}, Bytes{}}},
        {Kind::Reply, 10, {None{}, Bytes(1000, 0xD8)}},
    };
    for (const Message& m : cases) {
        auto wire = encode(m);
        // encode puts a four-byte length header in front of the body, and the length bodyLength
        // reads from it must count exactly the bytes after it.
        ASSERT_EQ(bodyLength(std::span<const uint8_t, 4>(wire.data(), 4)), wire.size() - 4);
        auto back = decodeBody(std::span(wire).subspan(4));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, m);
    }
}

TEST(IpcMessage, RejectsMalformedBodies) {
    // kind, serial (4), count, values...
    const struct {
        const char* name;
        std::vector<uint8_t> body;
    } cases[] = {
        {"empty", {}},
        {"unknown kind", {9, 0, 0, 0, 1, 0}},
        {"no count", {1, 0, 0, 0, 1}},
        {"too many values", {1, 0, 0, 0, 1, 17}},
        {"missing value", {1, 0, 0, 0, 1, 1}},
        {"unknown tag", {1, 0, 0, 0, 1, 1, 9}},
        {"short number", {1, 0, 0, 0, 1, 1, 1, 0, 0}},
        {"bytes past the end", {1, 0, 0, 0, 1, 1, 2, 0, 0, 0, 5, 1, 2}},
        {"huge byte length", {1, 0, 0, 0, 1, 1, 2, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"text over the limit", {1, 0, 0, 0, 1, 1, 3, 0x04, 0x01}},
        {"error without code", {2, 0, 0, 0, 1, 1, 4, 0, 1, 'x'}},
        {"trailing bytes", {1, 0, 0, 0, 1, 0, 0}},
    };
    for (const auto& c : cases) {
        std::string why;
        // Each body breaks the one rule named by its label. decodeBody must return nothing and
        // also fill why, so every rejection carries a reason.
        EXPECT_FALSE(decodeBody(c.body, &why)) << c.name;
        EXPECT_FALSE(why.empty()) << c.name;
    }
}

TEST(IpcPeer, CredentialsComeFromTheKernel) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // Both ends of the pair belong to this process, so every credential reported for the far end
    // must be this process's own: pid, uid, the start time from processStartTime, and the file
    // identity of /proc/self/exe.
    auto peer = Peer::fromSocket(fds[0]);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->pid(), getpid());
    EXPECT_EQ(peer->uid(), getuid());
    EXPECT_EQ(peer->startTime(), processStartTime(getpid()).value());
    EXPECT_TRUE(peer->alive());
    EXPECT_EQ(peer->executable(), fileIdentity("/proc/self/exe"));
    close(fds[0]);
    close(fds[1]);
}

// Echoes each request's values; refuses connections while refuse is set and
// treats a request whose first value is the text "bad" as malformed.
class EchoService : public ServiceDelegate {
public:
    std::atomic<bool> refuse{false};
    std::atomic<int> accepted{0};
    bool shouldAcceptNewConnection(const Peer& peer) override {
        EXPECT_EQ(peer.pid(), getpid());
        if (refuse) return false;
        ++accepted;
        return true;
    }
    // Returning nullopt marks the request as not understood, and
    // BadMessagesCloseOnlyTheirConnection expects the service then to close that connection
    // without a reply. Any other request gets its values back unchanged.
    std::optional<std::vector<Value>> handleRequest(const Peer&, const Message& m) override {
        if (!m.values.empty() && m.values[0] == Value(std::string("bad"))) return std::nullopt;
        return m.values;
    }
};

class IpcConnection : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("tollvane-ipc-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / "s").string();
        listener_ = Listener::listenOn(path_);
        ASSERT_TRUE(listener_);
        listener_->resume(service_);
    }
    void TearDown() override {
        // The listener goes first, before its socket file and folder are deleted. Members are
        // destroyed in reverse order, so service_ and capture_ also outlive listener_.
        listener_.reset();
        std::filesystem::remove_all(dir_);
    }
    // A raw socket connected to the service.
    int rawConnect() {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strcpy(addr.sun_path, path_.c_str());
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        return fd;
    }
    log::LogCapture capture_;
    std::filesystem::path dir_;
    std::string path_;
    EchoService service_;
    std::unique_ptr<Listener> listener_;
};

TEST_F(IpcConnection, RepliesArriveInOrderOnTheClientQueue) {
    auto client = ClientConnection::connect(path_);
    ASSERT_TRUE(client);
    std::vector<int32_t> got;
    std::promise<void> done;
    constexpr int kCount = 50;
    for (int32_t i = 0; i < kCount; ++i) {
        // Request i carries i and i bytes of value i, so each reply can be matched to its own
        // request.
        client->send({i, Bytes(size_t(i), uint8_t(i))}, [&, i](Reply r) {
            EXPECT_FALSE(r.failure);
            EXPECT_EQ(r.values, (std::vector<Value>{i, Bytes(size_t(i), uint8_t(i))}));
            got.push_back(i);  // one queue: no lock needed
            // Replies run in send order, so reaching the callback of the last request means every
            // earlier one has run.
            if (i == kCount - 1) done.set_value();
        });
    }
    done.get_future().wait();
    ASSERT_EQ(got.size(), size_t(kCount));
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(got[i], i);
}

TEST_F(IpcConnection, RefusedPeerInvalidatesTheClient) {
    // The socket connect itself still succeeds; the refusal only shows up as an invalid-connection
    // failure on the first request.
    service_.refuse = true;
    auto client = ClientConnection::connect(path_);
    ASSERT_TRUE(client);
    std::promise<void> invalidated;
    client->setInvalidationHandler([&] { invalidated.set_value(); });
    Reply r = client->sendAndWait({int32_t(1)}, 5000);
    ASSERT_TRUE(r.failure);
    EXPECT_EQ(*r.failure, (Error{kIpcDomain, kConnectionInvalid}));
    invalidated.get_future().wait();
    EXPECT_FALSE(client->valid());
    // Later sends fail at once.
    EXPECT_TRUE(client->sendAndWait({int32_t(2)}, 5000).failure);
}

TEST_F(IpcConnection, BadMessagesCloseOnlyTheirConnection) {
    auto good = ClientConnection::connect(path_);
    ASSERT_TRUE(good);
    ASSERT_FALSE(good->sendAndWait({int32_t(1)}, 5000).failure);

    auto request = [](std::vector<Value> values) {
        return encode(Message{Kind::Request, 1, std::move(values)});
    };
    // A 100-byte value cut to 50 bytes: its header promises more than ever arrives.
    std::vector<uint8_t> truncated = request({Bytes(100, 1)});
    truncated.resize(50);
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"oversized", {0x00, 0x10, 0x00, 0x00}},
        {"zero length", {0, 0, 0, 0}},
        {"truncated", truncated},
        {"garbage body", {0, 0, 0, 3, 0xEE, 0xEE, 0xEE}},
        {"a reply", encode(Message{Kind::Reply, 1, {}})},
        {"not understood", request({std::string("bad")})},
    };
    for (const auto& c : cases) {
        int fd = rawConnect();
        // MSG_NOSIGNAL keeps a send to an already closed socket from raising SIGPIPE and ending
        // the test.
        ASSERT_EQ(send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), ssize_t(c.bytes.size()))
            << c.name;
        // Shutting the write side gives the service end-of-file, so the truncated case cannot hang
        // waiting for more bytes.
        shutdown(fd, SHUT_WR);
        uint8_t byte;
        // recv returns 0 only on an orderly close, so any reply byte or socket error fails this
        // check.
        EXPECT_EQ(recv(fd, &byte, 1, 0), 0) << c.name << ": the service must close without reply";
        close(fd);
        EXPECT_FALSE(good->sendAndWait({int32_t(2)}, 5000).failure) << c.name;
    }
    // Six bad connections were opened; at least five of them must have logged their close on the
    // System channel.
    EXPECT_GE(capture_.count(log::Channel::System, "closing the connection"), 5u);
}

TEST_F(IpcConnection, ClientSeesTheServiceGo) {
    auto client = ClientConnection::connect(path_);
    ASSERT_TRUE(client);
    ASSERT_FALSE(client->sendAndWait({int32_t(1)}, 5000).failure);
    std::promise<void> invalidated;
    client->setInvalidationHandler([&] { invalidated.set_value(); });
    // Stopping the listener must also drop its established connections, which fires the client's
    // invalidation handler. Afterwards nothing listens on path_, so a new connect fails.
    listener_->stop();
    invalidated.get_future().wait();
    EXPECT_FALSE(client->valid());
    EXPECT_FALSE(ClientConnection::connect(path_));
}

}  // namespace
}  // namespace tollvane::ipc
