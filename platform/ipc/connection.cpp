/*
 * Carries length-framed messages over a Unix domain stream socket, for a service and its clients.
 * On the service side an accept thread polls the listening socket and an eventfd, lets the
 * delegate refuse peers, and starts one thread per connection that reads a request, asks the
 * delegate and writes the reply before reading the next. On the client side send registers a
 * handler under a new serial before writing, a reader thread matches replies to serials and posts
 * the handlers to a SerialQueue, and fail empties the pending map and runs the invalidation
 * handler once. resume must be called before any connection is served, and stop tears everything
 * down in a fixed order.
 */
#include "platform/ipc/connection.h"

#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>

#include "platform/log/log.h"

namespace tollvane::ipc {

namespace {

using log::Level;

// Reads exactly n bytes. False on end of stream, error or shutdown.
bool readExact(int fd, uint8_t* data, size_t n) {
    // recv may return fewer bytes than asked; 0 means the peer closed or the socket was shut down,
    // and EINTR is retried.
    while (n > 0) {
        ssize_t got = ::recv(fd, data, n, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        data += got;
        n -= size_t(got);
    }
    return true;
}

bool writeAll(int fd, const uint8_t* data, size_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE,
        // which would end the process by default.
        ssize_t put = ::send(fd, data, n, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        data += put;
        n -= size_t(put);
    }
    return true;
}

enum class ReadStatus { Ok, Closed, Malformed };

// One message with a body of at most maxBody bytes.
ReadStatus readMessage(int fd, uint32_t maxBody, Message& out, std::string& why) {
    uint8_t header[kHeaderSize];
    // A stream that ends inside the header counts as Closed; one that ends inside the body counts
    // as Malformed.
    if (!readExact(fd, header, sizeof header)) return ReadStatus::Closed;
    uint32_t length = bodyLength(std::span<const uint8_t, kHeaderSize>(header, kHeaderSize));
    // The length is bounded before the body vector is allocated, so the header alone cannot make
    // it large.
    if (length == 0 || length > maxBody) {
        why = "message length " + std::to_string(length) + " outside 1.." + std::to_string(maxBody);
        return ReadStatus::Malformed;
    }
    std::vector<uint8_t> body(length);
    if (!readExact(fd, body.data(), length)) {
        why = "truncated message";
        return ReadStatus::Malformed;
    }
    auto message = decodeBody(body, &why);
    if (!message) return ReadStatus::Malformed;
    out = std::move(*message);
    return ReadStatus::Ok;
}

}  // namespace

void tuneAllocatorForFrames() {
    // With glibc these mean: blocks under 64 MiB come from the heap rather than mmap, freed memory
    // at the top is kept until 256 MiB is free, and each heap growth adds 64 MiB.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_TOP_PAD, 64 << 20);
}

// ---- SerialQueue ----------------------------------------------------------

SerialQueue::SerialQueue() : thread_([this] { run(); }) {}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Joining the calling thread would throw std::system_error, so a queue destroyed by its own
    // closure cannot join.
    if (onQueue())
        thread_.detach();  // the last closure released the queue's owner
    else
        thread_.join();
}

void SerialQueue::async(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(work));
    }
    wake_.notify_one();
}

void SerialQueue::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !work_.empty(); });
        // Waking with work left keeps running it, so the queue returns only when stopping and
        // drained.
        if (work_.empty()) return;
        auto work = std::move(work_.front());
        work_.pop_front();
        // The lock is released while work runs so the work itself, or other threads, can call
        // async.
        lock.unlock();
        work();
        // Destroys the closure's captures before relocking, so a destructor they trigger can take
        // mutex_ without deadlocking.
        work = nullptr;
        lock.lock();
    }
}

// ---- Listener -------------------------------------------------------------

struct Listener::Connection {
    int fd = -1;
    std::optional<Peer> peer;
    std::thread thread;
    // Set by serve as its last step; the reaper joins and closes only after seeing it.
    std::atomic<bool> finished{false};
};

std::unique_ptr<Listener> Listener::listenOn(const std::string& path, std::string* why) {
    auto fail = [&](std::string reason) -> std::unique_ptr<Listener> {
        if (why) *why = std::move(reason);
        return nullptr;
    };
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must fit in sun_path with its terminating NUL, which the memcpy copies as well.
    if (path.empty() || path.size() >= sizeof addr.sun_path) return fail("socket path too long");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    struct stat st {};
    // lstat does not follow links, so a symlink at the path is refused rather than unlinked.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return fail(path + " exists and is not a socket");
        ::unlink(path.c_str());
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(std::string("socket: ") + strerror(errno));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(path.c_str(), 0666) != 0 || ::listen(fd, 16) != 0) {
        std::string reason = path + ": " + strerror(errno);
        ::close(fd);
        return fail(reason);
    }
    // ownsPath true makes stop unlink the socket file; adopted sockets pass false and an empty
    // path.
    return std::unique_ptr<Listener>(new Listener(fd, path, true));
}

std::unique_ptr<Listener> Listener::adopt(int fd) {
    return std::unique_ptr<Listener>(new Listener(fd, std::string(), false));
}

