/*
 * Walks a window's widget tree, plus any top-level window that has the window in its parent chain,
 * to set the layout direction and send the language-changed event. CTextDialog answers that event
 * by re-reading its texts.
 */
#include "widgets/language_events.h"

#include <QApplication>
#include <QSet>
#include <QWidget>

namespace tessera {
namespace {

void Collect(QWidget* widget, QList<QWidget*>& out, QSet<QWidget*>& seen) {
    // The seen set stops a widget reached both as a child and as an owned top-level from being
    // listed, and so notified, twice.
    if (!widget || seen.contains(widget)) return;
    seen.insert(widget);
    out.append(widget);
    for (QObject* child : widget->children())
        if (auto* w = qobject_cast<QWidget*>(child)) Collect(w, out, seen);
}

}  // namespace

void ApplyLayoutDirection(QWidget* window, bool rightToLeft) {
    if (!window) return;
    QList<QWidget*> reached;
    QSet<QWidget*> seen;
    Collect(window, reached, seen);
    // Owned top-level windows (dialogs opened over the main window) and theirs in turn.
    for (QWidget* top : QApplication::topLevelWidgets())
        for (QWidget* p = top->parentWidget(); p; p = p->parentWidget())
            if (p == window) {
                Collect(top, reached, seen);
                break;
            }
    const Qt::LayoutDirection dir = rightToLeft ? Qt::RightToLeft : Qt::LeftToRight;
    for (QWidget* w : reached) {
        if (w->layoutDirection() != dir) w->setLayoutDirection(dir);
        // Sent, not posted, so each widget re-reads its texts before this call returns; parents
        // come before their children.
        QEvent changed(kLanguageChangedEvent);
        QCoreApplication::sendEvent(w, &changed);
    }
}

CTextDialog::CTextDialog(QWidget* parent) : QDialog(parent) {}

bool CTextDialog::event(QEvent* event) {
    if (event->type() == kLanguageChangedEvent) {
        RetranslateTexts();
        return true;
    }
    return QDialog::event(event);
}

}  // namespace tessera
