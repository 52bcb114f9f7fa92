// ReadLocationRecord (and WriteLocationRecord after it) on a disk image whose LBA 1 and last
// LBA hold arbitrary sectors.
//
// Input: bytes 0..511 go to LBA 1, bytes 512..1023 to the last LBA; when byte 1024 is there,
// the record read is written back with valid = bit 0 of that byte. Promises checked: a record
// is found exactly when one copy has the magic; a lost primary is restored from the backup and
// nothing else changes; a write puts the same sector in both places and keeps bytes 64..511
// of LBA 1; no other sector is ever touched; encoding a decoded record gives its bytes back.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "disk/disk_identification.h"
#include "disk/disk_layout.h"
#include "fuzz_support.h"
#include "platform/byte_order.h"

using namespace tessera;

namespace {

constexpr uint64_t kSectors = 16;
constexpr uint64_t kImageSize = kSectors * 512;
std::string g_image;

std::vector<uint8_t> ReadImage() { return fuzz::ReadImageFile(g_image, kImageSize); }

using fuzz::Check;

bool SameOutside(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint64_t allowed1,
                 uint64_t allowed2) {
    for (uint64_t s = 0; s < kSectors; ++s) {
        if (s == allowed1 || s == allowed2) continue;
        if (!std::equal(a.begin() + s * 512, a.begin() + (s + 1) * 512, b.begin() + s * 512)) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietProcess();
    g_image = fuzz::ListImageAsUsbDisk(kImageSize, "FUZZ0001");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::ClearImage(g_image, kImageSize);
    uint8_t primary[512] = {}, backup[512] = {};
    std::memcpy(primary, data, std::min<size_t>(size, 512));
    if (size > 512) std::memcpy(backup, data + 512, std::min<size_t>(size - 512, 512));
    // A pattern in the other sectors shows any stray write.
    std::vector<uint8_t> pattern(kImageSize);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = uint8_t(i * 7 + 3);
    std::memcpy(pattern.data() + 512, primary, 512);
    std::memcpy(pattern.data() + (kSectors - 1) * 512, backup, 512);
    fuzz::WriteAt(g_image, 0, pattern.data(), pattern.size());

    const char letter = GetUSBDiskLetter();
    Check(letter != 0, "the image is the USB disk");
    LocationRecord record;
    InitLocationRecord(record);
    const int found = ReadLocationRecord(letter, record);
    const bool primaryValid = LoadLe32(primary) == kLocationMagic;
    const bool backupValid = LoadLe32(backup) == kLocationMagic;
    Check(found == ((primaryValid || backupValid) ? 1 : 0), "found exactly when a copy is valid");
    std::vector<uint8_t> after = ReadImage();
    if (found) {
        const uint8_t* source = primaryValid ? primary : backup;
        uint8_t encoded[64];
        EncodeLocationRecord(record, encoded);
        Check(std::memcmp(encoded, source, 64) == 0, "the record is the valid copy's 64 bytes");
    }
    if (!primaryValid && backupValid) {
        Check(std::memcmp(after.data() + 512, backup, 512) == 0, "LBA 1 restored from the backup");
        Check(SameOutside(pattern, after, 1, 1), "a restore touches LBA 1 only");
    } else {
        Check(after == pattern, "a read changes nothing");
    }

    if (size > 1024) {
        const std::vector<uint8_t> before = after;
        const int valid = data[1024] & 1;
        const int written = WriteLocationRecord(letter, record, valid);
        Check(written == 1, "both copies written on a healthy image");
        after = ReadImage();
        Check(LoadLe32(after.data() + 512) == (valid ? kLocationMagic : 0u), "magic follows valid");
        Check(std::memcmp(after.data() + 512, after.data() + (kSectors - 1) * 512, 512) == 0,
              "the last LBA is a copy of LBA 1");
        Check(std::memcmp(after.data() + 512 + 64, before.data() + 512 + 64, 448) == 0,
              "bytes 64..511 of LBA 1 kept");
        Check(SameOutside(before, after, 1, kSectors - 1), "a write touches LBA 1 and the last LBA only");
    }

    uint8_t raw[64];
    std::memcpy(raw, data, std::min<size_t>(size, 64));
    if (size < 64) std::memset(raw + size, 0, 64 - size);
    uint8_t again[64];
    EncodeLocationRecord(DecodeLocationRecord(raw), again);
    Check(std::memcmp(raw, again, 64) == 0, "decode and encode keep every byte");
    return 0;
}
