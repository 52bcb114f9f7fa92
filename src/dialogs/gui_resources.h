// The pictures and icons compiled into the program. A static library's resources are linked
// only when something refers to them: every window that shows one calls this first.
#pragma once

namespace tessera {

void EnsureGuiResources();

}  // namespace tessera
