// AES (FIPS-197) with 16-byte blocks in electronic-codebook mode, no padding: the cipher of
// the settings record. A thin class over libgcrypt; the key schedule lives in locked memory.
#pragma once

#include <cstddef>
#include <cstdint>

struct gcry_cipher_handle;

namespace tessera {

class CRijndael {
public:
    enum Mode { ECB = 0 };

    CRijndael();
    ~CRijndael();
    CRijndael(const CRijndael&) = delete;
    CRijndael& operator=(const CRijndael&) = delete;

    // keyLength 16, 24 or 32; blockSize 16. False when the library refuses.
    bool MakeKey(const uint8_t* key, size_t keyLength, size_t blockSize = 16);
    // Length must be a multiple of 16; in and out may be the same buffer.
    bool Encrypt(const uint8_t* in, uint8_t* out, size_t length, Mode mode = ECB);
    bool Decrypt(const uint8_t* in, uint8_t* out, size_t length, Mode mode = ECB);

private:
    gcry_cipher_handle* handle_ = nullptr;
};

}  // namespace tessera
