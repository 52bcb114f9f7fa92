/*
 * Re-seals a volume header under a new password without touching the data area. ChangePassword
 * opens the host (a device name or a file), and ChangeOnDevice measures it, starts the random
 * pool, and looks for the first header position that the old password opens. It then rewrites that
 * header over kPasswordChangePasses passes, together with the backup of a normal volume, and
 * flushes after each pass. The pool's mixing hash is switched to the key-derivation function in
 * use before the first new header is built. Once an opened host is done with, the pool's gatherer
 * is stopped but the pool itself is kept.
 */
#include "engine/password_change.h"

#include <fcntl.h>
#include <gcrypt.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/crypto.h"
#include "engine/crypto_init.h"
#include "engine/driver_protocol.h"
#include "engine/header_buffer.h"
#include "engine/key_context.h"
#include "engine/random_pool.h"
#include "engine/volume_driver_client.h"
#include "engine/volume_header.h"
#include "log/log.h"
#include "platform/block_device.h"
#include "platform/device_namespace.h"
#include "platform/unique_fd.h"

namespace tessera {
namespace {

// Case-insensitive test of the first seven characters, so "\device\Harddisk0\Partition0" counts as
// a device and any other path is opened as a file.
bool IsDevicePath(const std::string& path) {
    return path.size() >= 7 && ::strncasecmp(path.c_str(), "\\DEVICE", 7) == 0;
}

// Size of the host: the partition length the volume driver reports for a device, else the
// device's own length, else the geometry's cylinders × heads × sectors × bytes; the file size
// for a file.
bool HostSize(int fd, const std::string& path, bool device, uint64_t& size) {
    if (!device) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return false;
        size = static_cast<uint64_t>(st.st_size);
        return true;
    }
    VdPartitionInfoRequest request{};
    if (Utf8ToPath16(path, request.devicePath) &&
        DriverIoControl(IOCTL_VD_PARTITION_INFO, &request, sizeof(request), &request,
                        sizeof(request))) {
        size = request.partitionLength;
        return true;
    }
    // Without the driver the device answers the same question itself; the geometry, which
    // rounds down to whole cylinders (nothing for a disk below 8 MiB), comes last.
    if (GetDeviceLength(fd, size)) return true;
    DeviceGeometry geometry;
    if (!GetDeviceGeometry(fd, geometry)) return false;
    size = geometry.cylinders * geometry.tracksPerCylinder * geometry.sectorsPerTrack *
           geometry.bytesPerSector;
    return true;
}

// Reads 512 bytes at `offset`; what lies beyond the end of the host reads as zeros.
bool ReadHeaderBytes(int fd, uint64_t offset, uint8_t* out) {
    // Zeroing first is what makes a short host read as zeros, because a pread returning 0 at the
    // end leaves the rest untouched. Example: a header at 1024 on a 1300-byte file gets 276 real
    // bytes and 236 zeros.
    std::memset(out, 0, kHeaderSize);
    size_t done = 0;
    while (done < kHeaderSize) {
        size_t step = kHeaderSize - done;
        if (int err = RunDeviceIoHook(DeviceIoOp::Read, fd, offset + done, step)) {
            errno = err;
            return false;
        }
        const ssize_t n = ::pread(fd, out + done, kHeaderSize - done,
                                  static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Everything between opening the device and closing it. `lastError` takes errno of the
// failing step.
int ChangeOnDevice(int fd, const std::string& volumePath, bool device, const PasswordRecord* oldPw,
                   const PasswordRecord* newPw, int prf, uint64_t base, int& lastError) {
    uint64_t hostSize = 0;
    if (!HostSize(fd, volumePath, device, hostSize)) {
        lastError = errno;
        LOG_MSG(LOG_ERROR, "Get host size error:%d", lastError);
        return VE_SYSTEM_ERROR;
    }
    // A zero-length host can hold no header, so this is checked before the pool is started.
    if (hostSize == 0) return VE_BAD_SIZE;

    // Started before the header search; ChangePassword stops its gatherer again once this returns,
    // whatever the result.
    if (PoolStart() != 0) {
        lastError = errno;
        return VE_SYSTEM_ERROR;
    }

    HeaderBuffer header;
    if (!header) return VE_NO_MEMORY;

    // Where a header may be: the normal volume, a hidden volume, the older hidden-volume place.
    uint64_t positions[3];
    int positionCount = 0;
    // Candidates in search order, and a smaller host offers fewer of them. Example: a host of at
    // least kHiddenHeaderOffsetLegacy but below kHeaderGroupSize gets two entries, base and base +
    // hostSize - kHiddenHeaderOffsetLegacy. `found` later indexes this array.
    positions[positionCount++] = base;
    if (hostSize >= kHeaderGroupSize) {
        positions[positionCount++] = base + kHiddenHeaderOffset;
    }
    if (hostSize >= kHiddenHeaderOffsetLegacy) {
        positions[positionCount++] = base + hostSize - kHiddenHeaderOffsetLegacy;
    }

    KeyContextPtr ctx;
    int result = VE_BAD_PASSWORD;
    int found = -1;
    // The search stops at the first result other than VE_BAD_PASSWORD, so any other ReadHeader
    // error ends it and is returned unchanged. A read failure at any position fails the whole
    // change with VE_SYSTEM_ERROR.
    for (int i = 0; i < positionCount && result == VE_BAD_PASSWORD; ++i) {
        if (!ReadHeaderBytes(fd, positions[i], header.get())) {
            lastError = errno;
            LOG_MSG(LOG_ERROR, "Read volume header error:%d", lastError);
            return VE_SYSTEM_ERROR;
        }
        result = ReadHeader(false, header.get(), oldPw, &ctx);
        // A weak key still opens the header, so it counts as success here.
        if (result == VE_WEAK_KEY) result = VE_OK;
        if (result == VE_OK) found = i;
    }
    if (result != VE_OK) return result;
    if (ctx->headerFlags & 1) return VE_FLAGGED_HEADER;

    // A prf of 0 keeps the function that opened the old header. The pool's mixing hash follows it
    // for every header built below.
    const int prfInUse = prf != 0 ? prf : ctx->prf;
    PoolSetMixHash(prfInUse);
    const uint64_t position = positions[found];
    // Only a header found at a hidden-volume position (index 1 or 2) passes a hidden volume size
    // on to CreateHeader.
    const uint64_t hiddenSize = found > 0 ? ctx->hiddenVolumeSize : 0;

    // The backup header of a normal volume lies behind its data area. It is re-sealed too
    // when the header's geometry places it there and the host holds it.
    const uint64_t backup = base + kHeaderGroupSize + ctx->volumeSize;
    // Every condition must hold: found at the first position, not hidden, and at least
    // kHeaderVersion. The encrypted area must start right after the header group and be exactly as
    // long as a non-empty volume. The whole 512-byte backup must also lie inside the host.
    const bool rewriteBackup = found == 0 && !ctx->hiddenVolume &&
                               ctx->headerVersion >= kHeaderVersion &&
                               ctx->encryptedAreaStart == base + kHeaderGroupSize &&
                               ctx->encryptedAreaLength == ctx->volumeSize &&
                               ctx->volumeSize > 0 && backup + kHeaderSize <= hostSize;
    const bool refreshFiller = device && !ctx->legacy && !ctx->hiddenVolume &&
                               ctx->headerVersion == kHeaderVersion && ctx->headerFlags == 2;

    for (int pass = 0; pass < kPasswordChangePasses; ++pass) {
        // With kPasswordChangePasses at 5, passes 0–3 give CreateHeader wipePass true and only
        // pass 4 gives false, so the header left on the host is the one from the last pass.
        const bool wipePass = pass < kPasswordChangePasses - 1;
        const int copies = rewriteBackup ? 2 : 1;
        for (int copy = 0; copy < copies; ++copy) {
            // Each copy gets its own CreateHeader call from the same master key and parameters.
            // Copy 0 goes to `position`, copy 1 to `backup`.
            result = CreateHeader(false, header.get(), ctx->algorithm, ctx->mode, newPw, prfInUse,
                                  ctx->masterKeyData, nullptr, ctx->volumeSize, hiddenSize,
                                  ctx->encryptedAreaStart, ctx->encryptedAreaLength,
                                  ctx->requiredProgramVersion, ctx->headerFlags, wipePass);
            if (result != VE_OK) {
                lastError = errno;
                return result;
            }
            const uint64_t at = copy == 0 ? position : backup;
            if (!DeviceWrite(fd, header.get(), kHeaderSize, at)) {
                lastError = errno;
                LOG_MSG(LOG_ERROR, "Write volume header error:%d", lastError);
                return VE_SYSTEM_ERROR;
            }
        }
        if (refreshFiller) {
            result = FillReservedAreas(fd, *ctx, ctx->volumeSize, true, false, base);
            if (result != VE_OK) {
                lastError = errno;
                return result;
            }
        }
        // Each pass is pushed to the host before the next pass overwrites it.
        if (!FlushDevice(fd)) {
            lastError = errno;
            LOG_MSG(LOG_ERROR, "Flush volume error:%d", lastError);
            return VE_SYSTEM_ERROR;
        }
    }
    return VE_OK;
}

}  // namespace

int ChangePassword(const std::string& volumePath, const PasswordRecord* oldPassword,
                   const PasswordRecord* newPassword, int prf, uint64_t base) {
    if (!oldPassword || !newPassword || oldPassword->length <= 0 || newPassword->length <= 0) {
        return -1;
    }
    LOG_ENTER("ChangePassword");
    InitCrypto();
    const bool device = IsDevicePath(volumePath);
    UniqueFd fd = device ? OpenDevicePath(volumePath, O_RDWR)
                         : UniqueFd(::open(volumePath.c_str(), O_RDWR | O_CLOEXEC));
    int lastError = 0;
    int result = VE_OK;
    if (!fd) {
        lastError = errno;
        LOG_MSG(LOG_ERROR, "Open volume error:%d", lastError);
        result = VE_SYSTEM_ERROR;
    } else {
        result = ChangeOnDevice(fd.get(), volumePath, device, oldPassword, newPassword, prf, base,
                                lastError);
        fd.reset();
        PoolStop(false);
    }
    LOG_EXIT("ChangePassword");
    // errno is cleared on success. Otherwise it carries the failing step's error, which stays 0
    // when the failure was only a result code such as VE_BAD_PASSWORD.
    errno = result == VE_OK ? 0 : lastError;
    return result;
}

}  // namespace tessera
