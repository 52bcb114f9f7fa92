// The password dialogs' rules, the password record and the create dialog's size rules, as
// tables of cases.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/app_state.h"
#include "app/create_size_model.h"
#include "app/create_session.h"
#include "disk/disk_test_support.h"
#include "app/password_rules.h"
#include "app/scripted_ui.h"
#include "lang/language_manager.h"
#include "platform/code_page.h"

namespace tessera::test {
namespace {

// Looks a text up by its key and number and turns it into a std::string, so that expected dialog
// lines follow the current language and are not written out by hand.
std::string T(const char* key, int number) { return LookupText(key, number).toStdString(); }

// The rows fix the order of the checks: an empty password is reported even when the confirmation
// differs, and a mismatch is reported even when the password is also too short. Five Chinese
// characters are 15 UTF-8 bytes but still TooShort, while six pass, so the limit lies between five
// and six characters.
TEST(PasswordRulesTest, NewPasswordChecksInOrder) {
    struct Case {
        const char* password;
        const char* confirmation;
        NewPasswordCheck expected;
    } cases[] = {
        {"", "", NewPasswordCheck::Empty},
        {"", "abcdef", NewPasswordCheck::Empty},        // empty reported before mismatch
        {"abcdef", "abcdeF", NewPasswordCheck::Mismatch},  // case counts
        {"abc", "abd", NewPasswordCheck::Mismatch},     // mismatch reported before length
        {"abc", "abc", NewPasswordCheck::TooShort},
        {"abcde", "abcde", NewPasswordCheck::TooShort},
        {"密码密码密", "密码密码密", NewPasswordCheck::TooShort},  // characters, not bytes
        {"abcdef", "abcdef", NewPasswordCheck::Ok},
        {"密码密码密码", "密码密码密码", NewPasswordCheck::Ok},
        {"a very long password of any length", "a very long password of any length",
         NewPasswordCheck::Ok},
    };
    // The streamed pair is printed only when a row fails, and it names that row.
    for (const Case& c : cases) {
        EXPECT_EQ(CheckNewPassword(SecretString(c.password), SecretString(c.confirmation)),
                  c.expected)
            << c.password << " / " << c.confirmation;
    }
}

// The first row has an empty old password and an empty new password yet expects OldEmpty, so the
// old password is checked first, then the new one, then the confirmation; the comparison is
// case-sensitive ("a" against "A").
TEST(PasswordRulesTest, ChangePasswordChecksInOrder) {
    struct Case {
        const char* oldPassword;
        const char* newPassword;
        const char* confirmation;
        ChangePasswordCheck expected;
    } cases[] = {
        {"", "", "x", ChangePasswordCheck::OldEmpty},
        {"old", "", "", ChangePasswordCheck::NewEmpty},
        {"old", "a", "A", ChangePasswordCheck::Mismatch},
        {"old", "a", "a", ChangePasswordCheck::Ok},  // no length rule
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CheckChangePassword(SecretString(c.oldPassword), SecretString(c.newPassword),
                                      SecretString(c.confirmation)),
                  c.expected)
            << c.oldPassword << " / " << c.newPassword << " / " << c.confirmation;
    }
}

// Errors end the dialog at once. A too-short password asks a question instead, and only Yes
// accepts it: No and Cancel both reject. A valid password of six or more characters shows nothing.
TEST(PasswordRulesTest, DialogMessagesAndTheShortPasswordQuestion) {
    struct Case {
        const char* password;
        const char* confirmation;
        std::optional<Answer> answer;  // to the too-short question
        bool accepted;
        const char* shown;             // first transcript line, empty for none
    } cases[] = {
        {"", "x", std::nullopt, false, "error: IDS_STRING_PWD_EMPTY"},
        {"abcdef", "abcdeg", std::nullopt, false, "error: IDS_NEWPWD_NOTCORRECT"},
        {"abc", "abc", Answer::Yes, true, "confirm: IDS_STRING_PASSWORD_TOO_SHORT"},
        {"abc", "abc", Answer::No, false, "confirm: IDS_STRING_PASSWORD_TOO_SHORT"},
        {"abc", "abc", Answer::Cancel, false, "confirm: IDS_STRING_PASSWORD_TOO_SHORT"},
        {"abcdef", "abcdef", std::nullopt, true, ""},
    };
    // Expected lines are written with message keys, and each key is replaced by its localized
    // text, so the table holds in every language; only the first occurrence of each key is
    // replaced.
    const std::map<std::string, std::string> texts = {
        {"IDS_STRING_PWD_EMPTY", T("IDS_STRING_PWD_EMPTY", 261)},
        {"IDS_NEWPWD_NOTCORRECT", T("IDS_NEWPWD_NOTCORRECT", 106)},
        {"IDS_STRING_PASSWORD_TOO_SHORT", T("IDS_STRING_PASSWORD_TOO_SHORT", 254)},
    };
    for (const Case& c : cases) {
        ScriptedUi ui;
        // An answer is queued only for rows that expect the question; if any other row asked it,
        // ScriptedUi would fail the test and answer Cancel.
        if (c.answer) ui.confirms = {*c.answer};
        EXPECT_EQ(AcceptNewPassword(ui, SecretString(c.password), SecretString(c.confirmation)),
                  c.accepted)
            << c.password;
        std::string expected = c.shown;
        for (const auto& [key, text] : texts) {
            const size_t at = expected.find(key);
            if (at != std::string::npos) expected.replace(at, key.size(), text);
        }
        // An empty expectation means no dialog was shown at all, and the whole transcript is
        // printed if one was.
        if (expected.empty())
            EXPECT_TRUE(ui.transcript.empty()) << ui.Transcript();
        else
            EXPECT_EQ(ui.transcript, std::vector<std::string>{expected});
    }
    // The open-password dialog rejects only an empty password, with a fixed literal text rather
    // than a looked-up one; a single character is accepted because there is no length rule here.
    ScriptedUi ui;
    EXPECT_FALSE(AcceptOpenPassword(ui, SecretString("")));
    EXPECT_EQ(ui.transcript, std::vector<std::string>{"error: 密码不能为空!"});
    EXPECT_TRUE(AcceptOpenPassword(ui, SecretString("x")));
}

// The record text is the hex MD5 of the password's bytes in the current ANSI code page, followed
// by the serial number. A 40-character serial is cut so that 32 digest characters plus 32 serial
// characters give 64. The bytes after the text and the three filler bytes stay zero.
TEST(PasswordRecordTest, DigestThenSerial) {
    struct Case {
        const char* password;
        std::string serial;
        const char* codePage;
        std::string text;
        int length;
    } cases[] = {
        {"abc", "AA04012700012345", "", "900150983cd24fb0d6963f7d28e17f72AA04012700012345", 48},
        {"", "", "", "d41d8cd98f00b204e9800998ecf8427e", 32},
        {"密码", "", "", "a8105204604a0b11e916f3879aae3b0b", 32},      // UTF-8 bytes
        {"密码", "", "GBK", "d2293e30f0c964c5f6242486aa8a483c", 32},   // GBK bytes
        {"abc", std::string(40, 'S'), "", "900150983cd24fb0d6963f7d28e17f72" + std::string(32, 'S'),
         64},
    };
    for (const Case& c : cases) {
        // The code page is process-wide state, so each row sets its own ("" for the default) and
        // it is reset after the loop to keep later tests unaffected.
        ASSERT_TRUE(SetAnsiCodePage(c.codePage));
        const PasswordRecord record = MakePasswordRecord(SecretString(c.password), c.serial);
        EXPECT_EQ(record.length, c.length) << c.password;
        // Reading the text as a C string relies on a zero byte directly after the content, which
        // the next line checks for every remaining byte.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.text)), c.text);
        for (size_t i = c.text.size(); i < sizeof record.text; ++i) EXPECT_EQ(record.text[i], 0);
        EXPECT_EQ(std::memcmp(record.filler, "\0\0\0", 3), 0);
    }
    ASSERT_TRUE(SetAnsiCodePage(""));
    // The same password on two disks gives two records.
    EXPECT_NE(std::memcmp(MakePasswordRecord(SecretString("pw"), "DISK1").text,
                          MakePasswordRecord(SecretString("pw"), "DISK2").text, 65),
              0);
}

// In these rows the protected part is the total times 0.8, rounded down, and the share is the
// rest. For example, 4053 × 0.8 = 3242.4 gives 3242, and 4053 − 3242 = 811. The slider starts at
// the protected size and runs from 1 to total − minimum share, so 4053 − 4 = 4049 in the first
// row.
TEST(CreateSizeModelTest, Proposal) {
    struct Case {
        uint64_t disk;
        uint64_t program;
        int64_t total, protectedMiB;
        int32_t share, minimumShare;
    } cases[] = {
        {4294967296ull, 1572864, 4053, 3242, 811, 4},       // 4 GiB disk, 1.5 MiB program
        {256ull << 20, 10ull << 20, 213, 170, 43, 13},
        {2ull << 30, 0, 2005, 1604, 401, 3},
    };
    for (const Case& c : cases) {
        CreateSizeModel m;
        m.Init(c.disk, c.program);
        EXPECT_EQ(m.total(), c.total);
        EXPECT_EQ(m.protectedMiB(), c.protectedMiB);
        EXPECT_EQ(m.shareMiB(), c.share);
        EXPECT_EQ(m.minimumShare(), c.minimumShare);
        EXPECT_EQ(m.sliderPosition(), c.protectedMiB);
        EXPECT_EQ(m.sliderMinimum(), 1);
        EXPECT_EQ(m.sliderMaximum(), c.total - c.minimumShare);
    }
    CreateSizeModel m;
    m.Init(4294967296ull, 1572864);
    // ProtectedBytes is protectedMiB times 1 MiB (3242 × 1048576 = 3399483392), while ShareBytes
    // is not a whole number of MiB here, so it is not just shareMiB times 1 MiB.
    EXPECT_EQ(m.ShareBytes(), 850459136u);
    EXPECT_EQ(m.ProtectedBytes(), 3399483392u);
}

// Each row starts from a fresh 4053 MiB proposal and makes one edit. A protected edit is limited
// to 4049 (total − minimum share), and the share becomes total − protected. A share at or above
// the total falls back to 10. A slider released below 5 is moved to 5. Only 3 MiB of protected
// space makes ProtectedLargeEnough false.
TEST(CreateSizeModelTest, Edits) {
    enum Edit { Slider, Protected, Share };
    struct Case {
        Edit edit;
        int64_t value;
        int64_t protectedMiB;
        int32_t share;
        bool largeEnough;
    } cases[] = {
        // total 4053, minimum share 4 (1.5 MiB program)
        {Protected, 4052, 4049, 4, true},      // at most total - minimum share
        {Protected, 100, 100, 3953, true},
        {Protected, 3, 3, 4050, false},
        {Share, 4053, 4043, 10, true},         // not below the total: 10
        {Share, 5000, 4043, 10, true},
        {Share, -1, 4043, 10, true},           // negative taken as unsigned
        {Share, 4050, 3, 4050, false},         // total - 3: OK refuses
        {Share, 1, 4052, 1, true},             // not held to the minimum share
        {Slider, 1, 5, 4048, true},            // released below 5: moved to 5
        {Slider, 4, 5, 4048, true},
        {Slider, 5, 5, 4048, true},
        {Slider, 2000, 2000, 2053, true},
    };
    for (const Case& c : cases) {
        CreateSizeModel m;
        m.Init(4294967296ull, 1572864);
        switch (c.edit) {
            case Slider: m.SliderReleased(c.value); break;
            case Protected: m.ProtectedEdited(c.value); break;
            // The cast keeps −1 as −1; the model then reads it as a huge unsigned share, which
            // falls back to 10 like 5000 does.
            case Share: m.ShareEdited(static_cast<int32_t>(c.value)); break;
        }
        EXPECT_EQ(m.protectedMiB(), c.protectedMiB) << c.edit << " " << c.value;
        EXPECT_EQ(m.shareMiB(), c.share) << c.edit << " " << c.value;
        EXPECT_EQ(m.sliderPosition(), c.protectedMiB) << c.edit << " " << c.value;
        EXPECT_EQ(m.ProtectedLargeEnough(), c.largeEnough) << c.edit << " " << c.value;
    }
}

// Done informs and ends with OK. Code 1 on a fixed disk with EACCES reports that repartitioning is
// not supported, enables everything and turns the device watch off. Any other code 1 appends
// LastErrorText of the error number. Code 24 is a sharing violation. Other codes append only the
// code number, and the error number is ignored: code 0 with EIO shows 0, not EIO.
TEST(CreateOutcomeTest, MessagesAndWhatTheDialogDoesNext) {
    struct Case {
        bool fixedDisk;
        CreateMessage message;
        int code;
        int lastError;
        std::string shown;
        CreateOutcomeAction action;
        bool watchAfter;
    } cases[] = {
        {false, CreateMessage::Done, 0, 0, "inform: " + T("IDS_STRING_FORMAT_SUCCESS", 432),
         CreateOutcomeAction::EndOk, true},
        {true, CreateMessage::Failed, 1, EACCES,
         "error: " + T("IDS_STRING_HARD_DISK_REPART_NOT_SUPPORT", 105),
         CreateOutcomeAction::EnableAll, false},
        {false, CreateMessage::Failed, 1, EACCES,
         "error: " + T("IDS_STRING_FORMAT_FAIL", 433) + "13: Permission denied",
         CreateOutcomeAction::EnableOkCancel, true},
        {true, CreateMessage::Failed, 1, EIO,
         "error: " + T("IDS_STRING_FORMAT_FAIL", 433) + "5: Input/output error",
         CreateOutcomeAction::EnableOkCancel, true},
        {false, CreateMessage::Failed, 24, 0, "error: " + T("IDS_STRING_SHAREED_VIOLATION", 463),
         CreateOutcomeAction::EnableAll, true},
        {false, CreateMessage::Failed, 0, EIO,
         "error: " + T("IDS_STRING_FORMAT_FAIL", 433) + "错误代码:0",
         CreateOutcomeAction::EnableOkCancel, true},
        {false, CreateMessage::Failed, 7, 0,
         "error: " + T("IDS_STRING_FORMAT_FAIL", 433) + "错误代码:7",
         CreateOutcomeAction::EnableOkCancel, true},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        ASSERT_TRUE(MakeImage(dir / "d.img", 1 << 20));
        // The ",fixed" option makes the simulated image a fixed disk; either way it gets the
        // letter C.
        SimulatedDisks disk(dir / "d.img" + (c.fixedDisk ? ",fixed" : ""));
        ASSERT_EQ(GetUSBDiskLetter(), 'C');
        // The watch is switched on before each row so that the row's outcome alone decides whether
        // it is off afterwards.
        g_DeviceWatchEnabled = true;
        ScriptedUi ui;
        {
            // The session lives only inside this block, so the check after the block sees the
            // effect of its destructor.
            CreateSession session(ui);
            EXPECT_EQ(session.HandleOutcome(CreateOutcome{c.message, c.code, c.lastError}),
                      c.action)
                << c.code;
            EXPECT_EQ(ui.transcript, std::vector<std::string>{c.shown});
            EXPECT_EQ(g_DeviceWatchEnabled, c.watchAfter) << c.code;
        }
        EXPECT_TRUE(g_DeviceWatchEnabled);  // set again when the dialog goes
    }
}

}  // namespace
}  // namespace tessera::test
