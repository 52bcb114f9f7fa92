// ReadSettings on an arbitrary LBA 2, and the settings record's round trip through the disk.
//
// An input of exactly 512 bytes is LBA 2 as found on a disk. Any other input is a record:
// its first 140 bytes are decoded, saved with SaveCfg and read back, which must give the
// same record; then, when byte 140 is there, the sector is damaged at position byte 140 + 256 *
// (byte 141 & 1) with the value of byte 142 and read again. Promises: a failed read leaves a
// zero record; SaveCfg writes LBA 2 and nothing else; the reminder comes out as UTF-8 and
// stays the same when stored again.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/device_id.h"
#include "app/settings_record.h"
#include "disk/disk_identification.h"
#include "fuzz_support.h"

using namespace tessera;

namespace {

constexpr uint64_t kImageSize = 8 * 512;
std::string g_image;

std::vector<uint8_t> ReadImage() { return fuzz::ReadImageFile(g_image, kImageSize); }

using fuzz::Check;

bool IsZero(const SettingsRecord& r) {
    const auto* p = reinterpret_cast<const uint8_t*>(&r);
    return std::all_of(p, p + sizeof r, [](uint8_t b) { return b == 0; });
}

bool ValidUtf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<uint8_t>(s[i]);
        const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<uint8_t>(s[i + k]) >> 6) != 2) return false;
        i += n;
    }
    return true;
}

void CheckReminder(const SettingsRecord& record) {
    const std::string reminder = GetPasswordReminder(record);
    Check(ValidUtf8(reminder), "the reminder is UTF-8");
    SettingsRecord again{};
    SetPasswordReminder(again, reminder);
    Check(GetPasswordReminder(again) == reminder, "a reminder stored again reads the same");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietProcess();
    g_image = fuzz::ListImageAsUsbDisk(kImageSize, "FUZZ0002");
    SetUsbSerialNumber("FUZZ0002");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::ClearImage(g_image, kImageSize);
    const char letter = GetUSBDiskLetter();
    Check(letter != 0, "the image is the USB disk");
    if (size == 512) {
        fuzz::WriteAt(g_image, 2 * 512, data, 512);
        const std::vector<uint8_t> before = ReadImage();
        const bool read = ReadSettings(letter);
        if (!read) Check(IsZero(g_SettingsRecord), "a failed read leaves a zero record");
        CheckReminder(g_SettingsRecord);
        Check(ReadImage() == before, "a read changes nothing");
        return 0;
    }

    uint8_t bytes[kSettingsRecordSize] = {};
    std::memcpy(bytes, data, std::min(size, sizeof bytes));
    const SettingsRecord record = DecodeSettingsRecord(bytes);
    uint8_t encoded[kSettingsRecordSize];
    EncodeSettingsRecord(record, encoded);
    Check(std::memcmp(encoded, bytes, sizeof bytes) == 0, "decode and encode keep every byte");
    CheckReminder(record);

    std::vector<uint8_t> pattern(kImageSize);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = uint8_t(i * 13 + 5);
    fuzz::WriteAt(g_image, 0, pattern.data(), pattern.size());
    g_SettingsRecord = record;
    Check(SaveCfg(letter), "a healthy image takes the settings");
    const std::vector<uint8_t> saved = ReadImage();
    for (size_t i = 0; i < kImageSize; ++i) {
        if (i / 512 != 2) Check(saved[i] == pattern[i], "SaveCfg writes LBA 2 only");
    }
    std::memset(&g_SettingsRecord, 0xA5, sizeof g_SettingsRecord);
    Check(ReadSettings(letter), "saved settings read back");
    Check(std::memcmp(&g_SettingsRecord, &record, sizeof record) == 0, "the same record comes back");

    if (size > 142) {
        const size_t at = 2 * 512 + data[140] + 256 * (data[141] & 1);
        const uint8_t value = data[142];
        fuzz::WriteAt(g_image, at, &value, 1);
        if (!ReadSettings(letter)) Check(IsZero(g_SettingsRecord), "a failed read leaves a zero record");
        CheckReminder(g_SettingsRecord);
    }
    return 0;
}
