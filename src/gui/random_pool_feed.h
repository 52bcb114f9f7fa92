// Feeds the random pool with the keyboard and mouse events of every window of the program.
#pragma once

#include <QObject>

namespace tessera {

class RandomPoolFeed : public QObject {
    Q_OBJECT
public:
    explicit RandomPoolFeed(QObject* parent = nullptr) : QObject(parent) {}
    // Installs the filter on the application.
    void Install();
    int eventsFed() const { return fed_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    int fed_ = 0;
    // An event that bubbles up to parents passes the filter again: count it once.
    bool Seen(const QEvent* event, quint64 timestamp);
    const QEvent* last_ = nullptr;
    int lastType_ = 0;
    quint64 lastTimestamp_ = 0;
};

}  // namespace tessera
