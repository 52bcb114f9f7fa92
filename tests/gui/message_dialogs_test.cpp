// The four message dialogs: sized to the explanation with the buttons 13 pixels below it,
// More unfolding and folding the error dialog, defaults from the language, results.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <memory>

#include "dialogs/message_dialogs.h"
#include "dialogs/small_dialogs.h"
#include "widgets/hyperlink.h"
#include "gui_test_support.h"
#include "lang/language_manager.h"

namespace tessera {
namespace {

using test::Click;
using test::ModalScript;
using test::TextOf;

// Looks a button up by the number used as its object name; the result is nullptr when no child
// carries that name.
QPushButton* Button(QWidget* w, int number) { return w->findChild<QPushButton*>(QString::number(number)); }

// Every button stands 13 pixels below the explanation; the window ends 13 below the buttons.
void ExpectLayout(const CMessageDlgBase& dlg) {
    // The explanation's geometry is read once and every matching button is measured against its
    // bottom edge: a label at y 20 and 40 pixels high puts each button at y 73.
    const QRect text = dlg.Explanation()->geometry();
    for (QPushButton* b : dlg.findChildren<QPushButton*>()) {
        // Only the four object names the tests below use for More, OK, Yes and No are checked, so
        // any other push button in a dialog is left out of the layout rule.
        if (b->objectName() == "1058" || b->objectName() == "1020" || b->objectName() == "1054" ||
            b->objectName() == "1055")
            EXPECT_EQ(b->y(), text.y() + text.height() + 13) << b->objectName().toStdString();
    }
    EXPECT_EQ(dlg.height(), dlg.ButtonsBottom() + 13);
}

// One short and one tall dialog of each of the four kinds are built in the same order, so index i
// pairs two dialogs of the same class; the tall text is either ten written lines or 120 words that
// must wrap.
TEST(MessageDialogs, EachSizesItselfToItsExplanation) {
    // Nine "line\n" plus a final "line" gives exactly ten lines with no trailing newline.
    const QString tenLines = QStringLiteral("line\n").repeated(9) + QStringLiteral("line");
    const QString longWord = QStringLiteral("word ").repeated(120);
    std::vector<std::unique_ptr<CMessageDlgBase>> shortOnes, tallOnes;
    shortOnes.emplace_back(new CErrorDlg("Short."));
    shortOnes.emplace_back(new CWarningDlg("Short."));
    shortOnes.emplace_back(new CInformationDlg("Short."));
    shortOnes.emplace_back(new CConfirmationDlg("Short."));
    tallOnes.emplace_back(new CErrorDlg(tenLines));
    tallOnes.emplace_back(new CWarningDlg(longWord));
    tallOnes.emplace_back(new CInformationDlg(tenLines));
    tallOnes.emplace_back(new CConfirmationDlg(longWord));
    for (size_t i = 0; i < shortOnes.size(); ++i) {
        SCOPED_TRACE(shortOnes[i]->metaObject()->className());
        auto* header = shortOnes[i]->findChild<QLabel*>("1057");
        ASSERT_NE(header, nullptr);
        EXPECT_FALSE(header->pixmap().isNull());  // the picture is compiled in
        ExpectLayout(*shortOnes[i]);
        ExpectLayout(*tallOnes[i]);
        // Heights are compared in units of the label font's line spacing, so the checks do not
        // depend on the font; a one-line text may exceed one line by at most 2 pixels.
        const int lineHeight = shortOnes[i]->Explanation()->fontMetrics().lineSpacing();
        EXPECT_LE(shortOnes[i]->Explanation()->height(), lineHeight + 2);
        // Tall explanations must reach at least 8 lines, leaving slack below the ten written: with
        // 15-pixel lines the label needs 120 pixels and the tall window must be more than 105
        // pixels taller than the short one.
        EXPECT_GE(tallOnes[i]->Explanation()->height(), 8 * lineHeight);
        EXPECT_GT(tallOnes[i]->height(), shortOnes[i]->height() + 7 * lineHeight);
    }
}

// The second argument is the More text; given it, the More button starts enabled and the dialog
// starts folded.
TEST(MessageDialogs, ErrorMoreUnfoldsAndFoldsAgain) {
    CErrorDlg dlg("The help file is missing.", "/usr/share/doc/tessera/Wardn.1033.html");
    QPushButton* more = Button(&dlg, 1058);
    auto* separator = dlg.findChild<QFrame*>("1060");
    auto* moreText = dlg.findChild<QLabel*>("1059");
    ASSERT_TRUE(more && separator && moreText);
    EXPECT_TRUE(more->isEnabled());
    EXPECT_EQ(more->text(), "More >>");
    EXPECT_FALSE(dlg.IsExpanded());
    // The folded size is kept so that folding again can be shown to restore width and height
    // exactly, not merely some smaller height.
    const QSize collapsed = dlg.size();
    // Collapsed: the more text lies below the window's edge.
    EXPECT_GE(moreText->y(), dlg.height());

    more->click();
    EXPECT_TRUE(dlg.IsExpanded());
    EXPECT_EQ(more->text(), "<< More");
    EXPECT_FALSE(separator->isHidden());
    // Unfolded, the separator sits 13 pixels below the buttons, the More text 14 pixels below the
    // separator's top (27 below the buttons) and the window ends 13 below that text.
    EXPECT_EQ(separator->y(), dlg.ButtonsBottom() + 13);
    EXPECT_EQ(moreText->y(), dlg.ButtonsBottom() + 27);
    EXPECT_EQ(dlg.height(), moreText->y() + moreText->height() + 13);
    EXPECT_GT(dlg.height(), collapsed.height());

    more->click();
    EXPECT_FALSE(dlg.IsExpanded());
    EXPECT_EQ(more->text(), "More >>");
    EXPECT_TRUE(separator->isHidden());
    EXPECT_EQ(dlg.size(), collapsed);
}

TEST(MessageDialogs, ErrorWithoutMoreTextCannotUnfold) {
    CErrorDlg dlg("Format failed.");
    // With no More text the button is still there but disabled.
    EXPECT_FALSE(Button(&dlg, 1058)->isEnabled());
}

// Built with only an explanation, each dialog must take its title and button texts from the
// language table under the keys shown; the same LookupText calls produce the expected values.
TEST(MessageDialogs, EmptyArgumentsTakeTheLanguageTexts) {
    CErrorDlg error("x");
    EXPECT_EQ(TextOf(&error, 1009), LookupText("IDS_STRING_ERROR_TITLE", 139));
    EXPECT_EQ(TextOf(&error, 1020), LookupText("IDS_STRING_OK", 141));
    CWarningDlg warning("x");
    EXPECT_EQ(TextOf(&warning, 1009), LookupText("IDS_STRING_WARNING", 263));
    CInformationDlg info("x");
    EXPECT_EQ(TextOf(&info, 1009), LookupText("IDS_STRING_INFORMATION_TILE", 144));
    CConfirmationDlg confirm("x");
    EXPECT_EQ(TextOf(&confirm, 1009), LookupText("IDS_STRING_CONFIRM_TILE", 257));
    EXPECT_EQ(TextOf(&confirm, 1054), LookupText("IDS_STRING_YES", 150));
    EXPECT_EQ(TextOf(&confirm, 1055), LookupText("IDS_STRING_NO", 151));
    // Given texts win; the caption argument does not show.
    CConfirmationDlg given("x", "Title", "Caption", "Do it", "Leave it");
    EXPECT_EQ(TextOf(&given, 1009), "Title");
    EXPECT_EQ(TextOf(&given, 1054), "Do it");
    EXPECT_NE(given.windowTitle(), "Caption");
    EXPECT_EQ(given.windowTitle(), LookupText("IDS_STRING_PRODUCT_NAME", 124));
}

// Each case performs one scripted action on a modal confirmation and expects exec() to return its
// code: 6 for Yes, 7 for No, 2 for both Esc and the close box.
TEST(MessageDialogs, ConfirmationResults) {
    struct Case {
        const char* name;
        std::function<void(QWidget*)> act;
        int expected;
    } cases[] = {
        {"Yes", [](QWidget* w) { Click(w, 1054); }, 6},
        {"No", [](QWidget* w) { Click(w, 1055); }, 7},
        {"Esc", [](QWidget* w) { QTimer::singleShot(0, w, [w] { QTest::keyClick(w, Qt::Key_Escape); }); }, 2},
        {"close box", [](QWidget* w) { QTimer::singleShot(0, w, [w] { w->close(); }); }, 2},
    };
    // Esc and close are posted with a zero-delay timer rather than run inside the script step, so
    // they reach the dialog from its own event loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModalScript script;
        script.Then(c.act);
        CConfirmationDlg dlg("Continue?");
        EXPECT_EQ(dlg.exec(), c.expected);
        // Finished() confirms the scripted step was consumed, so a dialog that ended by itself
        // cannot pass.
        EXPECT_TRUE(script.Finished());
    }
    // The OK dialogs end with 1 on OK and 2 on Esc.
    for (int esc = 0; esc < 2; ++esc) {
        ModalScript script;
        script.Then([esc](QWidget* w) {
            // A warning dialog stands in for the OK-only dialogs: OK is clicked directly, Esc is
            // posted through a timer as above.
            if (esc) QTimer::singleShot(0, w, [w] { QTest::keyClick(w, Qt::Key_Escape); });
            else Click(w, 1020);
        });
        CWarningDlg dlg("Careful.");
        EXPECT_EQ(dlg.exec(), esc ? 2 : 1);
    }
}

// The letters are given as E then D; the list must hold both, preselect D and show it as "D:\\".
TEST(SmallDialogs, ChooseDiskListsSortedAndPreselectsTheFirst) {
    ModalScript script;
    QString first;
    script.Then([&](QWidget* w) {
        auto* list = w->findChild<QComboBox*>("1159");
        first = list->currentText();
        EXPECT_EQ(list->count(), 2);
        Click(w, 1);
    });
    CSelectDiskDlg dlg({'E', 'D'});
    EXPECT_EQ(dlg.exec(), 1);
    EXPECT_EQ(first, "D:\\");
    EXPECT_EQ(dlg.ChosenLetter(), 'D');

    ModalScript cancel;
    cancel.Then([](QWidget* w) { Click(w, 2); });
    CSelectDiskDlg cancelled({'E', 'D'});
    EXPECT_EQ(cancelled.exec(), 2);
    // Cancelling with 2 leaves ChosenLetter at 0, while accepting with 1 reports the preselected
    // letter.
    EXPECT_EQ(cancelled.ChosenLetter(), 0);
}

TEST(SmallDialogs, AboutBoxVersionLinksAndTitle) {
    CAboutDlg about;
    EXPECT_EQ(TextOf(&about, 1045), "1.3.8.2093");
    EXPECT_EQ(TextOf(&about, 1030), LookupText("IDS_STRING_PRODUCT_NAME", 124));
    EXPECT_EQ(about.windowTitle(), LookupText("IDS_STRING_ABOUT", 221) + LookupText("IDS_STRING_PRODUCT_NAME", 124));
    EXPECT_EQ(about.findChild<CHyperLink*>("1033")->Target().toString(), "mailto:" + VendorBusinessMail());
    EXPECT_EQ(about.findChild<CHyperLink*>("1032")->Target().toString(), "mailto:" + VendorSupportMail());
    EXPECT_EQ(about.findChild<CHyperLink*>("1044")->Target().toString(), VendorWebSite());
    // isVisibleTo checks the label against the dialog itself, so the hidden state is tested
    // without showing the box.
    EXPECT_FALSE(about.findChild<QLabel*>("1031")->isVisibleTo(&about));
}

}  // namespace
}  // namespace tessera
