// The process's diagnostic log: one text file, one recursive lock, fixed line format.
// Every layer logs through LOG_MSG / LOG_ENTER / LOG_EXIT; a missing log makes them no-ops.
#pragma once

#include <cstdarg>
#include <cstdint>

namespace tessera {

enum LogLevel : int {
    LOG_NONE = 0,
    LOG_UNKNOWN = 1,
    LOG_ERROR = 2,
    LOG_WARNING = 3,
    LOG_INFO = 4,
    LOG_OTHER = 5,
    LOG_DEBUG = 6,
};

inline constexpr int kLogMaxSize = 20971520;  // 20 MiB, then the file is rotated
inline constexpr const char* kLogFileName = "Lockwarden.log";

struct LogContext;  // defined in log.cpp; allocated by LogOpen

LogContext* LogOpen(const char* path, int maxSize);
void LogClose(LogContext* log);
int LogSetThreshold(LogContext* log, int level);
int LogGetThreshold(LogContext* log);
LogContext* LogSetEcho(LogContext* log, bool echo);
int LogLock(LogContext* log);
int LogUnlock(LogContext* log);
void LogSetCurrent(LogContext* log);
// Records the call site on the log (caller holds the lock).
void LogSetCallSite(LogContext* log, const char* file, const char* function, int line, int level);
int LogPrint(LogContext* log, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
int LogPrintCurrent(const char* format, ...) __attribute__((format(printf, 1, 2)));
int LogPrintCurrentW(const wchar_t* format, ...);
void LogCheckSize(LogContext* log);

// The one log of the process; empty when it could not be opened.
extern LogContext* g_pLog;

// Opens g_pLog during static initialisation (one static instance in log.cpp).
class CZelkLog {
public:
    CZelkLog();
};

namespace log_detail {
void EnterCallSite(const char* file, const char* function, int line, int level);
void TraceCallSite(const char* file, const char* function, int line, const char* format,
                   const char* name);
}  // namespace log_detail

}  // namespace tessera

// LOG_MSG(level, format, ...): one line at the level; takes and releases the log's lock.
#define LOG_MSG(level, ...)                                                                \
    do {                                                                                   \
        ::tessera::log_detail::EnterCallSite(__FILE__, __func__, __LINE__, (level));       \
        ::tessera::LogPrintCurrent(__VA_ARGS__);                                           \
    } while (0)

// LOG_ENTER / LOG_EXIT(name): entry and exit traces, only when the threshold is exactly DEBUG.
#define LOG_ENTER(name)                                                                    \
    ::tessera::log_detail::TraceCallSite(__FILE__, __func__, __LINE__,                     \
                                         "Enter function >>>>>>>:%s", (name))
#define LOG_EXIT(name)                                                                     \
    ::tessera::log_detail::TraceCallSite(__FILE__, __func__, __LINE__,                     \
                                         "Exit function:<<<<<<<<%s", (name))
