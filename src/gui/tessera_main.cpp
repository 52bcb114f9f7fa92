// tessera: the desktop program. Start-up, then the main window until it ends, then the
// orderly shutdown and the language kept for the next start.
#include <QApplication>
#include <QSocketNotifier>

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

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

// SIGTERM, SIGINT and SIGHUP (logout, kill) end the program the orderly way, so that the
// protected area is closed: the handler only writes a byte that the event loop reads.
int g_signalPipe[2] = {-1, -1};

void OnSignal(int) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(g_signalPipe[0], &byte, 1);
}

bool CatchQuitSignals() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0) return false;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
    return true;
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
        std::unique_ptr<QSocketNotifier> quitSignals;
        if (CatchQuitSignals()) {
            quitSignals = std::make_unique<QSocketNotifier>(g_signalPipe[1], QSocketNotifier::Read);
            QObject::connect(quitSignals.get(), &QSocketNotifier::activated, [&window] {
                char byte;
                [[maybe_unused]] ssize_t n = ::read(g_signalPipe[1], &byte, 1);
                window.PostQuit(0);
            });
        }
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
