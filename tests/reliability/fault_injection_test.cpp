// Device faults at every I/O step of the operations that write a USB disk: volume creation,
// repartitioning with the share area's format, password change, settings save and location
// record write. For each operation a clean run lists its steps (opens, reads, writes); then
// each step in turn is shortened, failed with EIO or ENOSPC, or the device vanishes there.
// Every run must end either in a success that holds up (the result is on the disk) or in a
// failure with the fault's error number and an error line in the log; bytes outside the
// ranges the operation owns never change; a failed password change, settings save or record
// write leaves the old or the new state, never one that no longer opens.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/device_id.h"
#include "app/settings_record.h"
#include "disk/disk_identification.h"
#include "disk/disk_layout.h"
#include "engine/crypto.h"
#include "engine/format_volume.h"
#include "engine/password_change.h"
#include "engine/random_pool.h"
#include "platform/byte_order.h"
#include "reliability_support.h"

namespace tessera::test {
namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr const char* kSerial = "FAULT0000001";
const PasswordRecord kOld = PasswordOf("0cc175b9c0f1b6a831c399e269772661FAULT0000001");
const PasswordRecord kNew = PasswordOf("92eb5ffee6ae2fec3ad71c777531578fFAULT0000001");

// Volume creation and password change: a 4 MiB area behind 2 MiB of other data.
constexpr uint64_t kBase = 2 * kMiB + 64000;
constexpr uint64_t kArea = 4 * kMiB;
constexpr uint64_t kAreaEnd = kBase + kArea;
constexpr uint64_t kDataOffset = kBase + kHeaderGroupSize;
constexpr uint64_t kDataSize = kArea - kReservedSize;
constexpr uint64_t kBackupOffset = kDataOffset + kDataSize;
constexpr uint64_t kImageSize = kAreaEnd + 512 * 1024;

// Repartitioning: an 8 MiB share area on a 16 MiB disk.
constexpr uint64_t kShare = 8 * kMiB;
constexpr uint64_t kDiskSize = 16 * kMiB;

struct Totals {
    int operations = 0;
    int faults = 0;
    int failedCleanly = 0;
    int recovered = 0;
} g_totals;

// What one operation is: how to set the disk up, how to run it, what it owns and how to tell
// that a success is real and that a failure left a state that still serves.
struct Operation {
    std::string name;
    std::vector<ByteRange> owned;
    std::function<void()> prepare;
    std::function<bool()> run;               // true: it reported success
    std::function<void()> verifySuccess;     // EXPECTs on the disk after a success
    std::function<void()> verifyFailure;     // EXPECTs on the disk after a failure
};

class FaultInjectionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { log_ = new PrivateLog; }
    static void TearDownTestSuite() {
        std::printf("[ figures  ] %d operations, %d faults injected: %d failed cleanly, %d recovered "
                    "by retries or short-transfer handling, no byte outside an owned range changed\n",
                    g_totals.operations, g_totals.faults, g_totals.failedCleanly, g_totals.recovered);
        delete log_;
    }

    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        image_ = dir_ / "disk.img";
        disks_ = std::make_unique<ScopedEnv>("TESSERA_DISKS", image_ + ",serial=" + kSerial);
        ResetUsbDiskState();
        ASSERT_EQ(PoolStart(), 0);
    }
    void TearDown() override { ResetUsbDiskState(); }

    // The clean run, then every step with every fault.
    void RunTable(const Operation& op) {
        SCOPED_TRACE(op.name);
        op.prepare();
        std::vector<IoStep> steps;
        {
            FaultPlan plan(image_, -1, Fault::Eio);
            PlanHook hook(plan);
            ASSERT_TRUE(op.run()) << "the clean run fails";
            steps = plan.steps();
        }
        op.verifySuccess();
        ASSERT_FALSE(steps.empty());
        ++g_totals.operations;

        for (size_t at = 0; at < steps.size(); ++at) {
            for (Fault fault : {Fault::Short, Fault::Eio, Fault::Enospc, Fault::Vanish}) {
                if (fault == Fault::Short && (steps[at].op == DeviceIoOp::Open || steps[at].length < 2))
                    continue;
                SCOPED_TRACE("step " + std::to_string(at) + " of " + std::to_string(steps.size()) +
                             " (" + StepText(steps[at]) + "): " + FaultName(fault));
                op.prepare();
                const Bytes outside = OutsideRanges(image_, op.owned);
                log_->Fresh();
                reporter_.TakeErrors();
                FaultPlan plan(image_, static_cast<int>(at), fault);
                bool ok;
                int lastError;
                {
                    PlanHook hook(plan);
                    errno = 0;
                    ok = op.run();
                    lastError = errno;
                }
                plan.Restore();
                if (!plan.hit()) continue;  // the run took another path before this step
                ++g_totals.faults;
                EXPECT_EQ(OutsideRanges(image_, op.owned), outside) << "a byte outside the owned ranges changed";
                if (fault == Fault::Short) {
                    EXPECT_TRUE(ok) << "a short transfer is not a failure";
                }
                if (ok) {
                    ++g_totals.recovered;
                    op.verifySuccess();
                    continue;
                }
                ++g_totals.failedCleanly;
                const int expected = fault == Fault::Eio ? EIO : fault == Fault::Enospc ? ENOSPC : ENODEV;
                // A device that cannot be opened (or is gone) may be reported as missing.
                if (fault == Fault::Vanish || steps[at].op == DeviceIoOp::Open) {
                    EXPECT_TRUE(lastError == expected || lastError == ENODEV || lastError == ENOENT)
                        << "last error " << lastError;
                } else {
                    EXPECT_EQ(lastError, expected);
                }
                const std::string written = log_->Fresh();
                EXPECT_TRUE(written.find("ERROR") != std::string::npos || reporter_.TakeErrors() > 0)
                    << "neither an error in the log nor a message:\n" << written;
                op.verifyFailure();
                if (HasFailure()) return;  // one broken case is enough to read
            }
        }
    }

    static std::string StepText(const IoStep& s) {
        const char* op = s.op == DeviceIoOp::Open ? "open" : s.op == DeviceIoOp::Read ? "read" : "write";
        if (s.op == DeviceIoOp::Open) return op;
        return std::string(op) + " " + std::to_string(s.length) + " at " + std::to_string(s.offset);
    }

    static PrivateLog* log_;
    ScratchDir dir_;
    std::string image_;
    std::unique_ptr<ScopedEnv> disks_;
    CountingReporter reporter_;
};

