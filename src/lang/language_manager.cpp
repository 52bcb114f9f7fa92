/*
 * Keeps the list of available language files and the three text tables of the current language,
 * and answers text lookups through them. Instance builds the single manager on first use. It reads
 * the stored language id, falling back to the system's, copies the built-in files out of the Qt
 * resources into the private temporary folder, and lists every matching file there that names a
 * LANGID and LANGUAGE. SetLanguage then loads one listed file into the key, ID and tooltip tables.
 * LookupText tries the key table, then the ID table, then the English string table.
 */
#include "lang/language_manager.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <tinyxml2.h>

#include <QFile>
#include <QLocale>
#include <QSettings>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "log/log.h"
#include "platform/temp_dir.h"

// Qt resources of the built-in language files and the string table (res/lang/lang.qrc).
static void InitLanguageResources() { Q_INIT_RESOURCE(lang); }

namespace tessera {
namespace {

// One row of the language menu: a menu command and the language id it selects.
struct CommandRow {
    int command;
    uint16_t langId;
};

// The language menu's commands, searched from the top (Brazilian Portuguese before European).
constexpr CommandRow kCommandTable[32] = {
    {35200, 1025}, {35202, 2052}, {35203, 1028}, {35204, 1050}, {35205, 1029}, {35206, 1030},
    {35207, 1043}, {35208, 1033}, {35209, 1061}, {35210, 1035}, {35211, 1036}, {35212, 1031},
    {35213, 1032}, {35214, 1037}, {35215, 1038}, {35216, 1040}, {35217, 1041}, {35218, 1042},
    {35219, 1062}, {35220, 1063}, {35221, 1044}, {35222, 1045}, {35224, 1046}, {35223, 2070},
    {35225, 1048}, {35226, 1049}, {35228, 1051}, {35229, 1060}, {35230, 3082}, {35231, 1053},
    {35232, 1054}, {35234, 1058},
};

// The resource number appears only in the error logged when the file is missing. The name is both
// the path under ":/lang/" and the name of the written copy.
struct BuiltInFile {
    int resource;
    const char* name;
};

constexpr BuiltInFile kBuiltInFiles[] = {
    {335, "Sample Chinese.lng.xml"},
    {336, "English.lng.xml"},
    {337, "Tradition Chinese.lng.xml"},
};

// SaveCurrentLanguage and StoredLanguage must use these same three values, or a saved choice is
// not found at the next start.
constexpr const char* kProfileCompany = "MVR";
constexpr const char* kProfileApplication = "Tessera";
constexpr const char* kProfileKey = "Settings/Current Language";

void PrintParseError(const tinyxml2::XMLDocument& doc) {
    std::printf("Could not load test file 'demotest.xml'. Error='%s'. Exiting.\n", doc.ErrorStr());
    std::fflush(stdout);
}

// Parses a file; on error prints the parser's message and returns false.
bool ParseFile(tinyxml2::XMLDocument& doc, const QString& path) {
    // encodeName converts to the file system's 8-bit encoding, so non-ASCII paths reach tinyxml2
    // intact.
    const QByteArray native = QFile::encodeName(path);
    if (doc.LoadFile(native.constData()) != tinyxml2::XML_SUCCESS) {
        PrintParseError(doc);
        return false;
    }
    return true;
}

// GetText gives null for an element without leading text, and that becomes an empty QString.
QString ElementText(const tinyxml2::XMLElement* element) {
    const char* text = element->GetText();
    return text ? QString::fromUtf8(text) : QString();
}

// The leading number of a text as the system's string-to-integer reading gives it; 0 when
// there is none.
long LeadingNumber(const char* text) {
    if (!text) return 0;
    // errno is cleared so that ERANGE reflects this call only. An out-of-range number therefore
    // gives 0, while "12abc" gives 12.
    errno = 0;
    const long value = std::strtol(text, nullptr, 10);
    return errno == ERANGE ? 0 : value;
}

}  // namespace

CLanguageManger& CLanguageManger::Instance() {
    // The function-local static is initialised once. The manager is never deleted.
    static CLanguageManger* manager = [] {
        auto* m = new CLanguageManger();  // lives until the process ends
        // Only the id is set here and no file is loaded yet, so every lookup falls through to the
        // string table until SetLanguage succeeds.
        m->current_ = StoredLanguage(SystemDefaultLanguage());
        const QString folder = ExtractLanguageFiles(QString::fromStdString(PrivateTempDir()));
        // An empty folder means extraction failed. The list then stays empty and SetLanguage
        // returns false for every id.
        if (!folder.isEmpty()) m->LoadLanguageList(folder + "/*.lng.xml");
        return m;
    }();
    return *manager;
}

QString CLanguageManger::GetStringByKey(const QString& key) const { return keys_.value(key); }

QString CLanguageManger::GetStringById(int id) const { return ids_.value(id); }

QString CLanguageManger::GetTooltipById(int id) const { return tooltips_.value(id); }

// On a hit, current_ changes before the file is read. A file that then fails to load leaves
// current_ set and the tables empty.
bool CLanguageManger::SetLanguage(uint16_t langId, bool englishFallback) {
    const auto it = languages_.constFind(langId);
    if (it != languages_.constEnd()) {
        current_ = langId;
        return LoadLanguageFile(it->filePath);
    }
    // The English check and the false flag end the recursion. For example, an unlisted 1041 with
    // fallback set tries 1033 once; if 1033 is unlisted too, the result is false.
    if (englishFallback && langId != kLangEnglish) return SetLanguage(kLangEnglish, false);
    return false;
}

// Tests the ids that LanguageIdForLocale gives Arabic and Hebrew.
bool CLanguageManger::IsRightToLeft() const { return current_ == 1025 || current_ == 1037; }

// Linear scan of the 32 rows; an unknown command gives 0, as does an unknown id in
// LanguageToCommand.
uint16_t CLanguageManger::CommandToLanguage(int command) {
    for (const CommandRow& row : kCommandTable)
        if (row.command == command) return row.langId;
    return 0;
}

int CLanguageManger::LanguageToCommand(uint16_t langId) {
    for (const CommandRow& row : kCommandTable)
        if (row.langId == langId) return row.command;
    return 0;
}

// sync writes the value out at once, so status can report a failure before the program ends.
void CLanguageManger::SaveCurrentLanguage() const {
    QSettings settings(kProfileCompany, kProfileApplication);
    settings.setValue(kProfileKey, static_cast<int>(current_));
    settings.sync();
    if (settings.status() != QSettings::NoError)
        LOG_MSG(LOG_ERROR, "cannot save the current language to %s",
                settings.fileName().toUtf8().constData());
}

uint16_t CLanguageManger::StoredLanguage(uint16_t fallback) {
    QSettings settings(kProfileCompany, kProfileApplication);
    bool ok = false;
    // ok is false for a missing or non-numeric value. A stored number above 65535 is cut by the
    // cast, so 66569 becomes 1033.
    const int value = settings.value(kProfileKey).toInt(&ok);
    return ok ? static_cast<uint16_t>(value) : fallback;
}

int CLanguageManger::LoadLanguageList(const QString& pattern) {
    languages_.clear();
    const int slash = pattern.lastIndexOf('/');
    const QString folder = slash < 0 ? QString(".") : pattern.left(slash);
    const QByteArray filePattern = QFile::encodeName(pattern.mid(slash + 1));
    const QByteArray nativeFolder = QFile::encodeName(folder);

    DIR* dir = ::opendir(nativeFolder.constData());
    if (!dir) return 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        // With FNM_PERIOD, a leading dot must be matched literally, so "*" does not pick up hidden
        // files.
        if (::fnmatch(filePattern.constData(), name.c_str(), FNM_PERIOD) != 0) continue;
        const QString path = folder + '/' + QFile::decodeName(name.c_str());
        struct stat st {};
        // stat follows symbolic links, so a link to a regular file is accepted, while directories
        // and dangling links are skipped.
        if (::stat(QFile::encodeName(path).constData(), &st) != 0 || S_ISDIR(st.st_mode)) continue;

        tinyxml2::XMLDocument doc;
        if (!ParseFile(doc, path)) continue;
        const tinyxml2::XMLElement* root = doc.RootElement();
        const tinyxml2::XMLElement* info = root ? root->FirstChildElement("INFO") : nullptr;
        const tinyxml2::XMLElement* langId = info ? info->FirstChildElement("LANGID") : nullptr;
        const tinyxml2::XMLElement* language = info ? info->FirstChildElement("LANGUAGE") : nullptr;
        // A file without INFO/LANGID or INFO/LANGUAGE is left out silently; parse failures were
        // already printed.
        if (!langId || !language) continue;
        // Only the low 16 bits are kept: "70569" gives 70569 & 0xFFFF = 5033. A missing or
        // non-numeric LANGID gives 0 and is skipped.
        const auto id = static_cast<uint16_t>(LeadingNumber(langId->GetText()) & 0xFFFF);
        if (id == 0) continue;
        // QMap::insert replaces an existing key, so the later file in readdir order wins for a
        // repeated LANGID.
        languages_.insert(id, LANGUAGE_XML{LanguageToCommand(id), path, ElementText(language)});
    }
    ::closedir(dir);
    // This is the number of distinct ids, not of files matched.
    return static_cast<int>(languages_.size());
}

