// The choose-disk dialog and the about box.
#pragma once

#include <QPixmap>
#include <QString>

#include <vector>

#include "widgets/language_events.h"

class QComboBox;

namespace tessera {

inline constexpr const char* kProductVersion = "1.3.8.2093";

// The vendor's addresses, settings of the build.
QString VendorWebSite();
QString VendorBusinessMail();
QString VendorSupportMail();
QString VendorName();

// Several USB disks: a sorted list of "X:\" entries, the first selected. After IDOK,
// ChosenLetter() is the first character of the chosen entry (0 when it was empty).
class CSelectDiskDlg : public CTextDialog {
    Q_OBJECT
public:
    explicit CSelectDiskDlg(const std::vector<char>& candidates, QWidget* parent = nullptr);
    char ChosenLetter() const { return chosen_; }

public slots:
    void accept() override;
    void reject() override;

private:
    QComboBox* list1159_;
    char chosen_ = 0;
};

class CAboutDlg : public CTextDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget* parent = nullptr);
    void RetranslateTexts() override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool initialised_ = false;
    QPixmap header_;
};

}  // namespace tessera
