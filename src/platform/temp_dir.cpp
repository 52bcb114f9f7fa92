/*
 * Provides a per-user private folder and writes files into it without following links.
 * PrivateTempDir picks a path from the environment and has EnsurePrivateDir create or vet it,
 * falling back to a mkdtemp folder that is remembered for the run. WritePrivateFile replaces a
 * file's whole contents and removes the file on any failure.
 */
#include "platform/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "log/log.h"
#include "platform/unique_fd.h"

namespace tessera {
namespace {

std::string TrimSlashes(std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

bool EnsurePrivateDir(const std::string& path) {
    if (path.empty()) return false;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        LOG_MSG(LOG_ERROR, "cannot create folder %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    struct stat st {};
    // Uses lstat rather than stat, so a symlink to a directory fails the S_ISDIR check below.
    if (::lstat(path.c_str(), &st) != 0) {
        LOG_MSG(LOG_ERROR, "cannot inspect folder %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    // Mode bits 077 are group and other access; if any of them is set, an existing folder is
    // rejected.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        LOG_MSG(LOG_ERROR,
                "%s is not a private folder of this user (type/owner/mode %o/%u/%o); not used",
                path.c_str(), st.st_mode & S_IFMT, st.st_uid, st.st_mode & 07777);
        return false;
    }
    return true;
}

std::string PrivateTempDir() {
    const char* over = std::getenv("TESSERA_TEMP_DIR");
    if (over && over[0] == '/') {
        std::string dir = TrimSlashes(over);
        return EnsurePrivateDir(dir) ? dir : std::string();
    }
    const char* tmp = std::getenv("TMPDIR");
    const std::string base = TrimSlashes(tmp && tmp[0] == '/' ? tmp : "/tmp");
    const std::string dir =
        (base == "/" ? std::string() : base) + "/tessera-" + std::to_string(::geteuid());
    if (EnsurePrivateDir(dir)) return dir;

    // The usual name is taken by someone else: a fresh folder, kept for the rest of the run.
    static std::mutex mutex;
    static std::string fallback;
    std::lock_guard lock(mutex);
    // The remembered folder is checked again on each call and replaced when it no longer passes.
    if (fallback.empty() || !EnsurePrivateDir(fallback)) {
        std::string pattern = dir + "-XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            LOG_MSG(LOG_ERROR, "cannot create a private temporary folder in %s: %s", base.c_str(),
                    std::strerror(errno));
            return {};
        }
        fallback = pattern;
        LOG_MSG(LOG_WARNING, "using temporary folder %s", fallback.c_str());
    }
    return fallback;
}

bool WritePrivateFile(const std::string& path, const void* data, size_t size, mode_t mode) {
    // O_NOFOLLOW refuses a link as the last component, and O_NONBLOCK keeps a FIFO from blocking
    // the open; fstat then turns away anything that is not a regular file.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        LOG_MSG(LOG_ERROR, "cannot write file %s: %s", path.c_str(),
                fd ? "not a regular file" : std::strerror(errno));
        return false;
    }
    // Truncation drops older, longer contents, and fchmod applies the mode to a file that already
    // existed, since the mode given to open counts only on creation.
    bool ok = ::ftruncate(fd.get(), 0) == 0 && ::fchmod(fd.get(), mode) == 0;
    const char* p = static_cast<const char*>(data);
    size_t left = ok ? size : 0;
    while (left > 0) {
        const ssize_t n = ::write(fd.get(), p, left);
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write counts as a failure, so the loop cannot spin forever.
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // An error reported by close also counts as a failed write.
    if (!fd.reset()) ok = false;
    if (!ok) {
        LOG_MSG(LOG_ERROR, "cannot write file %s: %s", path.c_str(), std::strerror(errno));
        ::unlink(path.c_str());
    }
    return ok;
}

}  // namespace tessera
