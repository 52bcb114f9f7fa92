// Progress of a format run: the create dialog registers a sink before its worker starts; the
// FAT writer and volume creation report through InitProgress / UpdateProgress.
#pragma once

#include <cstdint>

namespace tessera {

class FormatProgressSink {
public:
    virtual ~FormatProgressSink() = default;
    // The run covers this many sectors (low 32 bits of the total).
    virtual void ProgressStarted(uint32_t totalSectors) = 0;
    // Position in 1/10000 of the total (done × 10000 ÷ total).
    virtual void ProgressChanged(uint32_t permyriad) = 0;
};

// Registers the sink (nullptr: progress goes nowhere); returns the previous one.
FormatProgressSink* SetFormatProgressSink(FormatProgressSink* sink);

// Stores the total and tells the sink.
void InitProgress(uint64_t totalSectors);
// Tells the sink done × 10000 ÷ total; nothing while no total is set.
void UpdateProgress(uint64_t sectorsDone);

}  // namespace tessera
