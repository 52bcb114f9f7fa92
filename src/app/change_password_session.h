// The change-password dialog's work: on OK it checks the fields, changes the password of the
// open disk's protected area and stores the reminder. The dialog stays open until Submit
// returns Done or the user cancels.
#pragma once

#include <QString>

#include "app/password_rules.h"

namespace tessera {

class UiPort;

enum class ChangeSubmit {
    Done,     // changed and the reminder saved: the dialog ends with IDOK
    Invalid,  // a field is empty or the confirmation differs: message shown, `focus` set
    Failed,   // the engine refused (wrong old password, unreadable header): "IDS_STRING_PWD_ERROR"
};

class ChangePasswordSession {
public:
    explicit ChangePasswordSession(UiPort& ui) : ui_(ui) {}

    // OK pressed. Messages go through the port; `focus` takes the field to correct.
    ChangeSubmit Submit(const SecretString& oldPassword, const SecretString& newPassword,
                        const SecretString& confirmation, const QString& reminder,
                        PasswordField* focus = nullptr);
    // The engine's result of the last attempt (0 when none was made).
    int lastEngineResult() const { return lastResult_; }

private:
    UiPort& ui_;
    int lastResult_ = 0;
};

}  // namespace tessera
