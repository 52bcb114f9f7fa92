// The settings record in LBA 2: absent on a fresh disk, round trip, the reminder, the sector
// image (checked against an independent AES-128 ECB decryption), and the key bound to the
// serial number.
#include <gcrypt.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/device_id.h"
#include "app/settings_record.h"
#include "disk/disk_test_support.h"
#include "engine/crypto_init.h"
#include "platform/byte_order.h"

namespace tessera {
namespace {

// The ID is 32 upper-case hex digits of MD5(serial) followed by digits; because every row also
// asserts kDeviceIdLength, that length is 38, so six digits follow.
TEST(DeviceIdTest, Md5OfTheSerialInUpperCaseWithSuffix) {
    struct Case {
        const char* serial;
        const char* digest;  // RFC 1321 test suite
    } cases[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
    };
    for (const Case& c : cases) {
        const DeviceId id = MakeDeviceId(c.serial);
        ASSERT_EQ(id.text().size(), kDeviceIdLength) << c.serial;
        EXPECT_EQ(id.text().substr(0, 32), c.digest);
        const std::string_view suffix = id.text().substr(32);
        EXPECT_TRUE(std::all_of(suffix.begin(), suffix.end(), ::isdigit)) << suffix;
    }
    EXPECT_EQ(MakeDeviceId("AB").text().size(), 38u);
}

// Each test gets a 1 MiB image as disk C with serial "0123456789AB", the same serial set as the
// key source, and a zeroed global record; TearDown clears the serial.
class SettingsRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::MakeImage(image_, 1024 * 1024));
        SetUsbSerialNumber("0123456789AB");
        std::memset(&g_SettingsRecord, 0, sizeof g_SettingsRecord);
    }
    void TearDown() override { SetUsbSerialNumber(""); }

    test::ScratchDir dir_;
    std::string image_ = dir_ / "disk.img";
    // Members are built in declaration order, so dir_ exists before image_ names a file in it, and
    // image_ is set before disks_ uses it.
    test::SimulatedDisks disks_{image_ + ",serial=0123456789AB"};
};

bool IsZero(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    return std::all_of(b, b + n, [](uint8_t x) { return x == 0; });
}

TEST_F(SettingsRecordTest, FreshDiskHasNoSettings) {
    // Filling the record with 0x77 first proves that a failed read clears it rather than leaving
    // old bytes.
    std::memset(&g_SettingsRecord, 0x77, sizeof g_SettingsRecord);
    EXPECT_FALSE(ReadSettings('C'));
    EXPECT_TRUE(IsZero(&g_SettingsRecord, sizeof g_SettingsRecord));
}

TEST_F(SettingsRecordTest, SaveThenReadGivesBackEveryByte) {
    uint8_t bytes[kSettingsRecordSize];
    // i × 13 + 1, wrapping at 256, gives varied non-zero bytes, so any field that is lost or moved
    // changes the comparison.
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + 1);
    g_SettingsRecord = DecodeSettingsRecord(bytes);
    ASSERT_TRUE(SaveCfg('C'));
    std::memset(&g_SettingsRecord, 0, sizeof g_SettingsRecord);
    ASSERT_TRUE(ReadSettings('C'));
    uint8_t back[kSettingsRecordSize];
    EncodeSettingsRecord(g_SettingsRecord, back);
    EXPECT_EQ(std::memcmp(bytes, back, sizeof bytes), 0);
}

TEST_F(SettingsRecordTest, SectorImageIsAes128EcbUnderTheSerialsKey) {
    g_SettingsRecord.readOnly = 1;
    SetPasswordReminder(g_SettingsRecord, "hint");
    ASSERT_TRUE(SaveCfg('C'));
    // LBA 2 starts at byte 2 × 512 = 1024; the record takes the first 160 bytes of the sector, and
    // the other 352 bytes must be zero.
    std::string sector = test::ReadBytes(image_, 2 * 512, 512);
    ASSERT_EQ(sector.size(), 512u);
    EXPECT_TRUE(IsZero(sector.data() + 160, 352));

    // Key: the first eight characters of MD5(serial) in upper-case hex, as UTF-16LE.
    InitCrypto();
    uint8_t digest[16];
    gcry_md_hash_buffer(GCRY_MD_MD5, digest, "0123456789AB", 12);
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02X", digest[i]);
    uint8_t key[16] = {};
    // The eight hex characters go into the even bytes, with the odd bytes zero, which is their
    // UTF-16LE form in a 16-byte key.
    for (int i = 0; i < 8; ++i) key[2 * i] = static_cast<uint8_t>(hex[i]);
    gcry_cipher_hd_t aes;
    ASSERT_EQ(gcry_cipher_open(&aes, GCRY_CIPHER_AES128, GCRY_CIPHER_MODE_ECB, 0), 0);
    ASSERT_EQ(gcry_cipher_setkey(aes, key, 16), 0);
    uint8_t plain[160];
    // With ECB the 160 bytes are ten independent 16-byte blocks under the same key.
    ASSERT_EQ(gcry_cipher_decrypt(aes, plain, 160, sector.data(), 160), 0);
    gcry_cipher_close(aes);
    EXPECT_EQ(LoadLe32(plain), SETTINGS_MAGIC);
    EXPECT_EQ(LoadLe32(plain + 4), 1u);
    // readOnly is the 32-bit value at offset 4, and the reminder is UTF-16LE at offset 76 with a
    // two-byte terminator.
    EXPECT_EQ(std::memcmp(plain + 4 + 72, "h\0i\0n\0t\0\0\0", 10), 0);
    EXPECT_TRUE(IsZero(plain + 144, 16));
}

TEST_F(SettingsRecordTest, ThirtyTwoCharacterReminderReadsBackWhole) {
    // Thirty-two characters is the full reminder: the extra "cut off" is dropped, and reserved136
    // must still read as zero after the save.
    const std::string reminder = "生日加上门牌号码ABCDEFGHIJKLMNOPQRSTUVWX";  // 8 + 24 characters
    SetPasswordReminder(g_SettingsRecord, reminder + "cut off");
    EXPECT_EQ(GetPasswordReminder(g_SettingsRecord), reminder);
    ASSERT_TRUE(SaveCfg('C'));
    std::memset(&g_SettingsRecord, 0, sizeof g_SettingsRecord);
    ASSERT_TRUE(ReadSettings('C'));
    EXPECT_EQ(GetPasswordReminder(g_SettingsRecord), reminder);
    EXPECT_EQ(g_SettingsRecord.reserved136, 0u);
}

// The key comes from the serial, so under another serial the read fails and clears the record;
// going back to the first serial reads it again.
TEST_F(SettingsRecordTest, AnotherSerialCannotReadThem) {
    g_SettingsRecord.readOnly = 1;
    ASSERT_TRUE(SaveCfg('C'));
    SetUsbSerialNumber("FEDCBA987654");
    EXPECT_FALSE(ReadSettings('C'));
    EXPECT_TRUE(IsZero(&g_SettingsRecord, sizeof g_SettingsRecord));
    SetUsbSerialNumber("0123456789AB");
    EXPECT_TRUE(ReadSettings('C'));
    EXPECT_EQ(g_SettingsRecord.readOnly, 1u);
}

}  // namespace
}  // namespace tessera
