/*
 * Sends user messages to a swappable reporter held in an atomic pointer. By default that reporter
 * prints "kind: text" lines on standard error.
 */
#include "platform/report.h"

#include <atomic>
#include <cstdio>

namespace tessera {
namespace {

const char* KindName(ReportKind kind) {
    switch (kind) {
        case ReportKind::Error: return "error";
        case ReportKind::Warning: return "warning";
        case ReportKind::Information: return "information";
    }
    // Reached only for a value outside the three enumerators.
    return "message";
}

class StderrReporter final : public Reporter {
public:
    void ReportText(ReportKind kind, const std::string& text) override {
        std::fprintf(stderr, "%s: %s\n", KindName(kind), text.c_str());
    }
    void ReportTextId(ReportKind kind, const std::string& key, int fallbackNumber) override {
        std::fprintf(stderr, "%s: %s (%d)\n", KindName(kind), key.c_str(), fallbackNumber);
    }
};

StderrReporter g_stderrReporter;
std::atomic<Reporter*> g_reporter{&g_stderrReporter};

}  // namespace

Reporter* SetReporter(Reporter* reporter) {
    // Installing nullptr puts back the standard-error reporter. The previous pointer is returned
    // so the caller can restore it, and an installed reporter must stay alive while calls may
    // still reach it.
    return g_reporter.exchange(reporter ? reporter : &g_stderrReporter);
}

void ReportText(ReportKind kind, const std::string& text) { g_reporter.load()->ReportText(kind, text); }

void ReportTextId(ReportKind kind, const std::string& key, int fallbackNumber) {
    g_reporter.load()->ReportTextId(kind, key, fallbackNumber);
}

}  // namespace tessera
