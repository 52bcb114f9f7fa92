/*
 * Keeps the process's settings record and moves it to and from the settings sector of the USB
 * disk. Encode and Decode fix the little-endian layout, and the reminder helpers convert the
 * UTF-16LE field. ReadSettings and SaveCfg put the record behind SETTINGS_MAGIC and AES-128 ECB
 * keyed from the device ID, holding LockDiskAccess around the sector I/O.
 */
#include "app/settings_record.h"

#include <string.h>

#include <array>
#include <cstring>

#include "app/device_id.h"
#include "app/rijndael.h"
#include "disk/sector_io.h"
#include "log/log.h"
#include "platform/byte_order.h"
#include "platform/code_page.h"

namespace tessera {

SettingsRecord g_SettingsRecord{};
bool g_SettingsDirty = false;

namespace {

constexpr size_t kSectorBytes = 512;

// AES-128 keyed with the first 16 bytes of the device ID in UTF-16LE: its first eight
// characters, each followed by a zero byte.
bool SetUpCipher(CRijndael& aes) {
    uint8_t key[16] = {};
    const std::string_view id = g_DeviceId.text();
    // Only the low byte of each of the first eight characters is used, and a shorter ID leaves the
    // remaining key bytes zero; "ABCD1234" gives 41 00 42 00 ... 34 00.
    for (size_t i = 0; i < 8 && i < id.size(); ++i) key[2 * i] = static_cast<uint8_t>(id[i]);
    const bool ok = aes.MakeKey(key, sizeof key, 16);
    explicit_bzero(key, sizeof key);
    return ok;
}

struct WipedSector {
    // Zeroed when created and wiped when destroyed, so decrypted settings do not stay on the stack
    // after any return.
    std::array<uint8_t, 4096> bytes{};
    ~WipedSector() { explicit_bzero(bytes.data(), bytes.size()); }
};

}  // namespace

void EncodeSettingsRecord(const SettingsRecord& r, uint8_t out[kSettingsRecordSize]) {
    const uint32_t words[9] = {r.readOnly,      r.reserved4, r.limitsEnabled,
                               r.optionValue,   r.periodSeconds, r.count,
                               r.periodCopy,    r.countCopy, r.optionBits};
    // Nine 32-bit words take bytes 0 to 35; the reserved bytes, the reminder and the last word
    // follow at 36, 72 and 136, for 140 bytes in all.
    for (int i = 0; i < 9; ++i) StoreLe32(out + 4 * i, words[i]);
    std::memcpy(out + 36, r.reserved36, 36);
    std::memcpy(out + 72, r.PasswordReminder, 64);
    StoreLe32(out + 136, r.reserved136);
}

SettingsRecord DecodeSettingsRecord(const uint8_t in[kSettingsRecordSize]) {
    SettingsRecord r{};
    uint32_t* words[9] = {&r.readOnly,      &r.reserved4, &r.limitsEnabled,
                          &r.optionValue,   &r.periodSeconds, &r.count,
                          &r.periodCopy,    &r.countCopy, &r.optionBits};
    for (int i = 0; i < 9; ++i) *words[i] = LoadLe32(in + 4 * i);
    std::memcpy(r.reserved36, in + 36, 36);
    std::memcpy(r.PasswordReminder, in + 72, 64);
    r.reserved136 = LoadLe32(in + 136);
    return r;
}

void SetPasswordReminder(SettingsRecord& record, const std::string& reminderUtf8) {
    std::u16string text = Utf8ToUtf16(reminderUtf8);
    // A 40-unit reminder keeps its first 32 units, filling all 64 bytes with no terminator.
    if (text.size() > kReminderChars) text.resize(kReminderChars);
    std::memset(record.PasswordReminder, 0, sizeof record.PasswordReminder);
    for (size_t i = 0; i < text.size(); ++i) {
        StoreLe16(record.PasswordReminder + 2 * i, static_cast<uint16_t>(text[i]));
    }
}

std::string GetPasswordReminder(const SettingsRecord& record) {
    std::u16string text;
    // At most 32 units: the zero field behind the reminder ends it at the latest.
    for (size_t i = 0; i < kReminderChars; ++i) {
        const char16_t c = static_cast<char16_t>(LoadLe16(record.PasswordReminder + 2 * i));
        if (c == 0) break;
        text.push_back(c);
    }
    return Utf16ToUtf8(text);
}

bool ReadSettings(char letter) {
    auto guard = LockDiskAccess();
    // The global is zeroed first, so every false return leaves the record zero.
    std::memset(&g_SettingsRecord, 0, sizeof g_SettingsRecord);
    WipedSector sector;
    if (!ReadSectors(letter, kSettingsSector, 1, sector.bytes)) return false;
    CRijndael aes;
    // The whole 512-byte sector is decrypted, although SaveCfg encrypts only the first 160 bytes;
    // the magic and the record lie within those 160.
    if (!SetUpCipher(aes) || !aes.Decrypt(sector.bytes.data(), sector.bytes.data(), kSectorBytes)) {
        return false;
    }
    if (LoadLe32(sector.bytes.data()) != SETTINGS_MAGIC) {
        log_detail::EnterCallSite(__FILE__, "ZIDEDodivAre::ReadCfg", __LINE__, LOG_ERROR);
        LogPrintCurrent("magic error");
        return false;
    }
    g_SettingsRecord = DecodeSettingsRecord(sector.bytes.data() + 4);
    return true;
}

bool SaveCfg(char letter) {
    LOG_ENTER("ZIDEDodivAre::SaveCfg");
    auto guard = LockDiskAccess();
    WipedSector sector;  // bytes 160 and beyond stay zero
    StoreLe32(sector.bytes.data(), SETTINGS_MAGIC);
    EncodeSettingsRecord(g_SettingsRecord, sector.bytes.data() + 4);
    CRijndael aes;
    bool ok = SetUpCipher(aes) &&
              aes.Encrypt(sector.bytes.data(), sector.bytes.data(), kSettingsCipherBytes);
    // The sector is written only when cipher setup and encryption both succeeded.
    if (ok) ok = WriteSectors(letter, kSettingsSector, 1, sector.bytes) != 0;
    LOG_EXIT("ZIDEDodivAre::SaveCfg");
    return ok;
}

}  // namespace tessera
