// A share area the system has mounted: its root path is found, and a raw write takes the idle
// file system off the disk before it writes underneath it.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "disk/disk_identification.h"
#include "disk/disk_layout.h"
#include "disk_test_support.h"
#include "platform/drive_table.h"

namespace tessera {
namespace {

using test::Quote;
using test::RunCommand;

constexpr uint64_t kMiB = 1024 * 1024;

TEST(MountedVolumeTest, RootPathAndUnmountBeforeRawWrite) {
    test::ScratchDir dir;
    const std::string image = dir / "disk.img";
    const std::string mountPoint = dir / "mnt";
    ASSERT_TRUE(test::MakeImage(image, 64 * kMiB));
    ASSERT_EQ(::mkdir(mountPoint.c_str(), 0700), 0);
    test::SimulatedDisks disks(image + ",serial=S");
    const uint64_t share = 32 * kMiB;
    ASSERT_EQ(ForDisk('C', share), 1);

    // The kernel has no vfat here: put ext2 into the share partition to have something to mount.
    test::LoopDevice partition(image, "-o 32256 --sizelimit " + std::to_string(share));
    if (partition.path().empty()) GTEST_SKIP() << "no loop device (needs root)";
    ASSERT_EQ(RunCommand("mkfs.ext2 -q " + Quote(partition.path())).status, 0);
    if (::mount(partition.path().c_str(), mountPoint.c_str(), "ext2", 0, nullptr) != 0) {
        GTEST_SKIP() << "cannot mount here";
    }
    EXPECT_EQ(DriveRootPath('C'), mountPoint);

    LocationRecord record;
    InitLocationRecord(record);
    record.protectedOffset = 123456;
    EXPECT_EQ(WriteLocationRecord('C', record, 1), 1);
    EXPECT_EQ(DriveRootPath('C'), "");
    if (!DriveRootPath('C').empty()) ::umount2(mountPoint.c_str(), MNT_DETACH);
    EXPECT_EQ(test::ReadBytes(image, 512, 4), std::string("\xFF\xCC\x99\xAA", 4));
}

}  // namespace
}  // namespace tessera
