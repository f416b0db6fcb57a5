// The subcommand table of tollvane-cli. Each subcommand lives in its own
// .cpp file of the tools folder and registers itself with a static
// Registrar; those files are compiled straight into the executable, so the
// registrars are never dropped by the linker.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tollvane::cli {

struct Command {
    std::string_view name;
    std::string_view help;  // one line
    int (*run)(std::vector<std::string> args);  // args after the command name
};

// All registered commands, sorted by name.
std::vector<Command> commands();
void register_command(const Command& command);

struct Registrar {
    explicit Registrar(const Command& command) { register_command(command); }
};

}  // namespace tollvane::cli
