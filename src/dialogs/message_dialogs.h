// The four message dialogs: a header picture with a bold title over it, a line, the word-wrapped
// explanation and the buttons, sized to the explanation. Empty arguments take the language's
// texts. Results: OK 1, Yes 6, No 7, Esc or the close box 2.
#pragma once

#include <QString>

#include "widgets/language_events.h"

class QFrame;
class QLabel;
class QPushButton;

namespace tessera {

class CTransparentStatic;

class CMessageDlgBase : public CTextDialog {
    Q_OBJECT
public:
    // Pixels between the explanation and the buttons, and below the buttons.
    static constexpr int kGap = 13;
    static constexpr int kWidth = 360;
    static constexpr int kHeaderHeight = 60;
    static constexpr int kMargin = 14;
    static constexpr int kExplanationTop = 72;
    static constexpr int kButtonWidth = 96;
    static constexpr int kButtonHeight = 26;

    QLabel* Explanation() const { return explanation_; }
    // Bottom edge of the buttons, in the dialog's coordinates.
    int ButtonsBottom() const;

public slots:
    void reject() override;  // Esc and the close box: IDCANCEL

protected:
    CMessageDlgBase(const QString& headerPicture, QWidget* parent);
    // Texts into the controls, the title font, the layout and the window caption.
    void Open(const QString& title, const QString& explanation);
    QPushButton* AddButton(int number, const QString& text, int result);
    virtual void Layout();

    QList<QPushButton*> buttons_;

private:
    CTransparentStatic* title_ = nullptr;
    QLabel* explanation_ = nullptr;
};

class CErrorDlg : public CMessageDlgBase {
    Q_OBJECT
public:
    explicit CErrorDlg(const QString& explanation, const QString& more = {},
                       const QString& title = {}, const QString& caption = {},
                       const QString& okText = {}, const QString& moreText = {},
                       QWidget* parent = nullptr);

    bool IsExpanded() const { return expanded_; }
    // The More button's action.
    void ToggleMore();

protected:
    void Layout() override;

private:
    void UpdateMoreButton();

    QString moreLabel_;
    bool expanded_ = false;
    QPushButton* more_ = nullptr;
    QLabel* moreText_ = nullptr;
    QFrame* moreSeparator_ = nullptr;
};

class CInformationDlg : public CMessageDlgBase {
    Q_OBJECT
public:
    explicit CInformationDlg(const QString& explanation, const QString& caption = {},
                             const QString& title = {}, const QString& okText = {},
                             QWidget* parent = nullptr);
};

class CWarningDlg : public CMessageDlgBase {
    Q_OBJECT
public:
    explicit CWarningDlg(const QString& explanation, const QString& caption = {},
                         const QString& title = {}, const QString& okText = {},
                         QWidget* parent = nullptr);
};

class CConfirmationDlg : public CMessageDlgBase {
    Q_OBJECT
public:
    explicit CConfirmationDlg(const QString& explanation, const QString& title = {},
                              const QString& caption = {}, const QString& yesText = {},
                              const QString& noText = {}, QWidget* parent = nullptr);
};

}  // namespace tessera
