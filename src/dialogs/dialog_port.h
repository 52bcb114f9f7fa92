// The dialog side of the UI port: every question, message, password and choice of the
// application flows shown with the program's own dialogs. The main window adds the window
// side (tray, shell, ending the program).
#pragma once

#include "app/ui_port.h"

class QWidget;

namespace tessera {

class CDialogPort : public UiPort {
public:
    Answer Confirm(const QString& explanation, const QString& title = {}) override;
    void Inform(const QString& explanation, const QString& title = {}) override;
    void Warn(const QString& explanation, const QString& title = {}) override;
    void Error(const QString& explanation, const QString& more = {}) override;
    void PlainMessage(const QString& text) override;
    // Messages from other threads are shown on the UI thread; the caller waits for them.
    void Report(ReportKind kind, const QString& text) override;

    bool ChooseDisk(const std::vector<char>& candidates, char& chosen) override;
    bool AskNewPassword(SecretString& password, QString& reminder) override;
    bool AskOpenPassword(const QString& reminder, SecretString& password) override;
    bool RunChangePasswordDialog(ChangePasswordSession& session) override;
    int RunCreateDialog(CreateSession& session) override;

protected:
    // The window that owns the dialogs (none: they are top-level windows of their own).
    virtual QWidget* DialogOwner() const { return nullptr; }
};

}  // namespace tessera
