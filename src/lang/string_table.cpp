/*
 * Loads the English string table from the Qt resource on the first StringTableText call, into a
 * hash from id to text; later calls only read that hash. A missing or unparsable resource is
 * logged and leaves the table empty, so every lookup then returns an empty string.
 */
#include <tinyxml2.h>

#include <QFile>
#include <QHash>

#include "lang/language_manager.h"
#include "log/log.h"

static void InitStringTableResource() { Q_INIT_RESOURCE(lang); }

namespace tessera {
namespace {

// Reads res/lang/string_table.xml: <STRINGTABLE><STRING ID="141">OK</STRING>...</STRINGTABLE>.
QHash<int, QString> LoadStringTable() {
    QHash<int, QString> table;
    InitStringTableResource();
    QFile file(QStringLiteral(":/lang/string_table.xml"));
    if (!file.open(QIODevice::ReadOnly)) {
        LOG_MSG(LOG_ERROR, "the string table resource is missing");
        return table;
    }
    const QByteArray data = file.readAll();
    tinyxml2::XMLDocument doc;
    if (doc.Parse(data.constData(), static_cast<size_t>(data.size())) != tinyxml2::XML_SUCCESS) {
        LOG_MSG(LOG_ERROR, "the string table resource is damaged: %s", doc.ErrorStr());
        return table;
    }
    const tinyxml2::XMLElement* root = doc.FirstChildElement("STRINGTABLE");
    for (const tinyxml2::XMLElement* e = root ? root->FirstChildElement("STRING") : nullptr; e;
         e = e->NextSiblingElement("STRING")) {
        int id = 0;
        // STRING elements without an integer ID are skipped. Elements with no text are not stored,
        // and the first of several equal IDs is kept.
        if (e->QueryIntAttribute("ID", &id) != tinyxml2::XML_SUCCESS) continue;
        const char* text = e->GetText();
        if (text && !table.contains(id)) table.insert(id, QString::fromUtf8(text));
    }
    return table;
}

}  // namespace

QString StringTableText(int number) {
    // The static is built once, on first use, and is never rebuilt, even when it came out empty.
    static const QHash<int, QString> table = LoadStringTable();
    return table.value(number);
}

}  // namespace tessera
