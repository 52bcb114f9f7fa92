/*
 * Wraps one libgcrypt AES cipher handle in ECB mode with no padding. MakeKey must succeed first;
 * until then, and after it fails, Encrypt and Decrypt return false.
 */
#include "app/rijndael.h"

#include <gcrypt.h>

#include "engine/crypto_init.h"

namespace tessera {

CRijndael::CRijndael() = default;

CRijndael::~CRijndael() {
    if (handle_) gcry_cipher_close(handle_);
}

bool CRijndael::MakeKey(const uint8_t* key, size_t keyLength, size_t blockSize) {
    if (blockSize != 16) return false;
    // The key length selects the variant: 16 bytes give AES-128, 24 give AES-192 and 32 give
    // AES-256; any other length yields 0 and false.
    int algorithm = keyLength == 16   ? GCRY_CIPHER_AES128
                    : keyLength == 24 ? GCRY_CIPHER_AES192
                    : keyLength == 32 ? GCRY_CIPHER_AES256
                                      : 0;
    if (!algorithm) return false;
    InitCrypto();
    // A second MakeKey closes the old handle before opening a new one, so only one handle is ever
    // held.
    if (handle_) {
        gcry_cipher_close(handle_);
        handle_ = nullptr;
    }
    // GCRY_CIPHER_SECURE asks libgcrypt to keep the key schedule in its secure memory.
    if (gcry_cipher_open(&handle_, algorithm, GCRY_CIPHER_MODE_ECB, GCRY_CIPHER_SECURE) != 0) {
        handle_ = nullptr;
        return false;
    }
    if (gcry_cipher_setkey(handle_, key, keyLength) != 0) {
        gcry_cipher_close(handle_);
        handle_ = nullptr;
        return false;
    }
    return true;
}

bool CRijndael::Encrypt(const uint8_t* in, uint8_t* out, size_t length, Mode) {
    if (!handle_ || length % 16) return false;
    // libgcrypt works in place when the input is null with length 0, which is how the same-buffer
    // case is passed; the Mode argument is ignored, since ECB is the only mode.
    if (in == out) return gcry_cipher_encrypt(handle_, out, length, nullptr, 0) == 0;
    return gcry_cipher_encrypt(handle_, out, length, in, length) == 0;
}

bool CRijndael::Decrypt(const uint8_t* in, uint8_t* out, size_t length, Mode) {
    if (!handle_ || length % 16) return false;
    if (in == out) return gcry_cipher_decrypt(handle_, out, length, nullptr, 0) == 0;
    return gcry_cipher_decrypt(handle_, out, length, in, length) == 0;
}

}  // namespace tessera
