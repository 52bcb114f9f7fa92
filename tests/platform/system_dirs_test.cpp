/*
 * Checks where LogFilePath puts the log for an ordinary user under different TESSERA_LOG_DIR,
 * XDG_STATE_HOME and HOME values, and that root gets /var/log even when XDG_STATE_HOME is set.
 * EnvGuard changes variables for one loop pass and restores them in its destructor. LogFilePathAs
 * runs LogFilePath in a forked child, after switching to the wanted uid, and returns the child's
 * answer read from a pipe.
 */
#include "platform/system_dirs.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace tessera {
namespace {

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
public:
    // Only the first Set of a name saves its prior value, or its absence as nullopt, so repeated
    // Sets still restore what was there before the guard; a null value unsets the variable.
    void Set(const char* name, const char* value) {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~EnvGuard() {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

private:
    // The key is the variable name, and nullopt means the variable was unset before the guard.
    std::map<std::string, std::optional<std::string>> saved_;
};

// LogFilePath() as seen by a process running as `uid` (a child that drops to it).
std::string LogFilePathAs(uid_t uid) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // setuid is called only when the uid differs, so an unprivileged run still works for its
        // own uid. _exit skips the parent's exit handlers, which the child inherited.
        if (::geteuid() != uid && ::setuid(uid) != 0) ::_exit(1);
        const std::string path = LogFilePath();
        if (::write(fds[1], path.data(), path.size()) < 0) ::_exit(1);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[256];
    // This loop reads until EOF, which arrives once the child exits, because the parent has closed
    // its own write end. A child that fails writes nothing, so the result is an empty string.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

TEST(SystemDirs, LogPathByUserAndEnvironment) {
    const bool root = ::geteuid() == 0;
    const uid_t user = root ? 65534 : ::geteuid();  // as root, check the user case as nobody
    struct Case {
        const char* override_;
        const char* stateHome;
        const char* home;
        uid_t uid;
        std::string expected;
    };
    // Absolute TESSERA_LOG_DIR wins, and its trailing slash does not double. A relative override
    // or a relative XDG_STATE_HOME is ignored in favour of HOME/.local/state.
    const Case cases[] = {
        {"/srv/logs/", nullptr, "/home/u", user, "/srv/logs/Lockwarden.log"},
        {"relative", nullptr, "/home/u", user, "/home/u/.local/state/Lockwarden.log"},
        {nullptr, "/x/state", "/home/u", user, "/x/state/Lockwarden.log"},
        {nullptr, "not/absolute", "/home/u", user, "/home/u/.local/state/Lockwarden.log"},
        {nullptr, nullptr, "/home/u/", user, "/home/u/.local/state/Lockwarden.log"},
    };
    for (const Case& c : cases) {
        // A new guard for each pass means each case starts from the original environment.
        EnvGuard env;
        env.Set("TESSERA_LOG_DIR", c.override_);
        env.Set("XDG_STATE_HOME", c.stateHome);
        env.Set("HOME", c.home);
        EXPECT_EQ(LogFilePathAs(c.uid), c.expected) << (c.override_ ? c.override_ : "-");
    }
    // Root is checked in this process directly; XDG_STATE_HOME is set to show that root ignores
    // it.
    if (root) {
        EnvGuard env;
        env.Set("TESSERA_LOG_DIR", nullptr);
        env.Set("XDG_STATE_HOME", "/x/state");
        EXPECT_EQ(LogDirectory(), "/var/log");
        EXPECT_EQ(LogFilePath(), "/var/log/Lockwarden.log");
    }
}

}  // namespace
}  // namespace tessera
