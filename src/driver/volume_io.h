// Reads and writes of any size and alignment on the decrypted data area of a mounted volume.
// Whole 512-byte units are encrypted as XTS data units numbered by their absolute sector on the
// host; a partial unit is read, decrypted, merged and written back whole.
// Safe from several threads at once: each call takes a key context of its own from a pool.
// Large transfers are split over helper threads (one per further core), each with its own
// key context, so the host I/O and the cipher of one request use every core.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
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
    // As Read, into a buffer from malloc that the caller frees (also on failure, when set):
    // data read ahead is handed over as it stands, without a copy.
    ssize_t ReadAllocated(uint8_t** out, size_t size, uint64_t offset);
    // Bytes written, or -errno (-EROFS read-only, -ENOSPC at or past the end).
    ssize_t Write(const uint8_t* data, size_t size, uint64_t offset);
    // As Write, but whole units are encrypted in `data` itself, which the caller gives up (its
    // content is undefined afterwards): saves a copy of every request.
    ssize_t WriteConsuming(uint8_t* data, size_t size, uint64_t offset);
    // Writes the host's cached data out; 0 or -errno.
    int Flush();

private:
    // A key context (a clone of the volume's) and a buffer, used by one call at a time.
    struct Worker {
        KeyContextPtr key;
        std::vector<uint8_t> scratch;
    };
    // A run of whole units: read and decrypted, or encrypted and written.
    struct Piece {
        uint8_t* buf;
        uint64_t areaOffset;
        size_t bytes;
        bool write;
        int error;  // 0 or errno
    };
    // A thread with a key context of its own that runs one piece at a time for a caller.
    struct Helper {
        KeyContextPtr key;
        std::mutex lock;
        std::condition_variable wake;
        Piece* piece = nullptr;  // set by the caller, cleared when done or taken back
        bool running = false;    // the helper has begun the piece
        bool stop = false;
        std::thread thread;
    };

    // The units after the last large sequential read, fetched and decrypted by a helper while
    // the caller hands the data on. Used only when no write began since it was started.
    struct ReadAhead {
        std::mutex lock;  // held by the read that uses or starts it
        Helper* helper = nullptr;  // set while it owns a helper
        Piece piece{};
        struct Free {
            void operator()(uint8_t* p) const { std::free(p); }
        };
        std::unique_ptr<uint8_t, Free> buf;  // from malloc, so that it can be handed over
        size_t capacity = 0;
        uint64_t epoch = 0;
        uint64_t lastEnd = UINT64_MAX;  // where the last large read ended
    };

    std::unique_ptr<Worker> TakeWorker();
    void ReturnWorker(std::unique_ptr<Worker> worker);
    void StartHelpers();
    void HelperLoop(Helper& h);
    void RunPiece(Piece& p, KeyContext& key);
    // Runs whole units at a unit-aligned area offset, split over idle helpers when large;
    // 0 or errno.
    int RunUnits(Worker& w, uint8_t* buf, uint64_t areaOffset, size_t bytes, bool write);
    // Waits for the helper's piece; one it has not begun yet is taken back instead (false),
    // so that a helper kept off the processor by other work never holds a request up.
    bool FinishOrTakeBack(Helper& h);
    // With readAhead_.lock held: the read-ahead's data when it is what was asked for and
    // still current (true), and its helper given back either way.
    // Hands the buffer itself over through `handOver` when given, else copies into `out`.
    bool TakeReadAhead(uint8_t* out, uint8_t** handOver, size_t size, uint64_t offset);
    ssize_t ReadTo(uint8_t* out, uint8_t** allocated, size_t size, uint64_t offset);
    void StartReadAhead(uint64_t offset, size_t size);
    ssize_t WriteAt(Worker& w, uint8_t* buf, const uint8_t* data, size_t size,
                    uint64_t offset);

    int hostFd_;
    KeyContextPtr key_;  // the original; only cloned
    uint64_t areaStart_;
    uint64_t areaLength_;
    bool readOnly_;
    std::mutex poolLock_;
    std::vector<std::unique_ptr<Worker>> pool_;
    std::vector<std::unique_ptr<Helper>> helpers_;
    std::vector<Helper*> idleHelpers_;  // under poolLock_
    ReadAhead readAhead_;
    std::atomic<uint64_t> writeEpoch_{0};     // counts writes begun
    std::atomic<int> writesInFlight_{0};
    // Writes of partial units read and rewrite their neighbours' bytes: they run alone.
    std::shared_mutex partialLock_;
};

}  // namespace tessera
