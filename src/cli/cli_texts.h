// The terminal front end's own texts (usage, prompts, its errors) in the three built-in
// languages; everything the flows show comes from the language files.
#pragma once

#include <QString>

namespace tessera::cli {

enum class CliText {
    Usage,
    UnknownCommand,
    BadOption,
    PasswordPrompt,
    NewPasswordPrompt,
    ConfirmPasswordPrompt,
    OldPasswordPrompt,
    ReminderPrompt,
    ShowReminderHint,
    ReminderIs,
    NoTerminal,
    TypeYes,
    YesNo,
    ChooseDisk,
    NoProtectedArea,
    NothingOpen,
    FilesOpenUseForce,
    Closed,
    AlreadyOpen,
    DriverUnavailable,
    SettingsSaved,
    SettingsNotSaved,
    Answered,
    CreateSizes,
};

QString Text(CliText id);

}  // namespace tessera::cli
