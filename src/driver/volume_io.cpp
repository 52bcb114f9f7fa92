/*
 * Clips each read and write to the data area, widens unaligned requests to whole 512-byte units,
 * and encrypts or decrypts those units numbered by their absolute host offset. Each call borrows a
 * Worker (a cloned key context and a scratch buffer) from a pool under poolLock_ and returns it
 * when done. RunUnits splits large runs into pieces for idle helper threads; the caller's thread
 * runs the first piece and takes back any piece a helper has not begun. A large read that follows
 * the previous one starts a read-ahead on a helper, and writeEpoch_ makes that data stale once a
 * write begins. partialLock_ lets reads and whole-unit writes run together, while a partial-unit
 * write runs alone.
 */
#include "driver/volume_io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/crypto.h"
#include "platform/block_device.h"

namespace tessera {
namespace {
// Encryption data unit size: a unit's number is its absolute host byte offset divided by this.
constexpr uint64_t kUnit = 512;
// Below this a piece is not worth waking a helper for.
constexpr size_t kMinPiece = 128 * 1024;
// Also sizes the fixed arrays in RunUnits: taken[kMaxHelpers] and pieces[kMaxHelpers + 1].
constexpr unsigned kMaxHelpers = 3;
}  // namespace

VolumeIo::VolumeIo(int hostFd, KeyContextPtr key, uint64_t areaStart, uint64_t areaLength,
                   bool readOnly)
    : hostFd_(hostFd),
      key_(std::move(key)),
      areaStart_(areaStart),
      areaLength_(areaLength),
      readOnly_(readOnly) {
    StartHelpers();
}

VolumeIo::~VolumeIo() {
    // HelperLoop checks stop before it looks at the piece, so a pending read-ahead piece is
    // finished or taken back before any helper is told to stop.
    if (readAhead_.helper) FinishOrTakeBack(*readAhead_.helper);
    // Every key context is wiped as it is freed.
    for (auto& h : helpers_) {
        {
            std::lock_guard lock(h->lock);
            h->stop = true;
        }
        h->wake.notify_one();
    }
    // Joined only after every helper has been signalled, so they all wind down at the same time.
    for (auto& h : helpers_) h->thread.join();
}

void VolumeIo::StartHelpers() {
    const unsigned cores = std::thread::hardware_concurrency();
    // Example: 8 cores give min(7, 3) = 3 helpers and 2 cores give 1; one core, or 0 when the
    // count is unknown, gives none, and every piece then runs on the caller's thread.
    const unsigned count = cores > 1 ? std::min(cores - 1, kMaxHelpers) : 0;
    for (unsigned i = 0; i < count; ++i) {
        auto h = std::make_unique<Helper>();
        h->key = CloneKeyContext(*key_);
        if (!h->key) break;  // no more locked memory: fewer helpers, same results
        Helper* raw = h.get();
        // The thread keeps a raw pointer; the Helper is heap-allocated, so its address stays valid
        // after the unique_ptr is moved into helpers_.
        h->thread = std::thread([this, raw] { HelperLoop(*raw); });
        idleHelpers_.push_back(raw);
        helpers_.push_back(std::move(h));
    }
}

void VolumeIo::HelperLoop(Helper& h) {
    std::unique_lock lock(h.lock);
    for (;;) {
        // stop is checked first, so a piece that is set together with stop is never run.
        h.wake.wait(lock, [&] { return h.piece != nullptr || h.stop; });
        if (h.stop) return;
        // Set under the lock before it is dropped: FinishOrTakeBack then finds either an unstarted
        // piece it may take back or a running one to wait for, never a state between the two.
        h.running = true;
        lock.unlock();
        RunPiece(*h.piece, *h.key);
        lock.lock();
        // Clearing piece and notifying wakes a FinishOrTakeBack that waits for piece == nullptr.
        h.piece = nullptr;
        h.running = false;
        h.wake.notify_all();
    }
}

// A pooled worker is reused if there is one; otherwise a new clone is made. Null when cloning
// fails, which callers turn into -ENOMEM. Workers are only pushed back, so the pool keeps as many
// as the most calls that ran at once.
std::unique_ptr<VolumeIo::Worker> VolumeIo::TakeWorker() {
    {
        std::lock_guard lock(poolLock_);
        if (!pool_.empty()) {
            auto w = std::move(pool_.back());
            pool_.pop_back();
            return w;
        }
    }
    auto w = std::make_unique<Worker>();
    std::lock_guard lock(poolLock_);  // cloning reads the original's handles
    w->key = CloneKeyContext(*key_);
    if (!w->key) return nullptr;
    return w;
}

void VolumeIo::ReturnWorker(std::unique_ptr<Worker> worker) {
    std::lock_guard lock(poolLock_);
    pool_.push_back(std::move(worker));
}

void VolumeIo::RunPiece(Piece& p, KeyContext& key) {
    // The unit number comes from the absolute host offset: areaStart_ 131072 and areaOffset 1024
    // give unit 258.
    const uint64_t hostOffset = areaStart_ + p.areaOffset;
    p.error = 0;
    if (p.write) {
        EncryptUnits(p.buf, hostOffset / kUnit, p.bytes / kUnit, key);
        // errno can be 0 after a short transfer; EIO is used then so that the error is never 0.
        if (!DeviceWrite(hostFd_, p.buf, p.bytes, hostOffset)) p.error = errno ? errno : EIO;
    } else {
        if (DeviceRead(hostFd_, p.buf, p.bytes, hostOffset))
            DecryptUnits(p.buf, hostOffset / kUnit, p.bytes / kUnit, key);
        else
            p.error = errno ? errno : EIO;
    }
}

int VolumeIo::RunUnits(Worker& w, uint8_t* buf, uint64_t areaOffset, size_t bytes, bool write) {
    Helper* taken[kMaxHelpers];
    size_t helpers = 0;
    // One piece per kMinPiece, up to the caller plus every helper: 1 MiB gives min(8, 4) = 4
    // pieces, and 200 KiB gives 1, so no helper is used.
    const size_t wanted = std::min<size_t>(bytes / kMinPiece, kMaxHelpers + 1);
    if (wanted > 1) {
        std::lock_guard lock(poolLock_);
        // helpers + 1, because the caller's thread always runs one piece itself.
        while (helpers + 1 < wanted && !idleHelpers_.empty()) {
            taken[helpers++] = idleHelpers_.back();
            idleHelpers_.pop_back();
        }
    }
    // Equal pieces of whole units; the caller's thread runs the first.
    const size_t count = helpers + 1;
    const size_t units = bytes / kUnit;
    Piece pieces[kMaxHelpers + 1];
    size_t done = 0;
    for (size_t i = 0; i < count; ++i) {
        // The remainder goes to the first pieces: 10 units over 3 pieces give 4, 3 and 3.
        const size_t n = units / count + (i < units % count ? 1 : 0);
        pieces[i] = Piece{buf + done * kUnit, areaOffset + done * kUnit, n * kUnit, write, 0};
        done += n;
    }
    for (size_t i = 0; i < helpers; ++i) {
        {
            std::lock_guard lock(taken[i]->lock);
            // pieces lives in this stack frame, so every helper piece is finished or taken back
            // below before the function returns.
            taken[i]->piece = &pieces[i + 1];
        }
        taken[i]->wake.notify_one();
    }
    RunPiece(pieces[0], *w.key);
    int error = pieces[0].error;
    for (size_t i = 0; i < helpers; ++i) {
        // A piece taken back runs here with the worker's key. The error returned is the first
        // nonzero one in piece order.
        if (!FinishOrTakeBack(*taken[i])) RunPiece(pieces[i + 1], *w.key);
        if (error == 0) error = pieces[i + 1].error;
    }
    if (helpers) {
        std::lock_guard lock(poolLock_);
        // Helpers go back to the idle list only after their pieces are settled.
        for (size_t i = 0; i < helpers; ++i) idleHelpers_.push_back(taken[i]);
    }
    return error;
}

bool VolumeIo::FinishOrTakeBack(Helper& h) {
    std::unique_lock lock(h.lock);
    if (h.piece && !h.running) {
        h.piece = nullptr;
        return false;
    }
    h.wake.wait(lock, [&] { return h.piece == nullptr; });
    return true;
}

bool VolumeIo::TakeReadAhead(uint8_t* out, uint8_t** handOver, size_t size, uint64_t offset) {
    ReadAhead& ra = readAhead_;
    if (!ra.helper) return false;
    // The helper is finished and given back before any check, so a rejected read-ahead never keeps
    // it.
    const bool done = FinishOrTakeBack(*ra.helper);
    {
        std::lock_guard lock(poolLock_);
        idleHelpers_.push_back(ra.helper);
    }
    ra.helper = nullptr;
    // The data is used only if the helper finished it without error, it covers exactly the
    // requested range, and no write has begun since it was started.
    if (!done || ra.piece.error != 0 || ra.piece.areaOffset != offset || ra.piece.bytes != size ||
        writeEpoch_.load() != ra.epoch)
        return false;
    if (handOver) {
        *handOver = ra.buf.release();
        ra.capacity = 0;
    } else {
        std::memcpy(out, ra.buf.get(), size);
    }
    return true;
}

void VolumeIo::StartReadAhead(uint64_t offset, size_t size) {
    ReadAhead& ra = readAhead_;
    if (offset >= areaLength_) return;
    if (size > areaLength_ - offset) size = static_cast<size_t>(areaLength_ - offset);
    // A write that began before the epoch is read may still be under way: skip.
    ra.epoch = writeEpoch_.load();
    if (writesInFlight_.load() != 0) return;
    {
        std::lock_guard lock(poolLock_);
        // With no idle helper there is simply no read-ahead.
        if (idleHelpers_.empty()) return;
        ra.helper = idleHelpers_.back();
        idleHelpers_.pop_back();
    }
    // The buffer is reused when big enough; otherwise it is replaced, because its old contents do
    // not matter.
    if (ra.capacity < size) {
        ra.buf.reset(static_cast<uint8_t*>(std::malloc(size)));
        ra.capacity = ra.buf ? size : 0;
    }
    // If allocation fails, the helper is given back and no read-ahead is recorded.
    if (!ra.buf) {
        std::lock_guard lock(poolLock_);
        idleHelpers_.push_back(ra.helper);
        ra.helper = nullptr;
        return;
    }
    ra.piece = Piece{ra.buf.get(), offset, size, false, 0};
    {
        std::lock_guard lock(ra.helper->lock);
        ra.helper->piece = &ra.piece;
    }
    ra.helper->wake.notify_one();
}

ssize_t VolumeIo::Read(uint8_t* out, size_t size, uint64_t offset) {
    return ReadTo(out, nullptr, size, offset);
}

ssize_t VolumeIo::ReadAllocated(uint8_t** out, size_t size, uint64_t offset) {
    *out = nullptr;
    return ReadTo(nullptr, out, size, offset);
}

// Reads into `out`, or with `allocated` given into the read-ahead's buffer or a new one.
ssize_t VolumeIo::ReadTo(uint8_t* out, uint8_t** allocated, size_t size, uint64_t offset) {
    // Reading at or past the end returns 0; clipping makes only a read that crosses the end come
    // back short.
    if (offset >= areaLength_) return 0;
    if (size > areaLength_ - offset) size = static_cast<size_t>(areaLength_ - offset);
    if (size == 0) return 0;
    auto w = TakeWorker();
    // ENOMEM here means no key context could be cloned.
    if (!w) return -ENOMEM;
    ssize_t result = static_cast<ssize_t>(size);
    // Only a read that misses the read-ahead needs a buffer of its own.
    auto ensureOut = [&]() {
        if (!out) *allocated = out = static_cast<uint8_t*>(std::malloc(size));
        return out != nullptr;
    };
    {
        // The shared lock is held for the whole read, so a partial-unit write's read-modify-write
        // cannot run between its unit reads.
        std::shared_lock shared(partialLock_);
        std::unique_lock ra(readAhead_.lock, std::defer_lock);
        // Only unit-aligned reads of at least 2 * kMinPiece (256 KiB) use or start a read-ahead;
        // try_lock means a concurrent reader is not made to wait.
        if (offset % kUnit == 0 && size % kUnit == 0 && size >= 2 * kMinPiece)
            (void)ra.try_lock();  // another reader has it: read without
        if (ra.owns_lock()) {
            // Computed before lastEnd moves. Because lastEnd starts at UINT64_MAX, the first large
            // read never counts; the second consecutive one starts a read-ahead of the same size,
            // and the third can take it.
            const bool sequential = offset == readAhead_.lastEnd;
            if (!TakeReadAhead(out, allocated, size, offset)) {
                if (!ensureOut())
                    result = -ENOMEM;
                else if (int error = RunUnits(*w, out, offset, size, false))
                    result = -error;
            }
            readAhead_.lastEnd = offset + size;
            // A read-ahead starts only after a successful sequential read.
            if (result > 0 && sequential) StartReadAhead(offset + size, size);
        } else if (!ensureOut()) {
            result = -ENOMEM;
        } else if (offset % kUnit == 0 && size % kUnit == 0) {
            if (int error = RunUnits(*w, out, offset, size, false)) result = -error;
        } else {
            // Unaligned read, for example offset 700 and size 100: first = 512, end = 1024, span =
            // 512, and the bytes are copied from scratch + 188.
            const uint64_t first = offset / kUnit * kUnit;
            const uint64_t end = (offset + size + kUnit - 1) / kUnit * kUnit;
            const size_t span = static_cast<size_t>(end - first);
            if (w->scratch.size() < span) w->scratch.resize(span);
            if (int error = RunUnits(*w, w->scratch.data(), first, span, false))
                result = -error;
            else
                std::memcpy(out, w->scratch.data() + (offset - first), size);
        }
    }
    ReturnWorker(std::move(w));
    return result;
}

// Writes `data` (already clipped to the area) through `buf`, which holds the units from the
// one around `offset` to the one around its end; `buf` may be `data` itself when whole units
// are written.
ssize_t VolumeIo::WriteAt(Worker& w, uint8_t* buf, const uint8_t* data, size_t size,
                          uint64_t offset) {
    // Widened to whole units: offset 700 and size 1000 give first 512, end 1536, span 1024, so the
    // write is partial at both ends.
    const uint64_t first = offset / kUnit * kUnit;
    const uint64_t end = (offset + size + kUnit - 1) / kUnit * kUnit;
    const size_t span = static_cast<size_t>(end - first);
    const bool partial = offset != first || (offset + size) != end;
    // Any read-ahead started from here on is stale.
    writesInFlight_.fetch_add(1);
    writeEpoch_.fetch_add(1);
    // The guard decrements writesInFlight_ on every return path of WriteAt.
    struct InFlight {
        std::atomic<int>& count;
        ~InFlight() { count.fetch_sub(1); }
    } inFlight{writesInFlight_};
    std::unique_lock exclusive(partialLock_, std::defer_lock);
    std::shared_lock shared(partialLock_, std::defer_lock);
    // A partial write takes the lock exclusively because it rewrites bytes that it does not own; a
    // whole-unit write shares the lock with reads and other such writes.
    if (partial)
        exclusive.lock();
    else
        shared.lock();
    // Partial units at either end keep the bytes around the write.
    int error = 0;
    if (offset != first) error = RunUnits(w, buf, first, kUnit, false);
    // The last unit is read unless the first read already loaded it. With span 512 and offset 700,
    // the unit was fetched above and is skipped; with offset 512 and size 100, it is read here.
    if (!error && (offset + size) != end && (end - kUnit != first || offset == first))
        error = RunUnits(w, buf + span - kUnit, end - kUnit, kUnit, false);
    if (!error) {
        // The copy is skipped when buf already is data (whole units in WriteConsuming).
        if (buf + (offset - first) != data) std::memcpy(buf + (offset - first), data, size);
        // The whole span is encrypted in buf and written, so buf holds ciphertext afterwards.
        error = RunUnits(w, buf, first, span, true);
    }
    return error ? -error : static_cast<ssize_t>(size);
}

ssize_t VolumeIo::Write(const uint8_t* data, size_t size, uint64_t offset) {
    if (readOnly_) return -EROFS;
    if (size == 0) return 0;
    // A write that starts at or past the end fails; one that crosses the end is shortened and
    // reports fewer bytes.
    if (offset >= areaLength_) return -ENOSPC;
    if (size > areaLength_ - offset) size = static_cast<size_t>(areaLength_ - offset);
    const uint64_t first = offset / kUnit * kUnit;
    const uint64_t end = (offset + size + kUnit - 1) / kUnit * kUnit;
    const size_t span = static_cast<size_t>(end - first);
    auto w = TakeWorker();
    if (!w) return -ENOMEM;
    // Scratch must hold the whole widened span, including the neighbour bytes of partial units.
    if (w->scratch.size() < span) w->scratch.resize(span);
    const ssize_t result = WriteAt(*w, w->scratch.data(), data, size, offset);
    ReturnWorker(std::move(w));
    return result;
}

ssize_t VolumeIo::WriteConsuming(uint8_t* data, size_t size, uint64_t offset) {
    // Read-only, empty, past-end or unaligned requests take the copying path, which handles or
    // rejects them.
    if (readOnly_ || size == 0 || offset >= areaLength_ || offset % kUnit != 0)
        return Write(data, size, offset);
    if (size > areaLength_ - offset) size = static_cast<size_t>(areaLength_ - offset);
    // After clipping, a size that is not whole units also needs the partial-unit path in Write.
    if (size % kUnit != 0) return Write(data, size, offset);
    auto w = TakeWorker();
    if (!w) return -ENOMEM;
    const ssize_t result = WriteAt(*w, data, data, size, offset);
    ReturnWorker(std::move(w));
    return result;
}

int VolumeIo::Flush() {
    // EINVAL and EROFS, which fdatasync gives for a descriptor that cannot be synced, count as
    // success.
    if (::fdatasync(hostFd_) != 0 && errno != EINVAL && errno != EROFS) return -errno;
    return 0;
}

}  // namespace tessera
