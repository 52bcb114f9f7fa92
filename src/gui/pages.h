// The main window's pages: the welcome page (which drive is the USB disk, which is the
// protected area) and the options page (the read-only option of the disk's settings).
#pragma once

#include <QWidget>

#include <cstdint>

class QCheckBox;
class QLineEdit;
class QLabel;
class QPushButton;

namespace tessera {

class UiPort;

// Base of both pages: swallows Escape, never lets Enter press a page button, re-reads its
// texts on the language-changed event.
class CPageDlg : public QWidget {
    Q_OBJECT
public:
    explicit CPageDlg(QWidget* parent = nullptr);
    virtual void RetranslateTexts() {}

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};

class CPageWelcome : public CPageDlg {
    Q_OBJECT
public:
    CPageWelcome(char usbLetter, char protectedLetter, QWidget* parent = nullptr);
    void RetranslateTexts() override;
    // Adds where the drives can be browsed ("X:\  (path)") once that is known.
    void ShowDriveRoots(const QString& usbRoot, const QString& protectedRoot);

private:
    char usbLetter_;
    char protectedLetter_;
};

class CPageOption : public CPageDlg {
    Q_OBJECT
public:
    // `main` receives the select-page event when the page is done.
    CPageOption(UiPort& ui, QWidget* main, QWidget* parent = nullptr);
    void RetranslateTexts() override;

    void OnOk();
    void OnCancel();

private:
    UiPort& ui_;
    QWidget* main_;
    QCheckBox* readOnly1157_;
    // Working copy, loaded when the page window is made.
    bool readOnly_ = false;
    bool limitsEnabled_ = false;
    uint32_t optionValue_ = 0;
    int32_t minutes_ = 0;
    uint32_t count_ = 0;
    bool bits_[5] = {};
};

}  // namespace tessera
