/*
 * Feeds the random pool from an application-wide event filter. Install puts the filter on qApp.
 * From then on, eventFilter turns each mouse move, press, release or double-click on a widget, and
 * each key press or release, into a pool record stamped with the pool's tick count. Seen drops the
 * repeat passes of one event as it travels up to parent widgets. The filter never consumes
 * anything.
 */
#include "gui/random_pool_feed.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWidget>

#include "engine/random_pool.h"

namespace tessera {

bool RandomPoolFeed::Seen(const QEvent* event, quint64 timestamp) {
    // An event counts as already fed only when pointer, type and timestamp all match the previous
    // call.
    if (event == last_ && event->type() == lastType_ && timestamp == lastTimestamp_) return true;
    last_ = event;
    lastType_ = event->type();
    lastTimestamp_ = timestamp;
    return false;
}

void RandomPoolFeed::Install() { qApp->installEventFilter(this); }

bool RandomPoolFeed::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::MouseMove:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick: {
            auto* me = static_cast<QMouseEvent*>(event);
            // Receivers that are not widgets are skipped, because the cast to QWidget below is
            // only valid for widgets.
            if (!watched->isWidgetType() || Seen(event, me->timestamp())) break;
            const QPoint pos = me->globalPosition().toPoint();
            auto* widget = static_cast<QWidget*>(watched);
            // The top-level window's address, truncated to its low 32 bits, fills the record's
            // window field.
            const auto window = static_cast<uint32_t>(reinterpret_cast<quintptr>(widget->window()));
            uint8_t record[20];
            // Hit-test code 1: the client area.
            MakeMouseEventRecord(pos.x(), pos.y(), window, 1, static_cast<uint32_t>(me->timestamp()), record);
            PoolAddMouseEvent(record, PoolTickCount());
            ++fed_;
            break;
        }
        case QEvent::KeyPress:
        case QEvent::KeyRelease: {
            auto* ke = static_cast<QKeyEvent*>(event);
            if (Seen(event, ke->timestamp())) break;
            const bool released = event->type() == QEvent::KeyRelease;
            const bool alt = ke->modifiers() & Qt::AltModifier;
            const uint16_t repeat = ke->isAutoRepeat() ? 2 : 1;
            // Only the low byte of the native scan code goes into the key word.
            PoolAddKeyEvent(MakeKeyEventWord(ke->nativeScanCode() & 0xFF, released, alt, repeat), PoolTickCount());
            ++fed_;
            break;
        }
        default:
            break;
    }
    // Handing back the base class's result lets every event go on to its receiver unchanged.
    return QObject::eventFilter(watched, event);
}

}  // namespace tessera
