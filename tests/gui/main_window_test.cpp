// The main window without a disk: the language switch re-labelling the bars and the open page
// (and turning the layout right to left), the language sub-menu, the options page's Cancel
// and OK, and the keys the window swallows.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QFile>
#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <QSystemTrayIcon>
#include <QToolBar>

#include <cstring>

#include "app/settings_record.h"
#include "gui/main_window.h"
#include "engine/random_pool.h"
#include "gui/pages.h"
#include "gui/random_pool_feed.h"
#include "gui_test_support.h"
#include "lang/lang_fixture.h"
#include "lang/language_manager.h"

namespace tessera {
namespace {

using test::Click;
using test::ModalScript;
using test::TextOf;

// ASSERT only returns from this helper, and the failure is still recorded. The file is truncated
// first, so a rerun replaces the earlier text.
void WriteText(const QString& path, const std::string& text) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text.data(), qint64(text.size()));
}

class MainWindowTest : public ::testing::Test {
protected:
    // Each test starts from English, zeroed settings and a clean dirty flag. It also starts from a
    // freshly built and shown window whose three options are all false. Two extra language files
    // are written beside the built-in ones before the list is loaded.
    void SetUp() override {
        CLanguageManger& lang = CLanguageManger::Instance();
        const QString folder = CLanguageManger::LanguageFolder();
        // A right-to-left language and a file without a name, beside the built-in ones.
        WriteText(folder + "/Arabic.lng.xml",
                  test::LanguageXml("1025", "Arabic",
                                    "<IDR_MENU_MAIN_0>ملف</IDR_MENU_MAIN_0>\n"
                                    "<IDS_STRING_CURRENT_USB_DRIVER>قرص USB:</IDS_STRING_CURRENT_USB_DRIVER>\n"));
        // This language file has id 1031 and an empty name. The language sub-menu test expects its
        // item to be labelled with the file name.
        WriteText(folder + "/nameless.lng.xml", test::LanguageXml("1031", "", ""));
        lang.LoadLanguageList(folder + "/*.lng.xml");
        ASSERT_TRUE(lang.SetLanguage(kLangEnglish, false));
        std::memset(&g_SettingsRecord, 0, sizeof g_SettingsRecord);
        g_SettingsDirty = false;
        window_ = std::make_unique<CVEZIzoraDlg>(CVEZIzoraDlg::Options{false, false, false});
        ASSERT_TRUE(window_->Initialise());
        window_->show();
    }
    // The window is destroyed before the language is reset. The application-wide direction is
    // reset as well, because a right-to-left switch changes it for the whole application.
    void TearDown() override {
        window_.reset();
        CLanguageManger::Instance().SetLanguage(kLangEnglish, false);
        QApplication::setLayoutDirection(Qt::LeftToRight);
    }

    // Runs a command that ends with the language warning, answering it.
    void SwitchTo(uint16_t langId) {
        // The language command opens its warning as a modal dialog inside OnCommand. The script
        // answers it with 1020 while OnCommand is still running, so the script is already finished
        // when the call returns.
        ModalScript script;
        script.Then([](QWidget* w) { Click(w, 1020); });
        window_->OnCommand(CLanguageManger::LanguageToCommand(langId));
        ASSERT_TRUE(script.Finished());
        ASSERT_EQ(script.Seen()[0].className, "tessera::CWarningDlg");
        EXPECT_EQ(script.Seen()[0].text, LookupText("IDS_STRING_LANGAGE_CHANGE_WARNING", 215).toStdString());
    }

    QStringList TopMenus() const {
        QStringList out;
        for (QAction* a : window_->menuBar()->actions()) out << a->text();
        return out;
    }
    // The popup of the i-th top-level menu, counted from 0.
    QMenu* Popup(int i) const { return window_->menuBar()->actions()[i]->menu(); }
    // Menu items are found by the command number in their object name. The result is null when no
    // item has it.
    static QAction* Item(QMenu* menu, int command) {
        for (QAction* a : menu->actions())
            if (a->objectName() == QString::number(command)) return a;
        return nullptr;
    }

    std::unique_ptr<CVEZIzoraDlg> window_;
};

