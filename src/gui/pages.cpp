/*
 * Builds the pages shown inside the main window's page area. CPageDlg is their common base: it
 * calls RetranslateTexts on the language-changed event and swallows Escape and Enter. CPageWelcome
 * shows the USB and protected drive letters in read-only fields and can add their root paths
 * later. CPageOption keeps a working copy of g_SettingsRecord; OK checks it, writes it back and
 * marks the settings dirty. Both OK and Cancel post SelectPageEvent(0) so the main window returns
 * to the welcome page.
 */
#include "gui/pages.h"

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "app/settings_record.h"
#include "app/ui_port.h"
#include "dialogs/small_dialogs.h"
#include "lang/language_manager.h"
#include "widgets/hyperlink.h"
#include "widgets/language_events.h"

namespace tessera {
namespace {

QString Text(const char* key, int fallback) { return LookupText(QString::fromLatin1(key), fallback); }

// The option bits the page keeps: bits 0, 2, 3, 4 and 5.
constexpr int kOptionBits[5] = {0, 2, 3, 4, 5};

}  // namespace

CPageDlg::CPageDlg(QWidget* parent) : QWidget(parent) {}

bool CPageDlg::event(QEvent* event) {
    if (event->type() == kLanguageChangedEvent) {
        // Handled here so each page relabels itself when the language changes.
        RetranslateTexts();
        return true;
    }
    return QWidget::event(event);
}

void CPageDlg::keyPressEvent(QKeyEvent* event) {
    // Escape never ends a page, and Enter never presses one of its buttons.
    if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

// --- CPageWelcome ----------------------------------------------------------------------------

CPageWelcome::CPageWelcome(char usbLetter, char protectedLetter, QWidget* parent)
    : CPageDlg(parent), usbLetter_(usbLetter), protectedLetter_(protectedLetter) {
    auto* link = new CHyperLink(this);
    link->setObjectName("1052");
    link->SetTarget(QUrl(VendorWebSite()));
    link->setGeometry(24, 20, 400, 24);

    auto* usbLabel = new QLabel(this);
    usbLabel->setObjectName("1172");
    usbLabel->setGeometry(24, 64, 160, 26);
    auto* usb = new QLineEdit(this);
    usb->setObjectName("1152");
    usb->setReadOnly(true);
    usb->setGeometry(190, 64, 270, 26);
    // The USB field stays empty when no letter is known; the protected field is always filled.
    usb->setText(usbLetter ? QStringLiteral("%1:\\").arg(QChar::fromLatin1(usbLetter)) : QString());

    auto* protLabel = new QLabel(this);
    protLabel->setObjectName("1173");
    protLabel->setGeometry(24, 100, 160, 26);
    auto* prot = new QLineEdit(this);
    prot->setObjectName("1008");
    prot->setReadOnly(true);
    prot->setGeometry(190, 100, 270, 26);
    prot->setText(QStringLiteral("%1:\\").arg(QChar::fromLatin1(protectedLetter)));

    auto* version = new QLabel(QStringLiteral("软件版本：Tessera"), this);
    version->setObjectName("1053");
    version->setGeometry(24, 150, 400, 24);
    auto* hidden = new QLabel(this);
    hidden->setObjectName("1154");
    hidden->hide();
    // Called last because it finds the link and labels by object name.
    RetranslateTexts();
}

void CPageWelcome::ShowDriveRoots(const QString& usbRoot, const QString& protectedRoot) {
    auto show = [this](const char* number, char letter, const QString& root) {
        // A page built without a letter leaves that field as it is.
        if (!letter) return;
        QString text = QStringLiteral("%1:\\").arg(QChar::fromLatin1(letter));
        if (!root.isEmpty()) text += QStringLiteral("  (%1)").arg(root);
        // The lookup searches only this page's children, so the Options page's Cancel button, also
        // named "1008", is never found here.
        auto* edit = findChild<QLineEdit*>(number);
        edit->setText(text);
        edit->setToolTip(root);
        // Puts the cursor at the start so the letter stays in view when the text is longer than
        // the field.
        edit->setCursorPosition(0);
    };
    show("1152", usbLetter_, usbRoot);
    show("1008", protectedLetter_, protectedRoot);
}

void CPageWelcome::RetranslateTexts() {
    findChild<CHyperLink*>("1052")->SetCaption(Text("IDS_STRING_WEB_SITE_NAME", 159));
    findChild<QLabel*>("1172")->setText(Text("IDS_STRING_CURRENT_USB_DRIVER", 113));
    findChild<QLabel*>("1173")->setText(Text("IDS_STRING_CURRENT_ENCRYPT_DRIVER", 114));
}

// --- CPageOption -----------------------------------------------------------------------------

CPageOption::CPageOption(UiPort& ui, QWidget* main, QWidget* parent)
    : CPageDlg(parent), ui_(ui), main_(main) {
    readOnly1157_ = new QCheckBox(QStringLiteral("加密区只读打开"), this);
    readOnly1157_->setObjectName("1157");
    readOnly1157_->setGeometry(24, 24, 400, 26);
    auto* ok = new QPushButton(this);
    ok->setObjectName("1006");
    // Not auto-default, so Enter never presses these buttons; keyPressEvent also swallows it.
    ok->setAutoDefault(false);
    ok->setGeometry(230, 80, 96, 28);
    auto* cancel = new QPushButton(this);
    cancel->setObjectName("1008");
    cancel->setAutoDefault(false);
    cancel->setGeometry(334, 80, 96, 28);
    connect(ok, &QPushButton::clicked, this, &CPageOption::OnOk);
    connect(cancel, &QPushButton::clicked, this, &CPageOption::OnCancel);
    RetranslateTexts();

    const SettingsRecord& s = g_SettingsRecord;
    readOnly_ = s.readOnly != 0;
    limitsEnabled_ = s.limitsEnabled != 0;
    optionValue_ = s.optionValue;
    // Seconds become whole minutes: 150 seconds loads as 2 minutes and is stored back by OK as
    // 120.
    minutes_ = static_cast<int32_t>(s.periodSeconds) / 60;
    count_ = s.count;
    // Only the five listed bits are loaded; OK rebuilds the record's bits from zero, so bit 1 and
    // bits above 5 come back cleared.
    for (int i = 0; i < 5; ++i) bits_[i] = (s.optionBits >> kOptionBits[i]) & 1;
    readOnly1157_->setChecked(readOnly_);
}

void CPageOption::RetranslateTexts() {
    findChild<QPushButton*>("1006")->setText(Text("IDS_STRING_OK", 141));
    findChild<QPushButton*>("1008")->setText(Text("IDS_STRING_CANCEL", 148));
}

void CPageOption::OnOk() {
    // The check box is the only value read from the page; the others keep what the constructor
    // loaded.
    readOnly_ = readOnly1157_->isChecked();
    // With limits on, a zero period or count shows the error and keeps the page open, leaving the
    // record untouched.
    if (limitsEnabled_ && (minutes_ == 0 || count_ == 0)) {
        ui_.Error(Text("IDS_STRING_SHOUL_MORE_THAN_ZERO", 458));
        return;
    }
    SettingsRecord& s = g_SettingsRecord;
    s.limitsEnabled = limitsEnabled_ ? 1 : 0;
    // The period and the count are each written to both their field and its copy.
    s.periodSeconds = s.periodCopy = static_cast<uint32_t>(minutes_ * 60);
    s.count = s.countCopy = count_;
    s.optionValue = optionValue_;
    s.readOnly = readOnly_ ? 1 : 0;
    uint32_t bits = 0;
    for (int i = 0; i < 5; ++i)
        if (bits_[i]) bits |= 1u << kOptionBits[i];
    s.optionBits = bits;
    g_SettingsDirty = true;
    // Posted, not sent, so the page change runs after this click handler returns.
    QCoreApplication::postEvent(main_, new SelectPageEvent(0));
}

void CPageOption::OnCancel() {
    // The working copy and the check box stay as they are; a later OK stores them.
    QCoreApplication::postEvent(main_, new SelectPageEvent(0));
}

}  // namespace tessera
