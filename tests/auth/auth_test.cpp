/*
 * Checks authorization references and the authorities that grant rights. A reference's external
 * form carries a subject (pid, process start time, uid) and a random part. It is accepted back
 * only when the subject matches the process on the other end of a socket. Right checks are made
 * against a rules authority built from a table and against polkit with an installed policy. Polkit
 * needs the global environment, which runs a set-up command with the policy and a test user before
 * any test. The command table maps commands to right names, default rules and prompts.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "Common/Common.h"
#include "platform/auth/auth.h"
#include "platform/ipc/peer.h"
#include "platform/log/log.h"

namespace tollvane::auth {
namespace {

// The same name is passed literally to the set-up command, and that user must exist for the polkit
// test.
constexpr const char* kTestUser = "tollvane-test";

class PolkitEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // Runs once before all tests. A non-zero exit from the set-up command fails the whole run.
        ASSERT_EQ(std::system(TOLLVANE_POLKIT_SETUP " " TOLLVANE_POLICY " tollvane-test"), 0)
            << "the polkit test set-up failed";
    }
};
// Registered during static initialization, so it runs before the first test. Google Test takes
// ownership of the environment.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PolkitEnvironment);

// The peer of one end of a socketpair: this process.
struct SelfPeer {
    int fds[2];
    std::optional<ipc::Peer> peer;
    // Both socket ends belong to this process, so the peer read from fds[0] is this process
    // itself.
    SelfPeer() {
        socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        peer = ipc::Peer::fromSocket(fds[0]);
    }
    ~SelfPeer() {
        close(fds[0]);
        close(fds[1]);
    }
};

TEST(Authorization, ExternalFormIsBoundToThePeer) {
    SelfPeer self;
    ASSERT_TRUE(self.peer);
    auto mine = Authorization::create();
    ASSERT_TRUE(mine);
    // The form round-trips with success, and the subject it carries is this process's pid, start
    // time and uid.
    ExternalForm form = mine->externalForm();
    int32_t status = 1;
    auto back = Authorization::fromExternalForm(form, *self.peer, &status);
    ASSERT_TRUE(back);
    EXPECT_EQ(status, kStatusSuccess);
    EXPECT_EQ(back->subject(), (Subject{getpid(), *ipc::processStartTime(getpid()), getuid()}));

    const std::array<uint8_t, 16> random{};
    const Subject real = mine->subject();
    // Each forged subject differs from the real peer in one field. The earlier-start-time case
    // stands for a reused pid, which only the start time tells apart.
    const struct {
        const char* name;
        Subject subject;
    } others[] = {
        {"another pid", {1, *ipc::processStartTime(1), real.uid}},
        {"another uid", {real.pid, real.startTime, real.uid + 1}},
        {"an earlier process with this pid", {real.pid, real.startTime - 1, real.uid}},
    };
    for (const auto& o : others) {
        EXPECT_FALSE(Authorization::fromExternalForm(Authorization::pack(o.subject, random),
                                                     *self.peer, &status))
            << o.name;
        EXPECT_EQ(status, kStatusInvalidRef) << o.name;
    }
    // Forms of length 0, 31 and 33 are rejected as bad parameters, not as invalid references. Each
    // is filled with the start of a real form.
    for (size_t size : {0, 31, 33}) {
        std::vector<uint8_t> bytes(size, 0);
        std::copy_n(form.begin(), std::min(size, form.size()), bytes.begin());
        EXPECT_FALSE(Authorization::fromExternalForm(bytes, *self.peer, &status)) << size;
        EXPECT_EQ(status, kStatusBadParameter) << size;
    }
}

TEST(Authorization, EachReferenceHasItsOwnRandomPart) {
    auto a = Authorization::create(), b = Authorization::create();
    ASSERT_TRUE(a && b);
    const ExternalForm fa = a->externalForm(), fb = b->externalForm();
    EXPECT_NE(fa, fb);
    // The first 16 bytes come from the process, so they match between two references made in the
    // same process. The remaining bytes differ.
    EXPECT_TRUE(std::equal(fa.begin(), fa.begin() + 16, fb.begin()));  // same process
}

TEST(Authority, BuiltInRulesFollowTheTable) {
    auto rules = createRulesAuthority(Common::defaultRules());
    // The subjects differ only in uid, 0 or 1000. Open and close are denied to the user and
    // granted to root. Status and bulk read are granted to the user, and an unknown right is
    // denied even to root.
    const Subject root{1, 0, 0}, user{1, 0, 1000};
    const struct {
        Subject subject;
        std::string right;
        int32_t status;
    } cases[] = {
        {root, "org.tollvane.openusb", kStatusSuccess},
        {user, "org.tollvane.openusb", kStatusDenied},
        {user, "org.tollvane.closeusb", kStatusDenied},
        {user, "org.tollvane.statususb", kStatusSuccess},
        {user, "org.tollvane.bulkreadusb", kStatusSuccess},
        {root, "org.tollvane.unknown", kStatusDenied},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rules->checkRight(c.subject, c.right, true), c.status)
            << c.right << " uid " << c.subject.uid;
}

// A process of the unprivileged test user, for polkit to look at.
struct UserProcess {
    pid_t pid = -1;
    uid_t uid = 0;
    // The child drops to the test user's group and then its uid, and sleeps until it is killed. If
    // the user is missing, pid stays -1 and the test's assertion stops it.
    UserProcess() {
        passwd* pw = getpwnam(kTestUser);
        if (!pw) return;
        uid = pw->pw_uid;
        pid = fork();
        if (pid == 0) {
            if (setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) _exit(1);
            pause();
            _exit(0);
        }
    }
    ~UserProcess() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

TEST(Authority, PolkitGrantsByTheInstalledPolicy) {
    log::LogCapture capture;
    auto polkit = createPolkitAuthority();
    UserProcess user;
    ASSERT_GT(user.pid, 0);
    // Let the child drop its privileges before polkit looks at it.
    for (int i = 0; i < 200; ++i) {
        char path[64];
        snprintf(path, sizeof path, "/proc/%d", user.pid);
        struct stat st {};
        if (stat(path, &st) == 0 && st.st_uid == user.uid) break;
        usleep(5000);
    }
    // The test itself runs as root. Its subject is built with uid 0, and the forked child supplies
    // the unprivileged subject.
    const Subject root{getpid(), *ipc::processStartTime(getpid()), 0};
    const Subject unprivileged{user.pid, *ipc::processStartTime(user.pid), user.uid};
    const struct {
        const Subject* subject;
        const char* right;
        int32_t status;
    } cases[] = {
        {&root, "org.tollvane.openusb", kStatusSuccess},
        {&root, "org.tollvane.statususb", kStatusSuccess},
        {&unprivileged, "org.tollvane.openusb", kStatusDenied},
        {&unprivileged, "org.tollvane.closeusb", kStatusDenied},
        {&unprivileged, "org.tollvane.statususb", kStatusSuccess},
        {&unprivileged, "org.tollvane.bulkreadusb", kStatusSuccess},
    };
    for (const auto& c : cases)
        EXPECT_EQ(polkit->checkRight(*c.subject, c.right, true), c.status)
            << c.right << " uid " << c.subject->uid;
    // An action polkit does not know is refused, never granted.
    EXPECT_NE(polkit->checkRight(root, "org.tollvane.nosuchright", true), kStatusSuccess);
}

TEST(Rights, SetupChecksAndNeverChangesTheRights) {
    log::LogCapture capture;
    auto polkit = createPolkitAuthority();
    auto me = Authorization::create();
    ASSERT_TRUE(me);
    auto first = Common::setupAuthorizationRights(*me, *polkit);
    // Running the set-up twice reports the same missing rights, so the check defines nothing.
    // Every right in the table must already be defined in polkit.
    auto second = Common::setupAuthorizationRights(*me, *polkit);
    EXPECT_TRUE(first.authorityReachable);
    EXPECT_TRUE(first.missing.empty());
    EXPECT_EQ(first.missing, second.missing);
    Common::enumerateRightsUsingBlock([&](const std::string& name, const std::string&,
                                          const std::string&) {
        EXPECT_EQ(polkit->rightDefined(name), true) << name;
    });
    // A right the authority does not know is reported, not invented.
    auto rules = createRulesAuthority({{"org.tollvane.openusb", "authenticate-admin"}});
    auto partial = Common::setupAuthorizationRights(*me, *rules);
    EXPECT_EQ(partial.missing.size(), 6u);
    EXPECT_EQ(rules->rightDefined("org.tollvane.statususb"), false);
    EXPECT_TRUE(capture.contains(log::Channel::System, "org.tollvane.statususb"));
}

TEST(Rights, TableHasTheRightNamesRulesAndPrompts) {
    const auto& info = Common::commandInfo();
    // Seven commands map to rights. An unknown command maps to the empty string, and
    // killVDCAssistant is found through the Direct table. Every default rule is either allow or
    // authenticate-admin.
    ASSERT_EQ(info.size(), 7u);
    EXPECT_EQ(Common::authorizationRightForCommand(commands::kOpen), "org.tollvane.openusb");
    EXPECT_EQ(info.at(std::string(commands::kClose)).authRightDefault, "authenticate-admin");
    EXPECT_EQ(info.at(std::string(commands::kWriteDsp)).authRightDescription,
              "Try to write USB DSP data.");
    EXPECT_EQ(Common::authorizationRightForCommand("nosuchcommand:"), "");
    EXPECT_EQ(Common::authorizationRightForCommand(commands::kKillVDCAssistant,
                                                   Common::Table::Direct),
              "org.tollvane.killVDCAssistant");
    int rows = 0;
    Common::enumerateRightsUsingBlock(
        [&](const std::string&, const std::string& rule, const std::string&) {
            ++rows;
            EXPECT_TRUE(rule == "allow" || rule == "authenticate-admin");
        });
    EXPECT_EQ(rows, 7);
}

}  // namespace
}  // namespace tollvane::auth
