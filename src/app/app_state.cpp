/*
 * Defines the process-wide application values and their starting states.
 */
#include "app/app_state.h"

namespace tessera {

char g_ProtectedLetter = 'S';
LocationRecord g_MountedLocation{};
bool g_DeviceWatchEnabled = true;
bool g_IsWindows6 = false;

}  // namespace tessera
