// Password change on a volume made by volume creation: both header copies are re-sealed, the
// data area stays as it is, and a process stopped between any two header writes leaves a
// disk that opens with the old or the new password.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "creation_test_support.h"
#include "engine/crypto_tables.h"
#include "engine/format_volume.h"
#include "engine/password_change.h"
#include "engine/random_pool.h"
#include "engine_test_support.h"

namespace tessera::test {
namespace {

constexpr uint64_t kMiB = 1ull << 20;
// The area starts 64000 bytes past 2 MiB, at byte 2161152, which is a multiple of 512.
constexpr uint64_t kBase = 2 * kMiB + 64000;
constexpr uint64_t kAreaSize = 4 * kMiB;
// kEnd is 2161152 + 4194304 = 6355456.
constexpr uint64_t kEnd = kBase + kAreaSize;
// The image runs 512 KiB past the area, so a write beyond kEnd would change bytes that OutsideArea
// compares.
constexpr uint64_t kImageSize = kEnd + 512 * 1024;
constexpr uint64_t kDataOffset = kBase + kHeaderGroupSize;
constexpr uint64_t kDataSize = kAreaSize - kReservedSize;
// The backup header sits right after the data area, at kBase + kHeaderGroupSize + (kAreaSize -
// kReservedSize).
constexpr uint64_t kBackupOffset = kDataOffset + kDataSize;

// Both passwords end with the serial given to the image in SetUp.
const PasswordRecord kOld = MakePassword("0ck279g5g0x2v5i900d114a007937469RZHDMV0957");
const PasswordRecord kNew = MakePassword("92eb5ffee6ae2fec3ad71c777531578fSERIAL0001");

// Makes the volume the tests change: a FAT area at kBase on the image listed as disk 0.
void MakeVolume(const std::string& image, uint32_t headerFlags) {
    MakePatternImage(image, kImageSize, kBase, kEnd);
    // The pool is started before formatting; the random pool tests show that drawing bytes from a
    // stopped pool ends the process.
    ASSERT_EQ(PoolStart(), 0);
    FormatRequest request;
    // The request names the device path, not the image file, so it relies on the TESSERA_DISKS
    // entry set in SetUp to reach `image`.
    request.volumePath = kDiskDevicePath;
    request.size = kAreaSize;
    request.fileSystem = kFileSystemFat;
    request.headerFlags = static_cast<int32_t>(headerFlags);
    request.password = &kOld;
    // Must match the offset later passed to ChangePassword, which is kBase in every test.
    request.volumeOffset = kBase;
    ASSERT_EQ(FormatVolume(request), VE_OK);
}

class PasswordChangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        image_ = dir_ / "disk.img";
        // Lists the image with serial SERIAL0001, so kDiskDevicePath resolves to it for both
        // FormatVolume and ChangePassword.
        disks_ = std::make_unique<ScopedEnv>("TESSERA_DISKS", image_ + ",serial=SERIAL0001");
        ASSERT_EQ(PoolStart(), 0);
    }

    // Which password opens the header at `offset`: 0 none, 1 old, 2 new; the key in `key`.
    int Opener(uint64_t offset, KeyContextPtr* key) {
        if (OpenHeaderAt(image_, offset, kOld, key) == VE_OK) return 1;
        if (OpenHeaderAt(image_, offset, kNew, key) == VE_OK) return 2;
        return 0;
    }

    ScratchDir dir_;
    std::string image_;
    std::unique_ptr<ScopedEnv> disks_;
};

struct RefusalCase {
    const char* name;
    PasswordRecord oldPassword;
    PasswordRecord newPassword;
    uint32_t headerFlags;
    bool diskMissing;
    // The expected return of ChangePassword: -1 for an empty password, otherwise a VE_ code.
    int result;
};

TEST_F(PasswordChangeTest, RefusedChangesWriteNothing) {
    const RefusalCase cases[] = {
        {"empty old password", MakePassword(""), kNew, 0, false, -1},
        {"empty new password", kOld, MakePassword(""), 0, false, -1},
        {"wrong old password", MakePassword("wrong"), kNew, 0, false, VE_BAD_PASSWORD},
        {"header refuses password change", kOld, kNew, 1, false, VE_FLAGGED_HEADER},
        {"disk gone", kOld, kNew, 0, true, VE_SYSTEM_ERROR},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case formats a fresh volume, so no case sees the bytes left by another.
        MakeVolume(image_, c.headerFlags);
        const Bytes before = ReadRange(image_, 0, kImageSize);
        // Set after MakeVolume has run, so formatting uses SetUp's entry; "disk gone" points the
        // list at a file that was never created.
        ScopedEnv disks("TESSERA_DISKS", c.diskMissing ? dir_ / "gone.img" : image_);
        int writes = 0;
        ScopedIoHook hook([&](DeviceIoOp op, int, uint64_t, size_t&) {
            if (op == DeviceIoOp::Write) ++writes;
            return 0;
        });
        // The last argument is the same volume offset MakeVolume used.
        EXPECT_EQ(ChangePassword(kDiskDevicePath, &c.oldPassword, &c.newPassword, 0, kBase), c.result);
        if (c.diskMissing) EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(writes, 0);
        // The whole image, inside and outside the area, must match byte for byte.
        EXPECT_EQ(ReadRange(image_, 0, kImageSize), before);
    }
}