PrivateLog* FaultInjectionTest::log_ = nullptr;

// Which password opens the header at `offset`: 0 none, 1 old, 2 new.
int Opener(const std::string& image, uint64_t offset, KeyContextPtr* key = nullptr) {
    KeyContextPtr local;
    KeyContextPtr* k = key ? key : &local;
    if (OpenHeaderAt(image, offset, kOld, k) == VE_OK) return 1;
    if (OpenHeaderAt(image, offset, kNew, k) == VE_OK) return 2;
    return 0;
}

FormatRequest CreateRequest(const PasswordRecord& password) {
    FormatRequest request;
    request.volumePath = kDiskDevicePath;
    request.size = kArea;
    request.fileSystem = kFileSystemFat;
    request.password = &password;
    request.volumeOffset = kBase;
    return request;
}

TEST_F(FaultInjectionTest, VolumeCreation) {
    Operation op;
    op.name = "FormatVolume";
    op.owned = {{kBase, kAreaEnd}};
    op.prepare = [&] { MakePatternImage(image_, kImageSize, kBase, kAreaEnd); };
    op.run = [&] {
        FormatRequest request = CreateRequest(kOld);
        return FormatVolume(request) == VE_OK;
    };
    op.verifySuccess = [&] {
        KeyContextPtr key;
        ASSERT_EQ(OpenHeaderAt(image_, kBase, kOld, &key), VE_OK);
        EXPECT_EQ(OpenHeaderAt(image_, kBackupOffset, kOld, nullptr), VE_OK);
        Bytes boot = ReadRange(image_, kDataOffset, 512);
        ASSERT_EQ(boot.size(), 512u);
        DecryptUnits(boot.data(), kDataOffset / 512, 1, *key);
        EXPECT_EQ(boot[510], 0x55);
        EXPECT_EQ(boot[511], 0xAA);
    };
    op.verifyFailure = [] {};
    RunTable(op);
}

TEST_F(FaultInjectionTest, Repartitioning) {
    const char letter = 'C';
    Operation op;
    op.name = "ForDisk";
    op.owned = {{0, 512}, {kSharePartitionOffset, kSharePartitionOffset + kShare}};
    op.prepare = [&] {
        MakePatternImage(image_, kDiskSize, kDiskSize, kDiskSize);
        ResetUsbDiskState();
        ASSERT_EQ(GetUSBDiskLetter(), letter);
    };
    op.run = [&] { return ForDisk(letter, kShare) == 1; };
    op.verifySuccess = [&] {
        const Bytes mbr = ReadRange(image_, 0, 512);
        ASSERT_EQ(mbr.size(), 512u);
        EXPECT_EQ(mbr[450], 0x06);
        EXPECT_EQ(LoadLe32(mbr.data() + 454), kSharePartitionFirstLba);
        EXPECT_EQ(LoadLe32(mbr.data() + 458), kShare / 512);
        const Bytes boot = ReadRange(image_, kSharePartitionOffset, 512);
        EXPECT_EQ(boot[510], 0x55);
        EXPECT_EQ(boot[511], 0xAA);
        EXPECT_EQ(std::memcmp(boot.data() + 43, kShareLabel, 11), 0);
    };
    op.verifyFailure = [] {};
    RunTable(op);
}