bool CLanguageManger::LoadLanguageFile(const QString& path) {
    keys_.clear();
    ids_.clear();
    tooltips_.clear();
    tinyxml2::XMLDocument doc;
    if (!ParseFile(doc, path)) return false;
    // A file loads only with a ZELKLANGUAGE root holding STRINGS, whereas the list accepts any
    // root that has INFO.
    const tinyxml2::XMLElement* root = doc.FirstChildElement("ZELKLANGUAGE");
    const tinyxml2::XMLElement* strings = root ? root->FirstChildElement("STRINGS") : nullptr;
    if (!strings) return false;
    for (const tinyxml2::XMLElement* e = strings->FirstChildElement(); e;
         e = e->NextSiblingElement()) {
        const QString text = ElementText(e);
        // An element without attributes is keyed by its tag name. One with attributes needs an
        // integer ID, or it is dropped.
        if (!e->FirstAttribute()) {
            const QString key = QString::fromUtf8(e->Name());
            // The first occurrence of a key or id wins, unlike the language list, where the last
            // file wins.
            if (!keys_.contains(key)) keys_.insert(key, text);
            continue;
        }
        int id = 0;
        if (e->QueryIntAttribute("ID", &id) != tinyxml2::XML_SUCCESS) continue;  // skipped
        int tooltip = 0;
        // The tooltip attribute only has to parse as an integer; its value is unused, so
        // tooltip="0" still goes to the tooltip table.
        auto& table = e->QueryIntAttribute("tooltip", &tooltip) == tinyxml2::XML_SUCCESS
                          ? tooltips_
                          : ids_;
        if (!table.contains(id)) table.insert(id, text);
    }
    return true;
}

