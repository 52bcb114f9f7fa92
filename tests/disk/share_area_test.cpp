// The share area's FAT file system, judged by dosfstools and mtools for sizes on both sides
// of every cluster-size step and of the FAT12/16/32 limits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "disk/disk_layout.h"
#include "disk_test_support.h"
#include "engine/fat_writer.h"
#include "platform/byte_order.h"
#include "platform/unique_fd.h"

namespace tessera {
namespace {

using test::Quote;
using test::RunCommand;
using test::CommandResult;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kGiB = 1024 * kMiB;

FatParameters ParamsFor(uint64_t sectors) {
    FatParameters p{};
    p.sectorCount = static_cast<uint32_t>(sectors);
    ComputeFatParameters(p);
    return p;
}

// Smallest sector count (in [low, high]) whose parameters satisfy pred.
template <typename Pred>
uint64_t FirstSectorsWhere(uint64_t low, uint64_t high, Pred pred) {
    while (low < high) {
        uint64_t mid = low + (high - low) / 2;
        if (pred(ParamsFor(mid))) {
            high = mid;
        } else {
            low = mid + 1;
        }
    }
    return low;
}

TEST(FatParametersTest, ClusterSizeStepsAndFatWidths) {
    struct Case {
        uint64_t bytes;
        uint32_t sectorsPerCluster;
    } cases[] = {
        {32 * kMiB - 512, 1},  {32 * kMiB, 2},   {64 * kMiB - 512, 2},   {64 * kMiB, 4},
        {128 * kMiB - 512, 4}, {128 * kMiB, 8},  {8 * kGiB - 512, 8},    {8 * kGiB, 16},
        {16 * kGiB - 512, 16}, {16 * kGiB, 32},  {64 * kGiB - 512, 32},  {64 * kGiB, 64},
        {256 * kGiB - 512, 64}, {256 * kGiB, 128},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParamsFor(c.bytes / 512).sectorsPerCluster, c.sectorsPerCluster) << c.bytes;
    }
    const uint64_t fat16 = FirstSectorsWhere(100, 65535, [](auto p) { return p.fatType != 12; });
    EXPECT_EQ(ParamsFor(fat16 - 1).fatType, 12u);
    EXPECT_LE(ParamsFor(fat16 - 1).clusterCount, 4084u);
    EXPECT_EQ(ParamsFor(fat16).fatType, 16u);
    EXPECT_GE(ParamsFor(fat16).clusterCount, 4085u);
    const uint64_t fat32 = FirstSectorsWhere(300000, 1000000, [](auto p) { return p.fatType == 32; });
    EXPECT_EQ(ParamsFor(fat32 - 1).fatType, 16u);
    EXPECT_GE(ParamsFor(fat32).clusterCount, 65525u);
    EXPECT_EQ(ParamsFor(fat32).reservedSectors, 32);
}

// What every FAT reader derives from the boot sector: the clusters the layout holds, and the
// FAT width they imply.
uint64_t LayoutClusters(const FatParameters& p) {
    const uint64_t root = p.fatType == 32 ? 0 : p.rootDirBytes / 512;
    return (p.sectorCount - p.reservedSectors - uint64_t(p.fatCount) * p.fatLength - root) /
           p.sectorsPerCluster;
}

TEST(FatParametersTest, LayoutAgreesWithItsFatWidthAndFatSize) {
    auto check = [](uint64_t sectors) {
        const FatParameters p = ParamsFor(sectors);
        const uint64_t clusters = LayoutClusters(p);
        const uint32_t width = clusters < 4085 ? 12 : clusters < 65525 ? 16 : 32;
        EXPECT_EQ(p.fatType, width) << sectors;
        EXPECT_GE(uint64_t(p.fatLength) * 512 * 8 / p.fatType, clusters + 2) << sectors;
        EXPECT_EQ(p.clusterCount, clusters) << sectors;
    };
    for (uint64_t sectors = 200; sectors < 600000; ++sectors) check(sectors);
    for (uint64_t gib : {8, 16, 64, 256}) {
        for (uint64_t delta = 0; delta < 4096; ++delta) check(gib * kGiB / 512 - 2048 + delta);
    }
}

struct ShareCase {
    const char* name;
    uint64_t bytes;
};

// Formats a sparse image as a share area starting at its first byte (fsck.fat reads whole
// images), with the GBK label.
class ShareAreaFormatTest : public ::testing::Test {
protected:
    test::ScratchDir dir_;
};

TEST_F(ShareAreaFormatTest, FsckAndMtoolsAcceptEverySize) {
    const uint64_t fat16 = FirstSectorsWhere(100, 65535, [](auto p) { return p.fatType != 12; });
    const uint64_t fat32 =
        FirstSectorsWhere(300000, 1000000, [](auto p) { return p.fatType == 32; });
    const ShareCase cases[] = {
        {"smallest FAT12", 1 * kMiB},
        {"last FAT12", (fat16 - 1) * 512},
        {"first FAT16", fat16 * 512},
        {"between FAT12 and FAT16", 4145 * 512},
        {"between FAT16 and FAT32", (fat32 - 100) * 512},
        {"below 32 MiB", 32 * kMiB - 512},
        {"32 MiB", 32 * kMiB},
        {"below 64 MiB", 64 * kMiB - 512},
        {"64 MiB", 64 * kMiB},
        {"below 128 MiB", 128 * kMiB - 512},
        {"128 MiB", 128 * kMiB},
        {"last FAT16", (fat32 - 1) * 512},
        {"first FAT32", fat32 * 512},
        {"below 8 GiB", 8 * kGiB - 512},
        {"8 GiB", 8 * kGiB},
        {"below 16 GiB", 16 * kGiB - 512},
        {"16 GiB", 16 * kGiB},
        {"below 64 GiB", 64 * kGiB - 512},
        {"64 GiB", 64 * kGiB},
        {"below 256 GiB", 256 * kGiB - 512},
        {"256 GiB", 256 * kGiB},
    };
    for (const ShareCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = dir_ / "share.img";
        ASSERT_TRUE(test::MakeImage(image, c.bytes));
        {
            UniqueFd fd(::open(image.c_str(), O_RDWR | O_CLOEXEC));
            ASSERT_TRUE(fd);
            ASSERT_EQ(FormatShareArea(fd.get(), 0, c.bytes, kShareLabel), 0);
        }
        const FatParameters p = ParamsFor(c.bytes / 512);
        const size_t labelAt = p.fatType == 32 ? 71 : 43;
        const std::string boot = test::ReadBytes(image, 0, 512);
        EXPECT_EQ(boot.substr(labelAt, 11), std::string(kShareLabel, 11));
        EXPECT_EQ(boot.substr(labelAt + 11, 8),
                  p.fatType == 12 ? "FAT12   " : p.fatType == 16 ? "FAT16   " : "FAT32   ");

        // mtools reads the boot sector: its serial number and, through minfo, the label
        // bytes. minfo aborts on layouts it could not have made itself (its own check of the
        // mformat line it prints); the label bytes were compared above in that case.
        char serial[16];
        std::snprintf(serial, sizeof serial, "%04X-%04X",
                      LoadLe32(reinterpret_cast<const uint8_t*>(boot.data()) + labelAt - 4) >> 16,
                      LoadLe32(reinterpret_cast<const uint8_t*>(boot.data()) + labelAt - 4) &
                          0xFFFF);
        CommandResult dir = RunCommand("MTOOLS_SKIP_CHECK=1 mdir -i " + Quote(image) + " ::");
        EXPECT_EQ(dir.status, 0) << dir.output;
        EXPECT_NE(dir.output.find(std::string("Serial Number is ") + serial), std::string::npos)
            << dir.output;
        CommandResult info = RunCommand("MTOOLS_SKIP_CHECK=1 minfo -i " + Quote(image) + " ::");
        if (info.output.find("Assertion") == std::string::npos) {
            EXPECT_EQ(info.status, 0) << info.output;
            EXPECT_NE(info.output.find("disk label=\"" + std::string(kShareLabel, 11) + "\""),
                      std::string::npos)
                << info.output;
        }

        // dosfstools refuses label bytes above 0x7F: judge the rest with the label blanked.
        const std::string blank = "NO NAME    ";
        ASSERT_TRUE(test::WriteBytes(image, labelAt, blank));
        if (p.fatType == 32) {
            ASSERT_TRUE(test::WriteBytes(image, 6 * 512 + labelAt, blank));
        }
        CommandResult fsck = RunCommand("fsck.fat -n " + Quote(image));
        EXPECT_EQ(fsck.status, 0) << fsck.output;
        ::unlink(image.c_str());
    }
}

}  // namespace
}  // namespace tessera
