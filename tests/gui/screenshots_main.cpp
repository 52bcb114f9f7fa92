// Takes the pictures of the README: run under an X server (xvfb-run), it plays the first run
// of the program on a disk image and grabs the screen at the create dialog, at the main window
// with the protected area open, and at an error dialog with More unfolded.
//   xvfb-run -a -s "-screen 0 1024x768x24" build/tests/gui/gui_screenshots docs/screenshots
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPixmap>
#include <QScreen>
#include <QTest>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/app_state.h"
#include "app/settings_record.h"
#include "app/startup.h"
#include "dialogs/message_dialogs.h"
#include "disk/disk_identification.h"
#include "disk/disk_test_support.h"
#include "engine/mount.h"
#include "engine/volume_driver_client.h"
#include "gui/main_window.h"
#include "gui_test_support.h"
#include "lang/language_manager.h"
#include "log/scratch_dir.h"

using namespace tessera;

namespace {

// Absolute output directory, set once in main and used by Shoot to build every file path.
QString g_out;

// The screen around the visible windows, saved as `name`.
void Shoot(const char* name) {
    // The 400 ms wait lets pending paints and window moves settle before the grab.
    QTest::qWait(400);
    QRect area;
    // The area is the union of the frames of visible, non-minimised top-level windows, and stays
    // empty if there are none.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && !w->isMinimized()) area |= w->frameGeometry();
    QScreen* screen = QGuiApplication::primaryScreen();
    // Adds a 12-pixel margin and clips to the screen: a window at (100,100) of 300x200 gives
    // (88,88) of 324x224.
    area = area.adjusted(-12, -12, 12, 12) & screen->geometry();
    // Window id 0 grabs that rectangle of the whole desktop, so overlapping windows show together.
    const QPixmap shot = screen->grabWindow(0, area.x(), area.y(), area.width(), area.height());
    const QString path = g_out + "/" + name;
    // A failed save is only reported; the run goes on.
    std::printf("%s %s\n", shot.save(path) ? "saved" : "could not save", qPrintable(path));
}

}  // namespace

int main(int argc, char** argv) {
    // Static, so the scratch directory lives until the program exits, after the window and driver
    // are shut down.
    static test::ScratchDir scratch;
    // The first argument names the output directory; without it the current directory is used.
    g_out = QDir(argc > 1 ? argv[1] : ".").absolutePath();
    const std::string image = scratch / "usb.img";
    test::MakeImage(image, 512ull << 20);
    ::setenv("TESSERA_DISKS", (image + ",serial=AA04012700012345").c_str(), 1);
    ::setenv("TESSERA_DRIVER_SOCKET", (scratch / "orvcryptd.sock").c_str(), 1);
    ::setenv("TESSERA_DRIVER_PROGRAM", TESSERA_BINARY_DIR "/src/driver/orvcryptd", 1);
    ::setenv("TESSERA_TEMP_DIR", (scratch / "tmp").c_str(), 1);
    ::setenv("TESSERA_LOG_DIR", (scratch / "log").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", scratch.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), 1);
    // Every environment variable above is set before QApplication and startup run.
    QApplication app(argc, argv);
    // Without this, hiding the main window or closing the last dialog could end the event loop
    // before all pictures are taken.
    QApplication::setQuitOnLastWindowClosed(false);
    QDir().mkpath(g_out);
    // English is forced so the pictures show the English texts.
    CLanguageManger::Instance().SetCurrentLanguage(kLangEnglish);

    CVEZIzoraDlg window;
    PortReporter reporter(window);
    // Any startup result other than Run ends the program with 1 before a window is shown.
    if (RunStartup(window, StartupOptions{{}, false}) != StartupResult::Run) return 1;

    test::ModalScript script;
    script.Then("tessera::CConfirmationDlg", [](QWidget* w) {
              Shoot("create_offer.png");
              test::Click(w, 1054);
          })
        .Then("tessera::CCreateVolumeContainerDlg", [](QWidget* w) {
            Shoot("create_dialog.png");
            auto* edit = w->findChild<QLineEdit*>("1147");
            edit->selectAll();
            QTest::keyClicks(edit, "64");
            test::Click(w, 1);
        })
        .Then("tessera::CConfirmationDlg", [](QWidget* w) { test::Click(w, 1054); })
        .Then("tessera::CPwdInputDlg", [](QWidget* w) {
            test::Type(w, 1094, "correct horse");
            test::Type(w, 1090, "correct horse");
            test::Type(w, 1091, "the usual");
            test::Click(w, 1);
        })
        .Then("tessera::CInformationDlg", [](QWidget* w) { test::Click(w, 1020); })
        .Then("tessera::CInputPwdForOpenDlg", [](QWidget* w) {
            w->findChild<QPushButton*>("1166")->click();
            test::Type(w, 1094, "correct horse");
            Shoot("open_password.png");
            test::Click(w, 1);
        });

    // Polls every 50 ms for the first balloon, which marks the open flow as done; done makes the
    // handler act once and becomes the exit code.
    QTimer watch;
    watch.setInterval(50);
    bool done = false;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (done || window.LastBalloon().count == 0) return;
        done = true;
        QTimer::singleShot(0, &window, [&window] {
            // With a tray host (trayer) the window is in the tray now and the balloon shows.
            std::printf("tray icon %d, window in tray %d, hidden %d, minimised %d\n",
                        window.TrayIconShown(), window.InTray(), window.isHidden(), window.isMinimized());
            // The tray picture is taken only when a tray icon is shown, and it covers the whole
            // screen.
            if (window.TrayIconShown()) {
                QTest::qWait(800);
                QScreen* screen = QGuiApplication::primaryScreen();
                const QString path = g_out + "/tray.png";
                std::printf("%s %s\n", screen->grabWindow(0).save(path) ? "saved" : "could not save", qPrintable(path));
            }
            // The toggle brings the window back from the tray or the task bar, and showNormal
            // restores it before the main-window picture.
            window.OnCommand(ID_TRAY_TOGGLE);  // back from the tray or the task bar
            std::printf("after toggle: in tray %d, hidden %d\n", window.InTray(), window.isHidden());
            window.showNormal();
            Shoot("main_window.png");
            // Built with the explanation, the More text, four empty arguments and the main window
            // as parent.
            CErrorDlg error(LookupText("IDS_STRING_FORMAT_FAIL", 433) + "5: Input/output error",
                            "The disk stopped answering while the protected area was written. "
                            "Replug the disk and create the protected area again; nothing on it "
                            "is usable until then.",
                            {}, {}, {}, {}, &window);
            error.show();
            // ToggleMore unfolds the More text directly, without clicking the button.
            error.ToggleMore();
            Shoot("error_more.png");
            error.close();
            // Ending the main window makes RunModal return, so the shutdown below runs.
            window.EndMainWindow(IDOK);
        });
    });
    watch.start();
    if (window.Initialise()) {
        window.show();
        window.RunModal();
    }
    window.hide();
    window.Destroy();
    // Mounted areas are dismounted before the volume driver is stopped and released.
    DismountEverything(true, false, 2, 100);
    StopVolumeDriver();
    ReleaseVolumeDriver();
    // Exits with 0 only if the balloon was seen and the pictures were attempted.
    return done ? 0 : 1;
}
