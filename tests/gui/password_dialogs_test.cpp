// The three password dialogs driven through the UI port: each check of OK in its order, the
// field that gets the focus back, the reminder behind "?", Caps Lock and show/hide.
#include <gtest/gtest.h>

#include <QAction>
#include <QTest>

#include "app/change_password_session.h"
#include "dialogs/password_dialogs.h"
#include "gui_test_support.h"
#include "lang/language_manager.h"
#include "widgets/edit_ex.h"

namespace tessera {
namespace {

using test::Click;
using test::ModalScript;
using test::TestPort;
using test::Type;

// Turns a language lookup into std::string so it can sit in a case table and be compared with the
// text the script recorded.
std::string Str(const char* key, int fallback) { return LookupText(key, fallback).toStdString(); }

// Each case fills password, confirmation and reminder and presses OK; an optional step answers the
// message, and when the dialog is not accepted a last step records the focused field and cancels.
TEST(PasswordDialogs, NewPasswordChecksInOrder) {
    struct Case {
        const char* name;
        QString password, confirmation;
        const char* messageClass;  // nullptr: no message
        std::string message;
        int answer;                // button pressed on the message
        bool accepted;             // the dialog ended with IDOK
    } cases[] = {
        {"empty before mismatch", "", "abc", "tessera::CErrorDlg", Str("IDS_STRING_PWD_EMPTY", 261), 1020, false},
        {"case differs", "secret1", "Secret1", "tessera::CErrorDlg", Str("IDS_NEWPWD_NOTCORRECT", 106), 1020, false},
        {"short, Yes", "abc", "abc", "tessera::CConfirmationDlg", Str("IDS_STRING_PASSWORD_TOO_SHORT", 254), 1054, true},
        {"short, No", "abc", "abc", "tessera::CConfirmationDlg", Str("IDS_STRING_PASSWORD_TOO_SHORT", 254), 1055, false},
        {"six characters", "sixsix", "sixsix", nullptr, {}, 0, true},
        {"five multibyte", "密码密码密", "密码密码密", "tessera::CConfirmationDlg", Str("IDS_STRING_PASSWORD_TOO_SHORT", 254), 1054, true},
    };
    // The cases fix the order of the checks: an empty password with a different confirmation gets
    // the empty message, comparison is case sensitive, six characters pass with no message, and
    // five multibyte characters still count as too short.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestPort port;
        ModalScript script;
        QString focusAfter;
        script.Then([&](QWidget* w) {
            Type(w, 1094, c.password);
            Type(w, 1090, c.confirmation);
            Type(w, 1091, "my hint");
            Click(w, 1);
        });
        // Steps are added only when their window is expected, so the script length equals the
        // number of windows; Finished fails if a step went unused.
        if (c.messageClass) script.Then([&](QWidget* w) { Click(w, c.answer); });
        if (!c.accepted)
            script.Then([&](QWidget* w) {
                if (w->focusWidget()) focusAfter = w->focusWidget()->objectName();
                Click(w, 2);
            });
        SecretString password;
        QString reminder;
        // A No on the too-short question leaves the password dialog open; it is then cancelled, so
        // AskNewPassword returns false.
        EXPECT_EQ(port.AskNewPassword(password, reminder), c.accepted);
        ASSERT_TRUE(script.Finished()) << script.SeenClasses();
        if (c.messageClass) {
            // Seen()[0] is the password dialog itself, so the message is the second window
            // recorded.
            ASSERT_GE(script.Seen().size(), 2u);
            EXPECT_EQ(script.Seen()[1].className, c.messageClass);
            EXPECT_EQ(script.Seen()[1].text, c.message);
        } else {
            EXPECT_EQ(script.Seen().size(), 1u);
        }
        if (c.accepted) {
            EXPECT_EQ(std::string(password.view()), c.password.toStdString());
            EXPECT_EQ(reminder, "my hint");
        } else if (c.answer == 1020) {
            // After an error answered with OK, focus goes back to the password field; cases ending
            // with No are not checked for focus.
            EXPECT_EQ(focusAfter, "1094");  // back to the password field
        }
    }
}

// The reminder text is filled in at once, but field and label stay hidden until "?" is pressed; a
// second press leaves them visible, so the button only reveals.
TEST(PasswordDialogs, OpenDialogShowsTheReminderOnlyOnRequest) {
    TestPort port;
    CInputPwdForOpenDlg dlg(port, "blue sky");
    // The dialog is shown because isVisible reports false for every child of a window that was
    // never shown.
    dlg.show();
    auto* reminder = dlg.findChild<QLineEdit*>("1091");
    auto* label = dlg.findChild<QLabel*>("1095");
    EXPECT_EQ(reminder->text(), "blue sky");
    EXPECT_FALSE(reminder->isVisible());
    EXPECT_FALSE(label->isVisible());
    dlg.findChild<QPushButton*>("1166")->click();
    EXPECT_TRUE(reminder->isVisible());
    EXPECT_TRUE(label->isVisible());
    EXPECT_TRUE(reminder->isReadOnly());
    dlg.findChild<QPushButton*>("1166")->click();
    EXPECT_TRUE(reminder->isVisible());
}

// OK with nothing typed brings an error; after its OK the same open dialog gets the password and
// OK again, so three windows are seen and the call succeeds.
TEST(PasswordDialogs, OpenDialogRefusesAnEmptyPassword) {
    TestPort port;
    ModalScript script;
    script.Then([](QWidget* w) { Click(w, 1); })
        .Then([](QWidget* w) { Click(w, 1020); })
        .Then([](QWidget* w) {
            Type(w, 1094, "open sesame");
            Click(w, 1);
        });
    SecretString password;
    EXPECT_TRUE(port.AskOpenPassword({}, password));
    ASSERT_EQ(script.Seen().size(), 3u);
    EXPECT_EQ(script.Seen()[1].className, "tessera::CErrorDlg");
    EXPECT_EQ(script.Seen()[1].text, "密码不能为空!");
    EXPECT_EQ(std::string(password.view()), "open sesame");
}

// Each case fails one check, answers the error with OK and cancels; the field focused afterwards
// shows which check fired: the old-password field when it is empty, otherwise the new one.
TEST(PasswordDialogs, ChangeDialogChecksOldThenNewThenConfirmation) {
    struct Case {
        const char* name;
        QString oldPassword, newPassword, confirmation;
        std::string message;
        const char* focus;
    } cases[] = {
        {"old empty first", "", "", "", Str("IDS_STRING_PWD_EMPTY", 261), "1095"},
        {"new empty", "old", "", "x", Str("IDS_STRING_PWD_EMPTY", 261), "1094"},
        {"mismatch", "old", "new one", "new One", Str("IDS_NEWPWD_NOTCORRECT", 106), "1094"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestPort port;
        ChangePasswordSession session(port);
        ModalScript script;
        QString focusAfter;
        script
            .Then([&](QWidget* w) {
                Type(w, 1095, c.oldPassword);
                Type(w, 1094, c.newPassword);
                Type(w, 1090, c.confirmation);
                Click(w, 1);
            })
            .Then([](QWidget* w) { Click(w, 1020); })
            .Then([&](QWidget* w) {
                if (w->focusWidget()) focusAfter = w->focusWidget()->objectName();
                Click(w, 2);
            });
        EXPECT_FALSE(port.RunChangePasswordDialog(session));
        ASSERT_EQ(script.Seen().size(), 3u) << script.SeenClasses();
        EXPECT_EQ(script.Seen()[1].text, c.message);
        EXPECT_EQ(focusAfter, c.focus);
        EXPECT_EQ(session.lastEngineResult(), 0);  // the disk was never asked
    }
}

TEST(PasswordDialogs, CapsLockHintAndShowHide) {
    TestPort port;
    CPwdInputDlg dlg(port);
    dlg.show();
    auto* edit = dlg.findChild<CEditEx*>("1094");
    QLabel* hint = dlg.CapsLockHint();
    EXPECT_FALSE(hint->isVisible());
    QTest::keyClick(edit, 'A');  // upper case without Shift: Caps Lock is on
    EXPECT_TRUE(hint->isVisible());
    QTest::keyClick(edit, 'A', Qt::ShiftModifier);  // upper case with Shift: it is off
    EXPECT_FALSE(hint->isVisible());
    QTest::keyClick(edit, 'b', Qt::ShiftModifier);  // lower case with Shift: on again
    EXPECT_TRUE(hint->isVisible());

    // The password field starts masked; its show/hide switch is an action named "showPassword"
    // found by scanning the edit's actions.
    EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
    QAction* toggle = nullptr;
    for (QAction* a : edit->actions())
        if (a->objectName() == "showPassword") toggle = a;
    ASSERT_NE(toggle, nullptr);
    // Each trigger flips the echo mode, so two triggers return to Password.
    toggle->trigger();
    EXPECT_EQ(edit->echoMode(), QLineEdit::Normal);
    toggle->trigger();
    EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
    // The reminder is a plain field without the button.
    EXPECT_EQ(dlg.findChild<CEditEx*>("1091")->echoMode(), QLineEdit::Normal);
}

}  // namespace
}  // namespace tessera
