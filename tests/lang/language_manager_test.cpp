/*
 * Checks the language manager against two kinds of folders: the built-in language files extracted
 * into a scratch folder, and hand-written files built with LanguageXml in an empty one. Tests
 * first list the files with LoadLanguageList, then pick one with SetLanguage or LoadLanguageFile,
 * and read results through GetStringByKey, GetStringById, GetTooltipById and LookupText. Each test
 * builds its own manager and scratch folder, so no loaded table carries over from one test to the
 * next. Some tables need no file at all and are checked directly: command numbers to language IDs,
 * locales to IDs, and the built-in numbered string table that lookups fall back to.
 */
#include "lang/language_manager.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QLocale>

#include <set>
#include <string>
#include <vector>

#include "lang/lang_fixture.h"

namespace tessera {
namespace {

using test::LanguageXml;
using test::Q;
using test::ReadFile;
using test::ScratchDir;
using test::WriteFile;

// Every parse failure in these tests prints a message that starts with this text, so it is checked
// as a prefix with rfind at position 0.
const char kParseErrorStart[] = "Could not load test file 'demotest.xml'. Error='";

// Every key the built-in files are expected to carry, and the ones each file lacks.
const std::vector<std::string> kShippedKeys = {
    "IDR_MENU_MAIN_0", "IDR_MENU_MAIN_1", "IDR_MENU_MAIN_2", "IDR_MENU_MAIN_3",
    "IDS_CHANGE_PWD_SUCCESS", "IDS_NEWPWD_NOTCORRECT", "IDS_STRING_ABOUT",
    "IDS_STRING_ASK_DISMOUNT_FOR_CHANGE_PWD", "IDS_STRING_BUSINESS_SUPPORT", "IDS_STRING_CANCEL",
    "IDS_STRING_CHGPWD_FORM_CONFIRM_PWD", "IDS_STRING_CHGPWD_FORM_NEW_PWD",
    "IDS_STRING_CHGPWD_FORM_OLD_PWD", "IDS_STRING_CONFIRM", "IDS_STRING_CONFIRM_TILE",
    "IDS_STRING_COPY_RIGHT", "IDS_STRING_CURRENT_ENCRYPT_DRIVER", "IDS_STRING_CURRENT_USB_DRIVER",
    "IDS_STRING_DRIVER_INIT_ERROR", "IDS_STRING_ERROR_TITLE", "IDS_STRING_MVR_RUN_NOTIFY_USER",
    "IDS_STRING_FILE_IN_USE", "IDS_STRING_FORMAT_FAIL", "IDS_STRING_FORMAT_SUCCESS",
    "IDS_STRING_HARD_DISK_REPART_NOT_SUPPORT", "IDS_STRING_INFORMATION_TILE",
    "IDS_STRING_INPUT_PWD", "IDS_STRING_LANGAGE_CHANGE_WARNING", "IDS_STRING_MISS_HELPFILE",
    "IDS_STRING_MORE", "IDS_STRING_NO", "IDS_STRING_NOT_FIND_U_DISK", "IDS_STRING_OK",
    "IDS_STRING_OPEN_ERR_DELETE_OR_CREATE", "IDS_STRING_OP_CANCEL", "IDS_STRING_PASSWORD_TIP",
    "IDS_STRING_PASSWORD_TOO_SHORT", "IDS_STRING_PRODUCT_NAME",
    "IDS_STRING_PROTECT_AREA_NOT_EXIST_CREATE_NEW", "IDS_STRING_PROTECT_SIZE",
    "IDS_STRING_PROTECT_SIZE_TITLE", "IDS_STRING_PWD", "IDS_STRING_PWD_EMPTY",
    "IDS_STRING_PWD_ERROR", "IDS_STRING_PWD_ERROR_OR_CREATE_PROTECT_AREA",
    "IDS_STRING_QUIT_CONFIRM", "IDS_STRING_REMINDER", "IDS_STRING_REPLUG_TO_USE",
    "IDS_STRING_RIGHT_RESERVED_TEXT", "IDS_STRING_SAVE_OPTIONS_FAIL",
    "IDS_STRING_SHAREED_VIOLATION", "IDS_STRING_SHOUL_MORE_THAN_ZERO",
    "IDS_STRING_SOFT_AREADY_RUN", "IDS_STRING_SYSTEM_NOT_SUPPORT", "IDS_STRING_TECHNIC_SUPPORT",
    "IDS_STRING_TOTAL_FREE_SIZE", "IDS_STRING_U_DISK_UNEXPERTED_REMOVE",
    "IDS_STRING_VISTA_RUN_AS", "IDS_STRING_WEB_SITE_NAME", "IDS_STRING_YES",
};
// With any built-in language loaded, GetStringByKey returns empty for each of these keys. Their
// text can then only come from the number a lookup falls back to.
const std::vector<std::string> kInNoShippedFile = {
    "IDS_PANEL_STR_CHANGEPWD", "IDS_PANEL_STR_WELCOME", "IDS_STRING_ERROR_CAPTION",
    "IDS_STRING_INFORMATION_CAPTION", "IDS_STRING_PRODUCT_NAME_BASIC", "IDS_STRING_ZELK_VERSION",
    "IDS_STRING_WARNING",
};

// The built-in files written to a scratch folder and listed.
class ShippedLanguages : public ::testing::Test {
protected:
    // ExtractLanguageFiles writes into a langxmls subfolder of the given folder and returns that
    // subfolder's path. The listing must find exactly three files, so later tests can count on
    // 2052, 1033 and 1028 being listed.
    void SetUp() override {
        folder_ = CLanguageManger::ExtractLanguageFiles(Q(dir_.path()));
        ASSERT_EQ(folder_, Q(dir_ / "langxmls"));
        ASSERT_EQ(manager_.LoadLanguageList(folder_ + "/*.lng.xml"), 3);
    }
    ScratchDir dir_;
    QString folder_;
    // SetUp only lists files into this manager; a test picks a language itself.
    CLanguageManger manager_;
};

TEST_F(ShippedLanguages, WrittenAndListed) {
    struct Case {
        uint16_t langId;
        const char* file;
        const char* name;
        // The menu command the listing gives each language, the same number LanguageToCommand
        // returns; for example, 1033 maps to 35208 in the command table test below.
        int command;
    };
    const Case cases[] = {
        {2052, "Sample Chinese.lng.xml", "\xE7\xAE\x80\xE4\xBD\x93\xE4\xB8\xAD\xE6\x96\x87", 35202},
        {1033, "English.lng.xml", "English", 35208},
        {1028, "Tradition Chinese.lng.xml", "\xE7\xB9\x81\xE9\xAB\x94\xE4\xB8\xAD\xE6\x96\x87", 35203},
    };
    const auto& list = manager_.GetLanguageList();
    for (const Case& c : cases) {
        ASSERT_TRUE(list.contains(c.langId)) << c.langId;
        const LANGUAGE_XML& entry = list[c.langId];
        EXPECT_EQ(entry.filePath, folder_ + "/" + c.file);
        EXPECT_EQ(entry.displayName.toStdString(), c.name);
        EXPECT_EQ(entry.command, c.command);
        struct stat st {};
        ASSERT_EQ(::stat(entry.filePath.toUtf8().constData(), &st), 0);
        // Each extracted file is readable and writable by its owner only.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // rfind with position 0 matches only at offset 0, so this checks that the file starts with
        // the XML declaration.
        EXPECT_EQ(ReadFile(entry.filePath.toStdString()).rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u);
    }
}

TEST_F(ShippedLanguages, EveryFileCarriesItsKeys) {
    struct Case {
        uint16_t langId;
        // Keys from kShippedKeys that this file has no text for; every other key must give
        // non-empty text.
        std::set<std::string> lacks;
    };
    const Case cases[] = {
        {1033, {"IDS_STRING_NOT_FIND_U_DISK", "IDS_STRING_SOFT_AREADY_RUN"}},
        {2052, {}},
        {1028, {"IDS_STRING_NOT_FIND_U_DISK", "IDS_STRING_SOFT_AREADY_RUN",
                "IDS_STRING_CURRENT_ENCRYPT_DRIVER", "IDS_STRING_CURRENT_USB_DRIVER",
                "IDS_STRING_PASSWORD_TIP"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.langId);
        ASSERT_TRUE(manager_.SetLanguage(c.langId, false));
        EXPECT_EQ(manager_.GetCurrentLanguage(), c.langId);
        for (const std::string& key : kShippedKeys)
            EXPECT_EQ(manager_.GetStringByKey(Q(key)).isEmpty(), c.lacks.count(key) == 1) << key;
        for (const std::string& key : kInNoShippedFile)
            EXPECT_TRUE(manager_.GetStringByKey(Q(key)).isEmpty()) << key;
        // Numbered entries that every built-in file has menu text for. The 1028 file also has
        // 32850, 32851 and 32865; the other two files have no text for 32850.
        std::vector<int> menu = {106, 32771, 32772, 32785, 32787, 32854, 32855, 32857, 32859, 32869};
        if (c.langId == 1028) menu.insert(menu.end(), {32850, 32851, 32865});
        for (int id : menu) EXPECT_FALSE(manager_.GetStringById(id).isEmpty()) << id;
        if (c.langId != 1028) {
            EXPECT_TRUE(manager_.GetStringById(32850).isEmpty());
        }
        // Tooltips sit in a table separate from menu text: 32771 has both, while 106 has menu text
        // but no tooltip.
        for (int id : {32771, 32788, 32789, 32791})
            EXPECT_FALSE(manager_.GetTooltipById(id).isEmpty()) << id;
        EXPECT_TRUE(manager_.GetTooltipById(106).isEmpty());
        // None of the three built-in languages reads right to left.
        EXPECT_FALSE(manager_.IsRightToLeft());
    }
}

TEST_F(ShippedLanguages, LookupWithEachLanguageAndWithNone) {
    struct Case {
        uint16_t langId;  // 1049: no file, nothing loaded
        const char* key;
        int fallback;
        std::string expected;
    };
    const Case cases[] = {
        {1033, "IDS_STRING_OK", 141, "OK (&O)"},
        {1033, "IDS_STRING_NOT_FIND_U_DISK", 154, "Not Found U-disk,Please insert a disk and retry!"},
        {1033, "IDS_STRING_WARNING", 263, "Warning"},
        {1033, "IDS_PANEL_STR_CHANGEPWD", 131, "Repair Disk Success!"},
        {1033, "IDS_STRING_PRODUCT_NAME_BASIC", 271, ""},
        {1033, "IDS_STRING_ABOUT", 221, "About "},
        {2052, "IDS_STRING_OK", 141, "\xE7\xA1\xAE\xE5\xAE\x9A(&O)"},  // 确定(&O)
        {2052, "IDS_STRING_SOFT_AREADY_RUN", 153,
         "\xE8\xBD\xAF\xE4\xBB\xB6\xE5\xB7\xB2\xE5\x9C\xA8\xE8\xBF\x90\xE8\xA1\x8C\xEF\xBC\x81"},
        {2052, "IDS_PANEL_STR_WELCOME", 103, "Welcome"},
        {1028, "IDS_STRING_OK", 141, "\xE7\xA2\xBA\xE5\xAE\x9A(&O)"},  // 確定(&O)
        {1028, "IDS_STRING_CURRENT_USB_DRIVER", 113, "Current Usb Driver:"},
        {1028, "IDS_STRING_PASSWORD_TIP", 475, "Tips:"},
        {1049, "IDS_STRING_OK", 141, "OK"},
        {1049, "IDS_STRING_YES", 150, "&Yes"},
        {1049, "IDS_STRING_VISTA_RUN_AS", 446,
         "You Use MVR on Vista, you should right click at disk, select \"run as administarrtor\"."},
        {1049, "IDS_STRING_FORMAT_SUCCESS", 432, ""},
        {1049, "IDS_STRING_MISS_HELPFILE", 32800, ""},
    };
    // A fresh manager for each case, with 1049 current and nothing loaded, so a lookup can only
    // see the tables of c.langId.
    for (const Case& c : cases) {
        CLanguageManger manager;
        manager.LoadLanguageList(folder_ + "/*.lng.xml");
        manager.SetCurrentLanguage(1049);
        // No listed file carries 1049, so SetLanguage fails for it. The current language still
        // becomes 1049, as the next line checks.
        EXPECT_EQ(manager.SetLanguage(c.langId, false), c.langId != 1049);
        EXPECT_EQ(manager.GetCurrentLanguage(), c.langId);
        // A key missing from the loaded table falls back to its number. For 1033,
        // IDS_STRING_WARNING is in no built-in file, so 263 gives Warning. With 1049 nothing is
        // loaded: 141 gives OK from the built-in number table, while 432 and 32800 give empty
        // text.
        EXPECT_EQ(LookupText(manager, c.key, c.fallback).toStdString(), c.expected)
            << c.langId << " " << c.key;
    }
}

// With fallback off, a language that has no file leaves the current language at 1049 with empty
// tables. With fallback on, the manager switches to kLangEnglish and loads that file.
TEST_F(ShippedLanguages, SetLanguageFallsBackToEnglishOnlyWhenAsked) {
    manager_.SetCurrentLanguage(1049);
    EXPECT_FALSE(manager_.SetLanguage(1049, false));
    EXPECT_EQ(manager_.GetCurrentLanguage(), 1049);
    EXPECT_TRUE(manager_.GetStringByKey("IDS_STRING_OK").isEmpty());
    EXPECT_TRUE(manager_.SetLanguage(1049, true));
    EXPECT_EQ(manager_.GetCurrentLanguage(), kLangEnglish);
    EXPECT_EQ(manager_.GetStringByKey("IDS_STRING_OK"), "OK (&O)");

    // A language that fails to load stays current with empty tables.
    WriteFile((folder_ + "/Sample Chinese.lng.xml").toStdString(), "<ZELKLANGUAGE><STRINGS>");
    testing::internal::CaptureStdout();
    // English is not taken here even with fallback on: the language stays 2052 with empty tables,
    // because its file is listed but fails to parse.
    EXPECT_FALSE(manager_.SetLanguage(2052, true));
    EXPECT_EQ(testing::internal::GetCapturedStdout().rfind(kParseErrorStart, 0), 0u);
    EXPECT_EQ(manager_.GetCurrentLanguage(), 2052);
    EXPECT_TRUE(manager_.GetStringByKey("IDS_STRING_OK").isEmpty());
    // LookupText still reaches the built-in number table, so text stays available after a failed
    // load.
    EXPECT_EQ(LookupText(manager_, "IDS_STRING_OK", 141), "OK");
}

TEST_F(ShippedLanguages, ExtractionReplacesBuiltInCopiesAndKeepsOtherFiles) {
    const std::string english = (folder_ + "/English.lng.xml").toStdString();
    const std::string original = ReadFile(english);
    WriteFile(english, LanguageXml("1033", "Edited", ""));
    WriteFile((folder_ + "/Russian.lng.xml").toStdString(), LanguageXml("1049", "Russian", ""));
    // Extracting again over the same folder returns the same path. It rewrites the edited built-in
    // file with its built-in content and leaves the hand-made Russian.lng.xml in place.
    ASSERT_EQ(CLanguageManger::ExtractLanguageFiles(Q(dir_.path())), folder_);
    EXPECT_EQ(ReadFile(english), original);
    // Four files are listed now. The hand-made 1049 file gets 35226, the number the command table
    // gives 1049.
    EXPECT_EQ(manager_.LoadLanguageList(folder_ + "/*.lng.xml"), 4);
    EXPECT_EQ(manager_.GetLanguageList()[1049].command, 35226);
    EXPECT_EQ(manager_.GetLanguageList()[1033].displayName, "English");
}

// Hand-made files in an otherwise empty folder.
class LanguageFiles : public ::testing::Test {
protected:
    // Writes the file into the scratch folder and returns its full path as a QString for the
    // manager.
    QString Write(const std::string& name, const std::string& content) {
        WriteFile(dir_ / name, content);
        return Q(dir_ / name);
    }
    // The glob that LoadLanguageList takes; only names ending in .lng.xml can match it.
    QString Pattern() const { return Q(dir_.path()) + "/*.lng.xml"; }
    ScratchDir dir_;
    CLanguageManger manager_;
};

TEST_F(LanguageFiles, AttributesChooseTheTable) {
    const QString path = Write("t.lng.xml", LanguageXml("1041", "T",
        "    <!-- a comment is ignored -->\n"
        "    <IDS_A>first &amp; &lt;tag&gt; &#x4E2D;&#25991;</IDS_A>\n"
        "    <IDS_A>second</IDS_A>\n"
        "    <EXIT ID=\"32771\">E&amp;xit</EXIT>\n"
        "    <EXIT ID=\"32771\" tooltip=\"1\">Leave the program</EXIT>\n"
        "    <EXIT ID=\"32771\">later menu text</EXIT>\n"
        "    <ONLY_TIP tooltip=\"1\">skipped</ONLY_TIP>\n"
        "    <BAD_ID ID=\"abc\">skipped too</BAD_ID>\n"
        "    <WORD_TIP ID=\"32788\" tooltip=\"yes\">an ID entry</WORD_TIP>\n"
        "    <FALLBACK ID=\"106\">from the ID table</FALLBACK>\n"
        "    <IDS_EMPTY></IDS_EMPTY>\n"
        "    <IDS_LAST>still loaded</IDS_LAST>\n"));
    // Inside STRINGS, an element with a numeric ID attribute goes to the ID table, or to the
    // tooltip table when its tooltip attribute is an integer. An element without an ID is keyed by
    // its name, unless it has a tooltip attribute. An ID that is not a number drops the entry.
    ASSERT_TRUE(manager_.LoadLanguageFile(path));
    // Entities and numeric character references are decoded. For a repeated key the first
    // occurrence wins, so "second" is ignored.
    EXPECT_EQ(manager_.GetStringByKey("IDS_A").toStdString(), "first & <tag> \xE4\xB8\xAD\xE6\x96\x87");
    // Of the two menu texts for 32771, the first is kept; the tooltip entry between them goes to
    // the other table and does not replace it.
    EXPECT_EQ(manager_.GetStringById(32771), "E&xit");
    EXPECT_EQ(manager_.GetTooltipById(32771), "Leave the program");
    EXPECT_EQ(manager_.GetStringById(32788), "an ID entry");  // tooltip not an integer
    EXPECT_TRUE(manager_.GetTooltipById(32788).isEmpty());
    EXPECT_TRUE(manager_.GetStringByKey("ONLY_TIP").isEmpty());
    EXPECT_TRUE(manager_.GetStringByKey("BAD_ID").isEmpty());
    // Skipped entries do not stop the parse: the last element is still read.
    EXPECT_EQ(manager_.GetStringByKey("IDS_LAST"), "still loaded");
    // An absent or empty key takes its number from the ID table before the string table.
    EXPECT_EQ(LookupText(manager_, "IDS_MISSING", 106), "from the ID table");
    // IDS_EMPTY exists but is empty, so the lookup falls through to the number. 141 has built-in
    // text, while 99999 has none and gives an empty string.
    EXPECT_EQ(LookupText(manager_, "IDS_EMPTY", 141), "OK");
    EXPECT_EQ(LookupText(manager_, "IDS_EMPTY", 99999), "");
}

TEST_F(LanguageFiles, ListingRules) {
    Write("a.lng.xml", LanguageXml("1041", "Japanese A", ""));
    Write("b.lng.xml", LanguageXml("1041", "Japanese B", ""));
    Write("zero.lng.xml", LanguageXml("0", "Zero", ""));
    Write("word.lng.xml", LanguageXml("abc", "Word", ""));
    Write("low-bits-zero.lng.xml", LanguageXml("65536", "Wraps to 0", ""));
    Write("digits.lng.xml", LanguageXml("1037xyz", "Hebrew", ""));
    Write("noinfo.lng.xml", "<?xml version=\"1.0\"?><ZELKLANGUAGE><STRINGS/></ZELKLANGUAGE>");
    Write("other.xml", LanguageXml("1042", "Not a language file name", ""));
    ::mkdir((dir_ / "folder.lng.xml").c_str(), 0700);
    Write("broken.lng.xml", "<ZELKLANGUAGE><INFO><LANGID>1049</LANGID></INFO");

    testing::internal::CaptureStdout();
    // Only 1041 and 1037 are listed. LANGID 0, a non-numeric LANGID, 65536 (whose low 16 bits are
    // zero), a file without INFO, a name not ending in .lng.xml, a folder and the broken file are
    // all left out.
    EXPECT_EQ(manager_.LoadLanguageList(Pattern()), 2);
    const std::string out = testing::internal::GetCapturedStdout();
    // Only the broken file prints. Its message starts with the parse-error prefix and contains the
    // Exiting text, yet the listing still goes on to the other files.
    EXPECT_EQ(out.rfind(kParseErrorStart, 0), 0u) << out;
    EXPECT_NE(out.find("'. Exiting.\n"), std::string::npos);

    // Of the two files with LANGID 1041, the one the folder lists later wins.
    std::string later;
    // The listing walks the folder in readdir order. The later of a.lng.xml and b.lng.xml in that
    // order is the path kept for 1041.
    DIR* d = ::opendir(dir_.path().c_str());
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "a.lng.xml" || name == "b.lng.xml") later = name;
    }
    ::closedir(d);
    const auto& list = manager_.GetLanguageList();
    ASSERT_TRUE(list.contains(1041));
    EXPECT_EQ(list[1041].filePath, Q(dir_ / later));
    EXPECT_EQ(list[1041].command, 35217);
    ASSERT_TRUE(list.contains(1037));
    // The leading digits of 1037xyz are read as the ID, so this file is listed as 1037.
    EXPECT_EQ(list[1037].displayName, "Hebrew");

