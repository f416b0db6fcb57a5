// The helper's commands and their authorization rights, shared by the helper
// and its clients. Each right is a polkit action of the installed policy
// (packaging/org.tollvane.policy), named by the right name.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/auth/auth.h"

namespace tollvane {

// The reply a command gives after its error slot.
enum class ReplyShape { Nothing, Number, ByteString };

struct CommandSpec {
    std::string_view selector;
    int numbers;  // number arguments before the authorization
    ReplyShape reply;
};

namespace commands {
inline constexpr std::string_view kOpen = "openUSBAuthorization:withReply:";
inline constexpr std::string_view kStatus = "statusUSBAuthorization:withReply:";
inline constexpr std::string_view kReadDsp = "readdspUSBAuthorization:authorization:withReply:";
inline constexpr std::string_view kWriteDsp =
    "writedspUSBAuthorization:Data:authorization:withReply:";
inline constexpr std::string_view kWatchdog = "watchdogAuthorization:withReply:";
inline constexpr std::string_view kBulkRead = "bulkreadUSBAuthorization:withReply:";
inline constexpr std::string_view kClose = "closeUSBAuthorization:withReply:";
// The earlier application's commands (another helper answers them).
inline constexpr std::string_view kKillVDCAssistant = "killVDCAssistantAuthorization:withReply:";
inline constexpr std::string_view kReboot = "rebootAuthorization:withReply:";
}  // namespace commands

// The seven commands of the helper protocol, in protocol order.
const std::vector<CommandSpec>& helperToolProtocol();
const CommandSpec* findCommand(std::string_view selector);

struct RightInfo {
    std::string authRightName;         // the full right name
    std::string authRightDefault;      // "allow" or "authenticate-admin"
    std::string authRightDescription;  // the prompt text
};

struct RightsSetup {
    bool authorityReachable = true;
    std::vector<std::string> missing;  // rights the authority does not know
};

class Common {
public:
    // The reverse-DNS prefix of the helper identifier and the right names.
    static constexpr std::string_view kPrefix = "org.tollvane";
    static constexpr std::string_view kHelperIdentifier = "org.tollvane.killVDCAssistant";
    // The socket the installed helper listens on (systemd socket unit).
    static constexpr std::string_view kSocketPath =
        "/run/tollvane/org.tollvane.killVDCAssistant.sock";

    enum class Table { Helper, Direct };

    // The rights table keyed by command selector; built once on first use.
    static const std::map<std::string, RightInfo, std::less<>>& commandInfo(
        Table table = Table::Helper);
    // The full right name of a command; empty for a command without a row.
    static std::string authorizationRightForCommand(std::string_view selector,
                                                    Table table = Table::Helper);
    // Calls block once per row with (right name, default rule, prompt text).
    static void enumerateRightsUsingBlock(
        const std::function<void(const std::string& name, const std::string& rule,
                                 const std::string& prompt)>& block,
        Table table = Table::Helper);
    // On Linux the rights are defined by the installed polkit policy, which
    // only an administrator installs: setup checks that the authority knows
    // every right and reports (and logs) those it does not. It never defines
    // or changes a right, so a right an administrator tightened stays so and
    // an unknown right stays refused.
    static RightsSetup setupAuthorizationRights(const auth::Authorization& authorization,
                                                auth::Authority& authority,
                                                Table table = Table::Helper);
    // The built-in rules (right name -> default rule) for systems without polkit.
    static std::map<std::string, std::string> defaultRules(Table table = Table::Helper);
};

}  // namespace tollvane
