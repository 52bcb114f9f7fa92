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

// Reads whole units at a unit-aligned area offset and decrypts them in place.
bool VolumeIo::ReadUnits(uint8_t* buf, uint64_t areaOffset, size_t bytes) {
    if (!DeviceRead(hostFd_, buf, bytes, areaStart_ + areaOffset)) return false;
    DecryptUnits(buf, (areaStart_ + areaOffset) / kUnit, bytes / kUnit, *key_);
    return true;
}

ssize_t VolumeIo::Read(uint8_t* out, size_t size, uint64_t offset) {
    if (offset >= areaLength_) return 0;
    if (size > areaLength_ - offset) size = static_cast<size_t>(areaLength_ - offset);
    if (size == 0) return 0;
    std::lock_guard lock(lock_);
    if (offset % kUnit == 0 && size % kUnit == 0) {
        if (!ReadUnits(out, offset, size)) return -(errno ? errno : EIO);
        return static_cast<ssize_t>(size);
    }
    const uint64_t first = offset / kUnit * kUnit;
    const uint64_t end = (offset + size + kUnit - 1) / kUnit * kUnit;
    const size_t span = static_cast<size_t>(end - first);
    if (scratch_.size() < span) scratch_.resize(span);
    if (!ReadUnits(scratch_.data(), first, span)) return -(errno ? errno : EIO);
    std::memcpy(out, scratch_.data() + (offset - first), size);
    return static_cast<ssize_t>(size);
}

ssize_t VolumeIo::Write(const uint8_t* data, size_t size, uint64_t offset) {
    if (readOnly_) return -EROFS;
    if (size == 0) return 0;
    if (offset >= areaLength_) return -ENOSPC;
    if (size > areaLength_ - offset) size = static_cast<size_t>(areaLength_ - offset);
    std::lock_guard lock(lock_);
    const uint64_t first = offset / kUnit * kUnit;
    const uint64_t end = (offset + size + kUnit - 1) / kUnit * kUnit;
    const size_t span = static_cast<size_t>(end - first);
    if (scratch_.size() < span) scratch_.resize(span);
    uint8_t* buf = scratch_.data();
    // Partial units at either end keep the bytes around the write.
    if (offset != first && !ReadUnits(buf, first, kUnit)) return -(errno ? errno : EIO);
    if ((offset + size) % kUnit != 0 && (end - kUnit != first || offset == first) &&
        !ReadUnits(buf + span - kUnit, end - kUnit, kUnit))
        return -(errno ? errno : EIO);
    std::memcpy(buf + (offset - first), data, size);
    EncryptUnits(buf, (areaStart_ + first) / kUnit, span / kUnit, *key_);
    if (!DeviceWrite(hostFd_, buf, span, areaStart_ + first)) return -(errno ? errno : EIO);
    return static_cast<ssize_t>(size);
}

int VolumeIo::Flush() {
    if (::fdatasync(hostFd_) != 0 && errno != EINVAL && errno != EROFS) return -errno;
    return 0;
}

}  // namespace tessera
