/*
 * Keeps the registered sink and the run's total in atomics read on every call. UpdateProgress
 * reports only after InitProgress has set a nonzero total.
 */
#include "engine/format_progress.h"

#include <atomic>

namespace tessera {
namespace {

std::atomic<FormatProgressSink*> g_sink{nullptr};
std::atomic<uint64_t> g_total{0};

}  // namespace

FormatProgressSink* SetFormatProgressSink(FormatProgressSink* sink) { return g_sink.exchange(sink); }

void InitProgress(uint64_t totalSectors) {
    g_total = totalSectors;
    if (FormatProgressSink* sink = g_sink.load()) {
        sink->ProgressStarted(static_cast<uint32_t>(totalSectors));
    }
}

void UpdateProgress(uint64_t sectorsDone) {
    uint64_t total = g_total.load();
    FormatProgressSink* sink = g_sink.load();
    if (!sink || total == 0) return;
    // For example, 5000 of 20000 sectors gives 2500.
    sink->ProgressChanged(static_cast<uint32_t>(sectorsDone * 10000 / total));
}

}  // namespace tessera