TEST_F(MainWindowTest, LanguageSwitchRelabelsMenusToolBarAndTheOpenPage) {
    const CLanguageManger& lang = CLanguageManger::Instance();
    QWidget* welcome = window_->PageWindow(0);
    ASSERT_NE(welcome, nullptr);
    const QStringList englishMenus = TopMenus();
    EXPECT_EQ(englishMenus[0], lang.GetStringByKey("IDR_MENU_MAIN_0"));
    const QString englishLabel = TextOf(welcome, 1172);
    EXPECT_EQ(englishLabel, LookupText("IDS_STRING_CURRENT_USB_DRIVER", 113));
    // Item texts are set when the popup is prepared, so it is prepared before the English Exit
    // text is read.
    window_->PreparePopup(Popup(0));
    const QString englishExit = Item(Popup(0), ID_APP_EXIT)->text();

    SwitchTo(kLangChineseSimplified);
    const QStringList chineseMenus = TopMenus();
    // The first four top-level menus must take their keyed texts, IDR_MENU_MAIN_0 to
    // IDR_MENU_MAIN_3, and must differ from the English ones.
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(chineseMenus[i], lang.GetStringByKey(QStringLiteral("IDR_MENU_MAIN_%1").arg(i)));
        EXPECT_NE(chineseMenus[i], englishMenus[i]);
    }
    // The page that is open re-read its texts.
    EXPECT_EQ(TextOf(welcome, 1172), LookupText("IDS_STRING_CURRENT_USB_DRIVER", 113));
    EXPECT_NE(TextOf(welcome, 1172), englishLabel);
    // Items are translated by command number when their popup opens.
    window_->PreparePopup(Popup(0));
    EXPECT_EQ(Item(Popup(0), ID_APP_EXIT)->text(), lang.GetStringById(ID_APP_EXIT));
    EXPECT_NE(Item(Popup(0), ID_APP_EXIT)->text(), englishExit);
    // Tool-bar tips by command number where the language has one.
    for (QAction* a : window_->ToolBar()->actions()) {
        const int id = a->objectName().toInt();
        // An object name that is not a number gives 0 and is skipped. So is an id for which the
        // language has no tip, so only the tips the language defines are compared.
        if (id && !lang.GetTooltipById(id).isEmpty()) EXPECT_EQ(a->toolTip(), lang.GetTooltipById(id));
    }
    EXPECT_EQ(window_->windowTitle(), LookupText("IDS_STRING_PRODUCT_NAME", 124));
    // About, separator, Minimize to tray, Exit, each with its 24 x 24 picture.
    QStringList ids;
    for (QAction* a : window_->ToolBar()->actions()) {
        ids << (a->isSeparator() ? QStringLiteral("-") : a->objectName());
        if (!a->isSeparator()) EXPECT_FALSE(a->icon().pixmap(24, 24).isNull()) << a->objectName().toStdString();
    }
    // The tool bar order is About, a separator, Minimize to tray and Exit. A separator is recorded
    // as "-".
    EXPECT_EQ(ids, QStringList({"32772", "-", "106", "32771"}));
}

TEST_F(MainWindowTest, RightToLeftLanguageMirrorsEveryWindow) {
    EXPECT_EQ(window_->layoutDirection(), Qt::LeftToRight);
    // 1025 is the id given to the Arabic file written in SetUp.
    SwitchTo(1025);
    EXPECT_EQ(window_->layoutDirection(), Qt::RightToLeft);
    EXPECT_EQ(window_->PageWindow(0)->layoutDirection(), Qt::RightToLeft);
    // The switch also sets the application-wide direction, which is why TearDown puts it back.
    EXPECT_EQ(QApplication::layoutDirection(), Qt::RightToLeft);
    EXPECT_EQ(TopMenus()[0], QString::fromUtf8("ملف"));
    EXPECT_EQ(TextOf(window_->PageWindow(0), 1172), QString::fromUtf8("قرص USB:"));
    // A page made after the switch follows the window.
    window_->OnCommand(ID_OPTIONS);
    EXPECT_EQ(window_->PageWindow(1)->layoutDirection(), Qt::RightToLeft);
    SwitchTo(kLangEnglish);
    EXPECT_EQ(window_->layoutDirection(), Qt::LeftToRight);
    // The options page made while the language was right to left turns back to left to right with
    // the window.
    EXPECT_EQ(window_->PageWindow(1)->layoutDirection(), Qt::LeftToRight);
}

