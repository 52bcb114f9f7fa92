// An edit field coloured by focus and hover, used for the password fields. As a password
// field it carries an eye button that shows or hides the text, and it notices a Caps Lock
// that is on from the letters typed.
#pragma once

#include <QLineEdit>

class QAction;

namespace tessera {

class CEditEx : public QLineEdit {
    Q_OBJECT
public:
    explicit CEditEx(QWidget* parent = nullptr);

    // Hidden text with a show/hide button; false gives a plain edit.
    void SetPasswordMode(bool password);
    bool IsTextShown() const { return echoMode() == QLineEdit::Normal; }
    void SetTextShown(bool shown);
    // Whether the last letter typed here showed Caps Lock on.
    bool CapsLockSeen() const { return capsLock_; }

    // Wipes the text buffer before it is dropped, so the typed secret does not linger.
    void WipeText();

signals:
    void capsLockChanged(bool on);

protected:
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void UpdateColours();
    void UpdateToggleIcon();

    QAction* toggle_ = nullptr;
    bool hover_ = false;
    bool capsLock_ = false;
};

}  // namespace tessera
