#include "engine/crypto_init.h"

#include <gcrypt.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace tessera {

void InitCrypto() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P))
            return;  // someone in the process set the library up already
        if (!gcry_check_version(GCRYPT_VERSION)) {
            std::fprintf(stderr, "libgcrypt is older than the version the program was built with\n");
            std::abort();
        }
        // Reserve the locked memory once, large enough that the library never has to add
        // unlocked pools later; without the right to lock it, keep going quietly.
        gcry_control(GCRYCTL_SUSPEND_SECMEM_WARN);
        gcry_control(GCRYCTL_INIT_SECMEM, kSecureMemorySize, 0);
        gcry_control(GCRYCTL_DISABLE_SECMEM_WARN);
        gcry_control(GCRYCTL_RESUME_SECMEM_WARN);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);

        // The locked memory is handed out first-fit from its start, and key derivation takes
        // and returns a small scratch block at every iteration. Keep a free stretch at the
        // start, fenced off from what follows, so those blocks never walk past the long-lived
        // cipher handles.
        void* head = gcry_malloc_secure(kSecureScratchSize);
        void* fence = gcry_malloc_secure(1);
        gcry_free(head);
        (void)fence;  // stays for the life of the process
    });
}

}  // namespace tessera
