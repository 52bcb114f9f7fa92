// tessera-cli: the terminal front end over the application's flows.
#include <QCoreApplication>

#include <string>
#include <vector>

#include "cli/cli_commands.h"
#include "cli/cli_texts.h"
#include "lang/language_manager.h"

// Parses the arguments after the program name and runs the command; a parse failure returns exit
// code 2, and --help prints the usage to standard output with exit code 0.
int main(int argc, char** argv) {
    using namespace tessera;
    using namespace tessera::cli;
    QCoreApplication app(argc, argv);
    // Texts of the usage in the chosen language.
    CLanguageManger& languages = CLanguageManger::Instance();
    languages.SetLanguage(languages.GetCurrentLanguage(), false);

    std::vector<std::string> args(argv + 1, argv + argc);
    CommandLine line;
    std::string bad;
    if (!ParseCommandLine(args, line, bad)) {
        if (!bad.empty()) {
            // The bad word is called an unknown command only when it equals the parsed command; an
            // empty bad word prints the whole usage instead.
            const bool command = !line.command.empty() && bad == line.command;
            PrintLine(stderr, Text(command ? CliText::UnknownCommand : CliText::BadOption)
                                  .arg(QString::fromStdString(bad)));
        } else {
            PrintLine(stderr, Text(CliText::Usage));
        }
        return kExitUsage;
    }
    if (line.help) {
        PrintLine(stdout, Text(CliText::Usage));
        return kExitDone;
    }
    return RunCommand(line);
}
