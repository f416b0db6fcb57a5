// The process at the other end of a Unix socket, as the kernel reports it.
// Identity is never taken from a message: pid, uid and gid come from
// SO_PEERCRED, and a pidfd (SO_PEERPIDFD, or pidfd_open on older kernels)
// pins the process so that later lookups under /proc can be checked against
// pid reuse.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tollvane::ipc {

// Field 22 of /proc/PID/stat: the start time in clock ticks since boot.
// nullopt when the process does not exist or the file cannot be parsed.
std::optional<uint64_t> processStartTime(pid_t pid);

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> fileIdentity(const std::string& path);

class Peer {
public:
    // Credentials of the socket's peer. nullopt (with a reason) when the
    // kernel gives none or the process is already gone.
    static std::optional<Peer> fromSocket(int fd, std::string* why = nullptr);

    Peer(Peer&& other) noexcept;
    Peer& operator=(Peer&& other) noexcept;
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer();

    pid_t pid() const { return pid_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    uint64_t startTime() const { return startTime_; }
    // True when the pidfd came from the socket itself (no window for reuse).
    bool pidfdFromSocket() const { return pidfdFromSocket_; }

    // Whether the process the connection was made by still exists.
    bool alive() const;
    // The file the peer's process runs, checked against reuse of its pid.
    std::optional<FileIdentity> executable() const;

private:
    Peer() = default;
    pid_t pid_ = 0;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    uint64_t startTime_ = 0;
    int pidfd_ = -1;
    bool pidfdFromSocket_ = false;
};

}  // namespace tollvane::ipc
