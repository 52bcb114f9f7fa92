// Volume creation on disk images and a loop device: the data area decrypted with the engine
// must be a file system that fsck.fat (or the NTFS tools) accept, the headers and fillers
// must be laid out as the driver reads them, and failures must leave the rest of the disk alone.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "creation_test_support.h"
#include "engine/crypto_tables.h"
#include "engine/fat_writer.h"
#include "engine/format_progress.h"
#include "engine/format_volume.h"
#include "engine/mount.h"
#include "engine/random_pool.h"
#include "engine/volume_driver_client.h"
#include "engine_test_support.h"
#include "platform/report.h"

namespace tessera::test {
namespace {

constexpr uint64_t kMiB = 1ull << 20;
// Like the program's layout: an odd number of sectors past a MiB boundary.
constexpr uint64_t kBase = 3 * kMiB + 64000;
// Patterned bytes after the area, so a write that runs past the area's end shows in OutsideArea.
constexpr uint64_t kTail = 512 * 1024;

// Collects every reported text under a mutex. texts() returns a copy, so the test can read while
// reports may still arrive. ReportTextId records only the key, so message checks compare keys.
class RecordingReporter final : public Reporter {
public:
    void ReportText(ReportKind, const std::string& text) override {
        std::lock_guard<std::mutex> lock(mutex_);
        texts_.push_back(text);
    }
    void ReportTextId(ReportKind kind, const std::string& key, int) override { ReportText(kind, key); }
    std::vector<std::string> texts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return texts_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> texts_;
};

// Records the total and each progress value with its arrival time, for the ordering and 25 ms
// spacing checks.
class RecordingSink final : public FormatProgressSink {
public:
    void ProgressStarted(uint32_t total) override { total_ = total; }
    void ProgressChanged(uint32_t permyriad) override {
        values_.push_back(permyriad);
        times_.push_back(std::chrono::steady_clock::now());
    }
    uint32_t total_ = 0;
    std::vector<uint32_t> values_;
    std::vector<std::chrono::steady_clock::time_point> times_;
};

bool AllZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

class FormatVolumeTest : public ::testing::Test {
protected:
    // Every test needs PoolStart to return 0 first. The reporter is swapped in here and restored
    // in TearDown, so messages land in reporter_.
    void SetUp() override {
        ASSERT_EQ(PoolStart(), 0);
        ASSERT_FALSE(dir_.path().empty());
        image_ = dir_ / "disk.img";
        oldReporter_ = SetReporter(&reporter_);
    }
    void TearDown() override { SetReporter(oldReporter_); }

    // Builds a request for the listed disk device at offset kBase with the fixture's password.
    // Tests then change the cluster size, quick format or offset as needed.
    FormatRequest Request(uint64_t size, int fileSystem) {
        FormatRequest r;
        r.volumePath = kDiskDevicePath;
        r.size = size;
        r.fileSystem = fileSystem;
        r.password = &password_;
        r.volumeOffset = kBase;
        return r;
    }