QString CLanguageManger::LanguageFolder() {
    const std::string temp = PrivateTempDir();
    return temp.empty() ? QString() : QString::fromStdString(temp) + "/langxmls";
}

// An empty folder argument, or a subfolder that cannot be made, gives an empty result. A built-in
// file missing from the resources is logged and skipped, so the folder may hold fewer than three
// files.
QString CLanguageManger::ExtractLanguageFiles(const QString& folder) {
    if (folder.isEmpty()) return {};
    // Q_INIT_RESOURCE cannot be used inside a namespace, so it is wrapped in a file-scope
    // function.
    InitLanguageResources();
    const QString target = folder + "/langxmls";
    if (!EnsurePrivateDir(QFile::encodeName(target).toStdString())) return {};
    for (const BuiltInFile& file : kBuiltInFiles) {
        QFile resource(QStringLiteral(":/lang/") + file.name);
        if (!resource.open(QIODevice::ReadOnly)) {
            LOG_MSG(LOG_ERROR, "language resource %d (%s) is missing", file.resource, file.name);
            continue;
        }
        const QByteArray data = resource.readAll();
        const QByteArray path = QFile::encodeName(target + '/' + file.name);
        WritePrivateFile(path.toStdString(), data.constData(), static_cast<size_t>(data.size()));
    }
    return target;
}

// Empty counts as missing at each step, so a key translated to an empty text still falls through
// to the number's text.
QString LookupText(const CLanguageManger& manager, const QString& key, int fallback) {
    QString text = manager.GetStringByKey(key);
    if (text.isEmpty()) text = manager.GetStringById(fallback);
    if (text.isEmpty()) text = StringTableText(fallback);
    return text;
}

QString LoadFallbackString(int number) {
    QString text = CLanguageManger::Instance().GetStringById(number);
    return text.isEmpty() ? StringTableText(number) : text;
}

QString LookupText(const QString& key, int fallback) {
    return LookupText(CLanguageManger::Instance(), key, fallback);
}

// Converts the key from UTF-8, and the result back to UTF-8 with toStdString.
std::string LookupTextUtf8(const char* key, int fallback) {
    return LookupText(QString::fromUtf8(key), fallback).toStdString();
}

}  // namespace tessera
