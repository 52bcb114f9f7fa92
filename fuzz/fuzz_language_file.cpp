// LoadLanguageFile and LoadLanguageList on arbitrary XML, then the lookups the windows make.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QString>

#include <cstdint>
#include <cstdlib>

#include "fuzz_support.h"
#include "lang/language_manager.h"

using namespace tessera;

namespace {

std::string g_folder;
std::string g_file;

using fuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietProcess();
    g_folder = fuzz::ScratchFolder() + "/langxmls";
    ::mkdir(g_folder.c_str(), 0700);
    g_file = g_folder + "/fuzz.lng.xml";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // O_TRUNC keeps a shorter input from leaving bytes of the previous one behind, and a failed or
    // short write aborts, because the checks below assume the file holds exactly this input.
    const int fd = ::open(g_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
    ::close(fd);

    CLanguageManger manager;
    const int listed = manager.LoadLanguageList(QString::fromStdString(g_folder + "/*.lng.xml"));
    // The pattern matches the one file written above, so whatever the XML says, the list has at
    // most one entry.
    Check(listed == 0 || listed == 1, "one file lists at most one language");
    for (auto it = manager.GetLanguageList().begin(); it != manager.GetLanguageList().end(); ++it) {
        // A listed entry must point at the file just written, never at a path taken from its
        // contents.
        Check(it.value().filePath == QString::fromStdString(g_file), "the listed file is ours");
        (void)CLanguageManger::LanguageToCommand(it.key());
    }
    const bool loaded = manager.LoadLanguageFile(QString::fromStdString(g_file));
    // Only the failed case is checked: a load that fails must not leave the product name set.
    if (!loaded) {
        Check(manager.GetStringByKey(QStringLiteral("IDS_STRING_PRODUCT_NAME")).isEmpty(),
              "a failed load leaves empty tables");
    }
    for (const char* key : {"IDS_STRING_PRODUCT_NAME", "IDS_STRING_OP_CANCEL", "INFO", "STRINGS", ""}) {
        (void)manager.GetStringByKey(QString::fromUtf8(key));
    }
    // Negative, zero and the largest int are there so lookups also meet ids outside any table.
    for (int id : {0, 1, 104, 124, 429, 463, -1, 65535, 2147483647}) {
        (void)manager.GetStringById(id);
        (void)manager.GetTooltipById(id);
    }
    (void)LookupText(manager, QStringLiteral("IDS_STRING_OP_CANCEL"), 429);
    return 0;
}
