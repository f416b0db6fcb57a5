// The one localisation mechanism of the programs: texts by key (string ids
// are written as their decimal number), one table per language. Programs
// register their tables at start; lookups fall back to English, then to the
// key itself. Free of Qt so that command-line tools can use it too.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tollvane::ui {

// The fifteen languages every program ships, as two-letter codes.
const std::vector<std::string>& supportedLanguages();

// Adds (or replaces) texts of one language.
void addStrings(std::string_view language,
                std::initializer_list<std::pair<std::string_view, std::string_view>> texts);

// The language in use: set explicitly, else from LANGUAGE, LC_ALL,
// LC_MESSAGES, LANG (first supported one), else "en".
std::string language();
void setLanguage(std::string_view language);  // "" returns to the environment

// The text of key in the language in use.
std::string localized(std::string_view key);
// The text of key in one language, without fallback; empty when missing.
std::string localizedIn(std::string_view language, std::string_view key);

}  // namespace tollvane::ui
