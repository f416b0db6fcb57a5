// The polkit authority: CheckAuthorization over the system bus.
#include <polkit/polkit.h>

#include <mutex>

#include "platform/auth/auth.h"
#include "platform/log/log.h"

namespace tollvane::auth {

namespace {

using log::Level;

// Keeps one polkit authority handle, which get() fetches lazily and the destructor releases. Every
// check asks polkitd synchronously.
class PolkitBackend final : public Authority {
public:
    ~PolkitBackend() override {
        if (authority_) g_object_unref(authority_);
    }

    int32_t checkRight(const Subject& subject, const std::string& right,
                       bool allowInteraction) override {
        PolkitAuthority_* authority = get();
        // A null authority means polkitd could not be reached; the next call tries again.
        if (!authority) return kStatusInternal;
        // polkit believes the uid it is given; it comes from the kernel's
        // peer credentials by way of the rebuilt authorization.
        PolkitSubject* process = polkit_unix_process_new_for_owner(
            gint(subject.pid), guint64(subject.startTime), gint(subject.uid));
        GError* error = nullptr;
        PolkitAuthorizationResult* result = polkit_authority_check_authorization_sync(
            authority, process, right.c_str(), nullptr,
            allowInteraction ? POLKIT_CHECK_AUTHORIZATION_FLAGS_ALLOW_USER_INTERACTION
                             : POLKIT_CHECK_AUTHORIZATION_FLAGS_NONE,
            nullptr, &error);
        // The subject is needed only for the call, so its reference is dropped before the result
        // is examined.
        g_object_unref(process);
        if (!result) {
            // A failed call is an internal error unless polkit or GIO reports it as cancelled,
            // which becomes kStatusCanceled.
            int32_t status = kStatusInternal;
            if (g_error_matches(error, POLKIT_ERROR, POLKIT_ERROR_CANCELLED) ||
                g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
                status = kStatusCanceled;
            log::system(Level::Error, "polkit: %s: %s", right.c_str(),
                        error ? error->message : "no answer");
            if (error) g_error_free(error);
            return status;
        }
        // Any result that polkit neither authorizes nor marks as dismissed counts as a denial.
        int32_t status = kStatusDenied;
        if (polkit_authorization_result_get_is_authorized(result))
            status = kStatusSuccess;
        else if (polkit_authorization_result_get_dismissed(result))
            status = kStatusCanceled;
        g_object_unref(result);
        return status;
    }

    std::optional<bool> rightDefined(const std::string& right) override {
        PolkitAuthority_* authority = get();
        if (!authority) return std::nullopt;
        GError* error = nullptr;
        // Each call lists every installed action and compares the ids one by one. The list and its
        // elements' references are freed together below.
        GList* actions = polkit_authority_enumerate_actions_sync(authority, nullptr, &error);
        if (error) {
            log::system(Level::Error, "polkit: listing actions: %s", error->message);
            g_error_free(error);
            return std::nullopt;
        }
        bool found = false;
        for (GList* l = actions; l; l = l->next) {
            auto* action = POLKIT_ACTION_DESCRIPTION(l->data);
            if (right == polkit_action_description_get_action_id(action)) found = true;
        }
        g_list_free_full(actions, g_object_unref);
        return found;
    }

    const char* name() const override { return "polkit"; }

private:
    using PolkitAuthority_ = ::PolkitAuthority;

    // Reached on first use and again after a failure, so that a polkitd
    // started after the helper is found.
    PolkitAuthority_* get() {
        // The lock ensures concurrent first calls create only one authority; the returned pointer
        // is then used outside the lock.
        std::lock_guard lock(mutex_);
        if (authority_) return authority_;
        GError* error = nullptr;
        // The reference returned here is owned by this object and released in the destructor.
        authority_ = polkit_authority_get_sync(nullptr, &error);
        if (!authority_) {
            log::system(Level::Error, "polkit cannot be reached: %s",
                        error ? error->message : "no authority");
            if (error) g_error_free(error);
        }
        return authority_;
    }

    std::mutex mutex_;
    PolkitAuthority_* authority_ = nullptr;
};

}  // namespace

std::unique_ptr<Authority> createPolkitAuthority() {
    return std::make_unique<PolkitBackend>();
}

}  // namespace tollvane::auth
