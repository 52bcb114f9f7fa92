// The open flow end to end on disk images with the real volume driver: every row of its
// state table, answered through the scripted UI.
#include <fcntl.h>
#include <unistd.h>

#include "app/app_fixture.h"
#include "disk/disk_layout.h"
#include "engine/driver_protocol.h"
#include "lang/language_manager.h"

namespace tessera::test {
namespace {

// Returns the translated text as std::string, for building expected transcript lines.
std::string T(const char* key, int number) { return LookupText(key, number).toStdString(); }

class OpenFlowTest : public AppFlowTest {
protected:
    // Reads the location record from the disk behind C and fails the test if none is found.
    LocationRecord DiskRecord() {
        LocationRecord record;
        InitLocationRecord(record);
        EXPECT_TRUE(ReadLocationRecord('C', record));
        return record;
    }
    void WipeLocationRecords() {
        // Zeroes the 512-byte sector at offset 512 and the disk's last sector; the tests below
        // then find no location record.
        ASSERT_TRUE(WriteBytes(image_, 512, std::string(512, '\0')));
        ASSERT_TRUE(WriteBytes(image_, DiskSize() - 512, std::string(512, '\0')));
    }
};

TEST_F(OpenFlowTest, NoAreaCreatesOneAndMountsIt) {
    CreateThroughOpenFlow();
    EXPECT_TRUE(ui_.Saw("inform: " + T("IDS_STRING_FORMAT_SUCCESS", 432))) << ui_.Transcript();
    EXPECT_TRUE(ui_.inTray);
    // 18 is 'S' − 'A', the protected letter that ResetRun sets.
    EXPECT_TRUE(ui_.Saw("open drive 18"));
    EXPECT_TRUE(ui_.Saw("balloon: " + T("IDS_STRING_PRODUCT_NAME", 124) + " / " +
                        T("IDS_STRING_MVR_RUN_NOTIFY_USER", 447)));
    EXPECT_TRUE(ui_.diskWatched);
    EXPECT_FALSE(ui_.endCode.has_value()) << ui_.Transcript();
    EXPECT_FALSE(ui_.quitCode.has_value());
    // Mounted with the record now on the disk, and the reminder stored with it.
    EXPECT_EQ(g_MountedLocation.protectedOffset, DiskRecord().protectedOffset);
    EXPECT_EQ(ui_.reminders, std::vector<std::string>{"the usual"});
    // Without the read-only setting, the drive is mounted writable.
    EXPECT_EQ(MountFlags() & kVdDriveReadOnly, 0u);
}

TEST_F(OpenFlowTest, NoAreaAndNoToTheOfferEndsTheProgram) {
    ui_.confirms = {Answer::No};
    RunOpenFlow(ui_);
    EXPECT_EQ(ui_.quitCode, 0);
    EXPECT_EQ(ui_.endCode, 0);
    EXPECT_FALSE(IsMounted());
    EXPECT_EQ(ReadBytes(image_, 0, 512), std::string(512, '\0'));  // disk untouched
}

TEST_F(OpenFlowTest, FoundAreaOpensWithItsReminderAndCtrlChangesNothing) {
    CreateThroughOpenFlow();
    const LocationRecord before = DiskRecord();
    Restart();
    ui_.recovery = true;  // Ctrl held on an intact record: no effect
    ui_.openPasswords = {std::string(kPassword)};
    RunOpenFlow(ui_);
    ASSERT_TRUE(IsMounted()) << ui_.Transcript();
    EXPECT_EQ(ui_.reminders, std::vector<std::string>{"the usual"});
    EXPECT_EQ(g_MountedLocation.protectedOffset, before.protectedOffset);
    EXPECT_FALSE(ui_.quitCode.has_value());
    // No inform message appears, because the intact record needs no rebuilding.
    EXPECT_FALSE(ui_.Saw("inform: "));
}

TEST_F(OpenFlowTest, WrongPasswordThreeTimesThenRight) {
    CreateThroughOpenFlow();
    const uint64_t header = DiskRecord().protectedOffset;
    // Keeps 131,072 bytes from the area's start, compared after the wrong attempts.
    const std::string headerBefore = ReadBytes(image_, header, 131072);
    Restart();
    ui_.openPasswords = {std::string("wrong 1"), std::string("wrong 2"), std::string("wrong 3"),
                         std::string(kPassword)};
    // One Yes per wrong password, each agreeing to type again, which gives four prompts in all.
    ui_.confirms = {Answer::Yes, Answer::Yes, Answer::Yes};
    RunOpenFlow(ui_);
    ASSERT_TRUE(IsMounted()) << ui_.Transcript();
    EXPECT_EQ(ui_.Count("confirm: " + T("IDS_STRING_PWD_ERROR_OR_CREATE_PROTECT_AREA", 465)), 3);
    EXPECT_EQ(ui_.Count("open password"), 4);
    EXPECT_EQ(ReadBytes(image_, header, 131072), headerBefore);  // never touched
}

TEST_F(OpenFlowTest, EmptyPasswordIsRefusedByTheDialogAndCancelEnds) {
    CreateThroughOpenFlow();
    Restart();
    // The empty entry gets the dialog's own error and a new prompt; nullopt then cancels it.
    ui_.openPasswords = {std::string(""), std::nullopt};
    RunOpenFlow(ui_);
    EXPECT_TRUE(ui_.Saw("error: 密码不能为空!"));
    EXPECT_EQ(ui_.endCode, IDOK);
    EXPECT_FALSE(IsMounted());
}

TEST_F(OpenFlowTest, WrongPasswordThenCreateAnew) {
    CreateThroughOpenFlow();
    Restart();
    ui_.openPasswords = {std::string("wrong")};
    ui_.confirms = {Answer::No, Answer::Yes};  // do not retype; the create dialog's question
    ui_.newPasswords = {NewPasswordAnswer{"second secret", "second secret", "two"}};
    // Asks for 40 MiB protected, checked after the restart as 40 << 20 bytes.
    ui_.createRuns = {CreateChoices{40, -1, false}};
    RunOpenFlow(ui_);
    EXPECT_TRUE(ui_.Saw("inform: 创建成功,请重启软件!")) << ui_.Transcript();
    // Creation on this path quits instead of mounting, so the next run must open the new area.
    EXPECT_EQ(ui_.quitCode, 0);
    EXPECT_FALSE(IsMounted());

    // The next run opens the new area with the new password and shows the new reminder.
    Restart();
    ui_.openPasswords = {std::string("second secret")};
    RunOpenFlow(ui_);
    EXPECT_TRUE(IsMounted()) << ui_.Transcript();
    EXPECT_EQ(ui_.reminders, std::vector<std::string>{"two"});
    EXPECT_EQ(DiskRecord().protectedSize, 40ull << 20);
}

TEST_F(OpenFlowTest, WrongPasswordThenCreateCancelledEnds) {
    CreateThroughOpenFlow();
    Restart();
    ui_.openPasswords = {std::string("wrong")};
    ui_.confirms = {Answer::No};
    // nullopt cancels the create dialog.
    ui_.createRuns = {std::nullopt};
    RunOpenFlow(ui_);
    EXPECT_TRUE(ui_.Saw("error: " + T("IDS_STRING_OP_CANCEL", 429)));
    EXPECT_EQ(ui_.endCode, IDOK);
    EXPECT_FALSE(IsMounted());
}

TEST_F(OpenFlowTest, WipedRecordWithoutRecoveryOffersCreation) {
    CreateThroughOpenFlow();
    WipeLocationRecords();
    Restart();
    // Cancel to the creation offer ends the run with quit code 0.
    ui_.confirms = {Answer::Cancel};
    RunOpenFlow(ui_);
    EXPECT_TRUE(ui_.Saw("confirm: " + T("IDS_STRING_PROTECT_AREA_NOT_EXIST_CREATE_NEW", 470)));
    EXPECT_EQ(ui_.quitCode, 0);
    EXPECT_FALSE(IsMounted());
}

TEST_F(OpenFlowTest, WipedRecordWithRecoveryRebuildsItFromThePartitionTable) {
    CreateThroughOpenFlow();
    const LocationRecord before = DiskRecord();
    WipeLocationRecords();
    Restart();
    // recovery stands for Ctrl held at start. With the records wiped, the record is rebuilt
    // instead of creation being offered.
    ui_.recovery = true;
    ui_.openPasswords = {std::string(kPassword)};
    RunOpenFlow(ui_);
    EXPECT_TRUE(ui_.Saw(
        "inform: 恢复成功,密码提示可能无法恢复,建议修改密码以及密码提示信息,请重新启动程序!"))
        << ui_.Transcript();
    EXPECT_EQ(ui_.quitCode, 0);
    EXPECT_FALSE(IsMounted());  // dismounted before the record is written
    EXPECT_EQ(ui_.reminders, std::vector<std::string>{""});  // settings not read on this path
    LocationRecord after;
    InitLocationRecord(after);
    ASSERT_TRUE(ReadLocationRecord('C', after));
    // The rebuilt record places the area at the same offset as the original.
    EXPECT_EQ(after.protectedOffset, before.protectedOffset);
}

TEST_F(OpenFlowTest, UnreadableSettingsLeadToCreationAndTheNewAreaOpens) {
    CreateThroughOpenFlow();
    // Zeroes the sector at byte 1024, making the settings unreadable while the location record
    // stays intact.
    ASSERT_TRUE(WriteBytes(image_, 2 * 512, std::string(512, '\0')));
    Restart();
    ui_.confirms = {Answer::Yes};  // the create dialog's question
    ui_.newPasswords = {NewPasswordAnswer{"after settings", "after settings", "new hint"}};
    ui_.createRuns = {CreateChoices{50, -1, false}};
    ui_.openPasswords = {std::string("after settings")};
    RunOpenFlow(ui_);
    EXPECT_TRUE(ui_.Saw("plain: 读取加密盘配置错误!")) << ui_.Transcript();
    ASSERT_TRUE(IsMounted()) << ui_.Transcript();
    // Mounted with the record written by the creation, not the one read before it.
    EXPECT_EQ(g_MountedLocation.protectedSize, 50ull << 20);
    EXPECT_EQ(ui_.reminders, std::vector<std::string>{"new hint"});
}

// Someone else serves the area already (as drive U:): the driver refuses a second mount
// with its own result, which is neither success nor a wrong password.
void ServeElsewhere(const LocationRecord& record) {
    // Mounts the same area on drive number 20 with the right password, so the flow's own mount of
    // it is refused.
    PasswordRecord password = MakePasswordRecord(SecretString(kPassword));
    VolumeMountOptions options{};
    int result = 0;
    ASSERT_TRUE(MountProtectedVolume(20, &options, &password, GetUSBDDiskPathForDriver('C'),
                                     record.protectedOffset, &result));
}

TEST_F(OpenFlowTest, OtherMountErrorAndCreate) {
    CreateThroughOpenFlow();
    const LocationRecord record = DiskRecord();
    Restart();
    ServeElsewhere(record);
    ui_.openPasswords = {std::string(kPassword)};
    ui_.confirms = {Answer::Yes, Answer::Yes};  // create; the create dialog's question
    ui_.newPasswords = {NewPasswordAnswer{"made after error", "made after error", ""}};
    ui_.createRuns = {CreateChoices{20, -1, false}};
    RunOpenFlow(ui_);
    // The mount error shows an error-code line before the create offer.
    EXPECT_TRUE(ui_.Saw("plain: 错误代码:")) << ui_.Transcript();
    EXPECT_TRUE(ui_.Saw("inform: 创建成功,请重启软件!")) << ui_.Transcript();
    EXPECT_EQ(ui_.quitCode, 0);
    EXPECT_EQ(DiskRecord().protectedSize, 20ull << 20);
}

TEST_F(OpenFlowTest, OtherMountErrorOffersCreateOrDelete) {
    CreateThroughOpenFlow();
    const LocationRecord record = DiskRecord();
    Restart();
    ServeElsewhere(record);
    ui_.openPasswords = {std::string(kPassword)};
    ui_.confirms = {Answer::No, Answer::Yes};  // not create: delete; the delete question
    RunOpenFlow(ui_);
    EXPECT_TRUE(ui_.Saw("plain: 错误代码:")) << ui_.Transcript();
    EXPECT_TRUE(ui_.Saw("confirm: " + T("IDS_STRING_OPEN_ERR_DELETE_OR_CREATE", 466)));
    EXPECT_TRUE(ui_.Saw("inform: 删除完毕!"));
    EXPECT_EQ(ui_.quitCode, 0);
    // The mount error is also written to the log.
    EXPECT_TRUE(LogText().find("Error mount:错误代码:") != std::string::npos);
}

TEST_F(OpenFlowTest, ReadOnlySettingMountsReadOnly) {
    CreateThroughOpenFlow();
    // Stored with SaveCfg so the restarted run reads the read-only flag from the disk.
    g_SettingsRecord.readOnly = 1;
    ASSERT_TRUE(SaveCfg('C'));
    Restart();
    ui_.openPasswords = {std::string(kPassword)};
    RunOpenFlow(ui_);
    ASSERT_TRUE(IsMounted()) << ui_.Transcript();
    EXPECT_NE(MountFlags() & kVdDriveReadOnly, 0u);
    // Opening the volume file for writing must fail on a read-only mount.
    UniqueFd fd(::open(VolumeFile().c_str(), O_RDWR | O_CLOEXEC));
    EXPECT_FALSE(fd.valid());
}

}  // namespace
}  // namespace tessera::test
