/*
 * Drives the create and open sequence against the USB disk's records and the UI port. RunOpenFlow
 * reads the location record. When the record is missing, it either derives the protected offset
 * from the MBR (recovery) or runs RunCreateFlow, which stores the settings through SaveCfg. It
 * then asks for the password in a loop until MountProtectedVolume succeeds, a wrong password turns
 * into re-creation, or another error offers to recreate or delete. After a mount it stores the
 * location in g_MountedLocation, opens and labels the drive, and in recovery rewrites the location
 * record and asks for a restart.
 */
#include "app/open_flow.h"

#include <cstring>

#include "app/app_state.h"
#include "app/commands.h"
#include "app/create_session.h"
#include "app/drive_root.h"
#include "app/password_rules.h"
#include "app/settings_record.h"
#include "app/ui_port.h"
#include "disk/disk_identification.h"
#include "disk/disk_layout.h"
#include "disk/sector_io.h"
#include "engine/mount.h"
#include "engine/random_pool.h"
#include "lang/language_manager.h"
#include "log/log.h"
#include "platform/byte_order.h"
#include "platform/code_page.h"

namespace tessera {
namespace {

// The protected volume lies this many sectors behind the share partition's sectors:
// LBA 63, the 512 KiB gap and the two 20.5 MiB reserved groups.
constexpr uint64_t kProtectedBehindShareSectors = 85055;

const char kProtectedLabel[] = "Norvane加密盘";

}  // namespace

bool RunCreateFlow(UiPort& ui) {
    if (PoolStart() != 0) {
        ui.Error(QStringLiteral("Can't init Ram "));
        ui.EndMainWindow(-1);
    }
    int result = IDCANCEL;
    {
        // The session lives only in this block, so it is destroyed before the settings are saved;
        // its reminder is copied into g_SettingsRecord first.
        CreateSession session(ui);
        result = ui.RunCreateDialog(session);
        if (result == IDCANCEL) {
            ShowErrorAndClose(ui, LookupText("IDS_STRING_OP_CANCEL", 429));
            return false;
        }
        // A dialog that ended without creating (random pool, fatal exit) created nothing:
        // keep the stored reminder as it is.
        if (result != IDOK) return false;
        g_SettingsDirty = true;
        SetPasswordReminder(g_SettingsRecord, session.reminder().toStdString());
    }
    // The settings are saved even on a fixed disk, but there the result is discarded and false is
    // returned after the main window ends.
    const bool saved = SaveCfg(GetUSBDiskLetter());
    if (UsbDiskIsFixed()) {
        ui.Inform(LookupText("IDS_STRING_REPLUG_TO_USE", 104));
        ui.EndMainWindow(-1);
        return false;
    }
    return saved;
}

void RunOpenFlow(UiPort& ui, const OpenFlowOptions& flowOptions) {
    const bool recovery = ui.RecoveryRequested();
    const char letter = GetUSBDiskLetter();

    LocationRecord record;
    InitLocationRecord(record);
    // ReadLocationRecord gives non-zero when a record was found on the disk.
    const bool found = ReadLocationRecord(letter, record) != 0;
    bool recovering = false;

    if (!found && recovery) {
        uint8_t mbr[512];
        if (!ReadSectors(letter, 0, 1, std::span<uint8_t>(mbr, sizeof mbr))) {
            LOG_MSG(LOG_ERROR, "readerror");
            return;
        }
        // Bytes 458 to 461 are the sector count of the MBR's first partition entry (table at 446,
        // count at offset 12), read little-endian. With 1000 share sectors the protected area
        // starts at (1000 + 85055) * 512 = 44060160 bytes.
        const uint64_t shareSectors = LoadLe32(mbr + 458);
        record.protectedOffset = (shareSectors + kProtectedBehindShareSectors) * 512;
        recovering = true;
    } else if (!found) {
        if (ui.Confirm(LookupText("IDS_STRING_PROTECT_AREA_NOT_EXIST_CREATE_NEW", 470)) !=
            Answer::Yes) {
            ui.PostQuit(0);
            ui.EndMainWindow(0);
            return;
        }
        if (!RunCreateFlow(ui)) return;
        // The record is reset and read again because creation may have placed the area elsewhere;
        // a record that is still missing means creation did not take.
        InitLocationRecord(record);
        if (!ReadLocationRecord(letter, record)) {
            ShowErrorAndClose(ui, QString::fromUtf8("创建失败!"));
            return;
        }
    } else if (!ReadSettings(letter)) {
        ui.PlainMessage(QString::fromUtf8("读取加密盘配置错误!"));
        if (!RunCreateFlow(ui)) return;
        // The area was just made anew, perhaps at another place: mount what is on the disk now.
        InitLocationRecord(record);
        if (!ReadLocationRecord(letter, record)) {
            ShowErrorAndClose(ui, QString::fromUtf8("创建失败!"));
            return;
        }
    }

    VolumeMountOptions options;
    std::memset(&options, 0, sizeof options);
    // Either the stored setting or the caller's flag makes the mount read-only; the flag can only
    // add read-only, never remove it.
    options.readOnly = (g_SettingsRecord.readOnly != 0 || flowOptions.forceReadOnly) ? 1 : 0;
    options.removable = 1;
    options.keepTimestamps = 1;
    const std::string devicePath = Utf8ToAnsi(GetUSBDDiskPathForDriver(letter));
    // The protected drive always gets letter S, which SetDriveLabel below uses.
    g_ProtectedLetter = 'S';

    for (;;) {
        SecretString typed;
        if (!ui.AskOpenPassword(QString::fromStdString(GetPasswordReminder(g_SettingsRecord)),
                                typed)) {
            ui.EndMainWindow(IDOK);
            return;
        }
        // The guard wipes the derived record on every exit from the loop body, including continue
        // and return; the typed text is cleared as soon as the record exists.
        PasswordRecord password = MakePasswordRecord(typed);
        PasswordRecordGuard wipe(password);
        typed.clear();
        int result = 0;
        // Each attempt works on a fresh copy of the options, so whatever the mount call changes in
        // them does not carry into the next try.
        VolumeMountOptions attempt = options;
        if (MountProtectedVolume(ProtectedDriveNumber(), &attempt, &password, devicePath,
                                 record.protectedOffset, &result))
            break;

        // Yes retries the password; any other answer offers to create a new area in place of the
        // one that would not open.
        if (result == VE_BAD_PASSWORD) {
            if (ui.Confirm(LookupText("IDS_STRING_PWD_ERROR_OR_CREATE_PROTECT_AREA", 465)) ==
                Answer::Yes)
                continue;
            if (RunCreateFlow(ui)) {
                ui.Inform(QString::fromUtf8("创建成功,请重启软件!"));
                ui.PostQuit(0);
            }
            return;
        }

        const QString code = QString::fromUtf8("错误代码:%1").arg(result);
        LOG_MSG(LOG_ERROR, "Error mount:%s", Utf8ToAnsi(code.toStdString()).c_str());
        ui.PlainMessage(code);
        // Yes recreates the area, any other answer runs the delete command, and either way the
        // program quits afterwards.
        if (ui.Confirm(LookupText("IDS_STRING_OPEN_ERR_DELETE_OR_CREATE", 466)) == Answer::Yes) {
            if (RunCreateFlow(ui)) ui.Inform(QString::fromUtf8("创建成功,请重启软件!"));
        } else {
            RunDeleteCommand(ui);
        }
        ui.PostQuit(0);
        return;
    }

    // Mounted.
    g_MountedLocation = record;
    ui.OpenDriveRoot(kProtectedDriveNumber,
                     QString::fromStdString(MountedDriveRoot(kProtectedDriveNumber)));
    SetDriveLabel(g_ProtectedLetter, kProtectedLabel);
    ui.HideToTray();
    ui.ShowBalloon(LookupText("IDS_STRING_PRODUCT_NAME", 124),
                   LookupText("IDS_STRING_MVR_RUN_NOTIFY_USER", 447), 10);

    // In recovery the volume is dismounted again at once; the mount has proven the derived offset
    // and the password, and only then is the location record written.
    if (recovering) {
        DismountDrive(ProtectedDriveNumber(), true);
        if (WriteLocationRecord(letter, g_MountedLocation, 1)) {
            ui.Inform(QString::fromUtf8(
                "恢复成功,密码提示可能无法恢复,建议修改密码以及密码提示信息,请重新启动程序!"));
        } else {
            ui.PlainMessage(QString::fromUtf8("恢复错误,请重新启动程序!"));
        }
        ui.PostQuit(0);
    }

    // A watch that fails to start is only logged; the mounted drive stays usable.
    if (!ui.StartDiskWatch(letter)) {
        LOG_MSG(LOG_ERROR,
                "CDirectoryChangeWatcher::WatchDirectory() -- Couldn't open directory for "
                "monitoring. %d\n",
                errno);
    }
}

}  // namespace tessera
