// The FAT writer through the volume's encryption, and its progress reports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "disk_test_support.h"
#include "engine/crypto.h"
#include "engine/crypto_init.h"
#include "engine/crypto_tables.h"
#include "engine/fat_writer.h"
#include "engine/format_progress.h"
#include "engine/random_pool.h"
#include "platform/unique_fd.h"

namespace tessera {
namespace {

// Keeps each start total and each position in call order.
class RecordingSink final : public FormatProgressSink {
public:
    void ProgressStarted(uint32_t total) override { totals.push_back(total); }
    void ProgressChanged(uint32_t permyriad) override { positions.push_back(permyriad); }
    std::vector<uint32_t> totals, positions;
};

TEST(FatWriterTest, EncryptsByAbsoluteSectorAndReportsProgress) {
    InitCrypto();
    ASSERT_EQ(PoolStart(), 0);
    KeyContextPtr ctx = AllocKeyContext();
    ASSERT_TRUE(ctx);
    uint8_t keys[kMasterKeyDataSize];
    // Fixed key bytes (i*31+7, truncated to a byte) make the ciphertext repeatable between runs.
    for (size_t i = 0; i < sizeof keys; ++i) keys[i] = static_cast<uint8_t>(i * 31 + 7);
    ASSERT_EQ(SetContextKeys(*ctx, CIPHER_AES, MODE_XTS, keys), 0);

    test::ScratchDir dir;
    const std::string image = dir / "volume.img";
    // The file system starts past sector 0 so the test can tell data units numbered from the disk
    // start apart from units numbered from the volume start.
    const uint64_t start = 300;                      // absolute sector of the file system
    // 196608 sectors.
    const uint32_t sectors = 96 * 1024 * 1024 / 512;  // FAT16, two 10 MiB buffers and more
    ASSERT_TRUE(test::MakeImage(image, (start + sectors) * 512));
    FatParameters params{};
    std::memcpy(params.volumeLabel, "NO NAME    ", 11);
    params.sectorCount = sectors;
    ComputeFatParameters(params);

    RecordingSink sink;
    // The previous sink is saved and put back after writing, so later code keeps its own sink.
    FormatProgressSink* previous = SetFormatProgressSink(&sink);
    InitProgress(sectors);
    {
        // The descriptor closes at the end of this block, before the image is read back.
        UniqueFd fd(::open(image.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(fd);
        ASSERT_EQ(WriteFatFileSystem(start, params, fd.get(), ctx.get(), false), 0);
    }
    SetFormatProgressSink(previous);
    EXPECT_EQ(sink.totals, std::vector<uint32_t>{sectors});
    ASSERT_FALSE(sink.positions.empty());
    // 10000 permyriad is completion; positions may only grow.
    EXPECT_EQ(sink.positions.back(), 10000u);
    EXPECT_TRUE(std::is_sorted(sink.positions.begin(), sink.positions.end()));

    // The boot sector decrypts only as data unit `start`; the last data sector as its own.
    std::string boot = test::ReadBytes(image, start * 512, 512);
    std::vector<uint8_t> unit(boot.begin(), boot.end());
    // Using the neighbouring unit number must not yield the boot signature, showing the unit
    // number feeds the decryption.
    DecryptUnits(unit.data(), start + 1, 1, *ctx);
    EXPECT_FALSE(unit[510] == 0x55 && unit[511] == 0xAA);
    unit.assign(boot.begin(), boot.end());
    DecryptUnits(unit.data(), start, 1, *ctx);
    EXPECT_EQ(std::memcmp(unit.data() + 3, "MSDOS5.0", 8), 0);
    EXPECT_EQ(unit[510], 0x55);
    EXPECT_EQ(unit[511], 0xAA);
    std::string last = test::ReadBytes(image, (start + sectors - 1) * 512, 512);
    unit.assign(last.begin(), last.end());
    DecryptUnits(unit.data(), start + sectors - 1, 1, *ctx);
    // Data sectors are written as zeros before encryption.
    EXPECT_TRUE(std::all_of(unit.begin(), unit.end(), [](uint8_t b) { return b == 0; }));
}

}  // namespace
}  // namespace tessera
