#include "widgets/edit_ex.h"

#include <QAction>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace tessera {
namespace {

// A small eye drawn here, open when the text is shown, crossed out when hidden.
QIcon EyeIcon(bool shown) {
    QPixmap pix(16, 16);
    pix.fill(Qt::transparent);
    QPainter p(&pix);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(60, 60, 60), 1.4));
    QPainterPath eye;
    eye.moveTo(1.5, 8);
    eye.quadTo(8, 1.5, 14.5, 8);
    eye.quadTo(8, 14.5, 1.5, 8);
    p.drawPath(eye);
    p.setBrush(QColor(60, 60, 60));
    p.drawEllipse(QPointF(8, 8), 2.2, 2.2);
    if (!shown) {
        p.setPen(QPen(QColor(180, 30, 30), 1.8));
        p.drawLine(QPointF(2.5, 13.5), QPointF(13.5, 2.5));
    }
    return QIcon(pix);
}

}  // namespace

CEditEx::CEditEx(QWidget* parent) : QLineEdit(parent) {
    setAttribute(Qt::WA_Hover);
    setAutoFillBackground(true);
    UpdateColours();
}

void CEditEx::SetPasswordMode(bool password) {
    setEchoMode(password ? QLineEdit::Password : QLineEdit::Normal);
    if (password && !toggle_) {
        toggle_ = addAction(EyeIcon(false), QLineEdit::TrailingPosition);
        toggle_->setObjectName("showPassword");
        toggle_->setCheckable(true);
        connect(toggle_, &QAction::toggled, this, [this](bool on) { SetTextShown(on); });
    } else if (!password && toggle_) {
        removeAction(toggle_);
        delete toggle_;
        toggle_ = nullptr;
    }
    UpdateToggleIcon();
}

void CEditEx::SetTextShown(bool shown) {
    setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
    if (toggle_ && toggle_->isChecked() != shown) toggle_->setChecked(shown);
    UpdateToggleIcon();
}

void CEditEx::UpdateToggleIcon() {
    if (!toggle_) return;
    toggle_->setIcon(EyeIcon(IsTextShown()));
    toggle_->setToolTip(IsTextShown() ? tr("Hide password") : tr("Show password"));
}

void CEditEx::WipeText() {
    // Overwrite the widget's buffer with as many blanks before clearing it.
    setText(QString(text().size(), QLatin1Char(' ')));
    clear();
}

void CEditEx::focusInEvent(QFocusEvent* event) {
    QLineEdit::focusInEvent(event);
    UpdateColours();
}

void CEditEx::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    UpdateColours();
}

void CEditEx::enterEvent(QEnterEvent* event) {
    hover_ = true;
    UpdateColours();
    QLineEdit::enterEvent(event);
}

void CEditEx::leaveEvent(QEvent* event) {
    hover_ = false;
    UpdateColours();
    QLineEdit::leaveEvent(event);
}

void CEditEx::keyPressEvent(QKeyEvent* event) {
    // A letter that comes out upper case without Shift (or lower case with it) means Caps
    // Lock is on; any other letter means it is off.
    const QString text = event->text();
    if (text.size() == 1 && text[0].isLetter() && text[0].toUpper() != text[0].toLower()) {
        const bool shift = event->modifiers() & Qt::ShiftModifier;
        const bool on = text[0].isUpper() != shift;
        if (on != capsLock_) {
            capsLock_ = on;
            emit capsLockChanged(on);
        }
    } else if (event->key() == Qt::Key_CapsLock && capsLock_) {
        // Pressing Caps Lock again most likely turned it off; the next letter tells for sure.
        capsLock_ = false;
        emit capsLockChanged(false);
    }
    QLineEdit::keyPressEvent(event);
}

void CEditEx::UpdateColours() {
    QPalette pal = palette();
    QColor base = QColor(255, 255, 255);
    if (hasFocus())
        base = QColor(255, 250, 220);
    else if (hover_)
        base = QColor(235, 244, 255);
    if (!isEnabled() || isReadOnly()) base = QColor(240, 240, 240);
    pal.setColor(QPalette::Base, base);
    setPalette(pal);
}

}  // namespace tessera