    ASSERT_TRUE(manager_.SetLanguage(1037, false));
    // IsRightToLeft follows the current language ID: 1037 gives true and 1041 false. After
    // SetCurrentLanguage(1025) alone, with no file for it, the result is true.
    EXPECT_TRUE(manager_.IsRightToLeft());
    ASSERT_TRUE(manager_.SetLanguage(1041, false));
    EXPECT_FALSE(manager_.IsRightToLeft());
    manager_.SetCurrentLanguage(1025);
    EXPECT_TRUE(manager_.IsRightToLeft());
}

TEST_F(LanguageFiles, MalformedOrIncompleteFileLoadsNothing) {
    const QString good = Write("good.lng.xml", LanguageXml("1033", "E", "<IDS_A>a</IDS_A>\n"));
    struct Case {
        std::string content;
        bool printsError;
    };
    // Mismatched tags and an empty file fail the XML parse and print the error. A well-formed file
    // whose root is not ZELKLANGUAGE, or that has no STRINGS, fails without printing.
    const Case cases[] = {
        {"<ZELKLANGUAGE><STRINGS><IDS_A>a</IDS_B></STRINGS></ZELKLANGUAGE>", true},
        {"", true},
        {"<?xml version=\"1.0\"?><OTHER><STRINGS><IDS_A>a</IDS_A></STRINGS></OTHER>", false},
        {"<?xml version=\"1.0\"?><ZELKLANGUAGE><INFO/></ZELKLANGUAGE>", false},
    };
    for (const Case& c : cases) {
        // Reloading the good file each round puts IDS_A back. The empty-key check below then shows
        // that a failed load clears the tables left by the previous one.
        ASSERT_TRUE(manager_.LoadLanguageFile(good));
        const QString bad = Write("bad.lng.xml", c.content);
        testing::internal::CaptureStdout();
        EXPECT_FALSE(manager_.LoadLanguageFile(bad)) << c.content;
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.rfind(kParseErrorStart, 0) == 0, c.printsError) << out;
        EXPECT_TRUE(manager_.GetStringByKey("IDS_A").isEmpty());  // tables emptied
    }
    // A path that does not exist also fails to load.
    EXPECT_FALSE(manager_.LoadLanguageFile(Q(dir_ / "missing.lng.xml")));
}