TEST_F(PasswordChangeTest, NewPasswordOpensBothHeadersOldOneNeitherDataUnchanged) {
    MakeVolume(image_, 0);
    KeyContextPtr before;
    ASSERT_EQ(OpenHeaderAt(image_, kBase, kOld, &before), VE_OK);
    // Copies the area from kBase + 512 to kEnd, leaving out the first 512 bytes that the primary
    // header write replaces.
    const Bytes data = ReadRange(image_, kBase + 512, static_cast<size_t>(kAreaSize - 512));
    const Bytes outside = OutsideArea(image_, kBase, kEnd);

    // Each header write meets the salt of the write before it.
    std::vector<Bytes> saltsSeen[2];
    int writes[2] = {0, 0};
    {
        ScopedIoHook hook([&](DeviceIoOp op, int, uint64_t offset, size_t&) {
            if (op != DeviceIoOp::Write) return 0;
            // A write at any offset other than the two header offsets fails the test.
            const int which = offset == kBase ? 0 : offset == kBackupOffset ? 1 : -1;
            EXPECT_GE(which, 0) << "write at " << offset;
            if (which >= 0) {
                ++writes[which];
                // The hook reads before the write lands, so this is the salt the previous write
                // left, or the original salt on the first write.
                saltsSeen[which].push_back(ReadRange(image_, offset, kSaltSize));
            }
            return 0;
        });
        ASSERT_EQ(ChangePassword(kDiskDevicePath, &kOld, &kNew, 0, kBase), VE_OK);
    }
    EXPECT_EQ(writes[0], kPasswordChangePasses);
    EXPECT_EQ(writes[1], kPasswordChangePasses);
    std::set<Bytes> salts;
    for (int which = 0; which < 2; ++which) {
        const uint64_t offset = which == 0 ? kBase : kBackupOffset;
        // With five passes, each list ends with six salts: the original one and one for each of
        // the five writes.
        saltsSeen[which].push_back(ReadRange(image_, offset, kSaltSize));  // the last write's
        for (const Bytes& s : saltsSeen[which]) salts.insert(s);
    }
    // All twelve salts must be distinct, so each write uses a fresh salt and the two headers never
    // share one.
    EXPECT_EQ(salts.size(), 2u * (kPasswordChangePasses + 1));  // the two old salts, ten new ones

    for (uint64_t offset : {kBase, kBackupOffset}) {
        KeyContextPtr key;
        EXPECT_EQ(OpenHeaderAt(image_, offset, kOld, &key), VE_BAD_PASSWORD);
        ASSERT_EQ(OpenHeaderAt(image_, offset, kNew, &key), VE_OK);
        // The master key survives the change; only the wrapping of the header changes.
        EXPECT_EQ(std::memcmp(key->masterKeyData, before->masterKeyData, kMasterKeyDataSize), 0);
        // With 0 as the fourth argument of ChangePassword, the re-sealed header is expected to use
        // PRF_RIPEMD160.
        EXPECT_EQ(key->prf, PRF_RIPEMD160);
        EXPECT_EQ(key->volumeSize, kDataSize);
        EXPECT_EQ(key->encryptedAreaStart, kDataOffset);
    }
    // Everything but the two headers is as it was: fillers, data area, the rest of the disk.
    Bytes after = ReadRange(image_, kBase + 512, static_cast<size_t>(kAreaSize - 512));
    Bytes expected = data;
    // `after` starts at kBase + 512, so the backup header lies at kHeaderGroupSize + kDataSize -
    // 512 within it.
    const size_t backupAt = kBackupOffset - kBase - 512;
    // Copies the new backup header into `expected`, so only the bytes around it are compared.
    std::memcpy(expected.data() + backupAt, after.data() + backupAt, kHeaderSize);
    EXPECT_EQ(after, expected);
    EXPECT_EQ(OutsideArea(image_, kBase, kEnd), outside);
}

