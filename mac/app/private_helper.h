// A tollvane-helper on the simulated scanner for one run of a program
// started with --simulate and no --socket: it listens on a socket in a
// private folder, accepts this program only, and is stopped at exit.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace tollvane::mac {

class PrivateHelper {
public:
    // simulateArg is "--simulate" or "--simulate=MODEL". Null with a message
    // when the helper cannot be found or does not start listening.
    static std::unique_ptr<PrivateHelper> start(const std::string& simulateArg,
                                                std::string& error);
    ~PrivateHelper();  // SIGTERM, wait, remove the folder
    PrivateHelper(const PrivateHelper&) = delete;
    PrivateHelper& operator=(const PrivateHelper&) = delete;

    const std::string& socketPath() const { return socket_; }
    pid_t pid() const { return pid_; }

    // The helper program next to the calling program (build tree or install).
    static std::string findHelper();

private:
    PrivateHelper() = default;
    std::string dir_, socket_;
    pid_t pid_ = -1;
};

}  // namespace tollvane::mac
