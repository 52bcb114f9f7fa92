// Finding the USB disk among the drive table's disks, its names, and its serial number.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>
#include <vector>

#include "disk/disk_identification.h"
#include "disk/disk_ui.h"
#include "disk_test_support.h"
#include "platform/device_namespace.h"
#include "platform/drive_table.h"
#include "platform/mount_table.h"

namespace tessera {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// The ID is cut at its last '&' (with no '&' the result is empty), then the part after the last
// '\' is taken. It is empty if that part is empty or still holds '&'. For example, "X\SER&1&0"
// gives "X\SER&1", whose last part "SER&1" is rejected. The USB row gives "USB\VID_0951", hence
// "VID_0951".
TEST(SerialNumberTest, ParsesInstanceIds) {
    struct Case {
        const char* id;
        const char* serial;
    } cases[] = {
        {"USBSTOR\\DISK&VEN_KINGSTON&PROD_DT&REV_1.00\\0123456789AB&0", "0123456789AB"},
        {"USBSTOR\\DISK&VEN_KINGSTON&PROD_DT&REV_1.00\\7&12AB34CD&0", ""},  // made up
        {"USB\\VID_0951&PID_1643\\001CC0EC3450BB40E71401C9", "VID_0951"},  // cut at the last '&'
        {"0123&0", "0123"},                                        // no '\' at all
        {"NOAMPERSAND", ""},
        {"", ""},
        {"A\\B\\SER\\&0", ""},     // empty last component
        {"X\\SER&1&0", ""},        // still holds '&' after the cut
        {"X\\AB CD&0", "AB CD"},
    };
    for (const Case& c : cases) EXPECT_EQ(SerialFromInstanceId(c.id), c.serial) << c.id;
}

class IdentificationTest : public ::testing::Test {
protected:
    // Three 8 MiB images are made; each test lists in its own SimulatedDisks the ones it uses.
    void SetUp() override {
        for (const char* name : {"a.img", "b.img", "c.img"}) {
            ASSERT_TRUE(test::MakeImage(dir_ / name, 8 * kMiB));
        }
    }
    // The hooks are cleared because the lambdas refer to locals of the test that set them.
    void TearDown() override {
        SetChooseDiskFunction(nullptr);
        SetFatalErrorFunction(nullptr);
    }
    test::ScratchDir dir_;
};

TEST_F(IdentificationTest, OneDiskIsChosenWithoutAsking) {
    test::SimulatedDisks disks(dir_ / "a.img" + ",serial=0123456789AB");
    int asked = 0;
    SetChooseDiskFunction([&](const std::vector<char>&, char&) { return ++asked, false; });
    EXPECT_EQ(GetUSBDiskLetter(), 'C');
    // The second call gives the same letter without asking, so the found disk is kept.
    EXPECT_EQ(GetUSBDiskLetter(), 'C');
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(UsbDiskIsFixed(), 0);
    EXPECT_EQ(GetUSBDDiskPath('C'), "\\\\.\\PhysicalDrive0");
    EXPECT_EQ(GetUSBDDiskPathForDriver('C'), "\\Device\\Harddisk0\\Partition0");
    uint64_t size = 0;
    uint32_t sectorSize = 0;
    ASSERT_TRUE(GetDiskTotalSize('C', size, &sectorSize));
    EXPECT_EQ(size, 8 * kMiB);
    EXPECT_EQ(sectorSize, 512u);
    EXPECT_EQ(GetUsbSerialNumber('C'), "0123456789AB");
}

// Both disks are offered as C and D. Choosing one sets the letter and whether it is fixed; a
// cancel reports a fatal literal text and returns 0.
TEST_F(IdentificationTest, SeveralDisksGoToTheChooser) {
    struct Case {
        const char* name;
        char answer;  // 0: cancel
        char letter;
        int fixed;
    } cases[] = {
        {"stick", 'C', 'C', 0},
        {"hard disk", 'D', 'D', 1},
        {"cancel", 0, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::SimulatedDisks disks(dir_ / "a.img" + ",serial=AAA;" + dir_ / "b.img" +
                                   ",serial=BBB,fixed");
        std::vector<char> offered;
        std::vector<std::string> fatal;
        SetChooseDiskFunction([&](const std::vector<char>& candidates, char& chosen) {
            offered = candidates;
            chosen = c.answer;
            return c.answer != 0;
        });
        SetFatalErrorFunction([&](const std::string& text) { fatal.push_back(text); });
        EXPECT_EQ(GetUSBDiskLetter(), c.letter);
        EXPECT_EQ(offered, (std::vector<char>{'C', 'D'}));
        if (c.answer) {
            EXPECT_TRUE(fatal.empty());
            EXPECT_EQ(UsbDiskIsFixed(), c.fixed);
            EXPECT_EQ(UsbDiskLetter(), c.letter);
        } else {
            EXPECT_EQ(fatal, std::vector<std::string>{"用户取消!"});
            EXPECT_EQ(UsbDiskLetter(), 'D');  // the provisional letter stays
        }
    }
}

// An empty list finds nothing, and that result is not kept: after the variable is changed
// directly, the next call scans again and finds c.img.
TEST_F(IdentificationTest, NoUsbDiskScansAgainNextTime) {
    test::SimulatedDisks disks("");
    EXPECT_EQ(GetUSBDiskLetter(), 0);
    ::setenv("TESSERA_DISKS", (dir_ / "c.img").c_str(), 1);
    EXPECT_EQ(GetUSBDiskLetter(), 'C');
    EXPECT_EQ(GetUsbSerialNumber('C'), "");  // a disk without a serial number
}

// Serials holding '&' or '\' give no serial. An instance ID exists only for a removable drive
// whose name is a partition-0 path of a listed disk, so a remote drive, a floppy name or disk
// number 7 give 0.
TEST_F(IdentificationTest, SerialsTheSystemWouldNotUseGiveNone) {
    test::SimulatedDisks disks(dir_ / "a.img" + ",serial=AB&CD;" + dir_ / "b.img" +
                               ",serial=AB\\CD;" + dir_ / "c.img" + ",serial=X1");
    EXPECT_EQ(GetUsbSerialNumber('C'), "");
    EXPECT_EQ(GetUsbSerialNumber('D'), "");
    EXPECT_EQ(GetUsbSerialNumber('E'), "X1");
    char id[1024] = {};
    ASSERT_NE(GetDiskInstanceId(2, DRIVE_REMOVABLE, "\\Device\\Harddisk2\\Partition0", id,
                                sizeof id),
              0u);
    EXPECT_EQ(std::string(id).rfind("USBSTOR\\DISK&VEN_", 0), 0u) << id;
    EXPECT_EQ(GetDiskInstanceId(2, DRIVE_REMOTE, "", id, sizeof id), 0u);
    EXPECT_EQ(GetDiskInstanceId(2, DRIVE_REMOVABLE, "\\Device\\Floppy0", id, sizeof id), 0u);
    EXPECT_EQ(GetDiskInstanceId(7, DRIVE_REMOVABLE, "", id, sizeof id), 0u);
}

TEST_F(IdentificationTest, RunningProgramIsNotOnAUsbDisk) {
    test::SimulatedDisks disks(dir_ / "a.img" + ",serial=AAA");
    EXPECT_EQ(IsRunningFromUsbDisk(), 0);
    struct stat st {};
    ASSERT_EQ(::stat("/proc/self/exe", &st), 0);
    // The size is compared in its low 32 bits only.
    EXPECT_EQ(GetCurrentAppFileSize(), static_cast<uint64_t>(st.st_size) & 0xFFFFFFFFu);
}

// Volume names accept "\\.\" and "\\?\" and letters in either case. Driver paths are matched
// without regard to case and only for partition 0. A trailing '\', a missing or unknown disk
// number, an unlisted letter and a bare "C:" do not resolve. The mask 0xC holds bits 2 and 3, the
// letters C and D.
TEST_F(IdentificationTest, DeviceNamesResolveToTheirDisks) {
    test::SimulatedDisks disks(dir_ / "a.img" + ";" + dir_ / "b.img" + ",fixed");
    struct Case {
        const char* name;
        int disk;  // -1: does not resolve
        bool volume;
    } cases[] = {
        {"\\\\.\\C:", 0, true},
        {"\\\\?\\d:", 1, true},
        {"\\\\.\\PhysicalDrive1", 1, false},
        {"\\Device\\Harddisk0\\Partition0", 0, false},
        {"\\device\\harddisk1\\partition0", 1, false},
        {"\\Device\\Harddisk0\\Partition1", -1, false},
        {"\\\\.\\PhysicalDrive", -1, false},
        {"\\\\.\\PhysicalDrive9", -1, false},
        {"\\\\.\\C:\\", -1, false},
        {"\\\\.\\S:", -1, false},
        {"C:", -1, false},
    };
    for (const Case& c : cases) {
        auto resolved = ResolveDevicePath(c.name);
        if (c.disk < 0) {
            EXPECT_FALSE(resolved) << c.name;
            continue;
        }
        ASSERT_TRUE(resolved) << c.name;
        EXPECT_EQ(resolved->disk.number, c.disk) << c.name;
        EXPECT_EQ(resolved->isVolume, c.volume) << c.name;
    }
    EXPECT_EQ(DriveTypeOf('C'), DRIVE_REMOVABLE);
    EXPECT_EQ(DriveTypeOf('D'), DRIVE_FIXED);
    EXPECT_EQ(LogicalDriveMask() & 0xF, 0xCu);
    EXPECT_EQ(DosDeviceName('C'), "\\Device\\Harddisk0\\Partition0");
    EXPECT_EQ(DriveRootPath('C'), "");
}

// Disk 0 is C and the numbers run upward, but S is skipped: 15 is R and 16 is T, so 22 is Z and 23
// has no letter.
TEST(DriveTableTest, LettersSkipTheProtectedArea) {
    struct Case {
        int number;
        char letter;
    } cases[] = {{0, 'C'}, {15, 'R'}, {16, 'T'}, {22, 'Z'}, {23, 0}, {-1, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(LetterOfDiskNumber(c.number), c.letter) << c.number;
        if (c.letter) {
            EXPECT_EQ(DiskNumberOfLetter(c.letter), c.number);
        }
    }
    EXPECT_EQ(DiskNumberOfLetter('S'), -1);
    EXPECT_EQ(DiskNumberOfLetter('B'), -1);
}

// Entries are split at ';' and empty ones are dropped. Paths are trimmed, but spaces inside a
// serial are kept. Options may come in any order, and "serial=" gives an empty serial.
TEST(DriveTableTest, ParsesSimulatedDiskLists) {
    auto entries = ParseSimulatedDisks(" /a.img ,serial=S 1,fixed;;/dev/loop3;/b.img,fixed,serial=");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].path, "/a.img");
    EXPECT_EQ(entries[0].serial, "S 1");
    EXPECT_TRUE(entries[0].fixed);
    EXPECT_EQ(entries[1].path, "/dev/loop3");
    EXPECT_EQ(entries[1].serial, "");
    EXPECT_FALSE(entries[1].fixed);
    EXPECT_EQ(entries[2].serial, "");
    EXPECT_TRUE(entries[2].fixed);
}

// The mount point is the fifth field with "\040" turned back into a space. The source follows the
// " - " separator and the file system type. The "7:3" field becomes the device number. A line that
// cannot be parsed is dropped.
TEST(DriveTableTest, ReadsMountPointsWithEscapes) {
    auto mounts = ParseMountInfo(
        "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
        "47 27 7:3 / /media/My\\040Stick rw - vfat /dev/loop3 rw\n"
        "garbage line\n");
    ASSERT_EQ(mounts.size(), 2u);
    EXPECT_EQ(mounts[1].mountPoint, "/media/My Stick");
    EXPECT_EQ(mounts[1].source, "/dev/loop3");
    EXPECT_EQ(major(mounts[1].device), 7u);
    EXPECT_EQ(minor(mounts[1].device), 3u);
}

// A missing image keeps its place as C, so b.img stays D and disk number 1.
TEST(DriveTableTest, MissingImageKeepsTheNumbersOfTheOthers) {
    test::ScratchDir dir;
    ASSERT_TRUE(test::MakeImage(dir / "b.img", kMiB));
    test::SimulatedDisks disks(dir / "gone.img;" + dir / "b.img,serial=B");
    EXPECT_FALSE(FindDrive('C'));
    ASSERT_TRUE(FindDrive('D'));
    EXPECT_EQ(GetUSBDiskLetter(), 'D');
    EXPECT_EQ(GetUSBDDiskPathForDriver('D'), "\\Device\\Harddisk1\\Partition0");
}

}  // namespace
}  // namespace tessera