TEST_F(PasswordChangeTest, HeaderFlagsTwoRefreshPrimaryFiller) {
    // With header flag 2, the filler after the primary header is rewritten, while the backup's
    // filler keeps its bytes.
    MakeVolume(image_, 2);
    const Bytes primaryFiller = ReadRange(image_, kBase + 512, kFillerSize);
    const Bytes backupFiller = ReadRange(image_, kBackupOffset + 512, kFillerSize);
    ASSERT_EQ(ChangePassword(kDiskDevicePath, &kOld, &kNew, 0, kBase), VE_OK);
    EXPECT_NE(ReadRange(image_, kBase + 512, kFillerSize), primaryFiller);
    EXPECT_EQ(ReadRange(image_, kBackupOffset + 512, kFillerSize), backupFiller);
    KeyContextPtr key;
    EXPECT_EQ(Opener(kBase, &key), 2);
    EXPECT_EQ(Opener(kBackupOffset, &key), 2);
}

// Runs in a child process started by the test below: changes the password and stops itself
// (SIGSTOP) just before header write number TESSERA_CHANGE_STOP_AT.
TEST(PasswordChangeChild, StopBeforeHeaderWrite) {
    const char* stop = std::getenv("TESSERA_CHANGE_STOP_AT");
    if (!stop) GTEST_SKIP() << "runs only as the child of StoppedBetweenWrites";
    // stopAt counts from 0; a value of 0 stops before any header is written.
    const int stopAt = std::atoi(stop);
    ASSERT_EQ(PoolStart(), 0);
    int writes = 0;
    ScopedIoHook hook([&](DeviceIoOp op, int, uint64_t, size_t&) {
        // The hook runs before the write, so the process stops with exactly stopAt writes on disk.
        if (op == DeviceIoOp::Write && writes++ == stopAt) ::raise(SIGSTOP);
        return 0;
    });
    ASSERT_EQ(ChangePassword(kDiskDevicePath, &kOld, &kNew, 0, kBase), VE_OK);
}

TEST_F(PasswordChangeTest, ProcessStoppedBetweenWritesLeavesDiskThatOpens) {
    MakeVolume(image_, 0);
    KeyContextPtr original;
    ASSERT_EQ(OpenHeaderAt(image_, kBase, kOld, &original), VE_OK);
    // The formatted image is restored from this copy before each run, so every run starts from the
    // old password.
    const Bytes volume = ReadRange(image_, 0, kImageSize);

    // Writes alternate: primary header, backup header, five times.
    for (int stopAt = 0; stopAt < 2 * kPasswordChangePasses; ++stopAt) {
        SCOPED_TRACE("stopped before write " + std::to_string(stopAt));
        ASSERT_TRUE(WriteRange(image_, 0, volume));
        const std::string stopValue = std::to_string(stopAt);
        // Runs this same test binary again, filtered to the child test; /proc/self/exe ties the
        // test to Linux.
        const char* argv[] = {"/proc/self/exe", "--gtest_filter=PasswordChangeChild.*", nullptr};
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::setenv("TESSERA_CHANGE_STOP_AT", stopValue.c_str(), 1);
            const int devnull = ::open("/dev/null", O_WRONLY);
            // The child's test output goes to /dev/null.
            if (devnull >= 0) ::dup2(devnull, 1);
            ::execv(argv[0], const_cast<char* const*>(argv));
            ::_exit(127);
        }
        int status = 0;
        // WUNTRACED makes waitpid return when the child stops, not only when it ends.
        ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
        ASSERT_TRUE(WIFSTOPPED(status)) << "child ended with status " << status;

        KeyContextPtr primary, backup;
        // Both headers are read while the child is frozen, which is the disk state between two
        // writes.
        const int primaryOpener = Opener(kBase, &primary);
        const int backupOpener = Opener(kBackupOffset, &backup);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);

        // Done so far: stopAt writes, the primary header first in every pass.
        EXPECT_EQ(primaryOpener, stopAt >= 1 ? 2 : 1);
        EXPECT_EQ(backupOpener, stopAt >= 2 ? 2 : 1);
        // Every run must leave both headers openable by one of the two passwords.
        ASSERT_TRUE(primary && backup);
        EXPECT_EQ(std::memcmp(primary->masterKeyData, original->masterKeyData, kMasterKeyDataSize), 0);
        EXPECT_EQ(std::memcmp(backup->masterKeyData, original->masterKeyData, kMasterKeyDataSize), 0);
    }
}

}  // namespace
}  // namespace tessera::test
