#include "app/device_id.h"

#include <gcrypt.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "engine/crypto_init.h"
#include "platform/code_page.h"

namespace tessera {

namespace {
// Only the first eight characters reach the settings key; the suffix changes nothing stored.
constexpr char kDeviceIdSuffix[] = "510427";
}  // namespace

std::string g_UsbSerialNumber;
DeviceId g_DeviceId;

void DeviceId::Assign(std::string_view text) {
    Wipe();
    length_ = std::min(text.size(), kDeviceIdLength);
    std::copy(text.begin(), text.begin() + length_, text_.begin());
}

void DeviceId::Wipe() {
    explicit_bzero(text_.data(), text_.size());
    length_ = 0;
}

DeviceId MakeDeviceId(const std::string& serialUtf8) {
    InitCrypto();
    const std::string narrow = Utf8ToAnsi(serialUtf8);
    unsigned char digest[16];
    gcry_md_hash_buffer(GCRY_MD_MD5, digest, narrow.data(), narrow.size());
    char text[kDeviceIdLength + 1];
    for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    std::memcpy(text + 32, kDeviceIdSuffix, 6);
    text[kDeviceIdLength] = 0;
    for (size_t i = 0; i < kDeviceIdLength; ++i) {
        text[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
    }
    DeviceId id;
    id.Assign(std::string_view(text, kDeviceIdLength));
    explicit_bzero(text, sizeof text);
    explicit_bzero(digest, sizeof digest);
    return id;
}

void SetUsbSerialNumber(const std::string& serialUtf8) {
    g_UsbSerialNumber = serialUtf8;
    // Keep the key material out of swap (best effort: a process may lack the right).
    ::mlock(&g_DeviceId, sizeof g_DeviceId);
    g_DeviceId = MakeDeviceId(serialUtf8);
}

}  // namespace tessera
