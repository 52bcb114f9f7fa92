// Create-then-read on a simulated USB disk, once on an image file and once on a loop device:
// the MBR, the share area, the location record and its repair, and deletion.
#include <gtest/gtest.h>

#include <cstring>

#include "disk/disk_identification.h"
#include "disk/disk_layout.h"
#include "disk_test_support.h"
#include "platform/block_device.h"
#include "platform/byte_order.h"
#include "platform/drive_table.h"

namespace tessera {
namespace {

using test::Quote;
using test::RunCommand;
using test::CommandResult;

// Sizes and offsets below are in bytes; one sector is always 512 bytes in this file.
constexpr uint64_t kMiB = 1024 * 1024;
// Above 4 GiB, and not a whole number of cylinders or MiB, so the last LBA is only found
// from the true size.
constexpr uint64_t kDiskSize = 5 * 1024 * kMiB + 7 * 512;
// Byte offset of the disk's last sector, where the backup copy of the location record is expected:
// 5 GiB + 3584 bytes is 10485767 sectors, so this is LBA 10485766.
constexpr uint64_t kLastLbaOffset = kDiskSize - 512;

// Selects whether the simulated disk is the image file itself or a loop device attached to it.
enum class Backing { Image, LoopDevice };

class DiskLayoutTest : public ::testing::TestWithParam<Backing> {
protected:
    // The simulated disk is named in the environment with a serial appended, and must be picked up
    // as drive letter C; every test then addresses it only by that letter.
    void SetUp() override {
        ASSERT_TRUE(test::MakeImage(image_, kDiskSize));
        std::string device = image_;
        if (GetParam() == Backing::LoopDevice) {
            loop_ = std::make_unique<test::LoopDevice>(image_);
            // A failed losetup leaves an empty path, so the loop variant is skipped rather than
            // failed when not run as root.
            if (loop_->path().empty()) GTEST_SKIP() << "no loop device (needs root)";
            device = loop_->path();
        }
        disks_ = std::make_unique<test::SimulatedDisks>(device + ",serial=0123456789AB");
        letter_ = GetUSBDiskLetter();
        ASSERT_EQ(letter_, 'C');
    }
    // Restores the environment and forgets the chosen disk before the loop device it points at is
    // detached.
    void TearDown() override {
        disks_.reset();
        loop_.reset();
    }

    // Always reads the backing image file, so writes made through the loop device are checked
    // where they finally land.
    std::string Sector(uint64_t lba) { return test::ReadBytes(image_, lba * 512, 512); }

