// The application's process-wide values (written on the UI thread only).
#pragma once

#include "disk/disk_layout.h"

namespace tessera {

// Drive letter of the protected area; set to 'S' again before each mount and dismount.
extern char g_ProtectedLetter;
// The location record the protected area was opened with (the change-password dialog takes
// the volume offset from it).
extern LocationRecord g_MountedLocation;
// Gate of the disk-removal handling. Starts true, so that a removal while the protected area
// is mounted dismounts it; a fixed disk that refuses repartitioning clears it, and every
// create session sets it again when it ends.
extern bool g_DeviceWatchEnabled;
// Never set on Linux: an empty serial number means the disk has none.
extern bool g_IsWindows6;

// The protected area's drive number (S:).
inline int ProtectedDriveNumber() { return g_ProtectedLetter - 'A'; }

}  // namespace tessera
