// Language-file fixtures: a scratch folder with the built-in files and hand-made ones.
#pragma once

#include <QString>

#include <string>

#include "lang/language_manager.h"
#include "log/scratch_dir.h"

namespace tessera::test {

// A language file with the given LANGID, display name and STRINGS content.
inline std::string LanguageXml(const std::string& langId, const std::string& name,
                               const std::string& strings) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ZELKLANGUAGE>\n  <INFO>\n    <LANGUAGE>" +
           name + "</LANGUAGE>\n    <VERSION>2012</VERSION>\n    <TRANSLATOR>t</TRANSLATOR>\n" +
           "    <LANGID>" + langId + "</LANGID>\n  </INFO>\n  <STRINGS>\n" + strings +
           "  </STRINGS>\n</ZELKLANGUAGE>\n";
}

inline QString Q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace tessera::test