TEST_F(FaultInjectionTest, PasswordChange) {
    const std::string pristine = dir_ / "pristine.img";
    MakePatternImage(pristine, kImageSize, kBase, kAreaEnd);
    {
        ScopedEnv disks("TESSERA_DISKS", pristine + ",serial=" + kSerial);
        FormatRequest request = CreateRequest(kOld);
        ASSERT_EQ(FormatVolume(request), VE_OK);
    }
    KeyContextPtr original;
    ASSERT_EQ(OpenHeaderAt(pristine, kBase, kOld, &original), VE_OK);

    Operation op;
    op.name = "ChangePassword";
    op.owned = {{kBase, kBase + kHeaderSize}, {kBackupOffset, kBackupOffset + kHeaderSize}};
    op.prepare = [&] { CopyImage(pristine, image_); };
    op.run = [&] { return ChangePassword(kDiskDevicePath, &kOld, &kNew, 0, kBase) == VE_OK; };
    auto sameKey = [&](uint64_t offset, int allowedOpener) {
        KeyContextPtr key;
        const int opener = Opener(image_, offset, &key);
        if (allowedOpener) {
            EXPECT_EQ(opener, allowedOpener);
        } else {
            EXPECT_NE(opener, 0) << "the header at " << offset << " opens with neither password";
        }
        if (key) {
            EXPECT_EQ(std::memcmp(key->masterKeyData, original->masterKeyData, kMasterKeyDataSize), 0);
        }
    };
    op.verifySuccess = [&] {
        sameKey(kBase, 2);
        sameKey(kBackupOffset, 2);
    };
    // The volume is still reachable: each header opens with the old or the new password and
    // holds the same master key, so the data area is as readable as before.
    op.verifyFailure = [&] {
        sameKey(kBase, 0);
        sameKey(kBackupOffset, 0);
    };
    RunTable(op);
}

TEST_F(FaultInjectionTest, SettingsSave) {
    const char letter = 'C';
    SetUsbSerialNumber(kSerial);
    SettingsRecord before{};
    before.readOnly = 1;
    SetPasswordReminder(before, "old hint");
    SettingsRecord after = before;
    after.readOnly = 0;
    SetPasswordReminder(after, "new hint");
    auto same = [](const SettingsRecord& a, const SettingsRecord& b) {
        return std::memcmp(&a, &b, sizeof a) == 0;
    };

    Operation op;
    op.name = "SaveCfg";
    op.owned = {{2 * 512, 3 * 512}};
    op.prepare = [&] {
        MakePatternImage(image_, kMiB, kMiB, kMiB);
        ResetUsbDiskState();
        ASSERT_EQ(GetUSBDiskLetter(), letter);
        g_SettingsRecord = before;
        ASSERT_TRUE(SaveCfg(letter));
        g_SettingsRecord = after;
    };
    op.run = [&] {
        g_SettingsRecord = after;
        return SaveCfg(letter);
    };
    op.verifySuccess = [&] {
        ASSERT_TRUE(ReadSettings(letter));
        EXPECT_TRUE(same(g_SettingsRecord, after));
    };
    op.verifyFailure = [&] {
        ResetUsbDiskState();
        ASSERT_TRUE(ReadSettings(letter)) << "the settings sector no longer reads";
        EXPECT_TRUE(same(g_SettingsRecord, before) || same(g_SettingsRecord, after));
    };
    RunTable(op);
}

TEST_F(FaultInjectionTest, LocationRecordWrite) {
    const char letter = 'C';
    const uint64_t diskSize = 4 * kMiB;
    LocationRecord oldRecord, newRecord;
    InitLocationRecord(oldRecord);
    oldRecord.protectedOffset = 100 * kMiB;
    oldRecord.protectedSize = 50 * kMiB;
    InitLocationRecord(newRecord);
    newRecord.protectedOffset = 200 * kMiB;
    newRecord.protectedSize = 60 * kMiB;

    Operation op;
    op.name = "WriteLocationRecord";
    op.owned = {{512, 1024}, {diskSize - 512, diskSize}};
    op.prepare = [&] {
        MakePatternImage(image_, diskSize, diskSize, diskSize);
        ResetUsbDiskState();
        ASSERT_EQ(GetUSBDiskLetter(), letter);
        LocationRecord r = oldRecord;
        ASSERT_EQ(WriteLocationRecord(letter, r, 1), 1);
    };
    op.run = [&] {
        LocationRecord r = newRecord;
        return WriteLocationRecord(letter, r, 1) == 1;
    };
    auto readBack = [&](LocationRecord& r) {
        ResetUsbDiskState();
        InitLocationRecord(r);
        return ReadLocationRecord(letter, r) == 1;
    };
    op.verifySuccess = [&] {
        LocationRecord r;
        ASSERT_TRUE(readBack(r));
        EXPECT_EQ(r.protectedOffset, newRecord.protectedOffset);
        EXPECT_EQ(ReadRange(image_, 512, 512), ReadRange(image_, diskSize - 512, 512));
    };
    op.verifyFailure = [&] {
        LocationRecord r;
        ASSERT_TRUE(readBack(r)) << "no valid record is left";
        EXPECT_TRUE(r.protectedOffset == oldRecord.protectedOffset ||
                    r.protectedOffset == newRecord.protectedOffset);
    };
    RunTable(op);
}

}  // namespace
}  // namespace tessera::test
