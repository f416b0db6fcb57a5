/*
 * Builds and checks the 32-byte external form of an authorization reference, and provides the
 * built-in rules authority. create fills the subject from the calling process plus random bytes,
 * and externalForm packs these through pack. fromExternalForm unpacks the same layout and accepts
 * it only when it names the connection's peer exactly. statusName turns status codes into text.
 */
#include "platform/auth/auth.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

namespace tollvane::auth {

namespace {

// Writes the low bytes of v most significant first, so v = 0x1234 over 4 bytes gives 00 00 12 34;
// get reverses this.
void put(uint8_t* p, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = uint8_t(v >> (8 * (bytes - 1 - i)));
}
uint64_t get(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
    return v;
}

}  // namespace

// Bytes 0-3 pid, 4-7 uid, 8-15 start time (all big-endian), 16-31 random.
ExternalForm Authorization::pack(const Subject& s, std::span<const uint8_t, 16> random) {
    ExternalForm form{};
    // pid and uid are cast to 32 bits, which is all the room the form has for them.
    put(form.data(), uint32_t(s.pid), 4);
    put(form.data() + 4, uint32_t(s.uid), 4);
    put(form.data() + 8, s.startTime, 8);
    std::copy(random.begin(), random.end(), form.begin() + 16);
    return form;
}

std::optional<Authorization> Authorization::create(int32_t* status) {
    Authorization a;
    a.subject_.pid = ::getpid();
    a.subject_.uid = ::getuid();
    auto start = ipc::processStartTime(a.subject_.pid);
    // An error or a short read from getrandom counts as failure, just like a missing start time.
    ssize_t got = ::getrandom(a.random_.data(), a.random_.size(), 0);
    if (!start || got != ssize_t(a.random_.size())) {
        if (status) *status = kStatusInternal;
        return std::nullopt;
    }
    a.subject_.startTime = *start;
    if (status) *status = kStatusSuccess;
    return a;
}

std::optional<Authorization> Authorization::fromExternalForm(std::span<const uint8_t> form,
                                                             const ipc::Peer& peer,
                                                             int32_t* status) {
    if (form.size() != kExternalFormSize) {
        if (status) *status = kStatusBadParameter;
        return std::nullopt;
    }
    Authorization a;
    // The unpacked subject is compared with the peer below, so any change in bytes 0-15 gets the
    // form refused. The random part is copied but never checked.
    a.subject_.pid = pid_t(get(form.data(), 4));
    a.subject_.uid = uid_t(get(form.data() + 4, 4));
    a.subject_.startTime = get(form.data() + 8, 8);
    std::copy(form.begin() + 16, form.end(), a.random_.begin());
    // The form must name the process at the other end of this connection,
    // as the kernel reports it: a form copied from another process, or one
    // claiming another user, is worthless here.
    if (a.subject_ != Subject{peer.pid(), peer.startTime(), peer.uid()}) {
        if (status) *status = kStatusInvalidRef;
        return std::nullopt;
    }
    if (status) *status = kStatusSuccess;
    return a;
}

ExternalForm Authorization::externalForm() const { return pack(subject_, random_); }

const char* statusName(int32_t status) {
    switch (status) {
    case kStatusSuccess: return "success";
    case kStatusBadParameter: return "bad parameter";
    case kStatusInvalidRef: return "invalid reference";
    case kStatusDenied: return "denied";
    case kStatusCanceled: return "canceled";
    case kStatusInternal: return "authority unavailable";
    default: return "unknown status";
    }
}

namespace {

class RulesAuthority final : public Authority {
public:
    explicit RulesAuthority(std::map<std::string, std::string> rules) : rules_(std::move(rules)) {}

    // allowInteraction is ignored because no rule prompts. Any rule value other than the two known
    // ones denies.
    int32_t checkRight(const Subject& subject, const std::string& right, bool) override {
        auto it = rules_.find(right);
        if (it == rules_.end()) return kStatusDenied;
        if (it->second == "allow") return kStatusSuccess;
        if (it->second == "authenticate-admin" && subject.uid == 0) return kStatusSuccess;
        return kStatusDenied;
    }
    std::optional<bool> rightDefined(const std::string& right) override {
        return rules_.count(right) != 0;
    }
    const char* name() const override { return "built-in rules"; }

private:
    // Const after construction, so a check only ever reads it.
    const std::map<std::string, std::string> rules_;
};

}  // namespace

std::unique_ptr<Authority> createRulesAuthority(std::map<std::string, std::string> rules) {
    return std::make_unique<RulesAuthority>(std::move(rules));
}

}  // namespace tollvane::auth
