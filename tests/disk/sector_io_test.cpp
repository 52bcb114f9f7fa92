// Sector reads and writes by descriptor and by letter: one sector-size rule, the volume lock,
// and the device failing underneath (short transfers, EIO, ENOSPC, a vanished disk).
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "disk/disk_identification.h"
#include "disk/sector_io.h"
#include "disk_test_support.h"
#include "platform/block_device.h"
#include "platform/device_namespace.h"

namespace tessera {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// Byte i is seed + 7i mod 256, so patterns with seeds 1 and 2 differ at every byte.
std::vector<uint8_t> Pattern(size_t length, uint8_t seed) {
    std::vector<uint8_t> data(length);
    for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(seed + i * 7);
    return data;
}

// Removes the fault hook at the end of a test.
struct HookGuard {
    // Clears the hook even when an ASSERT leaves the test early.
    ~HookGuard() { SetDeviceIoHook(nullptr); }
};

class SectorIoTest : public ::testing::Test {
protected:
    // 4 MiB is 8192 sectors, LBA 0..8191.
    void SetUp() override { ASSERT_TRUE(test::MakeImage(image_, 4 * kMiB)); }
    test::ScratchDir dir_;
    std::string image_ = dir_ / "disk.img";
};

TEST_F(SectorIoTest, ByLetterRoundTripAndLetterZero) {
    test::SimulatedDisks disks(image_ + ",serial=S");
    const auto data = Pattern(3 * 512, 1);
    ASSERT_EQ(WriteSectors('C', 5, 3, data), 1);
    EXPECT_EQ(test::ReadBytes(image_, 5 * 512, 3 * 512), std::string(data.begin(), data.end()));
    std::vector<uint8_t> back(3 * 512);
    ASSERT_EQ(ReadSectors('C', 5, 3, back), 1);
    EXPECT_EQ(back, data);

    // Letter 0 is refused for both reads and writes.
    EXPECT_EQ(ReadSectors(char(0), 5, 1, back), 0);
    EXPECT_EQ(WriteSectors(char(0), 5, 1, data), 0);
    // Short buffers are refused before the device is touched.
    std::vector<uint8_t> small(511);
    EXPECT_EQ(ReadSectors('C', 5, 1, small), 0);
    EXPECT_EQ(WriteSectors('C', 5, 1, small), 0);
    // The last sector is addressed; the one after it is not there.
    ASSERT_EQ(WriteSectors('C', 4 * kMiB / 512 - 1, 1, data), 1);
    EXPECT_EQ(ReadSectors('C', 4 * kMiB / 512, 1, back), 0);
}

TEST_F(SectorIoTest, DeviceFaultsFailTheCallOrAreRetried) {
    test::SimulatedDisks disks(image_ + ",serial=S");
    HookGuard guard;
    const auto data = Pattern(2 * 512, 9);
    struct Case {
        const char* name;
        DeviceIoOp op;
        int error;        // 0: shorten each step instead of failing
        int writeResult;  // by-letter write
        int readResult;   // by-letter read
    } cases[] = {
        {"short reads", DeviceIoOp::Read, 0, 1, 1},
        {"short writes", DeviceIoOp::Write, 0, 1, 1},
        {"read error", DeviceIoOp::Read, EIO, 1, 0},
        {"disk full", DeviceIoOp::Write, ENOSPC, 0, 1},
        {"disk gone", DeviceIoOp::Open, ENODEV, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The two target sectors are zeroed for each case, so after a failed write the read is
        // compared with those zeros.
        ASSERT_TRUE(test::WriteBytes(image_, 10 * 512, std::string(2 * 512, '\0')));
        int calls = 0;
        SetDeviceIoHook([&](DeviceIoOp op, int, uint64_t, size_t& length) {
            if (op != c.op) return 0;
            ++calls;
            if (c.error) return c.error;
            // Clamps each transfer to at most 100 bytes, so 1024 bytes take at least 11 steps;
            // results of 1 show the short transfers are continued.
            length = std::min<size_t>(length, 100);
            return 0;
        });
        EXPECT_EQ(WriteSectors('C', 10, 2, data), c.writeResult);
        std::vector<uint8_t> back(2 * 512);
        EXPECT_EQ(ReadSectors('C', 10, 2, back), c.readResult);
        // Proves the fault was actually exercised.
        EXPECT_GT(calls, 0);
        SetDeviceIoHook(nullptr);
        const std::string stored = test::ReadBytes(image_, 10 * 512, 2 * 512);
        if (c.writeResult) {
            EXPECT_EQ(stored, std::string(data.begin(), data.end()));
        }
        if (c.readResult) {
            EXPECT_EQ(std::string(back.begin(), back.end()), stored);
        }
    }
}

TEST_F(SectorIoTest, LockedVolumeKeepsOtherExclusiveOpenersOut) {
    test::SimulatedDisks disks(image_ + ",serial=S");
    // Locking then dismounting must keep the volume's hold on the device until Close.
    VolumeHandle volume = OpenVolume('C');
    ASSERT_TRUE(volume);
    EXPECT_EQ(LockVolume(volume), 1);
    EXPECT_TRUE(volume.locked());
    EXPECT_EQ(DismountVolume(volume), 1);
    // This drive name reaches the simulated disk; an exclusive open fails with EBUSY while the
    // lock is held and succeeds once it is released.
    UniqueFd other = OpenDevicePath("\\\\.\\PhysicalDrive0", O_RDWR | O_EXCL);
    EXPECT_FALSE(other);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_TRUE(volume.Close());
    EXPECT_TRUE(OpenDevicePath("\\\\.\\PhysicalDrive0", O_RDWR | O_EXCL));
}

TEST_F(SectorIoTest, WritersFromTwoThreadsDoNotInterleave) {
    test::SimulatedDisks disks(image_ + ",serial=S");
    std::atomic<int> failures{0};
    // Thread a writes LBA 100..119 and thread b writes LBA 200..219; the last sector of each run
    // is checked below.
    auto writer = [&](uint32_t first, uint8_t seed) {
        for (int i = 0; i < 20; ++i) {
            if (!WriteSectors('C', first + i, 1, Pattern(512, seed))) ++failures;
        }
    };
    std::thread a(writer, 100, 1), b(writer, 200, 2);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    const auto one = Pattern(512, 1), two = Pattern(512, 2);
    EXPECT_EQ(test::ReadBytes(image_, 119 * 512, 512), std::string(one.begin(), one.end()));
    EXPECT_EQ(test::ReadBytes(image_, 219 * 512, 512), std::string(two.begin(), two.end()));
}

TEST_F(SectorIoTest, LargeSectorsUseOneRuleBothWays) {
    test::LoopDevice loop(image_, "--sector-size 4096");
    if (loop.path().empty()) GTEST_SKIP() << "no loop device (needs root)";
    test::SimulatedDisks disks(loop.path() + ",serial=S");
    UniqueFd fd = OpenDevicePath("\\\\.\\PhysicalDrive0", O_RDWR);
    ASSERT_TRUE(fd);
    EXPECT_EQ(DeviceSectorSize(fd.get()), 4096u);
    // With 4096-byte sectors, a 512-byte buffer is shorter than the one sector requested.
    EXPECT_EQ(WriteSectors(fd.get(), 2, 1, Pattern(512, 4)), 0);  // a 512-byte buffer is short
    const auto data = Pattern(4096, 5);
    ASSERT_EQ(WriteSectors(fd.get(), 2, 1, data), 1);
    std::vector<uint8_t> back(4096);
    ASSERT_EQ(ReadSectors(fd.get(), 2, 1, back), 1);
    EXPECT_EQ(back, data);
    uint64_t size = 0;
    uint32_t sectorSize = 0;
    ASSERT_TRUE(GetDiskTotalSize('C', size, &sectorSize));
    EXPECT_EQ(sectorSize, 4096u);
    // Flushes the loop device so the write reaches the backing file before it is read there at
    // byte 8192.
    FlushDevice(fd.get());
    EXPECT_EQ(test::ReadBytes(image_, 2 * 4096, 4096), std::string(data.begin(), data.end()));
}

}  // namespace
}  // namespace tessera