TEST_F(MainWindowTest, LanguageSubMenuListsTheLanguages) {
    QMenu* languages = Popup(1)->findChild<QMenu*>("languageMenu");
    ASSERT_NE(languages, nullptr);
    window_->PreparePopup(languages);
    const QList<QAction*> items = languages->actions();
    ASSERT_GE(items.size(), 6);
    // The first item is the hidden placeholder, and the languages follow it.
    EXPECT_EQ(items[0]->objectName(), QString::number(ID_LANGUAGE_PLACEHOLDER));
    EXPECT_FALSE(items[0]->isVisible());
    QAction* english = Item(languages, CLanguageManger::LanguageToCommand(kLangEnglish));
    ASSERT_NE(english, nullptr);
    EXPECT_TRUE(english->isChecked());
    EXPECT_TRUE(english->isEnabled());
    QAction* nameless = Item(languages, CLanguageManger::LanguageToCommand(1031));
    ASSERT_NE(nameless, nullptr);
    // A language file without a name is still listed. Its label shows the id and the file name.
    EXPECT_EQ(nameless->text(), "(XML 1031 corrupt or missing) nameless.lng.xml");
    EXPECT_FALSE(nameless->isChecked());
    // Opening it again rebuilds the same list.
    window_->PreparePopup(languages);
    EXPECT_EQ(languages->actions().size(), items.size());
    // The tray menu carries its own language sub-menu; 32785 is its default item.
    EXPECT_NE(window_->TrayMenu()->findChild<QMenu*>("languageMenu"), nullptr);
    EXPECT_EQ(window_->TrayMenu()->defaultAction()->objectName(), QString::number(ID_TRAY_TOGGLE));
}

TEST_F(MainWindowTest, OptionsPageCancelKeepsTheBoxAndALaterOkStoresIt) {
    window_->OnCommand(ID_OPTIONS);
    ASSERT_EQ(window_->CurrentPage(), 1);
    QWidget* page = window_->PageWindow(1);
    auto* box = page->findChild<QCheckBox*>("1157");
    ASSERT_NE(box, nullptr);
    EXPECT_FALSE(box->isChecked());
    box->click();
    // Cancel goes back to page 0 without storing the box or marking the settings dirty.
    page->findChild<QPushButton*>("1008")->click();  // Cancel
    QApplication::processEvents();
    EXPECT_EQ(window_->CurrentPage(), 0);
    EXPECT_EQ(g_SettingsRecord.readOnly, 0u);
    EXPECT_FALSE(g_SettingsDirty);

    window_->OnCommand(ID_OPTIONS);
    // The options page is reused rather than rebuilt, so the box keeps the click from before
    // Cancel. OK then stores it as readOnly = 1 and marks the settings dirty.
    EXPECT_EQ(window_->PageWindow(1), page);  // hidden, not destroyed
    EXPECT_TRUE(box->isChecked());
    page->findChild<QPushButton*>("1006")->click();  // OK
    QApplication::processEvents();
    EXPECT_EQ(window_->CurrentPage(), 0);
    EXPECT_EQ(g_SettingsRecord.readOnly, 1u);
    EXPECT_TRUE(g_SettingsDirty);
}

TEST_F(MainWindowTest, EnterOnAPageNeverPressesItsButtons) {
    window_->OnCommand(ID_OPTIONS);
    QWidget* page = window_->PageWindow(1);
    auto* box = page->findChild<QCheckBox*>("1157");
    box->setFocus();
    // Return, Enter and Escape on the options page neither press OK or Cancel nor leave the page.
    QTest::keyClick(box, Qt::Key_Return);
    QTest::keyClick(box, Qt::Key_Enter);
    QTest::keyClick(box, Qt::Key_Escape);
    QApplication::processEvents();
    EXPECT_EQ(window_->CurrentPage(), 1);
    EXPECT_FALSE(g_SettingsDirty);
}

