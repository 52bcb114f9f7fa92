#include "log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <mutex>
#include <new>
#include <string>

#include "platform/code_page.h"
#include "platform/system_dirs.h"

namespace tessera {

struct LogContext {
    char sourcePath[512];
    char functionName[256];
    char timeText[64];
    int32_t line;
    int32_t threshold;
    int32_t messageLevel;
    int fd;
    char lineBuffer[1024];
    bool echo;
    std::recursive_mutex lock;
    int32_t maxSize;
    char fileName[4096];  // full path; a longer path is refused rather than cut
};

LogContext* g_pLog = nullptr;

namespace {

// Logging a failure must not change the error number the caller goes on to report.
struct ErrnoKeeper {
    int saved = errno;
    ~ErrnoKeeper() { errno = saved; }
};

std::atomic<LogContext*> g_currentLog{nullptr};

constexpr char kBanner[] =
    "\r\n\r\n====================================  START NEW LOG  "
    "====================================\r\n";
static_assert(sizeof kBanner - 1 == 95);

// Printed level names, fixed 20-byte slots.
constexpr char kLevelNames[7][20] = {"NONE", "UNKNOW", "ERROR", "WARNING", "INFO", "OTHER", "DEBUG"};

const char* LevelName(int level) {
    return (level >= 0 && level < 7) ? kLevelNames[level] : kLevelNames[LOG_UNKNOWN];
}

void CopyText(char* dst, size_t size, const char* src) {
    std::snprintf(dst, size, "%s", src ? src : "");
}

// Creates the missing folders of the path's directory part (the file name is not touched).
void CreateParentDirectories(const char* path) {
    std::string dir(path);
    const size_t slash = dir.rfind('/');
    if (slash == std::string::npos || slash == 0) return;
    dir.resize(slash);
    for (size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos == dir.size() || dir[pos] == '/') {
            const std::string part = dir.substr(0, pos);
            if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return;
        }
    }
}

// Opens (creating) the log file for appending: owner-only, never through a symbolic link,
// only a regular file.
int OpenLogFile(const char* path) {
    int fd = ::open(path, O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    ::fcntl(fd, F_SETFL, O_APPEND);
    return fd;
}

void WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // write errors are ignored
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void FormatTime(LogContext* log) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::snprintf(log->timeText, sizeof log->timeText, "[%02d/%02d/%4d,%2.2d:%2.2d:%2.2d] ",
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Everything up to and including the second-last '/' is cut; fewer than two: the whole path.
const char* ShortSource(const char* path) {
    const char* last = std::strrchr(path, '/');
    if (!last) return path;
    for (const char* p = last; p > path;) {
        --p;
        if (*p == '/') return p + 1;
    }
    return path;
}

// Assembles level name, source field and arrow in the zeroed line buffer; returns its length.
size_t AssembleHeader(LogContext* log, int level) {
    std::memset(log->lineBuffer, 0, sizeof log->lineBuffer);
    char source[600];
    std::snprintf(source, sizeof source, "%s:%d", ShortSource(log->sourcePath), log->line);
    const int n = std::snprintf(log->lineBuffer, sizeof log->lineBuffer, "%-6s  -  %-15s  ->>  ",
                                LevelName(level), source);
    return n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof log->lineBuffer - 1);
}

void WriteLine(LogContext* log) {
    FormatTime(log);
    if (log->fd >= 0) {
        WriteAll(log->fd, log->timeText, std::strlen(log->timeText));
        WriteAll(log->fd, log->lineBuffer, std::strlen(log->lineBuffer));
        WriteAll(log->fd, "\r\n", 2);
    }
    if (log->echo) std::printf("%s \n", log->lineBuffer);
}

// Formats the message behind the header, cut to the line buffer.
void FormatMessage(LogContext* log, size_t headerLength, const char* format, va_list args) {
    std::vsnprintf(log->lineBuffer + headerLength, sizeof log->lineBuffer - headerLength, format,
                   args);
}

// Places narrow text behind the header, as many bytes as fit; a cut never splits a UTF-8
// character.
void PlaceText(LogContext* log, size_t headerLength, const std::string& text) {
    size_t room = sizeof log->lineBuffer - 1 - headerLength;
    size_t n = std::min(room, text.size());
    if (n < text.size() && AnsiCodePageIsUtf8())
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    std::memcpy(log->lineBuffer + headerLength, text.data(), n);
    log->lineBuffer[headerLength + n] = '\0';
}

}  // namespace

LogContext* LogOpen(const char* path, int maxSize) {
    if (!path) return nullptr;
    auto* log = new (std::nothrow) LogContext{};
    if (!log) return nullptr;
    log->fd = -1;
    log->maxSize = maxSize < 1024 ? 1024 : maxSize;
    if (std::strlen(path) >= sizeof log->fileName) {
        std::printf("Could not open file (error %d)\n", ENAMETOOLONG);
        delete log;
        return nullptr;
    }
    CopyText(log->fileName, sizeof log->fileName, path);
    CreateParentDirectories(log->fileName);
    log->fd = OpenLogFile(log->fileName);
    if (log->fd < 0) {
        std::printf("Could not open file (error %d)\n", errno);
        delete log;
        return nullptr;
    }
    LogCheckSize(log);
    if (log->fd >= 0) WriteAll(log->fd, kBanner, sizeof kBanner - 1);
    return log;
}

void LogClose(LogContext* log) {
    if (!log) return;
    LogContext* expected = log;
    g_currentLog.compare_exchange_strong(expected, nullptr);
    if (log->fd >= 0) ::close(log->fd);
    delete log;
}

int LogSetThreshold(LogContext* log, int level) {
    if (!log) return -1;
    std::lock_guard guard(log->lock);
    log->threshold = level;
    return 0;
}

int LogGetThreshold(LogContext* log) {
    if (!log) return LOG_NONE;
    std::lock_guard guard(log->lock);
    return log->threshold;
}

LogContext* LogSetEcho(LogContext* log, bool echo) {
    if (!log) return nullptr;
    std::lock_guard guard(log->lock);
    log->echo = echo;
    return log;
}

int LogLock(LogContext* log) {
    if (log) log->lock.lock();
    return 0;
}

int LogUnlock(LogContext* log) {
    if (log) log->lock.unlock();
    return 0;
}

void LogSetCurrent(LogContext* log) { g_currentLog.store(log); }

void LogSetCallSite(LogContext* log, const char* file, const char* function, int line, int level) {
    if (!log) return;
    CopyText(log->sourcePath, sizeof log->sourcePath, file);
    CopyText(log->functionName, sizeof log->functionName, function);
    log->line = line;
    log->messageLevel = level;
}

void LogCheckSize(LogContext* log) {
    if (!log || log->fd < 0) return;
    std::lock_guard guard(log->lock);
    struct stat st {};
    if (::fstat(log->fd, &st) != 0 || st.st_size < log->maxSize) return;
    ::close(log->fd);
    log->fd = -1;
    const std::string backup = std::string(log->fileName) + ".bak.log";
    ::unlink(backup.c_str());
    ::rename(log->fileName, backup.c_str());
    log->fd = OpenLogFile(log->fileName);
    if (log->fd < 0) std::printf("Could not open file (error %d)\n", errno);
}

int LogPrint(LogContext* log, int level, const char* format, ...) {
    const ErrnoKeeper keepErrno;
    va_list args;
    va_start(args, format);
    if (!log) {
        char local[1023];
        std::vsnprintf(local, sizeof local, format, args);
        va_end(args);
        std::printf("%s\n", local);
        return -1;
    }
    std::lock_guard guard(log->lock);
    const size_t header = AssembleHeader(log, level);
    LogCheckSize(log);
    if (level <= log->threshold) {
        FormatMessage(log, header, format, args);
        WriteLine(log);
    }
    va_end(args);
    return 0;
}

// The current log's line header, assembled under the lock the call site took. Without a log,
// or when the message level is above the threshold (the lock is then released), nothing is
// to be written and `result` holds what the print returns.
static LogContext* BeginCurrentLine(size_t& header, int& result) {
    LogContext* log = g_currentLog.load();
    result = log ? 0 : -1;
    if (!log) return nullptr;
    if (log->messageLevel > log->threshold) {
        log->lock.unlock();
        return nullptr;
    }
    header = AssembleHeader(log, log->messageLevel);
    LogCheckSize(log);
    return log;
}

int LogPrintCurrent(const char* format, ...) {
    const ErrnoKeeper keepErrno;
    size_t header = 0;
    int result = 0;
    LogContext* log = BeginCurrentLine(header, result);
    if (!log) return result;
    va_list args;
    va_start(args, format);
    FormatMessage(log, header, format, args);
    va_end(args);
    WriteLine(log);
    log->lock.unlock();
    return 0;
}

int LogPrintCurrentW(const wchar_t* format, ...) {
    const ErrnoKeeper keepErrno;
    size_t header = 0;
    int result = 0;
    LogContext* log = BeginCurrentLine(header, result);
    if (!log) return result;
    wchar_t wide[1024] = {};
    va_list args;
    va_start(args, format);
    std::vswprintf(wide, 1024, format, args);  // a cut message stays as far as it got
    va_end(args);
    wide[1023] = L'\0';
    PlaceText(log, header, WideToAnsi(wide));
    WriteLine(log);
    log->lock.unlock();
    return 0;
}

namespace log_detail {

void EnterCallSite(const char* file, const char* function, int line, int level) {
    const ErrnoKeeper keepErrno;
    LogContext* log = g_pLog;
    if (!log) {
        // Without a log there is no lock to hand over: the print that follows is a no-op.
        LogSetCurrent(nullptr);
        return;
    }
    LogLock(log);
    LogSetCallSite(log, file, function, line, level);
    LogSetCurrent(log);
}

void TraceCallSite(const char* file, const char* function, int line, const char* format,
                   const char* name) {
    const ErrnoKeeper keepErrno;
    LogContext* log = g_pLog;
    if (!log || LogGetThreshold(log) != LOG_DEBUG) return;
    LogLock(log);
    LogSetCallSite(log, file, function, line, LOG_DEBUG);
    LogPrint(log, LOG_DEBUG, format, name);
    LogUnlock(log);
}

}  // namespace log_detail

CZelkLog::CZelkLog() {
    const std::string dir = LogDirectory();
    if (!dir.empty()) {
        const std::string path = (dir == "/" ? std::string() : dir) + "/" + kLogFileName;
        g_pLog = LogOpen(path.c_str(), kLogMaxSize);
    }
    LogSetThreshold(g_pLog, LOG_DEBUG);
    log_detail::EnterCallSite(__FILE__, "CZelkLog::CZelkLog", __LINE__, LOG_INFO);
    LogPrintCurrent("LOG System work Fine");
}

namespace {
// Opens the process's log before anything else runs: the lowest user priority puts it ahead of
// every other static object of the program.
CZelkLog g_zelkLog __attribute__((init_priority(101)));
}  // namespace

}  // namespace tessera
