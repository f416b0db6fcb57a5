#include "platform/ipc/peer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5; newer than the C library headers
#endif

namespace tollvane::ipc {

namespace {

int openPidfd(pid_t pid) { return int(syscall(SYS_pidfd_open, pid, 0)); }

bool pidfdAlive(int pidfd) {
    if (syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0) return true;
    return errno == EPERM;  // exists, but we may not signal it
}

}  // namespace

std::optional<uint64_t> processStartTime(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // The command name (field 2) may hold spaces and parentheses: the fields
    // after it start behind the last ')'.
    size_t close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(line.substr(close + 1));
    std::string field;
    // Fields 3 .. 21, then 22.
    for (int i = 3; i <= 21; ++i)
        if (!(rest >> field)) return std::nullopt;
    uint64_t start = 0;
    if (!(rest >> start)) return std::nullopt;
    return start;
}

std::optional<FileIdentity> fileIdentity(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino};
}

std::optional<Peer> Peer::fromSocket(int fd, std::string* why) {
    auto fail = [&](std::string reason) -> std::optional<Peer> {
        if (why) *why = std::move(reason);
        return std::nullopt;
    };
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return fail(std::string("SO_PEERCRED: ") + strerror(errno));
    if (cred.pid <= 0) return fail("the peer has no process id");

    Peer peer;
    peer.pid_ = cred.pid;
    peer.uid_ = cred.uid;
    peer.gid_ = cred.gid;
    int pidfd = -1;
    len = sizeof pidfd;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) == 0 && pidfd >= 0) {
        peer.pidfd_ = pidfd;
        peer.pidfdFromSocket_ = true;
    } else {
        peer.pidfd_ = openPidfd(cred.pid);
        if (peer.pidfd_ < 0) return fail(std::string("pidfd_open: ") + strerror(errno));
    }
    fcntl(peer.pidfd_, F_SETFD, FD_CLOEXEC);
    auto start = processStartTime(cred.pid);
    // Read after the pidfd was taken: if the process is still alive now, the
    // start time belongs to it and not to a successor with the same pid.
    if (!start || !peer.alive()) return fail("the peer process is gone");
    peer.startTime_ = *start;
    return peer;
}

Peer::Peer(Peer&& other) noexcept { *this = std::move(other); }

Peer& Peer::operator=(Peer&& other) noexcept {
    if (this != &other) {
        if (pidfd_ >= 0) ::close(pidfd_);
        pid_ = other.pid_;
        uid_ = other.uid_;
        gid_ = other.gid_;
        startTime_ = other.startTime_;
        pidfd_ = std::exchange(other.pidfd_, -1);
        pidfdFromSocket_ = other.pidfdFromSocket_;
    }
    return *this;
}

Peer::~Peer() {
    if (pidfd_ >= 0) ::close(pidfd_);
}

bool Peer::alive() const { return pidfd_ >= 0 && pidfdAlive(pidfd_); }

std::optional<FileIdentity> Peer::executable() const {
    auto id = fileIdentity("/proc/" + std::to_string(pid_) + "/exe");
    // The lookup went through the pid; the pidfd proves it still names the
    // process that connected, and the start time that no exec-less successor
    // took the pid in between.
    if (!id || !alive() || processStartTime(pid_) != startTime_) return std::nullopt;
    return id;
}

}  // namespace tollvane::ipc
