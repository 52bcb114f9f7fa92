// The per-disk settings: a 140-byte record in LBA 2 of the USB disk, behind a magic number,
// encrypted with AES-128 in ECB mode under a key taken from the device ID.
#pragma once

#include <cstdint>
#include <string>

namespace tessera {

inline constexpr uint32_t SETTINGS_MAGIC = 0x78443311;
inline constexpr uint32_t kSettingsSector = 2;
inline constexpr size_t kSettingsRecordSize = 140;
inline constexpr size_t kSettingsCipherBytes = 160;  // magic, record, 16 zero bytes
inline constexpr size_t kReminderChars = 32;

// Host order in memory; EncodeSettingsRecord / DecodeSettingsRecord give the little-endian
// bytes of the disk.
struct SettingsRecord {
    uint32_t readOnly;         // non-zero: open the protected area read-only
    uint32_t reserved4;
    uint32_t limitsEnabled;    // the options page's dormant values, kept as read
    uint32_t optionValue;
    uint32_t periodSeconds;
    uint32_t count;
    uint32_t periodCopy;
    uint32_t countCopy;
    uint32_t optionBits;
    uint8_t reserved36[36];
    // Up to 32 UTF-16 code units, little-endian, no terminator when all 32 are used.
    uint8_t PasswordReminder[64];
    uint32_t reserved136;
};
static_assert(sizeof(SettingsRecord) == kSettingsRecordSize);

void EncodeSettingsRecord(const SettingsRecord& record, uint8_t out[kSettingsRecordSize]);
SettingsRecord DecodeSettingsRecord(const uint8_t in[kSettingsRecordSize]);

// The reminder as UTF-8; cut to its first 32 UTF-16 code units, the rest zero.
void SetPasswordReminder(SettingsRecord& record, const std::string& reminderUtf8);
std::string GetPasswordReminder(const SettingsRecord& record);

// The process's record (zero at start) and its changed flag.
extern SettingsRecord g_SettingsRecord;
extern bool g_SettingsDirty;

// Reads and decrypts LBA 2 of the letter's disk into g_SettingsRecord; false (record zero)
// when the sector cannot be read or the magic does not match ("magic error").
bool ReadSettings(char letter);
// Encrypts g_SettingsRecord into LBA 2; true when the sector was written.
bool SaveCfg(char letter);

}  // namespace tessera
