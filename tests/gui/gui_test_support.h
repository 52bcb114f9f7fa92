// Driving the real dialogs in tests: a script of steps, each run on the next modal dialog
// that becomes active (a dialog that comes back after a nested message counts again), and a
// UI port whose window side does nothing.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "dialogs/dialog_port.h"

namespace tessera::test {

// What a step saw: the dialog's class and its explanation (message dialogs) or title.
struct SeenDialog {
    std::string className;
    std::string text;
};

class ModalScript {
public:
    using Step = std::function<void(QWidget*)>;

    ModalScript() {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
        timer_.start();
    }
    ~ModalScript() { timer_.stop(); }

    ModalScript& Then(Step step) {
        steps_.push_back({std::string(), std::move(step)});
        return *this;
    }
    // A step for a dialog of the class (e.g. "tessera::CInformationDlg"); other dialogs that
    // become active meanwhile are left alone.
    ModalScript& Then(const char* className, Step step) {
        steps_.push_back({className, std::move(step)});
        return *this;
    }
    bool Finished() const { return steps_.empty(); }
    const std::vector<SeenDialog>& Seen() const { return seen_; }
    std::string SeenClasses() const {
        std::string out;
        for (const auto& s : seen_) out += s.className + " ";
        return out;
    }

    // Runs the event loop until every step ran or `ms` passed.
    bool WaitFinished(int ms = 10000) {
        QElapsedTimer t;
        t.start();
        while (!Finished() && t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
        return Finished();
    }

private:
    void Poll() {
        QWidget* active = QApplication::activeModalWidget();
        if (active == last_) return;
        last_ = active;
        if (!active || steps_.empty() || !active->isVisible()) return;
        if (!steps_.front().className.empty() && steps_.front().className != active->metaObject()->className())
            return;
        Step step = std::move(steps_.front().step);
        steps_.pop_front();
        SeenDialog seen{active->metaObject()->className(), {}};
        if (auto* label = active->findChild<QLabel*>("1001")) seen.text = label->text().toStdString();
        else seen.text = active->windowTitle().toStdString();
        seen_.push_back(seen);
        step(active);
    }

    QTimer timer_;
    QPointer<QWidget> last_;
    struct Entry {
        std::string className;
        Step step;
    };
    std::deque<Entry> steps_;
    std::vector<SeenDialog> seen_;
};

// Clicks a control by number once the current event has been handled (a click that opens
// a modal dialog must not run inside the script's timer).
inline void Click(QWidget* dialog, int number) {
    auto* button = dialog->findChild<QAbstractButton*>(QString::number(number));
    ASSERT_NE(button, nullptr) << "no button " << number << " in " << dialog->metaObject()->className();
    QTimer::singleShot(0, button, &QAbstractButton::click);
}

inline void Type(QWidget* dialog, int number, const QString& text) {
    auto* edit = dialog->findChild<QLineEdit*>(QString::number(number));
    ASSERT_NE(edit, nullptr) << "no edit " << number;
    edit->setText(text);
}

inline QString TextOf(QWidget* dialog, int number) {
    if (auto* label = dialog->findChild<QLabel*>(QString::number(number))) return label->text();
    if (auto* edit = dialog->findChild<QLineEdit*>(QString::number(number))) return edit->text();
    if (auto* button = dialog->findChild<QAbstractButton*>(QString::number(number))) return button->text();
    return {};
}

// The dialog side of the port with a window side that does nothing.
class TestPort : public CDialogPort {
public:
    bool RecoveryRequested() override { return false; }
    void HideToTray() override {}
    void RemoveTrayIcon() override {}
    void ShowBalloon(const QString&, const QString&, int) override {}
    void OpenDriveRoot(int, const QString&) override {}
    bool OpenHelpFile(const QString&) override { return false; }
    void OpenUrl(const QString&) override {}
    bool StartDiskWatch(char) override { return false; }
    void StopDiskWatch() override {}
    void EndMainWindow(int code) override { ended = code; }
    void PostQuit(int code) override { quit = code; }
    int ended = 0;
    int quit = 0;
};

}  // namespace tessera::test
