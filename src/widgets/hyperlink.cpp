/*
 * A clickable label. A left-button release inside it announces the target through linkActivatedUrl
 * and then hands it to QDesktopServices. Entering and leaving recompute the underline from the
 * hover flag and the hover-only setting.
 */
#include "widgets/hyperlink.h"

#include <QDesktopServices>
#include <QMouseEvent>

namespace tessera {

CHyperLink::CHyperLink(QWidget* parent) : QLabel(parent) {
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, QColor(0, 70, 200));
    setPalette(pal);
    UpdateFont();
}

void CHyperLink::SetCaption(const QString& caption) { setText(caption); }

void CHyperLink::SetTarget(const QUrl& target) {
    target_ = target;
    setToolTip(target.toString());
}

void CHyperLink::SetUnderlineOnHover(bool onHover) {
    underlineOnHover_ = onHover;
    UpdateFont();
}

void CHyperLink::mouseReleaseEvent(QMouseEvent* event) {
    QLabel::mouseReleaseEvent(event);
    // Releases by other buttons, or outside the label, do nothing, so dragging off the link
    // cancels the click.
    if (event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint())) return;
    if (!target_.isValid()) return;
    emit linkActivatedUrl(target_);
    QDesktopServices::openUrl(target_);
}

void CHyperLink::enterEvent(QEnterEvent* event) {
    hover_ = true;
    UpdateFont();
    QLabel::enterEvent(event);
}

void CHyperLink::leaveEvent(QEvent* event) {
    hover_ = false;
    UpdateFont();
    QLabel::leaveEvent(event);
}

void CHyperLink::UpdateFont() {
    QFont f = font();
    // Underlined unless hover-only mode is on and the mouse is away.
    f.setUnderline(!underlineOnHover_ || hover_);
    setFont(f);
}

}  // namespace tessera
