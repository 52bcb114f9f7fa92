/*
 * Checks the private-folder and private-file helpers of platform/temp_dir inside a ScratchDir.
 * EnsurePrivateDir creates or accepts a 0700 folder and rejects a 0755 folder, a symlink, a plain
 * file and a folder owned by another user. PrivateTempDir uses tessera-<euid> under TMPDIR, moves
 * to a fresh sibling once that folder is opened up, and gives way to TESSERA_TEMP_DIR.
 * WritePrivateFile replaces a file with a private mode and refuses links, folders and missing
 * parents.
 */
#include "platform/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "log/scratch_dir.h"

namespace tessera {
namespace {

using test::ReadFile;
using test::ScratchDir;
using test::WriteFile;

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    // lstat reports a symlink's own mode rather than its target's. A missing path gives 0, which
    // matches no expected mode.
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(TempDir, PrivateFolderIsCreatedAndChecked) {
    ScratchDir scratch;
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0700), 0);
    const std::string fresh = scratch / "fresh";
    ASSERT_TRUE(EnsurePrivateDir(fresh));
    // File type and permission bits are compared together, so extra bits such as setgid would also
    // fail.
    EXPECT_EQ(ModeOf(fresh), S_IFDIR | 0700);
    EXPECT_TRUE(EnsurePrivateDir(fresh));  // an existing private folder is fine

    const std::string open = scratch / "open";
    ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
    const std::string link = scratch / "link";
    ASSERT_EQ(::symlink(fresh.c_str(), link.c_str()), 0);
    const std::string file = scratch / "file";
    WriteFile(file, "x");
    const std::string foreign = scratch / "foreign";
    ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
    // Giving the folder away only works for a privileged process; otherwise the foreign case is
    // skipped.
    const bool canChown = ::chown(foreign.c_str(), 65534, 65534) == 0;
    // The link points at the valid private folder fresh, so its rejection comes from being a link.
    for (const std::string& bad : {open, link, file}) EXPECT_FALSE(EnsurePrivateDir(bad)) << bad;
    if (canChown) {
        EXPECT_FALSE(EnsurePrivateDir(foreign));
    }
}

TEST(TempDir, UsualNameTakenGivesAFreshPrivateFolder) {
    ScratchDir scratch;
    const char* oldTmp = std::getenv("TMPDIR");
    const std::string savedTmp = oldTmp ? oldTmp : "";
    const char* oldOver = std::getenv("TESSERA_TEMP_DIR");
    const std::string savedOver = oldOver ? oldOver : "";
    ::unsetenv("TESSERA_TEMP_DIR");
    ::setenv("TMPDIR", scratch.path().c_str(), 1);

    // With euid 1000, for example, this is "<scratch>/tessera-1000".
    const std::string usual = scratch / ("tessera-" + std::to_string(::geteuid()));
    EXPECT_EQ(PrivateTempDir(), usual);
    EXPECT_EQ(ModeOf(usual), S_IFDIR | 0700);

    ASSERT_EQ(::chmod(usual.c_str(), 0777), 0);  // someone opened it up: not used any more
    const std::string other = PrivateTempDir();
    EXPECT_NE(other, usual);
    // rfind with position 0 is a starts-with test: the new folder is named after the usual one
    // plus "-".
    EXPECT_EQ(other.rfind(usual + "-", 0), 0u) << other;
    EXPECT_EQ(ModeOf(other), S_IFDIR | 0700);
    EXPECT_EQ(PrivateTempDir(), other);  // the same one for the rest of the run

    ::setenv("TESSERA_TEMP_DIR", (scratch / "given").c_str(), 1);
    // The override takes precedence even over the folder already chosen for this run.
    EXPECT_EQ(PrivateTempDir(), scratch / "given");

    if (oldTmp) ::setenv("TMPDIR", savedTmp.c_str(), 1);
    else ::unsetenv("TMPDIR");
    if (oldOver) ::setenv("TESSERA_TEMP_DIR", savedOver.c_str(), 1);
    else ::unsetenv("TESSERA_TEMP_DIR");
}

TEST(TempDir, WritePrivateFileReplacesButNeverFollowsALink) {
    ScratchDir scratch;
    const std::string path = scratch / "a.lng.xml";
    // The older content is longer and has mode 0644, so the check shows both that the file is
    // truncated and that its mode is reset to the default 0600.
    WriteFile(path, "an older, longer copy");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    ASSERT_TRUE(WritePrivateFile(path, "new", 3));
    EXPECT_EQ(ReadFile(path), "new");
    EXPECT_EQ(ModeOf(path), S_IFREG | 0600);

    const std::string exe = scratch / "prog";
    // The optional last argument sets the mode in place of the default 0600.
    ASSERT_TRUE(WritePrivateFile(exe, "#!", 2, 0700));
    EXPECT_EQ(ModeOf(exe), S_IFREG | 0700);

    const std::string target = scratch / "target";
    WriteFile(target, "keep");
    const std::string link = scratch / "link";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_FALSE(WritePrivateFile(link, "x", 1));
    EXPECT_EQ(ReadFile(target), "keep");
    EXPECT_FALSE(WritePrivateFile(scratch.path(), "x", 1));  // a folder
    // Missing parent folders are not created, so the write fails.
    EXPECT_FALSE(WritePrivateFile(scratch / "no/such/dir", "x", 1));
}

}  // namespace
}  // namespace tessera