TEST(LanguageCommands, TableLookups) {
    struct Case {
        int command;
        uint16_t langId;
    };
    const Case toLanguage[] = {
        {35200, 1025}, {35202, 2052}, {35203, 1028}, {35208, 1033}, {35214, 1037},
        {35223, 2070}, {35224, 1046}, {35226, 1049}, {35230, 3082}, {35234, 1058},
        {35201, 0},    {35227, 0},    {35233, 0},    {35199, 0},    {35235, 0},
    };
    // Commands with no language map to 0. This covers gaps inside the range (35201, 35227, 35233)
    // and numbers just outside it (35199, 35235).
    for (const Case& c : toLanguage)
        EXPECT_EQ(CLanguageManger::CommandToLanguage(c.command), c.langId) << c.command;
    // LanguageToCommand gives 0 both for an ID with no row, such as 1034, and for ID 0.
    const Case toCommand[] = {{35223, 2070}, {35224, 1046}, {35208, 1033}, {0, 1034}, {0, 0}};
    for (const Case& c : toCommand)
        EXPECT_EQ(CLanguageManger::LanguageToCommand(c.langId), c.command) << c.langId;
    int rows = 0;
    // Mapping each command from 35200 to 35234 to its language and back checks that the two tables
    // invert each other row by row. 32 of these 35 numbers have a language; the three gaps are
    // those checked above.
    for (int command = 35200; command <= 35234; ++command) {
        const uint16_t id = CLanguageManger::CommandToLanguage(command);
        if (id == 0) continue;
        ++rows;
        EXPECT_EQ(CLanguageManger::LanguageToCommand(id), command);
    }
    EXPECT_EQ(rows, 32);
}

