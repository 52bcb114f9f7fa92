/*
 * Routes messages from lower layers into the UI port. Report picks the dialog by kind. A
 * PortReporter installs itself as the current reporter for its lifetime, keeps the one it replaced
 * and puts it back when destroyed.
 */
#include "app/ui_port.h"

#include "lang/language_manager.h"

namespace tessera {

void UiPort::Report(ReportKind kind, const QString& text) {
    switch (kind) {
        case ReportKind::Error: Error(text); break;
        case ReportKind::Warning: Warn(text); break;
        case ReportKind::Information: Inform(text); break;
    }
}

// previous_ holds what SetReporter returned, so nested reporters unwind in reverse order of
// construction.
PortReporter::PortReporter(UiPort& ui) : ui_(ui), previous_(SetReporter(this)) {}

PortReporter::~PortReporter() { SetReporter(previous_); }

void PortReporter::ReportText(ReportKind kind, const std::string& text) {
    ui_.Report(kind, QString::fromStdString(text));
}

void PortReporter::ReportTextId(ReportKind kind, const std::string& key, int fallbackNumber) {
    ui_.Report(kind, LookupText(QString::fromStdString(key), fallbackNumber));
}

}  // namespace tessera
