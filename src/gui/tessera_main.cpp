// tessera: the desktop program. Start-up, then the main window until it ends, then the
// orderly shutdown and the language kept for the next start.
#include <QApplication>

#include <cstdio>
#include <cstdlib>

#include "app/startup.h"
#include "app/ui_port.h"
#include "dialogs/gui_resources.h"
#include "gui/main_window.h"
#include "gui/random_pool_feed.h"
#include "lang/language_manager.h"

namespace {

bool HaveDisplay() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && *platform) return true;
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 && *x11) || (wayland && *wayland);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tessera;
    if (!HaveDisplay()) {
        std::fprintf(stderr,
                     "tessera: no graphical display (DISPLAY and WAYLAND_DISPLAY are unset).\n"
                     "Use the terminal front end instead: tessera-cli --help\n");
        return 2;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tessera"));
    QApplication::setOrganizationName(QStringLiteral("MVR"));
    EnsureGuiResources();
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/gui/icons/tessera-128.png")));
    // The window hides in the tray and dialogs come and go: only the window's end ends us.
    QApplication::setQuitOnLastWindowClosed(false);

    RandomPoolFeed feed;
    feed.Install();

    int code = 0;
    {
        CVEZIzoraDlg window;
        PortReporter reporter(window);
        switch (RunStartup(window)) {
            case StartupResult::Run: break;
            case StartupResult::Relaunched: return 0;
            case StartupResult::Ended: return 1;
        }
        if (window.Initialise()) {
            window.show();
            code = window.RunModal();
        }
        window.hide();
        window.Destroy();
    }
    CLanguageManger::Instance().SaveCurrentLanguage();
    return code < 0 ? 1 : 0;
}
