/*
 * Keeps a program's settings as a string map that is loaded from a key=value file and written back
 * on demand. reload parses the file line by line, splitting each at its first '='. synchronize
 * writes the whole map to a temporary file named with the process id and then renames it over the
 * target. Changes made with setString and remove live only in memory until synchronize succeeds.
 */
#include "platform/settings/user_defaults.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "platform/log/log.h"

namespace tollvane::settings {

namespace {

std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        // A backslash followed by n becomes the three characters \\n, which unescape reads back as
        // a backslash and an n rather than a newline.
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

std::string unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A lone trailing backslash is kept as it is; any escaped character other than n stands
        // for itself.
        if (s[i] == '\\' && i + 1 < s.size()) {
            ++i;
            out += s[i] == 'n' ? '\n' : s[i];
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

std::string UserDefaults::defaultPath(const std::string& name) {
    std::string base;
    // Falls back from XDG_CONFIG_HOME to HOME/.config and then to the working directory; an empty
    // variable counts as unset.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) base = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home) base = std::string(home) + "/.config";
    else base = ".";
    return base + "/tollvane/" + name + ".conf";
}

UserDefaults::UserDefaults(std::string path) : path_(std::move(path)) { reload(); }

void UserDefaults::reload() {
    values_.clear();
    std::ifstream in(path_);
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        // Lines without '=' or with an empty key are skipped. Splitting at the first '=' lets
        // values contain '=', and a repeated key keeps its last value.
        if (eq == std::string::npos || eq == 0) continue;
        values_[unescape(line.substr(0, eq))] = unescape(line.substr(eq + 1));
    }
}

std::optional<std::string> UserDefaults::stringForKey(const std::string& key) const {
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

void UserDefaults::setString(const std::string& key, const std::string& value) {
    values_[key] = value;
}

void UserDefaults::remove(const std::string& key) { values_.erase(key); }

bool UserDefaults::synchronize() {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path file(path_);
    if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
    // The pid in the name keeps two processes that save the same file from sharing one temporary
    // file.
    const std::string temp = path_ + ".tmp." + std::to_string(::getpid());
    {
        std::ofstream out(temp, std::ios::trunc);
        for (const auto& [k, v] : values_) {
            // '=' in a key would split wrongly on reading.
            std::string key = escape(k);
            // Replaced after escaping, so the key a=b is stored, and read back, as a_b.
            for (auto& c : key)
                if (c == '=') c = '_';
            out << key << '=' << escape(v) << '\n';
        }
        out.flush();
        if (!out) {
            log::system(log::Level::Error, "cannot write the user defaults %s\n", path_.c_str());
            std::remove(temp.c_str());
            return false;
        }
    }
    // rename replaces the target in one step on the same file system, so readers see either the
    // old file or the new one.
    if (std::rename(temp.c_str(), path_.c_str()) != 0) {
        log::system(log::Level::Error, "cannot write the user defaults %s\n", path_.c_str());
        std::remove(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace tollvane::settings
