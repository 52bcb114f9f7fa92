// The three password dialogs: a new password typed twice with a reminder (CPwdInputDlg), the
// password that opens the protected area with the reminder behind a "?" button
// (CInputPwdForOpenDlg), and the password change (CChangePwdInputDlg). Each checks its fields
// on OK through the application's rules and stays open until they pass or the user cancels.
#pragma once

#include <QString>

#include "app/password_rules.h"
#include "platform/secret_string.h"
#include "widgets/language_events.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace tessera {

class CEditEx;
class ChangePasswordSession;
class UiPort;

// Shared parts: labels and fields placed in rows, OK and Cancel, the Caps Lock hint.
class CPasswordDlgBase : public CTextDialog {
    Q_OBJECT
public:
    QPushButton* OkButton() const { return ok_; }
    QLabel* CapsLockHint() const { return capsHint_; }

public slots:
    void reject() override;  // IDCANCEL, the typed texts wiped

protected:
    explicit CPasswordDlgBase(QWidget* parent);
    QLabel* AddLabel(int number, int row);
    CEditEx* AddEdit(int number, int row, bool password);
    // OK, Cancel and the Caps Lock hint below `rows` rows; fixes the dialog's size.
    void Finish(int rows);
    void Focus(CEditEx* edit);
    // Takes a password out of its field (the field is wiped).
    static SecretString Take(CEditEx* edit);
    void WipeFields();
    virtual void OnOk() = 0;

    QList<CEditEx*> edits_;

private:
    QPushButton* ok_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QLabel* capsHint_ = nullptr;
};

class CPwdInputDlg : public CPasswordDlgBase {
    Q_OBJECT
public:
    explicit CPwdInputDlg(UiPort& ui, QWidget* parent = nullptr);
    ~CPwdInputDlg() override;
    void RetranslateTexts() override;

    // After IDOK: the accepted password and the reminder.
    SecretString& Password() { return password_; }
    QString Reminder() const { return reminder_; }

protected:
    void OnOk() override;

private:
    UiPort& ui_;
    CEditEx* password1094_;
    CEditEx* confirm1090_;
    CEditEx* reminder1091_;
    SecretString password_;
    QString reminder_;
};

class CInputPwdForOpenDlg : public CPasswordDlgBase {
    Q_OBJECT
public:
    CInputPwdForOpenDlg(UiPort& ui, const QString& reminder, QWidget* parent = nullptr);
    void RetranslateTexts() override;
    SecretString& Password() { return password_; }
    // The "?" button: shows the reminder label and field (they stay visible).
    void ShowReminder();

protected:
    void OnOk() override;

private:
    UiPort& ui_;
    CEditEx* password1094_;
    QLabel* reminderLabel1095_;
    CEditEx* reminder1091_;
    SecretString password_;
};

class CChangePwdInputDlg : public CPasswordDlgBase {
    Q_OBJECT
public:
    CChangePwdInputDlg(ChangePasswordSession& session, QWidget* parent = nullptr);
    void RetranslateTexts() override;

protected:
    void OnOk() override;

private:
    ChangePasswordSession& session_;
    CEditEx* old1095_;
    CEditEx* new1094_;
    CEditEx* confirm1090_;
    CEditEx* reminder1091_;
};

}  // namespace tessera
