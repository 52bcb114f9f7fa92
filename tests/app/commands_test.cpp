// The main window's commands end to end: creation on a 4 GiB disk, format anew, delete,
// change password then quit, quit with a file open on S:, disk removal, the orderly shutdown.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "app/app_fixture.h"
#include "app/create_session.h"
#include "app/disk_watch.h"
#include "app/drive_root.h"
#include "disk/disk_layout.h"
#include "lang/language_manager.h"
#include "platform/byte_order.h"

namespace tessera::test {
namespace {

// Returns the looked-up text as std::string so it can be joined to transcript prefixes such as
// "error: ".
std::string T(const char* key, int number) { return LookupText(key, number).toStdString(); }

std::string ProgramName() {
    const std::string path = ProgramFilePath();
    // Keeps what follows the last '/'. With no slash, find_last_of gives npos, npos + 1 wraps to
    // 0, and the whole path is kept.
    return path.substr(path.find_last_of('/') + 1);
}

// The share partition of the MBR: first LBA and sector count.
std::pair<uint32_t, uint32_t> SharePartition(const std::string& image) {
    const std::string mbr = ReadBytes(image, 0, 512);
    const auto* p = reinterpret_cast<const uint8_t*>(mbr.data());
    // The first MBR partition entry starts at byte 446. Its starting LBA is 8 bytes in (454) and
    // its sector count 12 bytes in (458), both little-endian.
    return {LoadLe32(p + 454), LoadLe32(p + 458)};
}

class CommandsTest : public AppFlowTest {};

// Watches the size model and outcome of the create dialog besides driving it.
class SizeRecordingUi : public ScriptedUi {
public:
    // Lets the scripted dialog run first, then copies the session's size model as it stands when
    // the dialog closes.
    int RunCreateDialog(CreateSession& session) override {
        const int result = ScriptedUi::RunCreateDialog(session);
        total = session.sizes().total();
        protectedMiB = session.sizes().protectedMiB();
        share = session.sizes().shareMiB();
        return result;
    }
    int64_t total = 0, protectedMiB = 0;
    int32_t share = 0;
};

class FourGiBTest : public AppFlowTest {
protected:
    // Exactly 4 GiB, so the expected offsets below are fixed numbers.
    uint64_t DiskSize() const override { return 4294967296ull; }
};

TEST_F(FourGiBTest, CreateOnAFourGiBDiskLaysOutTheAreasAsProposed) {
    SizeRecordingUi ui;
    PortReporter reporter(ui);
    ui.confirms = {Answer::Yes, Answer::Yes};
    ui.newPasswords = {NewPasswordAnswer{kPassword, kPassword, "four"}};
    ui.createRuns = {CreateChoices{}};
    ui.openPasswords = {std::string(kPassword)};
    RunOpenFlow(ui);
    ASSERT_TRUE(IsMounted()) << ui.Transcript();

    // The proposal splits 4053 MiB into 3242 protected plus 811 share, and 3242 + 811 = 4053.
    EXPECT_EQ(ui.total, 4053);
    EXPECT_EQ(ui.protectedMiB, 3242);
    EXPECT_EQ(ui.share, 811);
    LocationRecord record;
    InitLocationRecord(record);
    ASSERT_TRUE(ReadLocationRecord('C', record));
    // 3242 MiB is 3,399,483,392 bytes. The offset is the second reserved start plus the same
    // 21,495,808-byte gap that separates the two reserved starts. The end lies 524,288 bytes past
    // offset + size.
    EXPECT_EQ(record.protectedOffset, 894007296u);
    EXPECT_EQ(record.protectedSize, 3399483392u);
    EXPECT_EQ(record.protectedEnd, 4294014976u);
    EXPECT_EQ(record.firstReservedStart, 850459136u + 556544u);
    EXPECT_EQ(record.secondReservedStart, 850459136u + 556544u + 21495808u);
    // S = 811 MiB + 64,000 bytes of share area from LBA 63.
    EXPECT_EQ(SharePartition(image_), std::make_pair(63u, uint32_t(850459136u / 512)));
    // 0x32B17800 is 850,491,392 = 32,256 + 850,459,136, the first byte past the share partition.
    EXPECT_NE(LogText().find("Offset:0x32B17800"), std::string::npos);

    // The share area is a clean FAT with the program on it; so is the protected area.
    const std::string share = image_ + "@@32256";
    CommandResult dir = RunCommand("MTOOLS_SKIP_CHECK=1 mdir -b -i " + Quote(share) + " ::");
    EXPECT_EQ(dir.status, 0) << dir.output;
    EXPECT_NE(dir.output.find(ProgramName()), std::string::npos) << dir.output;
    CommandResult label = RunCommand("MTOOLS_SKIP_CHECK=1 mlabel -s -i " + Quote(share) + " ::");
    EXPECT_NE(label.output.find("VaneDisk"), std::string::npos) << label.output;
    CommandResult fsck = RunCommand("fsck.fat -n " + Quote(VolumeFile()));
    EXPECT_EQ(fsck.status, 0) << fsck.output;
}

TEST_F(CommandsTest, FormatAnewRecreatesTheAreaAndTheReminderIsSavedAtShutdown) {
    CreateThroughOpenFlow();
    ui_.confirms = {Answer::Yes, Answer::Yes};
    ui_.newPasswords = {NewPasswordAnswer{"short", "short", ""},  // too short: No
                        NewPasswordAnswer{"formatted again", "formatted again", "anew"}};
    ui_.confirms = {Answer::Yes, Answer::Yes, Answer::No, Answer::Yes};
    // Asks for a 30 MiB protected area; after the restart the mount reports 30 << 20 = 31,457,280
    // bytes.
    ui_.createRuns = {CreateChoices{30, -1, false}};
    RunFormatCommand(ui_);
    EXPECT_TRUE(ui_.Saw("confirm: " + T("IDS_STRING_PASSWORD_TOO_SHORT", 254)));
    EXPECT_TRUE(ui_.Saw("inform: 创建成功，请重新启动本软件!")) << ui_.Transcript();
    EXPECT_EQ(ui_.endCode, IDOK);
    // The new reminder stays in memory until Shutdown writes it; the restart below shows it was
    // saved.
    EXPECT_TRUE(g_SettingsDirty);
    Shutdown(ui_);
    EXPECT_FALSE(IsMounted());

    Restart();
    ui_.openPasswords = {std::string("formatted again")};
    RunOpenFlow(ui_);
    ASSERT_TRUE(IsMounted()) << ui_.Transcript();
    EXPECT_EQ(ui_.reminders, std::vector<std::string>{"anew"});
    EXPECT_EQ(g_MountedLocation.protectedSize, 30ull << 20);
}

TEST_F(CommandsTest, FormatAnewCancelledEndsWithTheCancelMessage) {
    CreateThroughOpenFlow();
    g_SettingsDirty = false;
    ui_.confirms = {Answer::Yes};
    ui_.createRuns = {std::nullopt};
    // A nullopt create run stands for cancelling the create dialog.
    RunFormatCommand(ui_);
    EXPECT_TRUE(ui_.Saw("error: " + T("IDS_STRING_OP_CANCEL", 429)));
    EXPECT_EQ(ui_.endCode, IDOK);
    // Cancelling must not mark the settings for saving.
    EXPECT_FALSE(g_SettingsDirty);
}

TEST_F(CommandsTest, PasswordDialogCancelledInTheCreateDialogQuitsAndLeavesTheDisk) {
    CreateThroughOpenFlow();
    // The first 4096 bytes are kept so the check below can show the cancelled run wrote nothing at
    // the start of the disk.
    const std::string mbr = ReadBytes(image_, 0, 4096);
    g_SettingsDirty = false;
    ui_.confirms = {Answer::Yes, Answer::Yes};
    // A nullopt password answer stands for cancelling the password dialog opened from the create
    // dialog.
    ui_.newPasswords = {std::nullopt};
    ui_.createRuns = {CreateChoices{}};
    RunFormatCommand(ui_);
    EXPECT_TRUE(ui_.Saw("error: " + T("IDS_STRING_OP_CANCEL", 429)));
    // This path ends the program through quitCode 0.
    EXPECT_EQ(ui_.quitCode, 0);
    EXPECT_FALSE(g_SettingsDirty);
    EXPECT_EQ(ReadBytes(image_, 0, 4096), mbr);
}

TEST_F(CommandsTest, DeleteGivesTheWholeDiskToTheShareArea) {
    CreateThroughOpenFlow();
    ui_.confirms = {Answer::Yes};
    RunDeleteCommand(ui_);
    EXPECT_TRUE(ui_.Saw("inform: 删除完毕!")) << ui_.Transcript();
    EXPECT_FALSE(ui_.Saw("error: "));
    EXPECT_EQ(ui_.endCode, IDOK);
    EXPECT_FALSE(IsMounted());
    LocationRecord record;
    InitLocationRecord(record);
    EXPECT_FALSE(ReadLocationRecord('C', record));
    // For the 128 MiB image there are 262,144 sectors, so the last LBA is 262,143. The share
    // partition must then count 262,143 − 63 + 1 = 262,081 sectors, reaching the end of the disk.
    const uint32_t lastLba = static_cast<uint32_t>(DiskSize() / 512 - 1);
    EXPECT_EQ(SharePartition(image_), std::make_pair(63u, lastLba - 63 + 1));
    CommandResult dir =
        RunCommand("MTOOLS_SKIP_CHECK=1 mdir -b -i " + Quote(image_ + "@@32256") + " ::");
    EXPECT_EQ(dir.status, 0) << dir.output;
    EXPECT_NE(dir.output.find(ProgramName()), std::string::npos) << dir.output;
}

TEST_F(CommandsTest, DeleteWithoutTheDiskSizeDoesNotRepartition) {
    CreateThroughOpenFlow();
    const std::string before = ReadBytes(image_, 0, 512);
    const std::string away = image_ + ".away";
    ASSERT_EQ(::rename(image_.c_str(), away.c_str()), 0);  // the disk cannot be read any more
    ui_.confirms = {Answer::Yes};
    RunDeleteCommand(ui_);
    EXPECT_TRUE(ui_.Saw("error: 格式化分区出错!")) << ui_.Transcript();
    EXPECT_TRUE(ui_.Saw("inform: 删除完毕!"));
    EXPECT_EQ(ui_.endCode, IDOK);
    ASSERT_EQ(::rename(away.c_str(), image_.c_str()), 0);
    // The failed repartition left the first sector exactly as it was.
    EXPECT_EQ(ReadBytes(image_, 0, 512), before);
}

TEST_F(CommandsTest, DeleteAnsweredNoChangesNothing) {
    CreateThroughOpenFlow();
    ui_.confirms = {Answer::No};
    RunDeleteCommand(ui_);
    EXPECT_TRUE(IsMounted());
    // No end code, so the main window keeps running.
    EXPECT_FALSE(ui_.endCode.has_value());
}

TEST_F(CommandsTest, ChangePasswordThenQuit) {
    CreateThroughOpenFlow();
    ui_.confirms = {Answer::Yes};
    ui_.changeAttempts = {
        ChangePasswordAnswer{"", "new one", "new one", "r"},               // old empty
        ChangePasswordAnswer{kPassword, "new one", "New one", "r"},        // mismatch
        ChangePasswordAnswer{"not it", "new one", "new one", "r"},         // engine refuses
        ChangePasswordAnswer{kPassword, "new one", "new one",
                             "a reminder of more than thirty-two characters"}};
    RunChangePasswordCommand(ui_);
    // Each refused attempt shows its own error exactly once, and the fourth attempt succeeds.
    EXPECT_EQ(ui_.Count("error: " + T("IDS_STRING_PWD_EMPTY", 261)), 1);
    EXPECT_EQ(ui_.Count("error: " + T("IDS_NEWPWD_NOTCORRECT", 106)), 1);
    EXPECT_EQ(ui_.Count("error: " + T("IDS_STRING_PWD_ERROR", 467)), 1);
    EXPECT_TRUE(ui_.Saw("inform: " + T("IDS_CHANGE_PWD_SUCCESS", 107))) << ui_.Transcript();
    // A successful change leaves the area dismounted.
    EXPECT_FALSE(IsMounted());

    ui_.confirms = {Answer::Yes};
    EXPECT_TRUE(ConfirmQuit(ui_));
    // Nothing is open on S:, so quitting raises no file-in-use question.
    EXPECT_FALSE(ui_.Saw("confirm: " + T("IDS_STRING_FILE_IN_USE", 468)));
    Shutdown(ui_);

    // The old password no longer opens it; the new one does, with the reminder cut to 32.
    Restart();
    // The old password must fail first; the single Yes lets the flow ask again.
    ui_.openPasswords = {std::string(kPassword), std::string("new one")};
    ui_.confirms = {Answer::Yes};
    RunOpenFlow(ui_);
    ASSERT_TRUE(IsMounted()) << ui_.Transcript();
    // The 45-character reminder keeps its first 32 characters. There are two copies, matching the
    // two password prompts.
    const std::string cut = "a reminder of more than thirty-t";
    EXPECT_EQ(ui_.reminders, (std::vector<std::string>{cut, cut}));
}

TEST_F(CommandsTest, QuitWithAFileOpenOnS) {
    CreateThroughOpenFlow();
    // Holding a descriptor on the volume file is what makes the quit see a file in use.
    UniqueFd open(::open(VolumeFile().c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(open.valid());

    // Yes to quit, then No to the file-in-use warning, so the program stays and S: stays mounted.
    ui_.confirms = {Answer::Yes, Answer::No};
    EXPECT_FALSE(ConfirmQuit(ui_));
    EXPECT_TRUE(ui_.Saw("confirm: " + T("IDS_STRING_FILE_IN_USE", 468))) << ui_.Transcript();
    EXPECT_TRUE(IsMounted());

    // Yes to the warning dismounts even though the descriptor is still open; it is closed only
    // afterwards.
    ui_.confirms = {Answer::Yes, Answer::Yes};
    EXPECT_TRUE(ConfirmQuit(ui_));
    EXPECT_FALSE(IsMounted());
    open.reset();
}

TEST_F(CommandsTest, QuitAnsweredNoKeepsRunning) {
    CreateThroughOpenFlow();
    ui_.confirms = {Answer::No};
    EXPECT_FALSE(ConfirmQuit(ui_));
    EXPECT_TRUE(IsMounted());
}

TEST_F(CommandsTest, DiskRemovalDismountsWhileTheWatchIsEnabled) {
    CreateThroughOpenFlow();
    // With the watch disabled, a removal notice is ignored.
    g_DeviceWatchEnabled = false;
    HandleDiskRemoval(ui_, true);
    EXPECT_TRUE(IsMounted());
    EXPECT_FALSE(ui_.endCode.has_value());

    g_DeviceWatchEnabled = true;
    HandleDiskRemoval(ui_, true);
    EXPECT_FALSE(IsMounted());
    EXPECT_TRUE(ui_.Saw("warn: " + T("IDS_STRING_U_DISK_UNEXPERTED_REMOVE", 444)));
    EXPECT_EQ(ui_.endCode, IDOK);
}

TEST_F(CommandsTest, DiskWatchNoticesTheImageGoing) {
    std::atomic<bool> removed{false};
    DiskWatch watch;
    // Started on C. The 200 ms sleep checks that an image still in place raises no callback.
    ASSERT_TRUE(watch.Start('C', [&] { removed = true; }, 50));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(removed);
    ASSERT_EQ(::rename(image_.c_str(), (image_ + ".gone").c_str()), 0);
    // Waits up to 100 × 20 ms = 2 s for the callback after the image is renamed away.
    for (int i = 0; i < 100 && !removed; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(removed);
    ::rename((image_ + ".gone").c_str(), image_.c_str());
}

TEST_F(CommandsTest, ShutdownSavesChangedSettings) {
    CreateThroughOpenFlow();
    // readOnly is changed only in memory; Shutdown must write it because g_SettingsDirty is set.
    g_SettingsRecord.readOnly = 1;
    g_SettingsDirty = true;
    Shutdown(ui_);
    EXPECT_FALSE(IsMounted());
    // Clearing the in-memory record makes the value read back come from the disk alone.
    std::memset(&g_SettingsRecord, 0, sizeof g_SettingsRecord);
    ASSERT_TRUE(ReadSettings('C'));
    EXPECT_EQ(g_SettingsRecord.readOnly, 1u);
}

}  // namespace
}  // namespace tessera::test
