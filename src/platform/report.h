// How code below the application shows a message to the user: the application installs a
// reporter (dialogs in the GUI, stderr in the terminal front end, a recorder in tests).
// Without one, messages go to standard error.
#pragma once

#include <string>

namespace tessera {

enum class ReportKind { Error, Warning, Information };

class Reporter {
public:
    virtual ~Reporter() = default;
    // A text ready to show (UTF-8).
    virtual void ReportText(ReportKind kind, const std::string& text) = 0;
    // A text of the language files: key with its fallback number into the string table.
    virtual void ReportTextId(ReportKind kind, const std::string& key, int fallbackNumber) = 0;
};

// Installs the process's reporter (nullptr restores the standard-error one); returns the old one.
Reporter* SetReporter(Reporter* reporter);
void ReportText(ReportKind kind, const std::string& text);
void ReportTextId(ReportKind kind, const std::string& key, int fallbackNumber);

}  // namespace tessera