Listener::Listener(int fd, std::string path, bool ownsPath)
    : fd_(fd), stopFd_(::eventfd(0, EFD_CLOEXEC)), path_(std::move(path)), ownsPath_(ownsPath) {}

Listener::~Listener() {
    stop();
    ::close(stopFd_);
}

void Listener::resume(ServiceDelegate& delegate) {
    // The delegate is stored before the thread starts, so acceptLoop always sees it.
    delegate_ = &delegate;
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

void Listener::stop() {
    {
        std::lock_guard lock(mutex_);
        // stopped_ makes stop run once; the destructor calls it again after an explicit stop.
        if (stopped_) return;
        stopped_ = true;
    }
    uint64_t one = 1;
    // Makes the eventfd readable, so the poll in acceptLoop wakes and returns.
    [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
    // Joining the accept thread first means no connection can be added after the list is taken.
    if (acceptThread_.joinable()) acceptThread_.join();
    std::list<std::unique_ptr<Connection>> connections;
    {
        std::lock_guard lock(mutex_);
        // The list is moved out so the joins below happen without holding mutex_.
        connections.swap(connections_);
    }
    // Shutting every socket down first makes each blocked recv return, so all serve threads end in
    // parallel before the joins.
    for (auto& c : connections) ::shutdown(c->fd, SHUT_RDWR);
    for (auto& c : connections) {
        if (c->thread.joinable()) c->thread.join();
        ::close(c->fd);
    }
    ::close(fd_);
    if (ownsPath_) ::unlink(path_.c_str());
}

size_t Listener::connectionCount() const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    // Connections whose thread has ended but which are not yet reaped are not counted.
    for (auto& c : connections_) n += c->finished ? 0 : 1;
    return n;
}

void Listener::reapFinished() {
    std::list<std::unique_ptr<Connection>> done;
    {
        std::lock_guard lock(mutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            if ((*it)->finished) {
                done.push_back(std::move(*it));
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& c : done) {
        c->thread.join();
        ::close(c->fd);
    }
}

void Listener::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            log::system(Level::Error, "helper socket: poll: %s", strerror(errno));
            return;
        }
        // Stop is checked before accepting, so a wakeup that has both ready ends the loop.
        if (fds[1].revents) return;
        // Reaping happens only when poll wakes, so finished connections stay listed until the next
        // connection or stop.
        reapFinished();
        // ECONNABORTED means the client left between poll and accept; it and EAGAIN are not
        // logged.
        int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
                log::system(Level::Error, "helper socket: accept: %s", strerror(errno));
            continue;
        }
        std::string why;
        auto peer = Peer::fromSocket(fd, &why);
        if (!peer) {
            log::system(Level::Warning, "refusing a connection: %s", why.c_str());
            ::close(fd);
            continue;
        }
        if (!delegate_->shouldAcceptNewConnection(*peer)) {
            log::system(Level::Warning, "refusing a connection from pid %d uid %u", int(peer->pid()),
                        unsigned(peer->uid()));
            ::close(fd);
            continue;
        }
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        connection->peer = std::move(peer);
        // The reference stays valid after the move because the unique_ptr keeps the Connection at
        // a fixed address until it is reaped.
        Connection& c = *connection;
        // The thread is stored while mutex_ is held, so reapFinished and stop never see a
        // Connection without it.
        std::lock_guard lock(mutex_);
        connections_.push_back(std::move(connection));
        c.thread = std::thread([this, &c] { serve(c); });
    }
}

void Listener::serve(Connection& c) {
    for (;;) {
        Message request;
        std::string why;
        ReadStatus status = readMessage(c.fd, kMaxRequestBody, request, why);
        if (status == ReadStatus::Closed) break;
        if (status == ReadStatus::Ok && request.kind != Kind::Request) {
            status = ReadStatus::Malformed;
            why = "a reply where a request was expected";
        }
        std::optional<std::vector<Value>> values;
        if (status == ReadStatus::Ok) {
            // Requests of one connection run one at a time on its own thread, so a slow request
            // delays only that connection.
            values = delegate_->handleRequest(*c.peer, request);
            if (!values) {
                status = ReadStatus::Malformed;
                why = "a request the service does not understand";
            }
        }
        if (status == ReadStatus::Malformed) {
            log::system(Level::Warning, "closing the connection of pid %d: %s", int(c.peer->pid()),
                        why.c_str());
            break;
        }
        // The reply carries the request's serial, which the client uses to find the handler;
        // values is set whenever status is Ok.
        Message reply{Kind::Reply, request.serial, std::move(*values)};
        std::vector<uint8_t> bytes = encode(reply);
        if (!writeAll(c.fd, bytes.data(), bytes.size())) break;
    }
    // Wakes a peer blocked in a read; the descriptor is closed by the reaper.
    ::shutdown(c.fd, SHUT_RDWR);
    // The last write to c; after it the reaper may join and close at any time.
    c.finished = true;
}

// ---- ClientConnection -----------------------------------------------------