    ScratchDir dir_;
    std::string image_;
    PasswordRecord password_ = MakePassword("5f5frh8v2sv730i00i6576wxq730wo88IJPMXG1988");
    RecordingReporter reporter_;
    Reporter* oldReporter_ = nullptr;
};

struct FatCase {
    const char* name;
    uint64_t size;
    int clusterSize;  // sectors, 0 automatic
    bool quick;
    uint32_t fatType;
};

TEST_F(FormatVolumeTest, FatAreaDecryptsToFileSystemThatFsckAccepts) {
    // Each case's FAT type is checked against the parameters recomputed below, and its cluster
    // size against the size the format reports back.
    const FatCase cases[] = {
        {"fat12", 2 * kMiB, 0, true, 12},
        {"fat16 full format over several buffers", 24 * kMiB, 0, false, 16},
        {"fat16 with chosen cluster size", 64 * kMiB, 8, true, 16},
        {"fat32", 300 * kMiB, 0, true, 32},
    };
    for (const FatCase& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t end = kBase + c.size;
        // The image covers the area plus kTail, with the pattern outside [kBase, end), and is
        // snapshotted before the format.
        MakePatternImage(image_, end + kTail, kBase, end);
        const Bytes outsideBefore = OutsideArea(image_, kBase, end);
        // TESSERA_DISKS points the disk device at the image, with a serial.
        ScopedEnv disks("TESSERA_DISKS", image_ + ",serial=SERIAL0001");

        RecordingSink sink;
        FormatProgressSink* oldSink = SetFormatProgressSink(&sink);
        // InitProgress gets the area size in sectors; the sink's total and last value are checked
        // against it later.
        InitProgress(c.size / 512);
        FormatRequest request = Request(c.size, kFileSystemFat);
        request.clusterSize = c.clusterSize;
        request.quickFormat = c.quick;
        int32_t clusterBytes = 0;
        request.realClusterSize = &clusterBytes;
        // errno is cleared so that a success that leaves errno set is caught.
        errno = 0;
        const int result = FormatVolume(request);
        const int lastError = errno;
        SetFormatProgressSink(oldSink);
        ASSERT_EQ(result, VE_OK);
        EXPECT_EQ(lastError, 0);
        EXPECT_TRUE(reporter_.texts().empty());

        // The header group sits at kBase, the data area follows it, and the backup header group
        // comes directly after the data. The data size is the area minus kReservedSize.
        const uint64_t dataOffset = kBase + kHeaderGroupSize;
        const uint64_t dataSize = c.size - kReservedSize;
        const uint64_t backupOffset = dataOffset + dataSize;
        // Recomputes the FAT layout independently from the same inputs: the data area's sector
        // count, the default label, and the case's cluster size, where 0 means automatic.
        FatParameters params{};
        std::memcpy(params.volumeLabel, "NO NAME    ", 11);
        params.sectorCount = static_cast<uint32_t>(dataSize / 512);
        params.sectorsPerCluster = static_cast<uint32_t>(c.clusterSize);
        ComputeFatParameters(params);
        ASSERT_EQ(params.fatType, c.fatType);
        EXPECT_EQ(uint32_t(clusterBytes), params.sectorsPerCluster * 512);

        // Both headers open with the password to the same master key, under different salts.
        KeyContextPtr primary, backup;
        ASSERT_EQ(OpenHeaderAt(image_, kBase, password_, &primary), VE_OK);
        ASSERT_EQ(OpenHeaderAt(image_, backupOffset, password_, &backup), VE_OK);
        EXPECT_EQ(std::memcmp(primary->masterKeyData, backup->masterKeyData, kMasterKeyDataSize), 0);
        EXPECT_NE(std::memcmp(primary->salt, backup->salt, kSaltSize), 0);
        for (const KeyContext* k : {primary.get(), backup.get()}) {
            EXPECT_EQ(k->algorithm, 1);
            EXPECT_EQ(k->mode, MODE_XTS);
            EXPECT_EQ(k->prf, PRF_RIPEMD160);
            EXPECT_EQ(k->volumeSize, dataSize);
            EXPECT_EQ(k->encryptedAreaStart, dataOffset);
            EXPECT_EQ(k->encryptedAreaLength, dataSize);
            EXPECT_EQ(k->hiddenVolumeSize, 0u);
            EXPECT_EQ(k->headerFlags, 0u);
            EXPECT_EQ(k->requiredProgramVersion, 0x0600);
        }

        // The data area, decrypted by absolute sector, is the FAT writer's file system. A quick
        // format leaves the clusters unwritten; only the structures are decrypted then.
        const std::string plain = dir_ / "plain.img";
        // Bytes of the reserved sectors, all FAT copies and the fixed root directory; the clusters
        // start after them.
        const uint64_t systemBytes =
            (params.reservedSectors + uint64_t(params.fatCount) * params.fatLength) * 512 +
            params.rootDirBytes;
        // For a quick format, only the structures plus four clusters are decrypted. The truncate
        // then extends the plain file sparsely to the data size, so fsck reads zeros where no
        // cluster was written; with 8-sector clusters, the four clusters add 16384 bytes.
        const uint64_t decrypted = c.quick ? systemBytes + 4 * params.sectorsPerCluster * 512
                                           : dataSize;
        ASSERT_TRUE(DecryptDataArea(image_, dataOffset, decrypted, *primary, plain));
        ASSERT_EQ(::truncate(plain.c_str(), static_cast<off_t>(dataSize)), 0);
        std::string fsck;
        // fsck.fat -n checks without repairing; exit status 0 means it found no errors.
        EXPECT_EQ(RunTool({"fsck.fat", "-n", plain}, &fsck), 0) << fsck;

        const Bytes boot = ReadRange(plain, 0, 512);
        // The volume serial sits 3 bytes into the extended boot record, at byte 39 for FAT12/16
        // and byte 67 for FAT32. It is read back so the expected sector can be rebuilt with it.
        const size_t ext = c.fatType == 32 ? 64 : 36;
        uint32_t serial = 0;
        std::memcpy(&serial, boot.data() + ext + 3, 4);
        uint8_t expected[512];
        BuildFatBootSector(params, serial, expected);
        EXPECT_EQ(std::memcmp(boot.data(), expected, 512), 0);
        if (c.fatType == 32) {
            // FAT32 keeps a backup boot sector at sector 6 and FSInfo at sectors 1 and 7. The
            // backup must carry a serial different from the primary's.
            const Bytes backupBoot = ReadRange(plain, 6 * 512, 512);
            uint32_t backupSerial = 0;
            std::memcpy(&backupSerial, backupBoot.data() + ext + 3, 4);
            EXPECT_NE(backupSerial, serial);
            BuildFatBootSector(params, backupSerial, expected);
            EXPECT_EQ(std::memcmp(backupBoot.data(), expected, 512), 0);
            BuildFsInfoSector(params, expected);
            EXPECT_EQ(std::memcmp(ReadRange(plain, 512, 512).data(), expected, 512), 0);
            EXPECT_EQ(std::memcmp(ReadRange(plain, 7 * 512, 512).data(), expected, 512), 0);
        }
        if (!c.quick) {
            // A full format must leave zeros everywhere past the structures.
            const Bytes rest = ReadRange(plain, systemBytes, static_cast<size_t>(dataSize - systemBytes));
            EXPECT_TRUE(AllZero(rest.data(), rest.size()));
        }

        // The fillers: encrypted under throw-away keys, not zeros, not a header copy, and
        // different from each other.
        const Bytes primaryHeader = ReadRange(image_, kBase, 512);
        const Bytes backupHeader = ReadRange(image_, backupOffset, 512);
        // Each filler starts right after its header's first sector and spans kFillerSize.
        const Bytes fillers[2] = {ReadRange(image_, kBase + 512, kFillerSize),
                                  ReadRange(image_, backupOffset + 512, kFillerSize)};
        EXPECT_NE(fillers[0], fillers[1]);
        for (const Bytes& filler : fillers) {
            ASSERT_EQ(filler.size(), kFillerSize);
            for (size_t at = 0; at < filler.size(); at += 512) {
                // Checks every 512-byte sector of a filler, not just the first.
                ASSERT_FALSE(AllZero(filler.data() + at, 512)) << at;
                ASSERT_NE(std::memcmp(filler.data() + at, primaryHeader.data(), 512), 0) << at;
                ASSERT_NE(std::memcmp(filler.data() + at, backupHeader.data(), 512), 0) << at;
            }
            Bytes underVolumeKey = filler;
            // Decrypting under the volume key must not give zeros, so a filler is not zeros
            // encrypted with the master key.
            DecryptArea(underVolumeKey.data(), underVolumeKey.size(), *primary);
            EXPECT_FALSE(AllZero(underVolumeKey.data(), 512));
        }

        // No byte before kBase or after the area changed, and the file size is unchanged.
        EXPECT_EQ(OutsideArea(image_, kBase, end), outsideBefore);

        // Progress: permyriads of the area, rising, spaced by 25 ms except the closing one.
        ASSERT_FALSE(sink.values_.empty());
        EXPECT_EQ(sink.total_, c.size / 512);
        // The last value is data sectors times 10000 divided by total sectors, in integer
        // division, so the header groups make it end below 10000.
        EXPECT_EQ(sink.values_.back(), dataSize / 512 * 10000 / (c.size / 512));
        for (size_t i = 1; i < sink.values_.size(); ++i) {
            EXPECT_GE(sink.values_[i], sink.values_[i - 1]);
            if (i + 1 < sink.values_.size()) {
                // 24 ms allows for timer rounding on the 25 ms spacing; the final value may come
                // sooner.
                EXPECT_GE(sink.times_[i] - sink.times_[i - 1], std::chrono::milliseconds(24));
            }
        }
    }
}

TEST_F(FormatVolumeTest, AreaOfReserveSizeOrLessIsRefusedBeforeAnythingIsOpened) {
    // Base and end both sit at the image end, so the whole 4 MiB is patterned.
    MakePatternImage(image_, 4 * kMiB, 4 * kMiB, 4 * kMiB);
    const Bytes before = ReadRange(image_, 0, 4 * kMiB);
    ScopedEnv disks("TESSERA_DISKS", image_);
    int opens = 0;
    // Counts device opens; returning 0 lets every operation go ahead.
    ScopedIoHook hook([&](DeviceIoOp op, int, uint64_t, size_t&) {
        if (op == DeviceIoOp::Open) ++opens;
        return 0;
    });
    // Zero bytes, a size below the reserve, and exactly the reserve all leave no data area.
    for (uint64_t size : {uint64_t{0}, uint64_t{1000}, kReservedSize}) {
        FormatRequest request = Request(size, kFileSystemFat);
        request.volumeOffset = 0;
        EXPECT_EQ(FormatVolume(request), VE_BAD_SIZE) << size;
    }
    EXPECT_EQ(opens, 0);
    EXPECT_EQ(ReadRange(image_, 0, 4 * kMiB), before);
}

struct FailureCase {
    const char* name;
    uint64_t size;        // protected-area size

