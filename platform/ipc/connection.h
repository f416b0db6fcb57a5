// The helper's service connection on a Unix domain stream socket.
//
// Service side: a Listener accepts connections, asks its delegate whether to
// accept each peer (by kernel credentials), and gives every accepted
// connection one thread that reads its requests and answers them one after
// another - the connection's serial queue. A malformed, truncated or
// oversized message closes that connection only.
//
// Client side: a ClientConnection sends requests and delivers each reply on a
// client-side serial queue; when the peer goes away, every pending request
// fails with a connection error and the invalidation handler runs.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc/message.h"
#include "platform/ipc/peer.h"

namespace tollvane::ipc {

// Makes the C library keep freed frame-sized buffers instead of returning
// them to the kernel: every fresh 1 MB buffer otherwise costs 256 page
// faults, which dominate a frame fetch. Call once at start in programs that
// move frames (the helper and its clients).
void tuneAllocatorForFrames();

// Runs closures one at a time, in order, on a thread of its own.
class SerialQueue {
public:
    SerialQueue();
    ~SerialQueue();  // runs what is queued, then stops
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(std::function<void()> work);
    bool onQueue() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    void run();
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> work_;
    bool stopping_ = false;
    std::thread thread_;
};

class ServiceDelegate {
public:
    virtual ~ServiceDelegate() = default;
    // Called once per new connection, before any of its messages is read.
    virtual bool shouldAcceptNewConnection(const Peer& peer) = 0;
    // Called on the connection's queue for every request. The values of the
    // reply, or nullopt when the request is malformed: the connection is then
    // closed without a reply.
    virtual std::optional<std::vector<Value>> handleRequest(const Peer& peer,
                                                            const Message& request) = 0;
};

class Listener {
public:
    // Binds and listens on PATH (a stale socket file there is replaced; any
    // other file is left alone and is an error). The socket is made
    // connectable by every user: the delegate decides who is served.
    static std::unique_ptr<Listener> listenOn(const std::string& path, std::string* why = nullptr);
    // Takes over a listening socket (systemd socket activation).
    static std::unique_ptr<Listener> adopt(int fd);

    ~Listener();  // stop()
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Starts accepting on a thread of its own. The delegate must outlive stop().
    void resume(ServiceDelegate& delegate);
    // Stops accepting, closes every connection and waits for their threads.
    void stop();

    size_t connectionCount() const;
    const std::string& path() const { return path_; }

private:
    struct Connection;
    explicit Listener(int fd, std::string path, bool ownsPath);
    void acceptLoop();
    void serve(Connection& connection);
    void reapFinished();

    int fd_;
    int stopFd_;
    std::string path_;
    bool ownsPath_;
    ServiceDelegate* delegate_ = nullptr;
    std::thread acceptThread_;
    mutable std::mutex mutex_;
    std::list<std::unique_ptr<Connection>> connections_;
    bool stopped_ = false;
};

struct Reply {
    std::vector<Value> values;
    // Set when no reply came: the connection failed or was invalidated.
    std::optional<Error> failure;
};

class ClientConnection : public std::enable_shared_from_this<ClientConnection> {
public:
    using ReplyHandler = std::function<void(Reply)>;

    // Connects to the service socket. nullptr (with *error set) on failure.
    static std::shared_ptr<ClientConnection> connect(const std::string& path,
                                                     Error* error = nullptr);
    ~ClientConnection();

    // Runs on the reply queue once, after the pending replies have failed
    // (at once when the connection is already invalid).
    void setInvalidationHandler(std::function<void()> handler);
    // Sends a request; the handler runs exactly once on the reply queue.
    void send(std::vector<Value> request, ReplyHandler handler);
    // Sends and waits up to timeoutMs for the reply (not from the reply queue).
    Reply sendAndWait(std::vector<Value> request, int timeoutMs);
    // Closes the connection; pending requests fail.
    void invalidate();
    bool valid() const { return !invalid_.load(); }

private:
    explicit ClientConnection(int fd);
    void readLoop();
    void fail(const std::string& why);

    int fd_;
    std::mutex writeMutex_;
    std::mutex mutex_;
    std::map<uint32_t, ReplyHandler> pending_;
    std::function<void()> invalidationHandler_;
    uint32_t nextSerial_ = 1;
    std::atomic<bool> invalid_{false};
    bool invalidationDone_ = false;
    SerialQueue queue_;
    std::thread reader_;
};

}  // namespace tollvane::ipc