std::shared_ptr<ClientConnection> ClientConnection::connect(const std::string& path,
                                                            Error* error) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        if (error) *error = Error{kIpcDomain, kConnectionInvalid};
        return nullptr;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        log::trace("connect %s: %s", path.c_str(), strerror(errno));
        if (fd >= 0) ::close(fd);
        if (error) *error = Error{kIpcDomain, kConnectionInvalid};
        return nullptr;
    }
    // The constructor is private, so make_shared cannot be used.
    auto connection = std::shared_ptr<ClientConnection>(new ClientConnection(fd));
    // The reader holds a raw pointer, so it does not keep the connection alive; the destructor
    // shuts the socket down and joins it.
    connection->reader_ = std::thread([c = connection.get()] { c->readLoop(); });
    return connection;
}

ClientConnection::ClientConnection(int fd) : fd_(fd) {}

// queue_ is destroyed after this body, so handlers queued by the reader's last fail still run.
ClientConnection::~ClientConnection() {
    ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
}

void ClientConnection::setInvalidationHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    // The peer may have gone before the handler was set (a refused
    // connection closes at once): it still runs, once.
    if (invalidationDone_)
        queue_.async(std::move(handler));
    else
        invalidationHandler_ = std::move(handler);
}

// On an invalid connection the handler is queued with the error, never called inline.
void ClientConnection::send(std::vector<Value> request, ReplyHandler handler) {
    uint32_t serial;
    {
        std::lock_guard lock(mutex_);
        if (invalid_) {
            queue_.async([h = std::move(handler)] {
                h(Reply{{}, Error{kIpcDomain, kConnectionInvalid}});
            });
            return;
        }
        // The handler is in pending_ before the write, so a reply arriving before send returns
        // still finds it.
        serial = nextSerial_++;
        pending_.emplace(serial, std::move(handler));
    }
    std::vector<uint8_t> bytes = encode(Message{Kind::Request, serial, std::move(request)});
    bool sent;
    {
        // writeMutex_ keeps whole messages from interleaving and keeps slow writes from blocking
        // the reader's lookups on mutex_.
        std::lock_guard lock(writeMutex_);
        sent = writeAll(fd_, bytes.data(), bytes.size());
    }
    // fail also fails this request's own handler, which is already in pending_.
    if (!sent) fail("the request could not be sent");
}

Reply ClientConnection::sendAndWait(std::vector<Value> request, int timeoutMs) {
    // The promise is shared so a reply arriving after the timeout can still set it.
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    send(std::move(request), [promise](Reply reply) { promise->set_value(std::move(reply)); });
    // Called on the reply queue, the handler could not run before this wait ends, so the call
    // would always time out.
    if (future.wait_for(std::chrono::milliseconds(timeoutMs)) != std::future_status::ready)
        return Reply{{}, Error{kIpcDomain, kConnectionInvalid}};
    return future.get();
}

void ClientConnection::invalidate() {
    ::shutdown(fd_, SHUT_RDWR);  // the reader sees the end and fails what is pending
}

void ClientConnection::readLoop() {
    for (;;) {
        Message reply;
        std::string why;
        ReadStatus status = readMessage(fd_, kMaxReplyBody, reply, why);
        if (status == ReadStatus::Closed) {
            fail("connection closed");
            return;
        }
        if (status == ReadStatus::Malformed || reply.kind != Kind::Reply) {
            fail(status == ReadStatus::Malformed ? why : "a request where a reply was expected");
            return;
        }
        ReplyHandler handler;
        {
            std::lock_guard lock(mutex_);
            auto it = pending_.find(reply.serial);
            // A reply with an unknown serial closes the connection.
            if (it == pending_.end()) {
                why = "a reply to no request (serial " + std::to_string(reply.serial) + ")";
            } else {
                handler = std::move(it->second);
                pending_.erase(it);
            }
        }
        if (!handler) {
            fail(why);
            return;
        }
        // Handlers are queued in the order replies arrive and run one at a time on queue_.
        queue_.async([h = std::move(handler), values = std::move(reply.values)]() mutable {
            h(Reply{std::move(values), std::nullopt});
        });
    }
}

void ClientConnection::fail(const std::string& why) {
    std::map<uint32_t, ReplyHandler> pending;
    std::function<void()> invalidation;
    {
        std::lock_guard lock(mutex_);
        invalid_ = true;
        pending.swap(pending_);
        // invalidationDone_ makes the handler run once, though fail can come from both send and
        // the reader.
        if (!invalidationDone_) {
            invalidationDone_ = true;
            invalidation = std::move(invalidationHandler_);
            log::trace("helper connection invalidated: %s", why.c_str());
        }
    }
    ::shutdown(fd_, SHUT_RDWR);
    for (auto& [serial, handler] : pending)
        queue_.async([h = std::move(handler)] { h(Reply{{}, Error{kIpcDomain, kConnectionInvalid}}); });
    // The invalidation handler is queued after the pending failures, so it runs last.
    if (invalidation) queue_.async(std::move(invalidation));
}

}  // namespace tollvane::ipc
