/*
 * Keeps the application's disk chooser and fatal-error function behind one mutex. The setters
 * replace them under the lock, while the callers copy the current function under the lock and call
 * the copy after releasing it, so a callback may itself call a setter without deadlocking.
 */
#include "disk/disk_ui.h"

#include <mutex>

#include "platform/report.h"

namespace tessera {
namespace {

std::mutex g_uiLock;
ChooseDiskFunction g_choose;
FatalErrorFunction g_fatal;

}  // namespace

void SetChooseDiskFunction(ChooseDiskFunction choose) {
    std::lock_guard<std::mutex> guard(g_uiLock);
    g_choose = std::move(choose);
}

void SetFatalErrorFunction(FatalErrorFunction fatal) {
    std::lock_guard<std::mutex> guard(g_uiLock);
    g_fatal = std::move(fatal);
}

bool ChooseDisk(const std::vector<char>& candidates, char& chosen) {
    ChooseDiskFunction choose;
    {
        std::lock_guard<std::mutex> guard(g_uiLock);
        choose = g_choose;
    }
    return choose ? choose(candidates, chosen) : false;
}

void ShowFatalError(const std::string& text) {
    FatalErrorFunction fatal;
    {
        std::lock_guard<std::mutex> guard(g_uiLock);
        fatal = g_fatal;
    }
    if (fatal) {
        fatal(text);
    } else {
        ReportText(ReportKind::Error, text);
    }
}

}  // namespace tessera
