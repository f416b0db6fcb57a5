/*
 * Holds the helper protocol table and two tables of rights keyed by command selector, both built
 * lazily from constant rows. The protocol table gives each command its count of number arguments
 * and its reply shape. commandInfo chooses the Helper or Direct rights table, and
 * authorizationRightForCommand, enumerateRightsUsingBlock and defaultRules only read the chosen
 * table. setupAuthorizationRights walks every right in the chosen table and asks the authority
 * whether it is defined, then reports the undefined ones and whether the authority answered at
 * all. Nothing here writes to the authority.
 */
#include "Common/Common.h"

#include <mutex>

#include "platform/log/log.h"

namespace tollvane {

const std::vector<CommandSpec>& helperToolProtocol() {
    // Built once on first call. findCommand hands out pointers into this static table, so those
    // pointers stay valid for the rest of the program.
    static const std::vector<CommandSpec> table = {
        {commands::kOpen, 0, ReplyShape::Number},
        {commands::kStatus, 0, ReplyShape::Number},
        {commands::kReadDsp, 1, ReplyShape::Number},
        {commands::kWriteDsp, 2, ReplyShape::Nothing},
        {commands::kWatchdog, 0, ReplyShape::Nothing},
        {commands::kBulkRead, 0, ReplyShape::ByteString},
        {commands::kClose, 0, ReplyShape::Nothing},
    };
    return table;
}

const CommandSpec* findCommand(std::string_view selector) {
    // Linear search over seven entries, where the first match wins; an unknown selector gives
    // nullptr.
    for (const CommandSpec& c : helperToolProtocol())
        if (c.selector == selector) return &c;
    return nullptr;
}

namespace {

struct Row {
    std::string_view selector, component, rule, prompt;
};

// Each right name is the prefix plus the component, e.g. "openusb" becomes "org.tollvane.openusb";
// the rule is the default written to the policy.
constexpr Row kHelperRows[] = {
    {commands::kOpen, "openusb", "authenticate-admin", "Try to open USB."},
    {commands::kStatus, "statususb", "allow", "Try to read USB status."},
    {commands::kReadDsp, "readdspusb", "allow", "Try to read USB DSP data."},
    {commands::kWriteDsp, "writedspusb", "allow", "Try to write USB DSP data."},
    {commands::kWatchdog, "watchdog", "allow", "Try to reset watchdog."},
    {commands::kBulkRead, "bulkreadusb", "allow", "Try to read USB bulk data."},
    {commands::kClose, "closeusb", "authenticate-admin", "Try to close USB."},
};

// Rows for commands that another helper answers; they are kept separate so the Helper table never
// grants them.
constexpr Row kDirectRows[] = {
    {commands::kKillVDCAssistant, "killVDCAssistant", "authenticate-admin", "Try to open Tollvane."},
    {commands::kReboot, "reboot", "authenticate-admin", "Try to reboot."},
};

using InfoTable = std::map<std::string, RightInfo, std::less<>>;

template <size_t N>
InfoTable build(const Row (&rows)[N]) {
    InfoTable table;
    // emplace keeps the first row for a selector, so a repeated selector would silently drop the
    // later row.
    for (const Row& r : rows) {
        // The prompt texts are English only: the program carries no other
        // language, and the English text is the key and the fallback.
        table.emplace(std::string(r.selector),
                      RightInfo{std::string(Common::kPrefix) + "." + std::string(r.component),
                                std::string(r.rule), std::string(r.prompt)});
    }
    return table;
}

}  // namespace

const std::map<std::string, RightInfo, std::less<>>& Common::commandInfo(Table table) {
    // Function-local statics: built once, by one thread, then read freely.
    static const InfoTable helper = build(kHelperRows);
    static const InfoTable direct = build(kDirectRows);
    // Any value other than Helper selects the direct table.
    return table == Table::Helper ? helper : direct;
}

std::string Common::authorizationRightForCommand(std::string_view selector, Table table) {
    const auto& info = commandInfo(table);
    auto it = info.find(selector);
    // An unknown selector gives an empty name, which callers must treat as "no right" rather than
    // as a right to check.
    return it == info.end() ? std::string() : it->second.authRightName;
}

void Common::enumerateRightsUsingBlock(
    const std::function<void(const std::string&, const std::string&, const std::string&)>& block,
    Table table) {
    // Iteration follows map order, sorted by selector, not row order.
    for (const auto& [selector, info] : commandInfo(table))
        block(info.authRightName, info.authRightDefault, info.authRightDescription);
}

RightsSetup Common::setupAuthorizationRights(const auth::Authorization& authorization,
                                             auth::Authority& authority, Table table) {
    (void)authorization;  // a Linux authority needs no credentials to be read
    RightsSetup result;
    enumerateRightsUsingBlock(
        [&](const std::string& name, const std::string& rule, const std::string&) {
            // An empty optional means the authority gave no answer, while false means it answered
            // that the right is undefined.
            std::optional<bool> known = authority.rightDefined(name);
            if (!known) {
                // The walk continues through the rest of the rights. Rights with no answer never
                // enter missing, so missing may be incomplete when the authority is unreachable.
                result.authorityReachable = false;
                return;
            }
            if (*known) return;
            result.missing.push_back(name);
            log::system(log::Level::Warning,
                        "right %s (default \"%s\") is not installed in %s; its command will be "
                        "refused until packaging/install-helper.sh installs the policy",
                        name.c_str(), rule.c_str(), authority.name());
        },
        table);
    // One error is logged after the walk, not one per right.
    if (!result.authorityReachable)
        log::system(log::Level::Error, "the authority (%s) cannot be reached; every command "
                    "will be refused", authority.name());
    return result;
}

std::map<std::string, std::string> Common::defaultRules(Table table) {
    std::map<std::string, std::string> rules;
    enumerateRightsUsingBlock([&](const std::string& name, const std::string& rule,
                                  const std::string&) { rules[name] = rule; },
                              table);
    return rules;
}

}  // namespace tollvane
