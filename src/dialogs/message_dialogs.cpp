/*
 * Builds the message dialogs with fixed pixel geometry instead of layouts. The base places a
 * header picture with the title over it, a separator and the word-wrapped explanation; a subclass
 * adds its buttons with AddButton and then calls Open, which sets the texts, lines the buttons up
 * along the right edge and calls Layout to size the dialog to the explanation's wrapped height.
 * CErrorDlg extends Layout to place its More button and a details text below the buttons, and
 * grows the dialog only while the details are expanded.
 */
#include "dialogs/message_dialogs.h"

#include <QFrame>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>

#include "dialogs/gui_resources.h"
#include "lang/language_manager.h"
#include "widgets/transparent_static.h"

namespace tessera {
namespace {

// A non-empty argument wins; an empty one is replaced by the language text for the key, with the
// number as its fallback.
QString Or(const QString& given, const char* key, int fallback) {
    return given.isEmpty() ? LookupText(QString::fromLatin1(key), fallback) : given;
}

// The window caption of every message dialog: the product's short name, else its name.
QString Caption() {
    QString text = LookupText(QStringLiteral("IDS_STRING_PRODUCT_NAME_BASIC"), 271);
    if (text.isEmpty()) text = LookupText(QStringLiteral("IDS_STRING_PRODUCT_NAME"), 124);
    return text;
}

QLabel* WrappedLabel(QWidget* parent, int number) {
    auto* label = new QLabel(parent);
    // The control's number becomes its object name, which is how controls are looked up by number.
    label->setObjectName(QString::number(number));
    label->setWordWrap(true);
    // Plain text keeps characters such as '<' in a message from being read as markup, and
    // selection lets the user copy the message.
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

QFrame* Line(QWidget* parent, int number) {
    auto* line = new QFrame(parent);
    line->setObjectName(QString::number(number));
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// Height the label's word-wrapped text needs at its width.
int TextHeight(const QLabel* label) {
    // An empty text takes no height, so the buttons sit kGap below the explanation's top.
    if (label->text().isEmpty()) return 0;
    return label->heightForWidth(label->width());
}

}  // namespace

CMessageDlgBase::CMessageDlgBase(const QString& headerPicture, QWidget* parent)
    : CTextDialog(parent) {
    EnsureGuiResources();
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    auto* header = new QLabel(this);
    header->setObjectName("1057");
    header->setPixmap(QPixmap(headerPicture));
    header->setScaledContents(true);
    header->setGeometry(0, 0, kWidth, kHeaderHeight);

    title_ = new CTransparentStatic(this);
    title_->setObjectName("1009");
    title_->setTextFormat(Qt::PlainText);
    // Title width is 360 - 28 - 60 = 272, which leaves a header-high strip at the right edge
    // uncovered.
    title_->setGeometry(kMargin, 0, kWidth - 2 * kMargin - kHeaderHeight, kHeaderHeight);
    title_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    Line(this, 1056)->setGeometry(0, kHeaderHeight, kWidth, 2);
    explanation_ = WrappedLabel(this, 1001);
    explanation_->setGeometry(kMargin, kExplanationTop, kWidth - 2 * kMargin, 20);
}

QPushButton* CMessageDlgBase::AddButton(int number, const QString& text, int result) {
    auto* button = new QPushButton(text, this);
    button->setObjectName(QString::number(number));
    // Each button ends the dialog with its own result code, so the caller reads the pressed button
    // from exec().
    connect(button, &QPushButton::clicked, this, [this, result] { done(result); });
    buttons_.append(button);
    return button;
}

void CMessageDlgBase::Open(const QString& title, const QString& explanation) {
    title_->setText(title);
    QFont font = title_->font();
    font.setPixelSize(20);
    font.setBold(true);
    title_->setFont(font);
    explanation_->setText(explanation);
    // Buttons at the right edge, in the order added.
    int x = kWidth - kMargin;
    // Placed right to left, so the last button added is the rightmost. With Yes and No: x starts
    // at 346, No spans 250–346, then x becomes 242 and Yes spans 146–242.
    for (int i = buttons_.size() - 1; i >= 0; --i) {
        x -= kButtonWidth;
        buttons_[i]->setGeometry(x, 0, kButtonWidth, kButtonHeight);
        x -= 8;
    }
    Layout();
    setWindowTitle(Caption());
    Layout();
    // The first button added (OK, or Yes in the confirmation) answers Enter.
    if (!buttons_.isEmpty()) buttons_.first()->setDefault(true);
}

int CMessageDlgBase::ButtonsBottom() const {
    // QRect::bottom() is top + height - 1, so the +1 gives the first pixel below.
    return buttons_.isEmpty() ? explanation_->geometry().bottom() + 1 : buttons_.first()->geometry().bottom() + 1;
}

void CMessageDlgBase::Layout() {
    QRect r = explanation_->geometry();
    r.setHeight(TextHeight(explanation_));
    explanation_->setGeometry(r);
    // Example: the explanation starts at 72 and wraps to 40 pixels, so the buttons start at 72 +
    // 40 + 13 = 125, end at 151, and the dialog is 151 + 13 = 164 high.
    const int top = r.top() + r.height() + kGap;
    for (QPushButton* b : buttons_) b->move(b->x(), top);
    setFixedSize(kWidth, ButtonsBottom() + kGap);
}

// Esc and the close box give 2, so no Cancel button is needed.
void CMessageDlgBase::reject() { done(2); }

// --- CErrorDlg -----------------------------------------------------------------------------

CErrorDlg::CErrorDlg(const QString& explanation, const QString& more, const QString& title,
                     const QString& caption, const QString& okText, const QString& moreText,
                     QWidget* parent)
    : CMessageDlgBase(QStringLiteral(":/gui/header_error.png"), parent) {
    Q_UNUSED(caption);  // the caption is replaced when the dialog opens
    moreLabel_ = Or(moreText, "IDS_STRING_MORE", 142);
    // More at the left, OK at the right edge.
    more_ = new QPushButton(this);
    more_->setObjectName("1058");
    // With auto-default off, Enter still presses OK rather than More.
    more_->setAutoDefault(false);
    connect(more_, &QPushButton::clicked, this, &CErrorDlg::ToggleMore);
    // More is not added through AddButton, so it is kept out of the right-edge placement and the
    // default-button choice; Layout moves it to the buttons' row instead.
    AddButton(1020, Or(okText, "IDS_STRING_OK", 141), 1);
    moreSeparator_ = Line(this, 1060);
    moreSeparator_->hide();
    moreText_ = WrappedLabel(this, 1059);
    moreText_->setText(more);
    UpdateMoreButton();
    // With no details text, More stays disabled.
    more_->setEnabled(!more.isEmpty());
    more_->setGeometry(kMargin, 0, kButtonWidth + 20, kButtonHeight);
    Open(Or(title, "IDS_STRING_ERROR_TITLE", 139), explanation);
}

void CErrorDlg::UpdateMoreButton() {
    more_->setText(expanded_ ? QStringLiteral("<< %1").arg(moreLabel_)
                             : QStringLiteral("%1 >>").arg(moreLabel_));
}

void CErrorDlg::ToggleMore() {
    expanded_ = !expanded_;
    UpdateMoreButton();
    moreSeparator_->setVisible(expanded_);
    Layout();
}

void CErrorDlg::Layout() {
    CMessageDlgBase::Layout();
    // buttons_ holds only OK here, so More takes OK's vertical position.
    more_->move(more_->x(), buttons_.first()->y());
    const int bottom = ButtonsBottom();
    moreSeparator_->setGeometry(kMargin, bottom + kGap, kWidth - 2 * kMargin, 1);
    // The separator sits kGap (13) below the buttons and the details start 27 below them, 14 under
    // the separator, at least 10 pixels high.
    moreText_->setGeometry(kMargin, bottom + 27, kWidth - 2 * kMargin, 10);
    moreText_->resize(moreText_->width(), std::max(10, TextHeight(moreText_)));
    // The details label is never hidden; while collapsed, the base layout's fixed height simply
    // leaves it outside the dialog.
    if (expanded_) setFixedSize(kWidth, moreText_->geometry().bottom() + 1 + kGap);
}

// --- The other three -------------------------------------------------------------------------

CInformationDlg::CInformationDlg(const QString& explanation, const QString& caption,
                                 const QString& title, const QString& okText, QWidget* parent)
    : CMessageDlgBase(QStringLiteral(":/gui/header_info.png"), parent) {
    Q_UNUSED(caption);
    AddButton(1020, Or(okText, "IDS_STRING_OK", 141), 1);
    Open(Or(title, "IDS_STRING_INFORMATION_TILE", 144), explanation);
}

CWarningDlg::CWarningDlg(const QString& explanation, const QString& caption,
                         const QString& title, const QString& okText, QWidget* parent)
    : CMessageDlgBase(QStringLiteral(":/gui/header_warning.png"), parent) {
    Q_UNUSED(caption);
    AddButton(1020, Or(okText, "IDS_STRING_OK", 141), 1);
    Open(Or(title, "IDS_STRING_WARNING", 263), explanation);
}

CConfirmationDlg::CConfirmationDlg(const QString& explanation, const QString& title,
                                   const QString& caption, const QString& yesText,
                                   const QString& noText, QWidget* parent)
    : CMessageDlgBase(QStringLiteral(":/gui/header_confirm.png"), parent) {
    Q_UNUSED(caption);
    AddButton(1054, Or(yesText, "IDS_STRING_YES", 150), 6);
    AddButton(1055, Or(noText, "IDS_STRING_NO", 151), 7);
    Open(Or(title, "IDS_STRING_CONFIRM_TILE", 257), explanation);
    // Centred on the screen rather than over its owner.
    if (QScreen* screen = this->screen()) {
        QRect g = geometry();
        g.moveCenter(screen->availableGeometry().center());
        move(g.topLeft());
    }
}

}  // namespace tessera
