// A minimal helper client for the tests, run as another user or from another
// path: sends one command and prints the outcome on one line:
//   "ok", "ok NUMBER", "ok bytes LENGTH", "error DOMAIN CODE" or "invalid".
//   probe_client SOCKET COMMAND [NUMBER...] [--auth-size N]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Common/Common.h"
#include "platform/auth/auth.h"
#include "platform/ipc/connection.h"

using namespace tollvane;

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::pair<std::string_view, std::string_view> names[] = {
        {"open", commands::kOpen},         {"status", commands::kStatus},
        {"read", commands::kReadDsp},      {"write", commands::kWriteDsp},
        {"watchdog", commands::kWatchdog}, {"frame", commands::kBulkRead},
        {"close", commands::kClose},
    };
    const CommandSpec* spec = nullptr;
    for (const auto& [name, selector] : names)
        if (name == argv[2]) spec = findCommand(selector);
    if (!spec) return 2;
    std::vector<ipc::Value> request{std::string(spec->selector)};
    int authSize = 32;
    for (int i = 3; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--auth-size" && i + 1 < argc)
            authSize = std::atoi(argv[++i]);
        else
            request.emplace_back(int32_t(std::stol(a, nullptr, 0)));
    }
    auto authorization = auth::Authorization::create();
    if (!authorization) return 3;
    auto form = authorization->externalForm();
    ipc::Bytes bytes(form.begin(), form.end());
    bytes.resize(size_t(authSize), 0);
    request.emplace_back(std::move(bytes));

    auto connection = ipc::ClientConnection::connect(argv[1]);
    if (!connection) {
        std::printf("invalid\n");
        return 0;
    }
    ipc::Reply reply = connection->sendAndWait(std::move(request), 20000);
    if (reply.failure) {
        std::printf("invalid\n");
    } else if (const auto* e = std::get_if<ipc::Error>(&reply.values.at(0))) {
        std::printf("error %s %d\n", e->domain.c_str(), e->code);
    } else if (reply.values.size() == 1) {
        std::printf("ok\n");
    } else if (const auto* n = std::get_if<int32_t>(&reply.values[1])) {
        std::printf("ok %d\n", *n);
    } else if (const auto* b = std::get_if<ipc::Bytes>(&reply.values[1])) {
        std::printf("ok bytes %zu\n", b->size());
    }
    return 0;
}