    test::ScratchDir dir_;
    // Relies on dir_ being declared, and so built, before this member.
    std::string image_ = dir_ / "disk.img";
    std::unique_ptr<test::LoopDevice> loop_;
    std::unique_ptr<test::SimulatedDisks> disks_;
    char letter_ = 0;
};

// Builds the whole sector 0 expected after creation: only the first partition entry is filled
// (type byte, start LBA 63, sector count, all little-endian), followed by the 55 AA boot
// signature.
std::string ExpectedMbr(uint32_t sectorCount) {
    std::string mbr(512, '\0');
    mbr[450] = 0x06;
    StoreLe32(reinterpret_cast<uint8_t*>(mbr.data()) + 454, 63);
    StoreLe32(reinterpret_cast<uint8_t*>(mbr.data()) + 458, sectorCount);
    mbr[510] = '\x55';
    mbr[511] = '\xAA';
    return mbr;
}

// Lays out a record relative to the share size: the two reserved regions sit back to back at a
// fixed distance past the share, the protected area follows them, and its end adds a fixed pad to
// the protected size.
LocationRecord RecordForShare(uint64_t share, uint64_t protectedSize) {
    LocationRecord r;
    InitLocationRecord(r);
    r.firstReservedStart = share + 556544;
    r.secondReservedStart = r.firstReservedStart + kReservedRegionSize;
    r.protectedOffset = r.secondReservedStart + kReservedRegionSize;
    r.protectedSize = protectedSize;
    r.protectedEnd = r.protectedOffset + protectedSize + 0x80000;
    return r;
}

TEST_P(DiskLayoutTest, CreateReadRepairDelete) {
    test::RecordingReporter reporter;
    // 16 MiB + 64000 bytes is exactly 32893 sectors, so the expected partition length loses
    // nothing to rounding.
    const uint64_t share = 16 * kMiB + 64000;

    // Create: one partition at LBA 63, a FAT share area with the GBK label.
    ASSERT_EQ(ForDisk(letter_, share), 1);
    EXPECT_EQ(Sector(0), ExpectedMbr(static_cast<uint32_t>(share / 512)));
    auto drive = FindDrive(letter_);
    ASSERT_TRUE(drive);
    EXPECT_EQ(drive->volumeOffset, kSharePartitionOffset);
    EXPECT_EQ(drive->volumeLength, share / 512 * 512);
    CommandResult dir =
        RunCommand("MTOOLS_SKIP_CHECK=1 mdir -i " + Quote(image_) + "@@32256 ::");
    EXPECT_EQ(dir.status, 0) << dir.output;
    const std::string boot = Sector(63);
    EXPECT_EQ(boot.substr(43, 11), std::string(kShareLabel, 11));
    EXPECT_EQ(LoadLe32(reinterpret_cast<const uint8_t*>(boot.data()) + 28), 63u);  // hidden
    EXPECT_EQ(LoadLe16(reinterpret_cast<const uint8_t*>(boot.data()) + 26), 255);  // heads

    // The location record goes to LBA 1 and the last LBA; the rest of LBA 1 stays.
    ASSERT_TRUE(test::WriteBytes(image_, 512 + 64, std::string(448, '\x5A')));
    LocationRecord written = RecordForShare(share, 64 * kMiB);
    ASSERT_EQ(WriteLocationRecord(letter_, written, 1), 1);
    uint8_t expected[64];
    EncodeLocationRecord(written, expected);
    EXPECT_EQ(Sector(1).substr(0, 4), std::string("\xFF\xCC\x99\xAA", 4));
    EXPECT_EQ(Sector(1).substr(0, 64), std::string(reinterpret_cast<char*>(expected), 64));
    EXPECT_EQ(Sector(1).substr(64), std::string(448, '\x5A'));
    // The backup at the last LBA must match the entire LBA 1 sector, marker tail included.
    EXPECT_EQ(test::ReadBytes(image_, kLastLbaOffset, 512), Sector(1));

    LocationRecord read{};
    ASSERT_EQ(ReadLocationRecord(letter_, read), 1);
    EXPECT_EQ(std::memcmp(&read, &written, sizeof read), 0);
    // A clean read of a good primary copy must report nothing.
    EXPECT_TRUE(reporter.messages().empty());

    // Another tool wipes LBA 1: the backup restores it, with one warning.
    ASSERT_TRUE(test::WriteBytes(image_, 512, std::string(512, '\0')));
    ASSERT_EQ(ReadLocationRecord(letter_, read), 1);
    EXPECT_EQ(read.protectedOffset, written.protectedOffset);
    EXPECT_EQ(Sector(1), test::ReadBytes(image_, kLastLbaOffset, 512));
    // A second read must accept the repaired LBA 1 without adding another warning; the count stays
    // at one.
    ASSERT_EQ(ReadLocationRecord(letter_, read), 1);
    ASSERT_EQ(reporter.messages().size(), 1u);
    EXPECT_EQ(reporter.messages()[0].kind, ReportKind::Warning);
    EXPECT_NE(reporter.messages()[0].text.find("已经成功恢复"), std::string::npos);

    // Delete: both copies cleared (magic 0, version 1), the share area over the whole disk.
    LocationRecord cleared;
    InitLocationRecord(cleared);
    ASSERT_EQ(WriteLocationRecord(letter_, cleared, 0), 1);
    for (uint64_t offset : {uint64_t(512), kLastLbaOffset}) {
        const std::string copy = test::ReadBytes(image_, offset, 64);
        // First eight bytes: a zero magic, then version 1 stored little-endian.
        EXPECT_EQ(copy.substr(0, 8), std::string("\0\0\0\0\1\0\0\0", 8)) << offset;
    }
    EXPECT_EQ(ReadLocationRecord(letter_, read), 0);
    uint64_t size = 0;
    ASSERT_TRUE(GetDiskTotalSize(letter_, size));
    EXPECT_EQ(size, kDiskSize);
    // With the record gone, the share area is recreated to fill the disk from byte offset 32256
    // onward.
    ASSERT_EQ(ForDisk(letter_, size - kSharePartitionOffset), 1);
    const uint32_t count = static_cast<uint32_t>((size - kSharePartitionOffset) / 512);
    EXPECT_EQ(Sector(0), ExpectedMbr(count));
    // Worked: (10485767 − 63) sectors is 10485704, and 63 + 10485704 − 1 = 10485766, which is
    // exactly the last LBA.
    EXPECT_EQ(63 + count - 1, kLastLbaOffset / 512);  // the share area reaches the last LBA
    dir = RunCommand("MTOOLS_SKIP_CHECK=1 mdir -i " + Quote(image_) + "@@32256 ::");
    EXPECT_EQ(dir.status, 0) << dir.output;
    // Neither deletion nor re-creation may add a report beyond the single repair warning.
    EXPECT_TRUE(reporter.messages().size() == 1u);
}

// A fresh sparse image holds zeros at both record locations, so reading must find no record.
TEST_P(DiskLayoutTest, BothCopiesLostFindsNothing) {
    EXPECT_EQ(ForDisk(letter_, 2 * kMiB + 64000), 1);
    LocationRecord read{};
    EXPECT_EQ(ReadLocationRecord(letter_, read), 0);
}

TEST_P(DiskLayoutTest, FailuresAfterThePartitionTableAreReported) {
    struct Case {
        const char* name;
        DeviceIoOp op;  // fails once the MBR is written
        int error;
        bool shareViolation;
    } cases[] = {
        {"disk cannot be reopened for formatting", DeviceIoOp::Open, EBUSY, true},
        {"share area cannot be written", DeviceIoOp::Write, ENOSPC, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::RecordingReporter reporter;
        bool mbrWritten = false;
        // The first write at offset 0 (the MBR) is let through and arms the fault; afterwards
        // every call of the case's operation returns its error, and any other call proceeds.
        SetDeviceIoHook([&](DeviceIoOp op, int, uint64_t offset, size_t&) {
            if (op == DeviceIoOp::Write && offset == 0) {
                mbrWritten = true;
                return 0;
            }
            return mbrWritten && op == c.op ? c.error : 0;
        });
        // Cleared so the comparison below sees only what ForDisk left in errno.
        errno = 0;
        EXPECT_EQ(ForDisk(letter_, 8 * kMiB), 0);
        // Captured before SetDeviceIoHook can disturb errno.
        const int error = errno;
        SetDeviceIoHook(nullptr);
        EXPECT_EQ(error, c.error);
        auto messages = reporter.messages();
        if (c.shareViolation) {
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_EQ(messages[0].kind, ReportKind::Error);
            EXPECT_EQ(messages[0].number, 463);
        } else {
            EXPECT_TRUE(messages.empty());
        }
        // The partition table written before the fault remains: 8 MiB is 16384 sectors.
        EXPECT_EQ(Sector(0), ExpectedMbr(8 * kMiB / 512));
    }
}

// Names each instantiation after its backing, so results read as Image and LoopDevice.
INSTANTIATE_TEST_SUITE_P(Backings, DiskLayoutTest,
                         ::testing::Values(Backing::Image, Backing::LoopDevice),
                         [](const auto& info) {
                             return info.param == Backing::Image ? "Image" : "LoopDevice";
                         });

}  // namespace
}  // namespace tessera
