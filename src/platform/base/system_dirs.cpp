/*
 * Works out the home directory, the log directory and the log file path from environment variables
 * and the password database, and accepts only absolute paths.
 */
#include "platform/system_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tessera {
namespace {

std::string AbsoluteEnv(const char* name) {
    const char* v = std::getenv(name);
    // An unset or relative value counts as absent; trailing slashes are trimmed, but a lone "/" is
    // kept.
    if (!v || v[0] != '/') return {};
    std::string s(v);
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

std::string HomeDirectory() {
    if (std::string home = AbsoluteEnv("HOME"); !home.empty()) return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system sets no limit, so a 16 KiB buffer is used instead.
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* result = nullptr;
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &result) == 0 && result &&
        result->pw_dir && result->pw_dir[0] == '/')
        return result->pw_dir;
    return {};
}

std::string LogDirectory() {
    if (std::string dir = AbsoluteEnv("TESSERA_LOG_DIR"); !dir.empty()) return dir;
    // Root logs to /var/log unless TESSERA_LOG_DIR is set.
    if (geteuid() == 0) return "/var/log";
    if (std::string dir = AbsoluteEnv("XDG_STATE_HOME"); !dir.empty()) return dir;
    const std::string home = HomeDirectory();
    if (home.empty()) return {};
    // A home of "/" is treated as empty so that the result is "/.local/state" and not
    // "//.local/state".
    return (home == "/" ? "" : home) + "/.local/state";
}

std::string LogFilePath() {
    const std::string dir = LogDirectory();
    if (dir.empty()) return {};
    return (dir == "/" ? "" : dir) + "/Lockwarden.log";
}

}  // namespace tessera
