/*
 * Implements the dialog side of the UI port by building one of the program's own dialogs on the
 * stack, running it modally with DialogOwner() as its parent, and turning its result code into the
 * port's return value. Report is the one method that may be called from another thread: it hands
 * the message to the application's thread and blocks the caller until the base port's handling
 * returns. Passwords are copied out of their dialog, and the dialog's own copy is cleared before
 * the dialog is destroyed.
 */
#include "dialogs/dialog_port.h"

#include <QApplication>
#include <QMessageBox>
#include <QThread>

#include "dialogs/create_volume_dialog.h"
#include "dialogs/message_dialogs.h"
#include "dialogs/password_dialogs.h"
#include "dialogs/small_dialogs.h"
#include "lang/language_manager.h"

namespace tessera {

Answer CDialogPort::Confirm(const QString& explanation, const QString& title) {
    CConfirmationDlg dlg(explanation, title, {}, {}, {}, DialogOwner());
    // Only IDYES and IDNO map to answers; Esc and the close box end the dialog with 2, which falls
    // through to Cancel.
    switch (dlg.exec()) {
        case IDYES: return Answer::Yes;
        case IDNO: return Answer::No;
        default: return Answer::Cancel;
    }
}

void CDialogPort::Inform(const QString& explanation, const QString& title) {
    CInformationDlg dlg(explanation, {}, title, {}, DialogOwner());
    dlg.exec();
}

void CDialogPort::Warn(const QString& explanation, const QString& title) {
    CWarningDlg dlg(explanation, {}, title, {}, DialogOwner());
    dlg.exec();
}

void CDialogPort::Error(const QString& explanation, const QString& more) {
    CErrorDlg dlg(explanation, more, {}, {}, {}, {}, DialogOwner());
    dlg.exec();
}

void CDialogPort::PlainMessage(const QString& text) {
    // The caption is the product name, and plain-text format shows any markup characters in the
    // message literally.
    QMessageBox box(QMessageBox::NoIcon, LookupText(QStringLiteral("IDS_STRING_PRODUCT_NAME"), 124),
                    text, QMessageBox::Ok, DialogOwner());
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

void CDialogPort::Report(ReportKind kind, const QString& text) {
    QCoreApplication* app = QCoreApplication::instance();
    // A blocking queued call made from the application's own thread would wait on itself, so that
    // case, and the case with no application object, call the base directly.
    if (app && QThread::currentThread() != app->thread()) {
        QMetaObject::invokeMethod(app, [this, kind, text] { UiPort::Report(kind, text); },
                                  Qt::BlockingQueuedConnection);
        return;
    }
    UiPort::Report(kind, text);
}

bool CDialogPort::ChooseDisk(const std::vector<char>& candidates, char& chosen) {
    CSelectDiskDlg dlg(candidates, DialogOwner());
    // A letter of 0 counts as no choice even when OK was pressed, and then `chosen` is left
    // untouched.
    if (dlg.exec() != IDOK || dlg.ChosenLetter() == 0) return false;
    chosen = dlg.ChosenLetter();
    return true;
}

bool CDialogPort::AskNewPassword(SecretString& password, QString& reminder) {
    CPwdInputDlg dlg(*this, DialogOwner());
    if (dlg.exec() != IDOK) return false;
    password = dlg.Password();
    // After the copy, the dialog's secret is cleared so it does not stay in the dialog object
    // until destruction.
    dlg.Password().clear();
    reminder = dlg.Reminder();
    return true;
}

bool CDialogPort::AskOpenPassword(const QString& reminder, SecretString& password) {
    CInputPwdForOpenDlg dlg(*this, reminder, DialogOwner());
    if (dlg.exec() != IDOK) return false;
    password = dlg.Password();
    dlg.Password().clear();
    return true;
}

bool CDialogPort::RunChangePasswordDialog(ChangePasswordSession& session) {
    CChangePwdInputDlg dlg(session, DialogOwner());
    return dlg.exec() == IDOK;
}

int CDialogPort::RunCreateDialog(CreateSession& session) {
    CCreateVolumeContainerDlg dlg(session, DialogOwner());
    return dlg.Run();
}

}  // namespace tessera
