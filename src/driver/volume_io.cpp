#include "driver/volume_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/crypto.h"
#include "platform/block_device.h"

namespace tessera {
namespace {
constexpr uint64_t kUnit = 512;
}  // namespace

VolumeIo::VolumeIo(int hostFd, KeyContextPtr key, uint64_t areaStart, uint64_t areaLength,
                   bool readOnly)
    : hostFd_(hostFd),
      key_(std::move(key)),
      areaStart_(areaStart),
      areaLength_(areaLength),
      readOnly_(readOnly) {}

VolumeIo::~VolumeIo() = default;  // every key context is wiped as it is freed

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

// Reads whole units at a unit-aligned area offset and decrypts them in place.
bool VolumeIo::ReadUnits(Worker& w, uint8_t* buf, uint64_t areaOffset, size_t bytes) {
    if (!DeviceRead(hostFd_, buf, bytes, areaStart_ + areaOffset)) return false;
    DecryptUnits(buf, (areaStart_ + areaOffset) / kUnit, bytes / kUnit, *w.key);
    return true;
}

ssize_t VolumeIo::Read(uint8_t* out, size_t size, uint64_t offset) {
    if (offset >= areaLength_) return 0;
    if (size > areaLength_ - offset) size = static_cast<size_t>(areaLength_ - offset);
    if (size == 0) return 0;
    auto w = TakeWorker();
    if (!w) return -ENOMEM;
    ssize_t result = static_cast<ssize_t>(size);
    {
        std::shared_lock shared(partialLock_);
        if (offset % kUnit == 0 && size % kUnit == 0) {
            if (!ReadUnits(*w, out, offset, size)) result = -(errno ? errno : EIO);
        } else {
            const uint64_t first = offset / kUnit * kUnit;
            const uint64_t end = (offset + size + kUnit - 1) / kUnit * kUnit;
            const size_t span = static_cast<size_t>(end - first);
            if (w->scratch.size() < span) w->scratch.resize(span);
            if (!ReadUnits(*w, w->scratch.data(), first, span))
                result = -(errno ? errno : EIO);
            else
                std::memcpy(out, w->scratch.data() + (offset - first), size);
        }
    }
    ReturnWorker(std::move(w));
    return result;
}

ssize_t VolumeIo::Write(const uint8_t* data, size_t size, uint64_t offset) {
    if (readOnly_) return -EROFS;
    if (size == 0) return 0;
    if (offset >= areaLength_) return -ENOSPC;
    if (size > areaLength_ - offset) size = static_cast<size_t>(areaLength_ - offset);
    const uint64_t first = offset / kUnit * kUnit;
    const uint64_t end = (offset + size + kUnit - 1) / kUnit * kUnit;
    const size_t span = static_cast<size_t>(end - first);
    const bool partial = offset != first || (offset + size) != end;
    auto w = TakeWorker();
    if (!w) return -ENOMEM;
    if (w->scratch.size() < span) w->scratch.resize(span);
    uint8_t* buf = w->scratch.data();
    ssize_t result = static_cast<ssize_t>(size);
    {
        std::unique_lock exclusive(partialLock_, std::defer_lock);
        std::shared_lock shared(partialLock_, std::defer_lock);
        if (partial)
            exclusive.lock();
        else
            shared.lock();
        // Partial units at either end keep the bytes around the write.
        bool ok = true;
        if (offset != first) ok = ReadUnits(*w, buf, first, kUnit);
        if (ok && (offset + size) != end && (end - kUnit != first || offset == first))
            ok = ReadUnits(*w, buf + span - kUnit, end - kUnit, kUnit);
        if (ok) {
            std::memcpy(buf + (offset - first), data, size);
            EncryptUnits(buf, (areaStart_ + first) / kUnit, span / kUnit, *w->key);
            ok = DeviceWrite(hostFd_, buf, span, areaStart_ + first);
        }
        if (!ok) result = -(errno ? errno : EIO);
    }
    ReturnWorker(std::move(w));
    return result;
}

int VolumeIo::Flush() {
    if (::fdatasync(hostFd_) != 0 && errno != EINVAL && errno != EROFS) return -errno;
    return 0;
}

}  // namespace tessera
