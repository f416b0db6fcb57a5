/*
 * Keeps the command table and the program entry. register_command appends to a function-local
 * table, commands() returns a copy sorted by name, and main runs the command named by argv[1] with
 * the remaining arguments. A missing or unknown command gives exit code 2, help prints to stdout
 * with code 0, and an exception escaping a command is printed and gives 1.
 */
#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "tools/cli.h"

namespace tollvane::cli {

namespace {
std::vector<Command>& table() {
    // Function-local so that registrars in other files may run first.
    static std::vector<Command> t;
    return t;
}
}  // namespace

void register_command(const Command& command) { table().push_back(command); }

std::vector<Command> commands() {
    auto list = table();
    std::sort(list.begin(), list.end(),
              [](const Command& a, const Command& b) { return a.name < b.name; });
    return list;
}

}  // namespace tollvane::cli

namespace {
void usage(std::FILE* out) {
    std::fprintf(out, "usage: tollvane-cli COMMAND [ARGS...]\n\ncommands:\n");
    for (const auto& c : tollvane::cli::commands())
        std::fprintf(out, "  %-10.*s %.*s\n", static_cast<int>(c.name.size()), c.name.data(),
                     static_cast<int>(c.help.size()), c.help.data());
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        usage(stderr);
        return 2;
    }
    std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        usage(stdout);
        return 0;
    }
    for (const auto& c : tollvane::cli::commands()) {
        if (c.name == name) {
            try {
                return c.run(std::vector<std::string>(argv + 2, argv + argc));
            } catch (const std::exception& e) {
                std::fprintf(stderr, "tollvane-cli %s: %s\n", name.c_str(), e.what());
                return 1;
            }
        }
    }
    std::fprintf(stderr, "tollvane-cli: unknown command '%s' (see --help)\n", name.c_str());
    return 2;
}
