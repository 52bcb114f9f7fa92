// The program's private window events and the right-to-left switch of a window tree.
#pragma once

#include <QDialog>
#include <QEvent>

namespace tessera {

// Show page number `page` of the main window (posted by the options page when it is done).
inline constexpr QEvent::Type kSelectPageEvent = QEvent::Type(0x8064);
// Re-read the window's texts (sent to every window reached by a language switch).
inline constexpr QEvent::Type kLanguageChangedEvent = QEvent::Type(0x8069);

class SelectPageEvent : public QEvent {
public:
    explicit SelectPageEvent(int page) : QEvent(kSelectPageEvent), page_(page) {}
    int page() const { return page_; }

private:
    int page_;
};

// Gives `window`, all its descendants and every top-level window whose parent is `window`
// the layout direction (right to left when `rightToLeft`), and sends each of them the
// language-changed event so that it re-reads its texts.
void ApplyLayoutDirection(QWidget* window, bool rightToLeft);

// A dialog that re-reads its texts on the language-changed event.
class CTextDialog : public QDialog {
    Q_OBJECT
public:
    explicit CTextDialog(QWidget* parent = nullptr);
    // Puts the current language's texts into the controls.
    virtual void RetranslateTexts() {}

protected:
    bool event(QEvent* event) override;
};

// Finds the child whose object name is a control number, e.g. Control<QPushButton>(w, 1020).
template <typename T>
T* Control(const QObject* parent, int number) {
    return parent->findChild<T*>(QString::number(number));
}

}  // namespace tessera
