// The process-wide manager: profile value, system language, files in the private folder.
// Runs in its own process so that the scratch environment is in place before Qt reads it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QSettings>

#include <cstdlib>
#include <string>

#include "lang/language_manager.h"
#include "log/scratch_dir.h"

namespace tessera {
namespace {

using test::ReadFile;
using test::ScratchDir;

// Set before main: a scratch home, profile folder and temporary folder, and a Russian system.
struct ScratchEnvironment {
    ScratchDir dir;
    ScratchEnvironment() {
        ::setenv("HOME", dir.path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        ::setenv("TESSERA_TEMP_DIR", (dir / "tmp").c_str(), 1);
        ::setenv("LC_ALL", "ru_RU.UTF-8", 1);
        ::setenv("LANG", "ru_RU.UTF-8", 1);
    }
};
ScratchEnvironment g_env;

TEST(LanguageInstance, StartWithoutStoredValueThenSaveAndRead) {
    EXPECT_EQ(CLanguageManger::StoredLanguage(7), 7);
    EXPECT_EQ(SystemDefaultLanguage(), 1049);

    CLanguageManger& manager = CLanguageManger::Instance();
    EXPECT_EQ(&manager, &CLanguageManger::Instance());
    // A Russian system: the three built-in languages are listed, none is loaded.
    EXPECT_EQ(manager.GetCurrentLanguage(), 1049);
    EXPECT_EQ(manager.GetLanguageList().keys(), (QList<uint16_t>{1028, 1033, 2052}));
    EXPECT_FALSE(manager.SetLanguage(manager.GetCurrentLanguage(), false));
    EXPECT_EQ(LookupText("IDS_STRING_OK", 141), "OK");
    EXPECT_EQ(LookupTextUtf8("IDS_STRING_QUIT_CONFIRM", 249), "Are you really want to Exit ?");
    EXPECT_EQ(CLanguageManger::LanguageFolder().toStdString(), g_env.dir / "tmp/langxmls");
    struct stat st {};
    ASSERT_EQ(::stat((g_env.dir / "tmp/langxmls").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    ASSERT_TRUE(manager.SetLanguage(2052, false));
    EXPECT_EQ(LookupTextUtf8("IDS_STRING_OK", 141), "\xE7\xA1\xAE\xE5\xAE\x9A(&O)");
    EXPECT_EQ(LoadFallbackString(106), manager.GetStringById(106));
    manager.SaveCurrentLanguage();
    EXPECT_EQ(CLanguageManger::StoredLanguage(0), 2052);
    const std::string profile = ReadFile(g_env.dir / "config/MVR/Tessera.conf");
    EXPECT_NE(profile.find("[Settings]"), std::string::npos) << profile;
    EXPECT_NE(profile.find("Current%20Language=2052"), std::string::npos) << profile;
}

}  // namespace
}  // namespace tessera
