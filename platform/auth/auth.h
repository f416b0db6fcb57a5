// Authorization references and the authority that grants rights.
//
// A client makes one Authorization for itself; its 32-byte external form
// names the process (pid, start time, uid) plus a random part, and goes with
// every command. The helper rebuilds the reference against the connection's
// peer credentials - a form that names another process is refused - and asks
// the authority for the command's right on behalf of that process.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/ipc/peer.h"

namespace tollvane::auth {

// Status codes, with the values of the platform's authorization interface.
inline constexpr int32_t kStatusSuccess = 0;
inline constexpr int32_t kStatusBadParameter = -50;
inline constexpr int32_t kStatusInvalidRef = -60002;
inline constexpr int32_t kStatusDenied = -60005;
inline constexpr int32_t kStatusCanceled = -60006;
inline constexpr int32_t kStatusInternal = -60008;

inline constexpr size_t kExternalFormSize = 32;
using ExternalForm = std::array<uint8_t, kExternalFormSize>;

// The process a right is asked for.
struct Subject {
    pid_t pid = 0;
    uint64_t startTime = 0;
    uid_t uid = 0;
    bool operator==(const Subject&) const = default;
};

class Authorization {
public:
    // A reference for the calling process.
    static std::optional<Authorization> create(int32_t* status = nullptr);
    // Rebuilds a reference from its external form, for the connection's
    // peer. kStatusBadParameter for a wrong length, kStatusInvalidRef when
    // the form names a process other than the peer.
    static std::optional<Authorization> fromExternalForm(std::span<const uint8_t> form,
                                                         const ipc::Peer& peer,
                                                         int32_t* status = nullptr);

    ExternalForm externalForm() const;
    const Subject& subject() const { return subject_; }

    // The layout of the external form, for tests and other clients.
    static ExternalForm pack(const Subject& subject, std::span<const uint8_t, 16> random);

private:
    Subject subject_;
    std::array<uint8_t, 16> random_{};
};

// Grants rights. Implementations are safe to call from several threads.
class Authority {
public:
    virtual ~Authority() = default;
    // kStatusSuccess when the subject holds the right; kStatusDenied,
    // kStatusCanceled, or kStatusInternal when the authority cannot be asked.
    virtual int32_t checkRight(const Subject& subject, const std::string& right,
                               bool allowInteraction) = 0;
    // Whether the authority knows the right; nullopt when it cannot be asked.
    virtual std::optional<bool> rightDefined(const std::string& right) = 0;
    virtual const char* name() const = 0;
};

// polkit on the system bus: the rights are the actions of the installed
// policy; the subject is a unix-process (pid, start time, uid).
std::unique_ptr<Authority> createPolkitAuthority();

// Built-in rules for systems without polkit: right name -> "allow" or
// "authenticate-admin". No one can authenticate here, so an
// "authenticate-admin" right is granted to root only; unknown rights to no one.
std::unique_ptr<Authority> createRulesAuthority(std::map<std::string, std::string> rules);

// A readable name for a status code ("denied", "canceled", ...).
const char* statusName(int32_t status);

}  // namespace tollvane::auth
