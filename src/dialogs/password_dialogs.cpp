/*
 * Three password dialogs share CPasswordDlgBase, which puts label/field pairs in 34-pixel rows;
 * Finish then adds the Caps Lock hint, OK and Cancel below the last row and fixes the size. Each
 * constructor adds its rows and then calls Finish, which creates the hint that the password
 * fields' Caps Lock handler shows and hides. OK calls the subclass's OnOk, which takes the typed
 * secrets and checks them through the application's rules or the change session; on failure it
 * focuses the field those name and stays open. Cancel and success wipe the typed fields, except
 * the reminder field.
 */
#include "dialogs/password_dialogs.h"

#include <QLabel>
#include <QPushButton>

#include "app/change_password_session.h"
#include "app/ui_port.h"
#include "lang/language_manager.h"
#include "widgets/edit_ex.h"

namespace tessera {
namespace {

constexpr int kWidth = 380;
constexpr int kMargin = 14;
constexpr int kRowHeight = 34;
constexpr int kLabelWidth = 140;
constexpr int kEditHeight = 26;

QString Text(const char* key, int fallback) { return LookupText(QString::fromLatin1(key), fallback); }

QString CapsLockText() {
    QString text = CLanguageManger::Instance().GetStringByKey(QStringLiteral("IDS_STRING_CAPS_LOCK_ON"));
    // If the key has no text, a built-in English sentence is used.
    return text.isEmpty() ? QStringLiteral("Caps Lock is on.") : text;
}

}  // namespace

CPasswordDlgBase::CPasswordDlgBase(QWidget* parent) : CTextDialog(parent) {
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
}

QLabel* CPasswordDlgBase::AddLabel(int number, int row) {
    auto* label = new QLabel(this);
    label->setObjectName(QString::number(number));
    // Row n sits at 14 + 34·n, so row 2 starts at y = 82.
    label->setGeometry(kMargin, kMargin + row * kRowHeight, kLabelWidth, kEditHeight);
    label->setWordWrap(true);
    return label;
}

CEditEx* CPasswordDlgBase::AddEdit(int number, int row, bool password) {
    auto* edit = new CEditEx(this);
    edit->setObjectName(QString::number(number));
    // The field starts at 14 + 140 + 6 = 160 and is 380 - 28 - 146 = 206 wide, ending at 366.
    edit->setGeometry(kMargin + kLabelWidth + 6, kMargin + row * kRowHeight,
                      kWidth - 2 * kMargin - kLabelWidth - 6, kEditHeight);
    edit->SetPasswordMode(password);
    if (password) {
        // The hint is created later by Finish, so Finish must run before any Caps Lock change
        // reaches this handler.
        connect(edit, &CEditEx::capsLockChanged, this, [this](bool on) { capsHint_->setVisible(on); });
    }
    edits_.append(edit);
    return edit;
}

void CPasswordDlgBase::Finish(int rows) {
    // Example, Finish(4): the hint is at 14 + 136 = 150, the buttons at 176, and the dialog is 176
    // + 28 + 14 = 218 high.
    const int top = kMargin + rows * kRowHeight;
    capsHint_ = new QLabel(CapsLockText(), this);
    capsHint_->setObjectName("capsLockHint");
    capsHint_->setStyleSheet("color: #b00000; font-weight: bold;");
    capsHint_->setGeometry(kMargin, top, kWidth - 2 * kMargin, 20);
    capsHint_->hide();
    ok_ = new QPushButton(this);
    ok_->setObjectName("1");
    ok_->setDefault(true);
    cancel_ = new QPushButton(this);
    cancel_->setObjectName("2");
    // Cancel is not auto-default, so Enter in any field presses OK.
    cancel_->setAutoDefault(false);
    const int buttonsTop = top + 26;
    cancel_->setGeometry(kWidth - kMargin - 96, buttonsTop, 96, 28);
    ok_->setGeometry(kWidth - kMargin - 2 * 96 - 8, buttonsTop, 96, 28);
    // The lambda calls the virtual OnOk, so each dialog's own check runs.
    connect(ok_, &QPushButton::clicked, this, [this] { OnOk(); });
    connect(cancel_, &QPushButton::clicked, this, &CPasswordDlgBase::reject);
    ok_->setText(Text("IDS_STRING_OK", 141));
    cancel_->setText(Text("IDS_STRING_CANCEL", 148));
    setFixedSize(kWidth, buttonsTop + 28 + kMargin);
}

void CPasswordDlgBase::Focus(CEditEx* edit) {
    if (edit) edit->setFocus(Qt::OtherFocusReason);
}

SecretString CPasswordDlgBase::Take(CEditEx* edit) {
    QString typed = edit->text();
    SecretString secret = TakeSecret(typed);
    return secret;
}

void CPasswordDlgBase::WipeFields() {
    for (CEditEx* e : edits_)
        if (e->objectName() != QLatin1String("1091")) e->WipeText();
}

void CPasswordDlgBase::reject() {
    WipeFields();
    // Cancel is wired to reject, so Esc, the close box and Cancel all wipe before returning
    // IDCANCEL.
    done(IDCANCEL);
}

// --- CPwdInputDlg ----------------------------------------------------------------------------

CPwdInputDlg::CPwdInputDlg(UiPort& ui, QWidget* parent) : CPasswordDlgBase(parent), ui_(ui) {
    AddLabel(1093, 0);
    password1094_ = AddEdit(1094, 0, true);
    AddLabel(1092, 1);
    confirm1090_ = AddEdit(1090, 1, true);
    AddLabel(1095, 2);
    reminder1091_ = AddEdit(1091, 2, false);
    auto* tip = AddLabel(1163, 3);
    // The tip spans the full width instead of the label column.
    tip->setGeometry(kMargin, tip->y(), kWidth - 2 * kMargin, kEditHeight);
    Finish(4);
    RetranslateTexts();
    password1094_->setFocus();
}

CPwdInputDlg::~CPwdInputDlg() = default;

void CPwdInputDlg::RetranslateTexts() {
    setWindowTitle(Text("IDS_STRING_INPUT_PWD", 451));
    Control<QLabel>(this, 1093)->setText(Text("IDS_STRING_PWD", 275));
    Control<QLabel>(this, 1092)->setText(Text("IDS_STRING_CHGPWD_FORM_CONFIRM_PWD", 208));
    Control<QLabel>(this, 1095)->setText(Text("IDS_STRING_REMINDER", 469));
    Control<QLabel>(this, 1163)->setText(Text("IDS_STRING_PASSWORD_TIP", 475));
    OkButton()->setText(Text("IDS_STRING_OK", 141));
    Control<QPushButton>(this, 2)->setText(Text("IDS_STRING_CANCEL", 148));
}

void CPwdInputDlg::OnOk() {
    SecretString password = Take(password1094_);
    SecretString confirmation = Take(confirm1090_);
    // No branch handles Reminder, so if the rules name no field the focus stays where it was.
    PasswordField focus = PasswordField::Reminder;  // left as is: the focus stays put
    if (!AcceptNewPassword(ui_, password, confirmation, &focus)) {
        if (focus == PasswordField::Password) Focus(password1094_);
        else if (focus == PasswordField::Confirmation) Focus(confirm1090_);
        return;
    }
    password_ = password;
    // The reminder is read from its field, which WipeFields leaves as typed.
    reminder_ = reminder1091_->text();
    WipeFields();
    done(IDOK);
}

// --- CInputPwdForOpenDlg -----------------------------------------------------------------------

CInputPwdForOpenDlg::CInputPwdForOpenDlg(UiPort& ui, const QString& reminder, QWidget* parent)
    : CPasswordDlgBase(parent), ui_(ui) {
    // The title is a fixed English text; RetranslateTexts does not change it.
    setWindowTitle(QStringLiteral("Input Password"));
    AddLabel(1093, 0);
    password1094_ = AddEdit(1094, 0, true);
    // Narrowing by 34 ends the field at 332, leaving 6 pixels before the 28-wide "?" button at
    // 338.
    password1094_->resize(password1094_->width() - 34, password1094_->height());
    auto* help = new QPushButton(QStringLiteral("?"), this);
    help->setObjectName("1166");
    help->setAutoDefault(false);
    help->setGeometry(kWidth - kMargin - 28, password1094_->y(), 28, kEditHeight);
    connect(help, &QPushButton::clicked, this, &CInputPwdForOpenDlg::ShowReminder);
    reminderLabel1095_ = AddLabel(1095, 1);
    reminder1091_ = AddEdit(1091, 1, false);
    reminder1091_->setReadOnly(true);
    reminder1091_->setText(reminder);
    reminderLabel1095_->hide();
    reminder1091_->hide();
    // Finish reserves both rows even though the reminder row is hidden, so showing it later does
    // not change the dialog's size.
    Finish(2);
    RetranslateTexts();
    password1094_->setFocus();
}

void CInputPwdForOpenDlg::RetranslateTexts() {
    Control<QLabel>(this, 1093)->setText(Text("IDS_STRING_PWD", 275));
    reminderLabel1095_->setText(Text("IDS_STRING_REMINDER", 469));
    OkButton()->setText(Text("IDS_STRING_OK", 141));
    Control<QPushButton>(this, 2)->setText(Text("IDS_STRING_CANCEL", 148));
}

void CInputPwdForOpenDlg::ShowReminder() {
    reminderLabel1095_->show();
    reminder1091_->show();
}

void CInputPwdForOpenDlg::OnOk() {
    SecretString password = Take(password1094_);
    if (!AcceptOpenPassword(ui_, password)) {
        Focus(password1094_);
        return;
    }
    password_ = password;
    // Only the password field is wiped; the reminder field is read-only.
    password1094_->WipeText();
    done(IDOK);
}

// --- CChangePwdInputDlg -------------------------------------------------------------------------

CChangePwdInputDlg::CChangePwdInputDlg(ChangePasswordSession& session, QWidget* parent)
    : CPasswordDlgBase(parent), session_(session) {
    AddLabel(1096, 0);
    old1095_ = AddEdit(1095, 0, true);
    AddLabel(1093, 1);
    new1094_ = AddEdit(1094, 1, true);
    AddLabel(1092, 2);
    confirm1090_ = AddEdit(1090, 2, true);
    AddLabel(1097, 3);
    reminder1091_ = AddEdit(1091, 3, false);
    auto* tip = AddLabel(1163, 4);
    tip->setGeometry(kMargin, tip->y(), kWidth - 2 * kMargin, kEditHeight);
    // This tip text is fixed English; RetranslateTexts does not set label 1163.
    tip->setText(QStringLiteral("The reminder is shown when you ask for it while opening the protected area."));
    Finish(5);
    RetranslateTexts();
    old1095_->setFocus();
}

void CChangePwdInputDlg::RetranslateTexts() {
    // The title key has no text in the built-in languages and its number names another
    // message, so the change-password menu item's text stands in for it.
    QString title = CLanguageManger::Instance().GetStringByKey(QStringLiteral("IDS_PANEL_STR_CHANGEPWD"));
    if (title.isEmpty()) {
        title = CLanguageManger::Instance().GetStringById(32854);
        // The menu text's '&' mnemonic markers and trailing dots are removed, so "&Change
        // Password..." becomes "Change Password".
        title.remove(QLatin1Char('&'));
        while (title.endsWith(QLatin1Char('.'))) title.chop(1);
    }
    if (title.isEmpty()) title = QStringLiteral("Change Password");
    setWindowTitle(title);
    Control<QLabel>(this, 1096)->setText(Text("IDS_STRING_CHGPWD_FORM_OLD_PWD", 206));
    Control<QLabel>(this, 1093)->setText(Text("IDS_STRING_CHGPWD_FORM_NEW_PWD", 207));
    Control<QLabel>(this, 1092)->setText(Text("IDS_STRING_CHGPWD_FORM_CONFIRM_PWD", 208));
    Control<QLabel>(this, 1097)->setText(Text("IDS_STRING_REMINDER", 469));
    OkButton()->setText(Text("IDS_STRING_OK", 141));
    Control<QPushButton>(this, 2)->setText(Text("IDS_STRING_CANCEL", 148));
}

void CChangePwdInputDlg::OnOk() {
    SecretString oldPassword = Take(old1095_);
    SecretString newPassword = Take(new1094_);
    SecretString confirmation = Take(confirm1090_);
    PasswordField focus = PasswordField::Reminder;
    const ChangeSubmit result =
        session_.Submit(oldPassword, newPassword, confirmation, reminder1091_->text(), &focus);
    if (result == ChangeSubmit::Done) {
        WipeFields();
        done(IDOK);
        return;
    }
    if (focus == PasswordField::Old) Focus(old1095_);
    else if (focus == PasswordField::New || focus == PasswordField::Password) Focus(new1094_);
    else if (focus == PasswordField::Confirmation) Focus(confirm1090_);
}

}  // namespace tessera
