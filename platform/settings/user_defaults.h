// The user defaults of a program: string values by key, kept in one file
// (by default $XDG_CONFIG_HOME/tollvane/NAME.conf). Lines are key=value with
// backslash escapes for newline and backslash; unknown lines are kept.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace tollvane::settings {

class UserDefaults {
public:
    // The file of the program NAME in the user's configuration folder.
    static std::string defaultPath(const std::string& name);

    explicit UserDefaults(std::string path);

    const std::string& path() const { return path_; }
    std::optional<std::string> stringForKey(const std::string& key) const;
    void setString(const std::string& key, const std::string& value);
    void remove(const std::string& key);
    // Writes the values to the file now (temporary file, then rename).
    // Returns false when the file cannot be written.
    bool synchronize();
    // Reads the file again, dropping unsaved changes.
    void reload();

private:
    std::string path_;
    std::map<std::string, std::string> values_;
};

}  // namespace tollvane::settings
