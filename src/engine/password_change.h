// Re-sealing a volume's master key under a new password. The data area is not touched.
#pragma once

#include <cstdint>
#include <string>

#include "engine/engine_types.h"

namespace tessera {

inline constexpr int kPasswordChangePasses = 5;

// Opens the header at `base` (or a hidden volume's header at base + 65536 or host size - 1536)
// with `oldPassword` and writes it again under `newPassword` five times, each with a new
// salt; only the last salt comes from a forced system gather. The backup header of a normal
// volume (base + 131072 + data-area size) is re-sealed in the same passes, so that no copy
// of the master key stays under the old password. `prf` 0 keeps the key-derivation function
// that opened the old header. `volumePath` is a device name ("\Device\Harddisk<n>\Partition0")
// or a file.
// Results: 0; -1 an empty password; 1 system error (open, size, seek, read, write, flush,
// random pool); 3 the old password opens no header; 7 host size 0; 31 the header refuses a
// password change (flag bit 0); ReadHeader's and CreateHeader's results. errno keeps the
// last error. Stops the random pool's gatherer on return (the pool is kept).
int ChangePassword(const std::string& volumePath, const PasswordRecord* oldPassword,
                   const PasswordRecord* newPassword, int prf, uint64_t base);

}  // namespace tessera
