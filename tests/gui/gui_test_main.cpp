// Test main for the Qt tests: a scratch home and temporary folder, the offscreen platform when
// there is no display, then the QApplication the dialogs need.
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>
#include <string>

#include "lang/language_manager.h"
#include "log/scratch_dir.h"

int main(int argc, char** argv) {
    static tessera::test::ScratchDir scratch;
    ::setenv("HOME", scratch.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), 1);
    ::setenv("TESSERA_TEMP_DIR", (scratch / "tmp").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", scratch.path().c_str(), 1);
    const char* display = std::getenv("DISPLAY");
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if ((!platform || !*platform) && (!display || !*display)) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    // English texts unless a test switches.
    tessera::CLanguageManger::Instance().SetLanguage(tessera::kLangEnglish, true);
    return RUN_ALL_TESTS();
}