TEST_F(MainWindowTest, OptionsPageRefusesLimitsWithoutAPeriod) {
    g_SettingsRecord.limitsEnabled = 1;
    // 59 seconds rounds down to 0 minutes, so the page refuses the limits when OK is pressed.
    g_SettingsRecord.periodSeconds = 59;  // under a minute: zero minutes
    g_SettingsRecord.count = 3;
    window_->OnCommand(ID_OPTIONS);
    ModalScript script;
    script.Then([](QWidget* w) { Click(w, 1020); });
    // The error appears as a modal dialog during the click and is dismissed with 1020. The page
    // stays open and the settings stay clean.
    window_->PageWindow(1)->findChild<QPushButton*>("1006")->click();
    ASSERT_TRUE(script.Finished());
    EXPECT_EQ(script.Seen()[0].text, LookupText("IDS_STRING_SHOUL_MORE_THAN_ZERO", 458).toStdString());
    QApplication::processEvents();
    EXPECT_EQ(window_->CurrentPage(), 1);
    EXPECT_FALSE(g_SettingsDirty);
}

TEST_F(MainWindowTest, EscapeAndEnterDoNotEndTheWindowCtrlF4AsksToQuit) {
    QTest::keyClick(window_.get(), Qt::Key_Escape);
    QTest::keyClick(window_.get(), Qt::Key_Return);
    QTest::keyClick(window_->PageWindow(0), Qt::Key_Escape);
    EXPECT_FALSE(window_->Ended());
    EXPECT_TRUE(window_->isVisible());

    ModalScript script;
    script.Then([](QWidget* w) { Click(w, 1055); });  // No
    // The window must be active for Ctrl+F4 to reach it.
    QApplication::setActiveWindow(window_.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    QTest::keyClick(window_.get(), Qt::Key_F4, Qt::ControlModifier);
    // Unlike the other tests, this one waits: the event loop is run until the step has run or 3
    // seconds pass, and only then is the confirmation checked.
    script.WaitFinished(3000);
    ASSERT_EQ(script.Seen().size(), 1u);
    EXPECT_EQ(script.Seen()[0].text, LookupText("IDS_STRING_QUIT_CONFIRM", 249).toStdString());
    EXPECT_FALSE(window_->Ended());
}

TEST_F(MainWindowTest, WithoutATrayTheWindowStaysReachable) {
    // The test runs only when the system has no tray.
    if (QSystemTrayIcon::isSystemTrayAvailable()) GTEST_SKIP() << "a tray is present";
    EXPECT_FALSE(window_->TrayIconShown());
    window_->OnCommand(ID_MINIMIZE_TO_TRAY);
    // Without a tray, minimizing to the tray leaves the window shown rather than hiding it where
    // it could not be reached.
    EXPECT_FALSE(window_->InTray());
    EXPECT_FALSE(window_->isHidden());
    window_->ShowBalloon("Tessera", "protected", 10);
    // Without a tray, the balloon is still recorded, once.
    EXPECT_EQ(window_->LastBalloon().count, 1);
}

TEST_F(MainWindowTest, KeysAndMouseOfTheWindowsFeedTheRandomPool) {
    // The fixture does not start the pool, so this test starts it here and stops it at the end.
    ASSERT_EQ(PoolStart(), 0);
    PoolHoldGatherer(true);
    // After Install, the feed passes the window's key and mouse events to the pool and counts them
    // in eventsFed.
    RandomPoolFeed feed;
    feed.Install();
    uint8_t before[kRandomPoolSize], after[kRandomPoolSize];
    ASSERT_TRUE(PoolPeekBytes(before, sizeof before));
    QWidget* page = window_->PageWindow(0);
    QTest::mouseMove(page, QPoint(40, 40));
    QTest::mouseClick(page, Qt::LeftButton, Qt::NoModifier, QPoint(50, 60));
    QTest::keyClick(page, Qt::Key_Q);
    // The test sends a move, a click and a key press, so it expects at least three events to have
    // been fed.
    EXPECT_GE(feed.eventsFed(), 3);
    ASSERT_TRUE(PoolPeekBytes(after, sizeof after));
    // The pool bytes changed between the two peeks.
    EXPECT_NE(std::memcmp(before, after, sizeof before), 0);
    PoolHoldGatherer(false);
    PoolStop(true);
}

}  // namespace
}  // namespace tessera
