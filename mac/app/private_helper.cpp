/*
 * Starts a tollvane-helper child for one run. It finds the executable next to the running program,
 * makes a private temporary folder for the socket and a clients list naming this program, forks
 * and execs the helper, then polls until the socket appears. The returned object owns both the
 * child and the folder. Its destructor stops the child and deletes the folder, so each failure
 * after the folder exists is cleaned up just by dropping the object.
 */
#include "mac/app/private_helper.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace tollvane::mac {

std::string PrivateHelper::findHelper() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    const fs::path dir = self.parent_path();
    // Tried in this order, build-tree layouts first and the installed libexec path last; the first
    // executable candidate wins, with its ".." parts resolved.
    for (const fs::path& candidate :
         {dir / "../mac/helper/tollvane-helper", dir / "../helper/tollvane-helper",
          dir / "../libexec/tollvane/tollvane-helper"}) {
        if (::access(candidate.c_str(), X_OK) == 0) return fs::weakly_canonical(candidate).string();
    }
    return {};
}

std::unique_ptr<PrivateHelper> PrivateHelper::start(const std::string& simulateArg,
                                                    std::string& error) {
    const std::string helper = findHelper();
    if (helper.empty()) {
        error = "tollvane-helper was not found next to this program";
        return nullptr;
    }
    char tmpl[] = "/tmp/tollvane-private-XXXXXX";
    if (!::mkdtemp(tmpl)) {
        error = "cannot make a private folder";
        return nullptr;
    }
    std::unique_ptr<PrivateHelper> h(new PrivateHelper);
    h->dir_ = tmpl;
    h->socket_ = h->dir_ + "/helper.sock";
    // The helper accepts root and the programs listed here: this one.
    const std::string clients = h->dir_ + "/clients";
    {
        std::error_code ec;
        std::ofstream(clients) << fs::read_symlink("/proc/self/exe", ec).string() << "\n";
    }
    ::chmod(clients.c_str(), 0644);
    // Root is granted every right by the built-in rules; anyone else asks polkit.
    const std::string authority = ::geteuid() == 0 ? "--authority=builtin" : "--authority=polkit";
    std::vector<std::string> argv{helper, simulateArg, "--listen", h->socket_,
                                  "--clients", clients, authority};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    h->pid_ = ::fork();
    // Returning here destroys h; pid_ holds the negative fork result, so the destructor only
    // removes the folder.
    if (h->pid_ < 0) {
        error = "cannot start tollvane-helper";
        return nullptr;
    }
    if (h->pid_ == 0) {
        ::execv(args[0], args.data());
        // _exit rather than exit: the forked copy must not run this process's atexit handlers or
        // flush its stdio buffers a second time.
        _exit(127);
    }
    // Until the socket exists, or the helper has ended.
    for (int i = 0; i < 1000; ++i) {
        struct stat st{};
        if (::stat(h->socket_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return h;
        int status = 0;
        if (::waitpid(h->pid_, &status, WNOHANG) == h->pid_) {
            h->pid_ = -1;
            error = "tollvane-helper ended at start";
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    error = "tollvane-helper did not start listening";
    return nullptr;
}

PrivateHelper::~PrivateHelper() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        // Retried only when a signal interrupts the wait, so the child is reaped rather than left
        // a zombie.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
}

}  // namespace tollvane::mac
