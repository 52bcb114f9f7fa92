/*
 * Maps a Qt locale to a Windows language id. The language decides the id, except for Chinese,
 * where the territory and then the script decide, and Portuguese, where the territory decides.
 * Languages that are not listed give 0. Instance passes this result to StoredLanguage, so it
 * matters only when no language is stored.
 */
#include <QLocale>

#include "lang/language_manager.h"

namespace tessera {

uint16_t LanguageIdForLocale(const QLocale& locale) {
    switch (locale.language()) {
        // The C locale of a bare POSIX environment counts as English.
        case QLocale::C: return 1033;
        case QLocale::Arabic: return 1025;
        case QLocale::Chinese:
            switch (locale.territory()) {
                case QLocale::Taiwan: return 1028;
                case QLocale::HongKong: return 3076;
                case QLocale::Macau: return 5124;
                case QLocale::Singapore: return 4100;
                case QLocale::China: return 2052;
                default:
                    // Chinese in any other territory goes by script: Traditional Han gets Taiwan's
                    // id, and anything else the mainland's.
                    return locale.script() == QLocale::TraditionalHanScript ? 1028 : 2052;
            }
        case QLocale::Croatian: return 1050;
        case QLocale::Czech: return 1029;
        case QLocale::Danish: return 1030;
        case QLocale::Dutch: return 1043;
        case QLocale::English: return 1033;
        case QLocale::Estonian: return 1061;
        case QLocale::Finnish: return 1035;
        case QLocale::French: return 1036;
        case QLocale::German: return 1031;
        case QLocale::Greek: return 1032;
        case QLocale::Hebrew: return 1037;
        case QLocale::Hungarian: return 1038;
        case QLocale::Italian: return 1040;
        case QLocale::Japanese: return 1041;
        case QLocale::Korean: return 1042;
        case QLocale::Latvian: return 1062;
        case QLocale::Lithuanian: return 1063;
        case QLocale::NorwegianBokmal: return 1044;
        case QLocale::Polish: return 1045;
        // Every Portuguese territory other than Portugal, Brazil included, gets 1046.
        case QLocale::Portuguese: return locale.territory() == QLocale::Portugal ? 2070 : 1046;
        case QLocale::Romanian: return 1048;
        case QLocale::Russian: return 1049;
        case QLocale::Slovak: return 1051;
        case QLocale::Slovenian: return 1060;
        case QLocale::Spanish: return 3082;
        case QLocale::Swedish: return 1053;
        case QLocale::Thai: return 1054;
        case QLocale::Ukrainian: return 1058;
        case QLocale::Turkish: return 1055;
        case QLocale::Vietnamese: return 1066;
        case QLocale::Indonesian: return 1057;
        case QLocale::Bulgarian: return 1026;
        default: return 0;
    }
}

// QLocale::system reads the environment's locale settings, on Unix the LANG and LC_* variables.
uint16_t SystemDefaultLanguage() { return LanguageIdForLocale(QLocale::system()); }

}  // namespace tessera
