/*
 * Builds two fixed-size dialogs on CTextDialog, with every control placed by hand: a chooser that
 * lists candidate drive letters, and an about box. The chooser stores the picked letter in chosen_
 * as OK or Cancel closes it, and ChosenLetter() reads it after the dialog ends. The about box
 * fills its captions through LookupText once in the constructor and refreshes only the name label
 * in RetranslateTexts. It also paints a header pixmap over the strip above its separator line.
 * Controls carry numeric object names, and RetranslateTexts uses the same number to find the name
 * label.
 */
#include "dialogs/small_dialogs.h"

#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QPushButton>

#include <algorithm>

#include "app/ui_port.h"
#include "dialogs/gui_resources.h"
#include "lang/language_manager.h"
#include "widgets/hyperlink.h"
#include "widgets/transparent_static.h"

namespace tessera {

// Each function returns a build-time macro as a QString; the about box builds its mailto: links
// from the two mail addresses.
QString VendorWebSite() { return QStringLiteral(TESSERA_VENDOR_WEB_SITE); }
QString VendorBusinessMail() { return QStringLiteral(TESSERA_VENDOR_BUSINESS_MAIL); }
QString VendorSupportMail() { return QStringLiteral(TESSERA_VENDOR_SUPPORT_MAIL); }
QString VendorName() { return QStringLiteral(TESSERA_VENDOR_NAME); }

// --- CSelectDiskDlg ----------------------------------------------------------------------------

CSelectDiskDlg::CSelectDiskDlg(const std::vector<char>& candidates, QWidget* parent)
    : CTextDialog(parent) {
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setWindowTitle(QStringLiteral("选择加密盘"));
    auto* prompt = new QLabel(QStringLiteral("系统中存在多个MVR支持的设备，请选择盘符打开："), this);
    prompt->setWordWrap(true);
    prompt->setGeometry(14, 14, 300, 40);
    auto* label = new QLabel(QStringLiteral("盘符："), this);
    label->setGeometry(14, 62, 60, 26);
    list1159_ = new QComboBox(this);
    list1159_->setObjectName("1159");
    list1159_->setGeometry(80, 62, 234, 26);
    // The list box sorts its entries.
    QStringList entries;
    // Each candidate char becomes "X:\", so 'F' gives "F:\". After sorting, index 0 is the
    // alphabetically first letter, and accept reads that back through the entry's first character.
    for (char c : candidates) entries << QStringLiteral("%1:\\").arg(QChar::fromLatin1(c));
    entries.sort();
    list1159_->addItems(entries);
    list1159_->setCurrentIndex(0);
    auto* ok = new QPushButton(QStringLiteral("确定"), this);
    ok->setObjectName("1");
    ok->setDefault(true);
    ok->setGeometry(114, 102, 96, 28);
    auto* cancel = new QPushButton(QStringLiteral("取消"), this);
    cancel->setObjectName("2");
    cancel->setGeometry(218, 102, 96, 28);
    // OK and Cancel go through the overridden accept and reject, so chosen_ is set before the
    // dialog closes.
    connect(ok, &QPushButton::clicked, this, &CSelectDiskDlg::accept);
    connect(cancel, &QPushButton::clicked, this, &CSelectDiskDlg::reject);
    setFixedSize(328, 144);
}

void CSelectDiskDlg::accept() {
    const QString text = list1159_->currentText();
    // Only the first character is kept, so "F:\" yields 'F'; an empty list has an empty current
    // text and gives 0.
    chosen_ = text.isEmpty() ? 0 : text.at(0).toLatin1();
    done(IDOK);
}

void CSelectDiskDlg::reject() {
    // Cancel, Escape and closing the window all come here, so chosen_ is 0 whenever the result is
    // IDCANCEL.
    chosen_ = 0;
    done(IDCANCEL);
}

// --- CAboutDlg ------------------------------------------------------------------------------

namespace {
constexpr int kAboutWidth = 400;
// The separator, the painted header and every control below it are positioned relative to this y.
constexpr int kHeaderBottom = 90;  // the line 1039 lies here
}  // namespace

CAboutDlg::CAboutDlg(QWidget* parent) : CTextDialog(parent) {
    EnsureGuiResources();
    header_ = QPixmap(QStringLiteral(":/gui/about_header.png"));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    auto* line = new QFrame(this);
    line->setObjectName("1039");
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    line->setGeometry(0, kHeaderBottom, kAboutWidth, 2);

    auto* name = new CTransparentStatic(this);
    name->setObjectName("1030");
    QFont big = name->font();
    big.setPixelSize(22);
    big.setBold(true);
    name->setFont(big);
    name->setStyleSheet("color: white;");
    name->setGeometry(16, 16, 280, 32);
    auto* version = new CTransparentStatic(this);
    version->setObjectName("1045");
    version->setStyleSheet("color: white;");
    version->setGeometry(16, 50, 280, 22);
    version->setText(QString::fromLatin1(kProductVersion));

    auto* copyright = new QLabel(this);
    copyright->setObjectName("1031");
    copyright->hide();  // filled but never shown

    auto* business = new CHyperLink(this);
    business->setObjectName("1033");
    business->SetTarget(QUrl(QStringLiteral("mailto:") + VendorBusinessMail()));
    business->setGeometry(16, kHeaderBottom + 16, 360, 22);
    auto* technic = new CHyperLink(this);
    technic->setObjectName("1032");
    technic->SetTarget(QUrl(QStringLiteral("mailto:") + VendorSupportMail()));
    technic->setGeometry(16, kHeaderBottom + 42, 360, 22);
    auto* site = new CHyperLink(this);
    site->setObjectName("1044");
    site->SetTarget(QUrl(VendorWebSite()));
    site->SetCaption(VendorWebSite());
    site->SetUnderlineOnHover(true);
    site->setGeometry(16, kHeaderBottom + 68, 360, 22);

    auto* ok = new QPushButton(this);
    ok->setObjectName("1");
    ok->setDefault(true);
    // OK sits 14 px from the right edge: x = 400 - 14 - 96 = 290, y = 90 + 100 = 190, inside the
    // fixed 400×232 box set below.
    ok->setGeometry(kAboutWidth - 14 - 96, kHeaderBottom + 100, 96, 28);
    connect(ok, &QPushButton::clicked, this, [this] { done(IDOK); });
    setFixedSize(kAboutWidth, kHeaderBottom + 142);

    name->setText(LookupText(QStringLiteral("IDS_STRING_PRODUCT_NAME"), 124));
    copyright->setText(LookupText(QStringLiteral("IDS_STRING_COPY_RIGHT"), 223));
    business->SetCaption(LookupText(QStringLiteral("IDS_STRING_BUSINESS_SUPPORT"), 224));
    technic->SetCaption(LookupText(QStringLiteral("IDS_STRING_TECHNIC_SUPPORT"), 225));
    ok->setText(LookupText(QStringLiteral("IDS_STRING_OK"), 141));
    // The title appends the product name that was just set on the name label, so the name must be
    // filled before this line.
    setWindowTitle(LookupText(QStringLiteral("IDS_STRING_ABOUT"), 221) + name->text());
    initialised_ = true;
}

// Only the 1030 label, found by the object name set in the constructor, is refreshed; every other
// caption keeps its construction-time text.
void CAboutDlg::RetranslateTexts() {
    // A language switch while the box is open names the version line of the language, which
    // may be empty.
    if (auto* name = Control<QLabel>(this, 1030))
        name->setText(LookupText(QStringLiteral("IDS_STRING_ZELK_VERSION"), 161));
}

void CAboutDlg::paintEvent(QPaintEvent* event) {
    CTextDialog::paintEvent(event);
    QPainter p(this);
    // The base dialog paints first so the pixmap lands on top. The pixmap is stretched to the full
    // width and 89 px high, ending one pixel above the separator at y = 90.
    p.drawPixmap(QRect(0, 0, width(), kHeaderBottom - 1), header_);
}

}  // namespace tessera
