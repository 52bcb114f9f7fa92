// Start-up helpers: the relaunch decision, the single-instance lock, the last-error text and
// the version of an executable; and the start-up steps that end it early.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "app/app_state.h"
#include "app/commands.h"
#include "app/device_id.h"
#include "app/scripted_ui.h"
#include "app/startup.h"
#include "disk/disk_test_support.h"
#include "lang/language_manager.h"

namespace tessera::test {
namespace {

// A relaunch happens only from a USB disk and only when the program is not already in the
// temporary folder; "/./" inside the path still counts as in the folder.
TEST(StartupTest, RelaunchOnlyFromAUsbDiskAndNeverFromTheCopy) {
    ScratchDir dir;
    struct Case {
        std::string program;
        int onUsb;
        bool relaunch;
    } cases[] = {
        {"/media/stick/tessera", 1, true},
        {"/media/stick/tessera", 0, false},
        {dir / "tessera", 1, false},   // already the copy in the temporary folder
        {dir.path() + "/./tessera", 1, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NeedsRelaunch(c.program, dir.path(), c.onUsb), c.relaunch) << c.program;
}

// The lock file is placed under XDG_RUNTIME_DIR, which points to a scratch folder.
TEST(StartupTest, SecondInstanceIsRefused) {
    ScratchDir dir;
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    ASSERT_TRUE(TakeSingleInstanceLock());
    EXPECT_EQ(SingleInstanceLockPath(), dir / "MVR{8E693184-30FB-4ff9-B0B9-909B04DDA5A6}");

    // Another process runs start-up: it ends with "Software Already Run".
    const pid_t child = ::fork();
    // Expectations made in the child would not reach the parent's report, so the child passes its
    // verdict as the exit status, and _exit skips the exit handlers it inherited.
    if (child == 0) {
        ReleaseSingleInstanceLock();  // a new process would not share the parent's descriptor
        ScriptedUi ui;
        const StartupResult r = RunStartup(ui, StartupOptions{{}, false});
        const bool refused = r == StartupResult::Ended && ui.quitCode == 0 &&
                             ui.Saw("error: " + LookupText("IDS_STRING_SOFT_AREADY_RUN", 153)
                                                    .toStdString());
        ::_exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ReleaseSingleInstanceLock();
    // Both the lock and the start-up hooks are undone after every RunStartup, so each test starts
    // clean.
    DetachStartupHooks();
}

TEST(StartupTest, NoUsbDiskEndsStartUp) {
    ScratchDir dir;
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    // The image file does not exist, so no disk is found; start-up shows the not-found error and
    // quits with code 0.
    SimulatedDisks none(dir / "missing.img");
    ScriptedUi ui;
    EXPECT_EQ(RunStartup(ui, StartupOptions{{}, false}), StartupResult::Ended);
    EXPECT_TRUE(ui.Saw("error: " + LookupText("IDS_STRING_NOT_FIND_U_DISK", 154).toStdString()))
        << ui.Transcript();
    EXPECT_EQ(ui.quitCode, 0);
    ReleaseSingleInstanceLock();
    DetachStartupHooks();
}

TEST(StartupTest, ChoiceAmongSeveralDisks) {
    ScratchDir dir;
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    ASSERT_TRUE(MakeImage(dir / "a.img", 1 << 20));
    ASSERT_TRUE(MakeImage(dir / "b.img", 1 << 20));
    SimulatedDisks two(dir / "a.img,serial=AAA;" + dir / "b.img,serial=BBB");
    {
        ScriptedUi ui;
        // D is the second image, so the chosen disk's serial, "BBB", becomes the global serial.
        ui.chosenDisk = 'D';
        EXPECT_EQ(RunStartup(ui, StartupOptions{{}, false}), StartupResult::Run);
        EXPECT_TRUE(ui.Saw("choose disk"));
        EXPECT_EQ(g_UsbSerialNumber, "BBB");
        ReleaseSingleInstanceLock();
        DetachStartupHooks();
    }
    // The cached disk is cleared so that the second run scans and asks again.
    ResetUsbDiskState();
    {
        ScriptedUi ui;  // cancelled
        EXPECT_EQ(RunStartup(ui, StartupOptions{{}, false}), StartupResult::Ended);
        EXPECT_TRUE(ui.Saw("error: " + LookupText("IDS_STRING_NOT_FIND_U_DISK", 154).toStdString()));
        ReleaseSingleInstanceLock();
        DetachStartupHooks();
    }
}

// The text is "number: description"; without an argument errno is used. An executable without a
// version, or a missing file, gives an empty version.
TEST(StartupTest, LastErrorTextAndVersion) {
    EXPECT_EQ(LastErrorText(ENOENT).toStdString(), "2: No such file or directory");
    errno = EACCES;
    EXPECT_EQ(LastErrorText().toStdString(), "13: Permission denied");
    EXPECT_EQ(CExecImageVersion().GetFileVersion().toStdString(), "1.3.8.2093");
    EXPECT_EQ(CExecImageVersion("/bin/sh").GetFileVersion().toStdString(), "");
    EXPECT_EQ(CExecImageVersion("/nonexistent").GetFileVersion().toStdString(), "");
}

}  // namespace
}  // namespace tessera::test

namespace tessera::test {
namespace {

TEST(HelpCommandTest, WritesTheLanguagesHelpFileWhenMissingAndOpensIt) {
    const int language = CLanguageManger::Instance().GetCurrentLanguage();
    const std::string path = HelpFilePath(language).toStdString();
    // The other help file belongs to the other language (2052 or 1033); it must survive both runs
    // unchanged.
    const std::string other = HelpFilePath(language == 2052 ? 1033 : 2052).toStdString();
    std::remove(path.c_str());
    WriteFile(other, "other language");
    ScriptedUi ui;
    RunHelpCommand(ui);
    // A missing help file is written as HTML and then opened; the transcript is checked only after
    // the first run.
    EXPECT_EQ(ui.transcript, std::vector<std::string>{"help: " + path});
    const std::string html = ReadFile(path);
    EXPECT_NE(html.find("<html>"), std::string::npos);
    // An existing file is opened as it is.
    WriteFile(path, "kept");
    RunHelpCommand(ui);
    EXPECT_EQ(ReadFile(path), "kept");
    EXPECT_EQ(ReadFile(other), "other language");
    std::remove(path.c_str());
    std::remove(other.c_str());
}

}  // namespace
}  // namespace tessera::test
