// Exposes one VolumeIo through libfuse 3 as a folder that holds a single regular file, kFileName,
// whose size is the volume's size. Start builds the FUSE session from the callback table, mounts
// it and runs a single-threaded loop on its own thread, and each callback finds its FuseVolume
// through the private data given to fuse_new. Reads and writes go to VolumeIo with direct I/O.
// Opens and releases keep an atomic count that owners can wait on. Stop ends the loop, unmounts,
// waits up to two seconds, and then aborts the connection through fusectl before it joins the
// thread.
#define FUSE_USE_VERSION 31
#include "driver/fuse_volume.h"

#include <fcntl.h>
#include <fuse.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/mount_table.h"
#include "log/log.h"

namespace tessera {
namespace {

// Sets a 1 MiB cap on each read, write and readahead request; Start passes the same value as the
// max_read mount option.
constexpr unsigned kMaxTransfer = 1024 * 1024;

// Only valid inside a callback, where the context's private data is the `this` that Start gave to
// fuse_new.
FuseVolume* Self() { return static_cast<FuseVolume*>(fuse_get_context()->private_data); }

// The device number of the file system mounted at `folder`, from the mount table.
dev_t MountDevice(const std::string& folder) {
    // Used instead of stat, which would wait on the not-yet-served mount. The result 0 means the
    // folder is not in the table, and Stop then has no connection to abort.
    for (const auto& m : ReadMountTable())
        if (m.mountPoint == folder) return m.device;
    return 0;
}

bool IsFile(const char* path) {
    // Only exactly "/volume.img" matches; any other name or deeper path is not the file.
    return path[0] == '/' && std::strcmp(path + 1, FuseVolume::kFileName) == 0;
}

void* OnInit(fuse_conn_info* conn, fuse_config* cfg) {
    // Data goes straight to the host: no page cache that could go stale or hide write errors.
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    cfg->use_ino = 1;
    conn->max_write = kMaxTransfer;
    conn->max_read = kMaxTransfer;  // must match the mount option
    conn->max_readahead = kMaxTransfer;
    // Asynchronous direct I/O is asked for only when the kernel offers it.
    if (conn->capable & FUSE_CAP_ASYNC_DIO) conn->want |= FUSE_CAP_ASYNC_DIO;
    // The value returned here becomes the private data that every later callback reads through
    // Self().
    return fuse_get_context()->private_data;
}

int OnGetattr(const char* path, struct stat* st, fuse_file_info*) {
    FuseVolume* self = Self();
    std::memset(st, 0, sizeof(*st));
    st->st_uid = self->uid();
    st->st_gid = self->gid();
    // All three times are the current time on each call, since the volume keeps no timestamps of
    // its own.
    st->st_mtime = st->st_atime = st->st_ctime = ::time(nullptr);
    if (std::strcmp(path, "/") == 0) {
        st->st_ino = 1;
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (!IsFile(path)) return -ENOENT;
    st->st_ino = 2;
    st->st_mode = S_IFREG | (self->io().readOnly() ? 0400 : 0600);
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(self->io().size());
    st->st_blksize = 4096;
    // st_blocks counts 512-byte units whatever st_blksize says; for example, a 1 GiB volume gives
    // 2097152.
    st->st_blocks = static_cast<blkcnt_t>(self->io().size() / 512);
    return 0;
}

int OnReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
              fuse_readdir_flags) {
    // Only the root can be listed, and it always lists the same three entries.
    if (std::strcmp(path, "/") != 0) return -ENOTDIR;
    fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, FuseVolume::kFileName, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int OnOpen(const char* path, fuse_file_info* fi) {
    if (std::strcmp(path, "/") == 0) return -EISDIR;
    if (!IsFile(path)) return -ENOENT;
    FuseVolume* self = Self();
    // A read-only volume refuses any open for writing or read-write with EROFS, as a second line
    // behind the "ro" mount option.
    if (self->io().readOnly() && (fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
    // O_TRUNC is ignored: the volume keeps its size, as a disk would.
    fi->direct_io = 1;
    // Each successful open counts until its release. Dismount and WaitForCloses compare this count
    // with the opens they expect, such as 1 for the loop device.
    self->openCounter().fetch_add(1);
    return 0;
}

int OnRelease(const char*, fuse_file_info*) {
    Self()->openCounter().fetch_sub(1);
    return 0;
}

// The answer's buffer comes from malloc and FUSE frees it: data read ahead goes out as is.
int OnReadBuf(const char*, fuse_bufvec** bufp, size_t size, off_t offset, fuse_file_info*) {
    if (offset < 0) return -EINVAL;
    auto* vec = static_cast<fuse_bufvec*>(std::malloc(sizeof(fuse_bufvec)));
    if (!vec) return -ENOMEM;
    uint8_t* data = nullptr;
    // A negative n is a negated errno that is passed back unchanged; the buffer and the vector are
    // both freed on that path.
    const ssize_t n = Self()->io().ReadAllocated(&data, size, static_cast<uint64_t>(offset));
    if (n < 0) {
        std::free(data);
        std::free(vec);
        return static_cast<int>(n);
    }
    *vec = FUSE_BUFVEC_INIT(static_cast<size_t>(n));
    vec->buf[0].mem = data;  // null when nothing was read
    *bufp = vec;
    return 0;
}

// The request's own buffer is ours until we answer: whole units are encrypted in it.
int OnWriteBuf(const char*, fuse_bufvec* buf, off_t offset, fuse_file_info*) {
    if (offset < 0) return -EINVAL;
    const size_t size = fuse_buf_size(buf);
    ssize_t n;
    // A single memory buffer is handed to VolumeIo for in-place encryption. Requests split across
    // buffers or backed by a descriptor are first gathered into a local copy, whose size is what
    // fuse_buf_copy returned.
    if (buf->count == 1 && !(buf->buf[0].flags & FUSE_BUF_IS_FD)) {
        n = Self()->io().WriteConsuming(static_cast<uint8_t*>(buf->buf[0].mem), size,
                                        static_cast<uint64_t>(offset));
    } else {
        std::vector<uint8_t> copy(size);
        fuse_bufvec dst = FUSE_BUFVEC_INIT(size);
        dst.buf[0].mem = copy.data();
        const ssize_t got = fuse_buf_copy(&dst, buf, static_cast<fuse_buf_copy_flags>(0));
        if (got < 0) return static_cast<int>(got);
        n = Self()->io().WriteConsuming(copy.data(), static_cast<size_t>(got),
                                        static_cast<uint64_t>(offset));
    }
    // Returns the byte count or the negated errno from WriteConsuming; requests are capped at 1
    // MiB, so the count fits in an int.
    return static_cast<int>(n);
}

int OnTruncate(const char* path, off_t, fuse_file_info*) {
    if (!IsFile(path)) return -ENOENT;
    // On a writable volume, truncating the file succeeds and does nothing, so ftruncate calls and
    // O_TRUNC opens do not fail.
    return Self()->io().readOnly() ? -EROFS : 0;  // the size is fixed; nothing to do
}

// Data is flushed to the host only on fsync; OnFlush, which runs on each close, does nothing.
int OnFsync(const char*, int, fuse_file_info*) { return Self()->io().Flush(); }

int OnFlush(const char*, fuse_file_info*) { return 0; }

int OnStatfs(const char*, struct statvfs* st) {
    std::memset(st, 0, sizeof(*st));
    st->f_bsize = 512;
    st->f_frsize = 512;
    // The statistics report only the size in 512-byte blocks; the free and file counts stay zero.
    st->f_blocks = Self()->io().size() / 512;
    st->f_namemax = 255;
    return 0;
}

int OnAccess(const char* path, int) {
    return (std::strcmp(path, "/") == 0 || IsFile(path)) ? 0 : -ENOENT;
}

// Built once by a lambda that runs immediately, so every operation not set here stays null.
const fuse_operations kOperations = [] {
    fuse_operations ops{};
    ops.init = OnInit;
    ops.getattr = OnGetattr;
    ops.readdir = OnReaddir;
    ops.open = OnOpen;
    ops.release = OnRelease;
    ops.read_buf = OnReadBuf;
    ops.write_buf = OnWriteBuf;
    ops.truncate = OnTruncate;
    ops.fsync = OnFsync;
    ops.flush = OnFlush;
    ops.statfs = OnStatfs;
    ops.access = OnAccess;
    return ops;
}();

}  // namespace

FuseVolume::FuseVolume(VolumeIo& io, uid_t uid, gid_t gid) : io_(io), uid_(uid), gid_(gid) {}

FuseVolume::~FuseVolume() { Stop(); }

bool FuseVolume::Start(const std::string& folder, bool allowOther) {
    folder_ = folder;
    // fsname and subtype name the mount in the mount table. default_permissions makes the kernel
    // check access against the mode and owner that getattr reports.
    std::string options = "fsname=orvcrypt,subtype=orvcrypt,default_permissions,max_read=" +
                          std::to_string(kMaxTransfer);
    if (allowOther) options += ",allow_other";
    if (io_.readOnly()) options += ",ro";
    // The first argument is only the program name for FUSE's option parser; argStore outlives the
    // fuse_new call that reads it.
    std::vector<std::string> argStore = {"orvcryptd", "-o", options};
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    fuse_ = fuse_new(&args, &kOperations, sizeof(kOperations), this);
    fuse_opt_free_args(&args);
    if (!fuse_) {
        errno = EINVAL;
        return false;
    }
    if (fuse_mount(fuse_, folder_.c_str()) != 0) {
        // errno may still be 0 after a failed mount, so EIO is reported in that case. The value is
        // saved before fuse_destroy runs, which may change errno.
        const int error = errno ? errno : EIO;
        fuse_destroy(fuse_);
        fuse_ = nullptr;
        errno = error;
        return false;
    }
    // Never stat the mount here: nothing answers it before the loop runs.
    connection_ = MountDevice(folder_);
    loopEnded_ = false;
    thread_ = std::thread([this] {
        // One serving thread: measured faster here than the multi-threaded loop, which
        // VolumeIo would also allow.
        fuse_loop(fuse_);
        // Set when fuse_loop returns; Stop polls this flag to learn whether the loop ended by
        // itself.
        loopEnded_ = true;
    });
    return true;
}

void FuseVolume::Stop() {
    if (!fuse_) return;
    // The exit request and the unmount let an idle loop return. A loop that is still busy with
    // requests from open files is handled by the wait and the abort below.
    fuse_exit(fuse_);
    fuse_unmount(fuse_);
    // A process that still holds the file keeps the connection alive; cut it off.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!loopEnded_ && std::chrono::steady_clock::now() < deadline) ::usleep(10 * 1000);
    if (!loopEnded_ && connection_ != 0) {
        // The connection directory is named after the minor number of the mount's device; for
        // example, device 0:52 gives ".../connections/52/abort".
        const std::string abortPath =
            "/sys/fs/fuse/connections/" + std::to_string(minor(connection_)) + "/abort";
        int fd = ::open(abortPath.c_str(), O_WRONLY | O_CLOEXEC);
        // When the fuse control file system is not mounted yet, it is mounted once and the open is
        // tried again.
        if (fd < 0 && errno == ENOENT &&
            ::mount("fusectl", "/sys/fs/fuse/connections", "fusectl", 0, nullptr) == 0)
            fd = ::open(abortPath.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            (void)!::write(fd, "1", 1);
            ::close(fd);
        } else {
            LOG_MSG(LOG_WARNING, "Cannot abort the FUSE connection of %s: %d", folder_.c_str(),
                    errno);
        }
    }
    // The join comes only after the loop has ended or been aborted; fuse_destroy follows because
    // the thread no longer uses fuse_.
    if (thread_.joinable()) thread_.join();
    fuse_destroy(fuse_);
    fuse_ = nullptr;
}

}  // namespace tessera