TEST(SystemLanguage, LocaleToLanguageId) {
    struct Case {
        const char* locale;
        uint16_t langId;
    };
    const Case cases[] = {
        {"zh_CN", 2052}, {"zh_TW", 1028}, {"zh_HK", 3076}, {"zh_Hant", 1028}, {"zh_SG", 4100},
        {"en_US", 1033}, {"en_GB", 1033}, {"pt_BR", 1046}, {"pt_PT", 2070}, {"ar_EG", 1025},
        {"he_IL", 1037}, {"ru_RU", 1049}, {"nb_NO", 1044}, {"es_ES", 3082}, {"C", 1033},
        {"sw_KE", 0},
    };
    // Chinese is told apart by region or script, and zh_Hant maps like zh_TW to 1028. en_US, en_GB
    // and the C locale give 1033. A locale with no row, such as sw_KE, gives 0.
    for (const Case& c : cases)
        EXPECT_EQ(LanguageIdForLocale(QLocale(c.locale)), c.langId) << c.locale;
}

TEST(StringTable, QuotedTextsAndAbsentNumbers) {
    struct Case {
        int number;
        std::string text;
    };
    const Case cases[] = {
        {141, "OK"},
        {150, "&Yes"},
        {110, "Sorry, This software only support window 2000, XP and Server 2003 And Vista!Please "
              "click Ok button to abort the program."},
        {249, "Are you really want to Exit ?"},
        {433, "Format Fail:"},
        {131, "Repair Disk Success!"},
        {105, ""}, {125, ""}, {145, ""}, {159, ""}, {161, ""}, {211, ""}, {223, ""},
        {271, ""}, {432, ""}, {32800, ""},
    };
    // StringTableText is the built-in number table that lookups fall back to. Numbers without text
    // give an empty string, for example 105 or 32800.
    for (const Case& c : cases) EXPECT_EQ(StringTableText(c.number).toStdString(), c.text) << c.number;
}

}  // namespace
}  // namespace tessera
