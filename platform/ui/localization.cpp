/*
 * Holds the per-language text tables and the chosen language in one process-wide Store guarded by
 * its mutex. addStrings fills the tables and setLanguage fixes a choice; without a choice,
 * language derives one from the locale variables on every call. localized looks a key up in the
 * current language, then in English, and otherwise returns the key itself.
 */
#include "platform/ui/localization.h"

#include <cstdlib>
#include <map>
#include <mutex>

namespace tollvane::ui {

namespace {

struct Store {
    std::mutex mutex;
    // std::less<> allows lookup by string_view without building a std::string.
    std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> tables;
    std::string chosen;
};

Store& store() {
    // A function-local static is built on first use, so it exists even when addStrings runs from
    // another static initializer.
    static Store s;
    return s;
}

bool isSupported(std::string_view code) {
    for (const auto& l : supportedLanguages())
        if (l == code) return true;
    return false;
}

// "de_DE.UTF-8" → "de"; LANGUAGE may list several, separated by ':'.
std::string fromEnvironment() {
    // The first non-empty variable decides: if its codes are all unsupported, the result is en
    // even when a later variable would match.
    for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(var);
        if (value == nullptr || *value == '\0') continue;
        std::string_view list(value);
        while (!list.empty()) {
            const auto colon = list.find(':');
            std::string_view item = list.substr(0, colon);
            // Only the first two characters are compared, so pt_BR and pt both give pt.
            const std::string code(item.substr(0, 2));
            if (isSupported(code)) return code;
            if (colon == std::string_view::npos) break;
            list.remove_prefix(colon + 1);
        }
        // A set but unsupported locale (C, POSIX, ja_JP…) means English.
        return "en";
    }
    return "en";
}

}  // namespace

const std::vector<std::string>& supportedLanguages() {
    static const std::vector<std::string> codes = {"en", "de", "es", "fi", "fr", "nl", "pl", "pt",
                                                   "sv", "bg", "cs", "da", "ro", "sk", "sl"};
    return codes;
}

void addStrings(std::string_view language,
                std::initializer_list<std::pair<std::string_view, std::string_view>> texts) {
    auto& s = store();
    std::lock_guard lock(s.mutex);
    auto& table = s.tables[std::string(language)];
    for (const auto& [k, v] : texts) table[std::string(k)] = std::string(v);
}

std::string language() {
    auto& s = store();
    {
        std::lock_guard lock(s.mutex);
        // An empty choice means none is set, so setLanguage("") goes back to the environment.
        if (!s.chosen.empty()) return s.chosen;
    }
    return fromEnvironment();
}

void setLanguage(std::string_view language) {
    auto& s = store();
    std::lock_guard lock(s.mutex);
    s.chosen = std::string(language);
}

std::string localizedIn(std::string_view lang, std::string_view key) {
    auto& s = store();
    std::lock_guard lock(s.mutex);
    auto t = s.tables.find(lang);
    if (t == s.tables.end()) return {};
    auto it = t->second.find(key);
    return it == t->second.end() ? std::string() : it->second;
}

std::string localized(std::string_view key) {
    std::string text = localizedIn(language(), key);
    // An empty translation counts as missing and falls through to English, then to the key.
    if (text.empty()) text = localizedIn("en", key);
    if (text.empty()) text = std::string(key);
    return text;
}

}  // namespace tollvane::ui