    int fileSystem;
    bool quick;
    bool diskMissing;     // the listed disk's image is gone
    int64_t failFrom;     // writes reaching past base + failFrom fail (-1: none)
    bool onlyAt;          // only the write starting exactly there
    int injected;
    int result;
    int lastError;
    const char* message;  // last message shown, or nullptr for none
};

TEST_F(FormatVolumeTest, FailuresEndWithResultAndLastErrorAndLeaveTheRestOfTheDisk) {
    const uint64_t size = 24 * kMiB;
    const uint64_t data = kHeaderGroupSize;
    // The backup header's offset from kBase: the data area ends size - kReservedSize past the
    // header group.
    const uint64_t backup = data + size - kReservedSize;
    const uint64_t tooManySectors = (1ull << 41) + kReservedSize;  // 2^32 data sectors
    const FailureCase cases[] = {
        {"disk gone before the open", size, kFileSystemFat, true, true, -1, false, 0, VE_REPORTED, ENOENT,
         "CANT_ACCESS_VOL"},
        {"header write fails", size, kFileSystemFat, true, false, 0, true, EIO, VE_SYSTEM_ERROR, EIO, nullptr},
        {"disk vanishes in the middle of the data area", size, kFileSystemNone, false, false,
         int64_t(data + 12 * kMiB), false, ENODEV, VE_SYSTEM_ERROR, ENODEV, nullptr},
        {"disk vanishes in the FAT", size, kFileSystemFat, false, false, int64_t(data + 4096), false, ENODEV,
         VE_SYSTEM_ERROR, ENODEV, nullptr},
        {"backup header write fails", size, kFileSystemFat, true, false, int64_t(backup), true, ENOSPC,
         VE_SYSTEM_ERROR, ENOSPC, nullptr},
        {"unsupported file system", size, 7, true, false, -1, false, 0, VE_BAD_PARAMETER, 0, nullptr},
        {"FAT with more sectors than a FAT holds", tooManySectors, kFileSystemFat, true, false, -1,
         false, 0, VE_BAD_SIZE, 0, nullptr},
        {"NTFS without the volume driver", size, kFileSystemNtfs, true, false, -1, false, 0,
         VE_MOUNT_FAILED, EBADF, nullptr},
    };
    // The driver socket points to a path where nothing listens, so the NTFS case cannot reach a
    // volume driver.
    ScopedEnv socket("TESSERA_DRIVER_SOCKET", dir_ / "no-driver.sock");
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t end = kBase + c.size;
        MakePatternImage(image_, end + kTail, kBase, end);
        const Bytes outsideBefore = OutsideArea(image_, kBase, end);
        // A missing image makes the listed disk impossible to open.
        ScopedEnv disks("TESSERA_DISKS", c.diskMissing ? dir_ / "gone.img" : image_);
        const uint64_t failAt = kBase + static_cast<uint64_t>(c.failFrom);
        // Fails writes only. With onlyAt set, only the write starting exactly at kBase + failFrom
        // fails; otherwise any write whose end passes that offset fails. With failFrom = data +
        // 4096, the first write reaching beyond 4096 bytes into the data area fails, which the
        // case names as being in the FAT.
        ScopedIoHook hook([&](DeviceIoOp op, int, uint64_t offset, size_t& length) {
            if (op != DeviceIoOp::Write || c.failFrom < 0) return 0;
            if (c.onlyAt ? offset == failAt : offset + length > failAt) return c.injected;
            return 0;
        });
        // The message count is taken first, so only messages from this case are examined.
        const size_t messagesBefore = reporter_.texts().size();
        FormatRequest request = Request(c.size, c.fileSystem);
        request.quickFormat = c.quick;
        const int result = FormatVolume(request);
        // errno is read right after FormatVolume, before other calls can change it.
        const int lastError = errno;
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(lastError, c.lastError);
        const std::vector<std::string> texts = reporter_.texts();
        if (c.message) {
            ASSERT_GT(texts.size(), messagesBefore);
            EXPECT_EQ(texts.back(), c.message);
        }
        // Whatever failed, the bytes outside the area must be unchanged.
        EXPECT_EQ(OutsideArea(image_, kBase, end), outsideBefore);
    }
}

// A real block device that ends before the requested area does: the backup header's write
// meets the end of the device. The same device with an area that fits formats cleanly.
TEST_F(FormatVolumeTest, LoopDeviceShorterThanTheAreaGivesSystemErrorAndFitsOtherwise) {
    const std::string backing = dir_ / "loop.img";
    // The device has room for 6 MiB after kBase, and only the bytes before kBase are patterned.
    const uint64_t deviceSize = kBase + 6 * kMiB;
    MakePatternImage(backing, deviceSize, kBase, deviceSize);
    std::string loop;
    // losetup -f --show attaches the image to a free loop device and prints its path, which is
    // trimmed of trailing whitespace below.
    ASSERT_EQ(RunTool({"losetup", "-f", "--show", backing}, &loop), 0) << loop;
    while (!loop.empty() && (loop.back() == '\n' || loop.back() == ' ')) loop.pop_back();
    // Detaches the loop device when the test leaves, including when an ASSERT returns early.
    struct Detach {
        std::string dev;
        ~Detach() { RunTool({"losetup", "-d", dev}); }
    } detach{loop};
    ScopedEnv disks("TESSERA_DISKS", loop + ",serial=LOOP0001");
    const Bytes before = ReadRange(loop, 0, kBase);

    // 8 MiB overruns the device by 2 MiB. The test expects ENOSPC and untouched bytes before
    // kBase.
    FormatRequest tooLarge = Request(8 * kMiB, kFileSystemFat);
    EXPECT_EQ(FormatVolume(tooLarge), VE_SYSTEM_ERROR);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(ReadRange(loop, 0, kBase), before);

    // 6 MiB ends exactly at the device's end.
    FormatRequest fits = Request(6 * kMiB, kFileSystemFat);
    ASSERT_EQ(FormatVolume(fits), VE_OK);
    KeyContextPtr key;
    ASSERT_EQ(OpenHeaderAt(loop, kBase, password_, &key), VE_OK);
    const std::string plain = dir_ / "plain.img";
    // The data area's length is taken from the header's volume size.
    ASSERT_TRUE(DecryptDataArea(loop, kBase + kHeaderGroupSize, key->volumeSize, *key, plain));
    std::string fsck;
    EXPECT_EQ(RunTool({"fsck.fat", "-n", plain}, &fsck), 0) << fsck;
    EXPECT_EQ(ReadRange(loop, 0, kBase), before);
}

// A file system mounted on the whole disk (no partition table) sits where the protected
// area goes: it is unmounted when idle; when busy the creation stops before writing anything.
TEST_F(FormatVolumeTest, FileSystemOnTheWholeDiskIsUnmountedOrStopsTheCreation) {
    const uint64_t size = 8 * kMiB;
    const std::string mountPoint = dir_ / "mnt";
    ASSERT_EQ(::mkdir(mountPoint.c_str(), 0700), 0);
    ScopedEnv disks("TESSERA_DISKS", image_ + ",serial=SERIAL0001");
    for (bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "busy" : "idle");
        // With base and end both 0, the whole image is patterned. mkfs.ext2 then writes an ext2
        // file system from its start, covering the area at kBase.
        MakePatternImage(image_, kBase + size + kTail, 0, 0);
        std::string out;
        ASSERT_EQ(RunTool({"mkfs.ext2", "-q", "-F", image_}, &out), 0) << out;
        // Mounting through a loop device puts a file system on the whole disk, with no partition
        // table.
        ASSERT_EQ(RunTool({"mount", "-o", "loop", image_, mountPoint}, &out), 0) << out;
        struct Unmount {
            std::string point;
            // The destructor does a lazy unmount, so the mount is gone even after a failed
            // expectation, and the call is harmless if the format already unmounted it.
            ~Unmount() { RunTool({"umount", "-l", point}); }
        } unmount{mountPoint};
        UniqueFd held;
        // An open file on the mount keeps it busy, so it cannot be unmounted.
        if (busy) held.reset(::open((mountPoint + "/held").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        int opens = 0;
        ScopedIoHook hook([&](DeviceIoOp op, int, uint64_t, size_t&) {
            if (op == DeviceIoOp::Open) ++opens;
            return 0;
        });

        FormatRequest request = Request(size, kFileSystemFat);
        const int result = FormatVolume(request);
        std::string mounts;
        // findmnt prints nothing when nothing is mounted at the point.
        RunTool({"findmnt", "-n", mountPoint}, &mounts);
        if (busy) {
            EXPECT_EQ(result, VE_REPORTED);
            EXPECT_EQ(reporter_.texts().back(), "FORMAT_CANT_DISMOUNT_FILESYS");
            EXPECT_FALSE(mounts.empty());
            EXPECT_EQ(opens, 0);  // the disk was never opened for writing
        } else {
            EXPECT_EQ(result, VE_OK);
            EXPECT_TRUE(mounts.empty()) << mounts;
            KeyContextPtr key;
            EXPECT_EQ(OpenHeaderAt(image_, kBase, password_, &key), VE_OK);
        }
    }
}

// NTFS goes through the volume driver: the daemon serves the new volume at the last free
// letter while mkntfs formats it.
class NtfsFormatTest : public FormatVolumeTest {
protected:
    // Points the driver client at a socket under the scratch directory and at the built daemon.
    // unique_ptr keeps the variables set until the fixture is destroyed, after TearDown.
    void SetUp() override {
        FormatVolumeTest::SetUp();
        socket_ = std::make_unique<ScopedEnv>("TESSERA_DRIVER_SOCKET", dir_ / "run/orvcryptd.sock");
        program_ = std::make_unique<ScopedEnv>("TESSERA_DRIVER_PROGRAM",
                                               TESSERA_BINARY_DIR "/src/driver/orvcryptd");
    }
    void TearDown() override {
        // Dismounts and stops the driver only if the test attached it. ReleaseVolumeDriver runs
        // either way, before the reporter is restored.
        if (IsVolumeDriverAttached()) {
            DismountEverything(true, false, 2, 100);
            StopVolumeDriver();
        }
        ReleaseVolumeDriver();
        FormatVolumeTest::TearDown();
    }
    // disks_ is set by each test, because the disk list differs between tests.
    std::unique_ptr<ScopedEnv> socket_, program_, disks_;
};

TEST_F(NtfsFormatTest, DecryptedVolumeIsReadByTheNtfsTools) {
    const uint64_t size = 48 * kMiB;
    const uint64_t end = kBase + size;
    MakePatternImage(image_, end + kTail, kBase, end);
    const Bytes outsideBefore = OutsideArea(image_, kBase, end);
    disks_ = std::make_unique<ScopedEnv>("TESSERA_DISKS", image_ + ",serial=SERIAL0001");
    // The driver must be attached before the format, which mounts the new volume through it.
    ASSERT_EQ(AttachVolumeDriver(), 0);

    FormatRequest request = Request(size, kFileSystemNtfs);
    // 8 sectors of 512 bytes, which ntfsinfo must report as 4096.
    request.clusterSize = 8;
    ASSERT_EQ(FormatVolume(request), VE_OK) << ::testing::PrintToString(reporter_.texts());
    EXPECT_FALSE(IsVolumeMounted(kDiskDevicePath));  // the temporary mount is gone

    KeyContextPtr primary, backup;
    ASSERT_EQ(OpenHeaderAt(image_, kBase, password_, &primary), VE_OK);
    // The backup header follows the data area, whose length is the primary header's volume size.
    ASSERT_EQ(OpenHeaderAt(image_, kBase + kHeaderGroupSize + primary->volumeSize, password_, &backup),
              VE_OK);
    EXPECT_EQ(std::memcmp(primary->masterKeyData, backup->masterKeyData, kMasterKeyDataSize), 0);

    const std::string plain = dir_ / "plain.img";
    ASSERT_TRUE(DecryptDataArea(image_, kBase + kHeaderGroupSize, primary->volumeSize, *primary, plain));
    std::string info, list;
    EXPECT_EQ(RunTool({"ntfsinfo", "-m", plain}, &info), 0) << info;
    EXPECT_NE(info.find("Cluster Size: 4096"), std::string::npos) << info;
    // ntfsls -a -s also lists system files, so $MFT must appear.
    EXPECT_EQ(RunTool({"ntfsls", "-a", "-s", plain}, &list), 0) << list;
    EXPECT_NE(list.find("$MFT"), std::string::npos) << list;
    EXPECT_EQ(OutsideArea(image_, kBase, end), outsideBefore);
}

TEST_F(NtfsFormatTest, FailedNtfsFormatGivesReportedAndTakesTheTemporaryDriveAway) {
    const uint64_t size = 8 * kMiB;
    // There is no tail here: the image ends where the area ends.
    MakePatternImage(image_, kBase + size, kBase, kBase + size);
    disks_ = std::make_unique<ScopedEnv>("TESSERA_DISKS", image_ + ",serial=SERIAL0001");
    ASSERT_EQ(AttachVolumeDriver(), 0);
    FormatRequest request = Request(size, kFileSystemNtfs);
    request.clusterSize = 3;  // 1536 bytes: no NTFS cluster size
    // No NTFS format accepts that cluster size, so FormatVolume returns VE_REPORTED.
    EXPECT_EQ(FormatVolume(request), VE_REPORTED);
    EXPECT_FALSE(IsVolumeMounted(kDiskDevicePath));
    EXPECT_TRUE(reporter_.texts().empty());  // dismounted; the area is far below 2 TiB
}

TEST_F(NtfsFormatTest, EveryLetterTakenGivesNoFreeLetterAndTheStopMessage) {
    // Disk 0 is formatted; disk 1 carries a volume served as S:; the others take every other
    // letter from C: to Z:.
    const std::string other = dir_ / "other.img";
    // Disks are separated by ';', each optionally followed by ",serial=..."; the fillers get no
    // serial.
    std::string list = image_ + ",serial=SERIAL0001;" + other + ",serial=SERIAL0002";
    // Indices 2 to 22 make 21 one-MiB filler disks, each patterned throughout.
    for (int i = 2; i < 23; ++i) {
        const std::string filler = dir_ / ("filler" + std::to_string(i) + ".img");
        MakePatternImage(filler, kMiB, kMiB, kMiB);
        list += ";" + filler;
    }
    const uint64_t size = 8 * kMiB;
    MakePatternImage(image_, kBase + size, kBase, kBase + size);
    MakePatternImage(other, kBase + size, kBase, kBase + size);
    disks_ = std::make_unique<ScopedEnv>("TESSERA_DISKS", list);
    ASSERT_EQ(AttachVolumeDriver(), 0);

    // kFileSystemNone writes the headers and the encrypted area without a file system, which is
    // enough to mount disk 1.
    FormatRequest served = Request(size, kFileSystemNone);
    served.volumePath = "\\Device\\Harddisk1\\Partition0";
    ASSERT_EQ(FormatVolume(served), VE_OK);
    VolumeMountOptions options{};
    int driverResult = -1;
    // Mounts at kProtectedDriveNumber; the test expects the call to return 1.
    ASSERT_EQ(MountProtectedVolume(kProtectedDriveNumber, &options, &password_, served.volumePath,
                                   kBase, &driverResult),
              1);
    // Precondition: no letter is free before the NTFS format starts.
    ASSERT_EQ(LastFreeDrive(), -1);

    FormatRequest request = Request(size, kFileSystemNtfs);
    // The NTFS format needs a letter for its temporary mount, and none is left.
    EXPECT_EQ(FormatVolume(request), VE_NO_FREE_LETTER);
    const std::vector<std::string> texts = reporter_.texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "[?]FORMAT_NTFS_STOP[?]");
}

}  // namespace
}  // namespace tessera::test
