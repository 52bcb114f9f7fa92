// A volume header in locked memory, wiped and freed when it goes: the key area lies in it in
// the clear between decoding and encryption.
#pragma once

#include <gcrypt.h>

#include <cstdint>

#include "engine/crypto.h"
#include "engine/volume_header.h"

namespace tessera {

class HeaderBuffer {
public:
    HeaderBuffer() : data_(static_cast<uint8_t*>(gcry_calloc_secure(1, kHeaderSize))) {}
    ~HeaderBuffer() {
        if (data_) {
            WipeMemory(data_, kHeaderSize);
            gcry_free(data_);
        }
    }
    HeaderBuffer(const HeaderBuffer&) = delete;
    HeaderBuffer& operator=(const HeaderBuffer&) = delete;
    uint8_t* get() const { return data_; }
    explicit operator bool() const { return data_ != nullptr; }

private:
    uint8_t* data_;
};

}  // namespace tessera
