/*
 * Main-window commands and lifecycle steps, each talking to the user only through the UiPort. Most
 * of them reset g_ProtectedLetter to 'S' and dismount the protected drive before working on the
 * disk. They end the main window once the disk has changed under it. Settings changes are written
 * either at once with SaveCfg or later by Shutdown when g_SettingsDirty is set.
 */
#include "app/commands.h"

#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/app_state.h"
#include "app/change_password_session.h"
#include "app/create_session.h"
#include "app/drive_root.h"
#include "app/settings_record.h"
#include "app/startup.h"
#include "app/ui_port.h"
#include "disk/disk_identification.h"
#include "disk/disk_layout.h"
#include "engine/mount.h"
#include "engine/volume_driver_client.h"
#include "lang/language_manager.h"
#include "log/log.h"
#include "platform/temp_dir.h"

extern char** environ;

namespace tessera {
namespace {

// The folder part of the program's own path: "/opt/x/tessera" gives "/opt/x", and a path with no
// slash gives ".".
std::string ProgramFolder() {
    const std::string program = ProgramFilePath();
    const size_t slash = program.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : program.substr(0, slash);
}

// %1 and %2 take the vendor name and web site compiled into the program.
QString DeleteConfirmationText() {
    return QString::fromUtf8(
               "删除加密区将格式化整个优盘，盘上的所有数据（包括加密区与共享区）都将丢失，"
               "请先备份重要数据！删除后可以到%1的网站 %2 重新下载本软件。您要继续吗？")
        .arg(QString::fromUtf8(TESSERA_APP_VENDOR_NAME),
             QString::fromUtf8(TESSERA_APP_VENDOR_WEB_SITE));
}

// The help file the program carries, written in the user's language folder when missing.
QByteArray HelpFileContents() {
    // The product name is HTML-escaped before it fills %1 in both the title and the heading.
    const QString product = LookupText("IDS_STRING_PRODUCT_NAME", 124);
    return QStringLiteral(
               "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>%1</title></head>"
               "<body><h1>%1</h1>\n"
               "<p>%1 divides a USB disk into a public share area and a password-protected "
               "area. Start the program from the disk; it asks for the password and opens the "
               "protected area as drive S:.</p>\n"
               "<ul><li>File &gt; Change Container Password: change the password and its "
               "reminder.</li>\n<li>Protected area &gt; Format: create the protected area anew "
               "(all data on the disk is lost).</li>\n<li>Protected area &gt; Delete: give the "
               "whole disk back to the share area (all data on the disk is lost).</li>\n"
               "<li>Option: open the protected area read-only.</li></ul>\n</body></html>\n")
        .arg(product.toHtmlEscaped())
        .toUtf8();
}

}  // namespace

void ShowErrorAndClose(UiPort& ui, const QString& text) {
    ui.Error(text);
    ui.EndMainWindow(IDOK);
}

bool ConfirmQuit(UiPort& ui) {
    if (ui.Confirm(LookupText("IDS_STRING_QUIT_CONFIRM", 249)) != Answer::Yes) return false;
    int result = 0;
    // A first dismount without force. Quitting goes ahead when it succeeds or fails for any reason
    // other than files in use; only VE_FILES_IN_USE leads to the second question and a forced
    // dismount.
    if (DismountDrive(ProtectedDriveNumber(), false, &result) || result != VE_FILES_IN_USE) {
        ui.RemoveTrayIcon();
        return true;
    }
    if (ui.Confirm(LookupText("IDS_STRING_FILE_IN_USE", 468)) != Answer::Yes) return false;
    DismountDrive(ProtectedDriveNumber(), true);
    ui.RemoveTrayIcon();
    return true;
}

bool AttachDriverForMainWindow(UiPort& ui) {
    // A failed attach also ends the main window, so the caller must stop when false comes back.
    if (AttachVolumeDriver() != 0) {
        ShowErrorAndClose(ui, LookupText("IDS_STRING_DRIVER_INIT_ERROR", 430));
        return false;
    }
    DismountEverything(true, false, 10, 1000);
    g_ProtectedLetter = 'S';
    return true;
}

void RunChangePasswordCommand(UiPort& ui) {
    if (ui.Confirm(LookupText("IDS_STRING_ASK_DISMOUNT_FOR_CHANGE_PWD", 462)) != Answer::Yes)
        return;
    g_ProtectedLetter = 'S';
    DismountDrive(ProtectedDriveNumber(), true);
    ChangePasswordSession session(ui);
    // The success message shows only when the dialog reports true.
    if (ui.RunChangePasswordDialog(session)) ui.Inform(LookupText("IDS_CHANGE_PWD_SUCCESS", 107));
}

void RunFormatCommand(UiPort& ui) {
    const QString question = QString::fromUtf8(
        "该操作需要关闭S盘。注意： 该操作会删除盘上的所有数据，包括共享区与加密区，请慎重！！ "
        "您要继续吗？");
    if (ui.Confirm(question) != Answer::Yes) return;
    g_ProtectedLetter = 'S';
    DismountDrive(ProtectedDriveNumber(), true);

    CreateSession session(ui);
    const int result = ui.RunCreateDialog(session);
    // Cancel ends the main window with the cancellation message. Other results that are not IDOK
    // end silently here.
    if (result == IDCANCEL) {
        ShowErrorAndClose(ui, LookupText("IDS_STRING_OP_CANCEL", 429));
        return;
    }
    // Ended without creating (random pool, fatal exit): nothing to store.
    if (result != IDOK) return;
    // Marks the record dirty so that Shutdown writes the new reminder to the disk.
    g_SettingsDirty = true;
    SetPasswordReminder(g_SettingsRecord, session.reminder().toStdString());
    ui.Inform(QString::fromUtf8("创建成功，请重新启动本软件!"));
    if (UsbDiskIsFixed()) {
        ui.Inform(LookupText("IDS_STRING_REPLUG_TO_USE", 104));
        // A fixed disk ends the window with -1 instead of IDOK, after asking the user to replug.
        ui.EndMainWindow(-1);
        return;
    }
    ui.EndMainWindow(IDOK);
}

void RunDeleteCommand(UiPort& ui) {
    if (ui.Confirm(DeleteConfirmationText()) != Answer::Yes) return;
    g_ProtectedLetter = 'S';
    DismountDrive(ProtectedDriveNumber(), true);

    const char letter = GetUSBDiskLetter();
    LocationRecord record;
    InitLocationRecord(record);
    // The freshly initialised location record is written before repartitioning, so a failure below
    // still leaves the disk without its old record.
    WriteLocationRecord(letter, record, 0);

    uint64_t diskSize = 0;
    if (!GetDiskTotalSize(letter, diskSize) || diskSize <= kSharePartitionOffset) {
        // Without the disk's size there is no share size to write: leave the partitions.
        const int error = errno;
        LOG_MSG(LOG_ERROR, "disk size unknown (%d): not repartitioned", error);
        ui.Error(QString::fromUtf8("格式化分区出错!"), LastErrorText(error));
    } else if (!ForDisk(letter, diskSize - kSharePartitionOffset)) {
        ui.Error(QString::fromUtf8("格式化分区出错!"), LastErrorText());
    }
    ui.Inform(QString::fromUtf8("删除完毕!"));
    CopyFileToDriveRoot(letter, ProgramFilePath());
    ui.EndMainWindow(IDOK);
}

// The program folder plus "Wardn.<id>.html": id 7 with the program in /opt/x gives
// "/opt/x/Wardn.7.html".
QString HelpFilePath(int languageId) {
    return QString::fromStdString(ProgramFolder()) + QStringLiteral("/Wardn.%1.html").arg(languageId);
}

void RunHelpCommand(UiPort& ui) {
    const int language = CLanguageManger::Instance().GetCurrentLanguage();
    QString path = HelpFilePath(language);
    struct stat st {};
    // A help file that already exists is never rewritten. The temporary copy is written only when
    // it too is missing. If both writes fail, the error shows the temporary path.
    if (::stat(path.toStdString().c_str(), &st) != 0) {
        const QByteArray contents = HelpFileContents();
        const auto write = [&contents](const QString& target) {
            return WritePrivateFile(target.toStdString(), contents.constData(),
                                    static_cast<size_t>(contents.size()), 0644);
        };
        // An installed program's folder is not writable: use the private temporary folder.
        if (!write(path)) {
            path = QString::fromStdString(PrivateTempDir()) +
                   QStringLiteral("/Wardn.%1.html").arg(language);
            if (::stat(path.toStdString().c_str(), &st) != 0) write(path);
        }
    }
    if (!ui.OpenHelpFile(path))
        ui.Error(LookupText("IDS_STRING_MISS_HELPFILE", 32800), path);
}

bool RunUpdaterCommand() {
    const std::string folder = ProgramFolder();
    const std::string updater = folder + "/updater";
    char* const argv[] = {const_cast<char*>("updater"), const_cast<char*>("-mode"),
                          const_cast<char*>("full"), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // posix_spawn_file_actions_addchdir_np is a glibc extension; it makes the updater start in its
    // own folder.
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t pid = 0;
    // posix_spawn returns an error number rather than setting errno; the child is not waited for.
    const int rc = ::posix_spawn(&pid, updater.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        LOG_MSG(LOG_ERROR, "CreateProcess failed (%d).\n", rc);
        return false;
    }
    return true;
}

void HandleDiskRemoval(UiPort& ui, bool unexpected) {
    // The whole handling is skipped while the gate is cleared. Otherwise the window always ends,
    // with the warning only for an unexpected removal.
    if (!g_DeviceWatchEnabled) return;
    ui.StopDiskWatch();
    DismountDrive(ProtectedDriveNumber(), true);
    if (unexpected)
        ui.Warn(LookupText("IDS_STRING_U_DISK_UNEXPERTED_REMOVE", 444),
                LookupText("IDS_STRING_PRODUCT_NAME", 124));
    ui.EndMainWindow(IDOK);
}

// The drive is dismounted before the driver is released. On a failed save g_SettingsDirty stays
// set.
void Shutdown(UiPort& ui) {
    ui.RemoveTrayIcon();
    ui.StopDiskWatch();
    DismountDrive(ProtectedDriveNumber(), true);
    ReleaseVolumeDriver();
    if (g_SettingsDirty) {
        if (SaveCfg(GetUSBDiskLetter()))
            g_SettingsDirty = false;
        else
            ui.Error(LookupText("IDS_STRING_SAVE_OPTIONS_FAIL", 211));
    }
}

}  // namespace tessera
