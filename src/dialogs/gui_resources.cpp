#include "dialogs/gui_resources.h"

#include <QtGlobal>

// Q_INIT_RESOURCE names a function at global scope.
static void InitGuiResources() { Q_INIT_RESOURCE(gui); }

namespace tessera {

void EnsureGuiResources() {
    static const bool done = (InitGuiResources(), true);
    (void)done;
}

}  // namespace tessera
