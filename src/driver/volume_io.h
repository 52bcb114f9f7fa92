// Reads and writes of any size and alignment on the decrypted data area of a mounted volume.
// Whole 512-byte units are encrypted as XTS data units numbered by their absolute sector on the
// host; a partial unit is read, decrypted, merged and written back whole.
// Safe from several threads at once: each call takes a key context of its own from a pool.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "engine/key_context.h"

namespace tessera {

class VolumeIo {
public:
    // `hostFd` stays owned by the caller; `areaStart` is the data area's absolute byte offset
    // on the host and `areaLength` its size (both multiples of 512).
    VolumeIo(int hostFd, KeyContextPtr key, uint64_t areaStart, uint64_t areaLength,
             bool readOnly);
    ~VolumeIo();
    VolumeIo(const VolumeIo&) = delete;
    VolumeIo& operator=(const VolumeIo&) = delete;

    uint64_t size() const { return areaLength_; }
    bool readOnly() const { return readOnly_; }

    // Bytes read (short only at the end of the area), or -errno.
    ssize_t Read(uint8_t* out, size_t size, uint64_t offset);
    // Bytes written, or -errno (-EROFS read-only, -ENOSPC at or past the end).
    ssize_t Write(const uint8_t* data, size_t size, uint64_t offset);
    // Writes the host's cached data out; 0 or -errno.
    int Flush();

private:
    // A key context (a clone of the volume's) and a buffer, used by one call at a time.
    struct Worker {
        KeyContextPtr key;
        std::vector<uint8_t> scratch;
    };
    std::unique_ptr<Worker> TakeWorker();
    void ReturnWorker(std::unique_ptr<Worker> worker);
    bool ReadUnits(Worker& w, uint8_t* buf, uint64_t areaOffset, size_t bytes);

    int hostFd_;
    KeyContextPtr key_;  // the original; only cloned
    uint64_t areaStart_;
    uint64_t areaLength_;
    bool readOnly_;
    std::mutex poolLock_;
    std::vector<std::unique_ptr<Worker>> pool_;
    // Writes of partial units read and rewrite their neighbours' bytes: they run alone.
    std::shared_mutex partialLock_;
};

}  // namespace tessera
