// Language files and text lookup: every user-visible text is found by key in the current
// language's file, else by number in that file's ID table, else in the English string table.
//
// The manager lives on the window thread only. The built-in language files are written to
// "langxmls" in the private temporary folder at every start; any further "*.lng.xml" placed
// there adds a language.
//
// Right-to-left layout switching of windows (ApplyLayoutDirection) belongs to the Qt Widgets
// side and is built there on top of IsRightToLeft().
#pragma once

#include <QHash>
#include <QLocale>
#include <QMap>
#include <QString>

#include <cstdint>
#include <string>

namespace tessera {

inline constexpr uint16_t kLangEnglish = 1033;
inline constexpr uint16_t kLangChineseSimplified = 2052;
inline constexpr uint16_t kLangChineseTraditional = 1028;

// One entry of the language list.
struct LANGUAGE_XML {
    int command = 0;      // language menu command (LanguageToCommand), 0 when it has none
    QString filePath;     // full path of the language file
    QString displayName;  // "LANGUAGE" of "INFO"
};

class CLanguageManger {
public:
    // An empty manager: no languages listed, current language 0, empty tables.
    CLanguageManger() = default;

    // The process's manager, created on first use: current language from the profile (else
    // the system's language), built-in files written out, language list loaded. The caller
    // then loads a language with SetLanguage.
    static CLanguageManger& Instance();

    QString GetStringByKey(const QString& key) const;
    QString GetStringById(int id) const;
    QString GetTooltipById(int id) const;

    // Makes `langId` current and loads its file; true when it is listed and its file loaded.
    // When it is not listed and `englishFallback` is set, English is tried once instead.
    bool SetLanguage(uint16_t langId, bool englishFallback);
    uint16_t GetCurrentLanguage() const { return current_; }
    bool IsRightToLeft() const;
    const QMap<uint16_t, LANGUAGE_XML>& GetLanguageList() const { return languages_; }

    // The language menu's table: first match from the top; 0 when there is none.
    static uint16_t CommandToLanguage(int command);
    static int LanguageToCommand(uint16_t langId);

    // Stores the current language as "Current Language" in "Settings" of the "MVR" profile.
    void SaveCurrentLanguage() const;
    // The stored language, or `fallback` when none is stored.
    static uint16_t StoredLanguage(uint16_t fallback);

    // Rebuilds the language list from the files matching `pattern` ("<folder>/*.lng.xml"),
    // in the order the folder lists them; a later file with the same LANGID replaces an
    // earlier one. Returns the number of languages listed.
    int LoadLanguageList(const QString& pattern);
    // Empties the three tables and fills them from one language file.
    bool LoadLanguageFile(const QString& path);
    // Writes the built-in language files into "<folder>/langxmls" (created when missing),
    // replacing earlier copies; returns that folder, or empty when it cannot be had.
    static QString ExtractLanguageFiles(const QString& folder);
    // "<private temporary folder>/langxmls".
    static QString LanguageFolder();

    void SetCurrentLanguage(uint16_t langId) { current_ = langId; }

private:
    uint16_t current_ = 0;
    QMap<uint16_t, LANGUAGE_XML> languages_;
    QHash<QString, QString> keys_;
    QHash<int, QString> ids_;
    QHash<int, QString> tooltips_;
};

// The system's language as a Windows language id, from the locale (0 when unknown).
uint16_t SystemDefaultLanguage();
uint16_t LanguageIdForLocale(const QLocale& locale);

// The English string table: the text of `number`, empty when the table has none.
QString StringTableText(int number);
// The language's ID table for `number`, else the string table.
QString LoadFallbackString(int number);

// The text of `key` in the current language, else the fallback number's text.
QString LookupText(const QString& key, int fallback);
QString LookupText(const CLanguageManger& manager, const QString& key, int fallback);
// The same as UTF-8.
std::string LookupTextUtf8(const char* key, int fallback);

}  // namespace tessera
