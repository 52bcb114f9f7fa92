/*
 * Submit validates the three fields and then has the engine change the protected area's password.
 * Only after the engine succeeds is the reminder stored in the settings record and saved to the
 * disk.
 */
#include "app/change_password_session.h"

#include "app/app_state.h"
#include "app/settings_record.h"
#include "app/ui_port.h"
#include "disk/disk_identification.h"
#include "engine/password_change.h"
#include "lang/language_manager.h"
#include "platform/code_page.h"

namespace tessera {

ChangeSubmit ChangePasswordSession::Submit(const SecretString& oldPassword,
                                           const SecretString& newPassword,
                                           const SecretString& confirmation,
                                           const QString& reminder, PasswordField* focus) {
    // The checks run in this order. Both empty cases show the same message and differ only in the
    // field they focus; on any Invalid result the disk is not touched.
    switch (CheckChangePassword(oldPassword, newPassword, confirmation)) {
        case ChangePasswordCheck::OldEmpty:
            ui_.Error(LookupText("IDS_STRING_PWD_EMPTY", 261));
            if (focus) *focus = PasswordField::Old;
            return ChangeSubmit::Invalid;
        case ChangePasswordCheck::NewEmpty:
            ui_.Error(LookupText("IDS_STRING_PWD_EMPTY", 261));
            if (focus) *focus = PasswordField::New;
            return ChangeSubmit::Invalid;
        case ChangePasswordCheck::Mismatch:
            ui_.Error(LookupText("IDS_NEWPWD_NOTCORRECT", 106));
            if (focus) *focus = PasswordField::New;
            return ChangeSubmit::Invalid;
        case ChangePasswordCheck::Ok:
            break;
    }

    PasswordRecord oldRecord = MakePasswordRecord(oldPassword);
    PasswordRecord newRecord = MakePasswordRecord(newPassword);
    // These guards wipe both password records on every return from here, the Failed one included.
    PasswordRecordGuard wipeOld(oldRecord);
    PasswordRecordGuard wipeNew(newRecord);

    const char letter = GetUSBDiskLetter();
    const std::string path = Utf8ToAnsi(GetUSBDDiskPathForDriver(letter));
    // The volume offset comes from g_MountedLocation, so it must still hold the record the area
    // was opened with. The result is kept for lastEngineResult.
    lastResult_ = ChangePassword(path, &oldRecord, &newRecord, 0, g_MountedLocation.protectedOffset);
    if (lastResult_ != 0) {
        ui_.Error(LookupText("IDS_STRING_PWD_ERROR", 467));
        return ChangeSubmit::Failed;
    }
    SetPasswordReminder(g_SettingsRecord, reminder.toStdString());
    // Done is returned whatever SaveCfg gives back.
    SaveCfg(letter);
    return ChangeSubmit::Done;
}

}  // namespace tessera
