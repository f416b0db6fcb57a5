/*
 * Builds the helper-socket link for the scan command. An explicit socket path is used as given;
 * otherwise a simulating run starts a private helper and connects to that helper's socket;
 * otherwise the client keeps its default options. When a helper was started, the returned link
 * also owns it, so the helper lives exactly as long as the link.
 */
#include "tools/cli_scan_link.h"

#include "mac/app/helper_client.h"
#include "mac/app/private_helper.h"

namespace tollvane::cli {

namespace {

// Keeps a private helper running for as long as the link lives.
class PrivateHelperLink final : public mac::HelperLink {
public:
    PrivateHelperLink(std::unique_ptr<mac::PrivateHelper> helper,
                      std::unique_ptr<mac::HelperClient> client)
        : HelperLink(std::move(client)), helper_(std::move(helper)) {}

private:
    std::unique_ptr<mac::PrivateHelper> helper_;
};

}  // namespace

std::unique_ptr<mac::ScannerLink> makeHelperLink(const std::string& socket, bool simulate,
                                                 std::string& error) {
    mac::HelperClient::Options options;
    std::unique_ptr<mac::PrivateHelper> helper;
    if (!socket.empty()) {
        options.socketPath = socket;
    } else if (simulate) {
        helper = mac::PrivateHelper::start("--simulate", error);
        if (!helper) return nullptr;
        options.socketPath = helper->socketPath();
    }
    auto client = std::make_unique<mac::HelperClient>(options);
    client->initAction();
    if (helper) return std::make_unique<PrivateHelperLink>(std::move(helper), std::move(client));
    return std::make_unique<mac::HelperLink>(std::move(client));
}

}  // namespace tollvane::cli
