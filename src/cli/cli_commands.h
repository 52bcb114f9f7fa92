// tessera-cli: the command line, the commands over the application's flows, the exit codes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/terminal_ui.h"

namespace tessera::cli {

enum ExitCode : int {
    kExitDone = 0,
    kExitFailed = 1,
    kExitUsage = 2,
    kExitWrongPassword = 3,
    kExitCancelled = 4,
};

struct CommandLine {
    std::string command;
    std::vector<std::string> disks;  // --disk entries
    TerminalOptions terminal;
    bool readOnly = false;           // open --read-only
    std::optional<bool> readOnlySetting;  // options --read-only on|off
    bool force = false;              // close --force
    bool help = false;
};

// Parses the arguments (without the program name); false with `error` naming the bad word.
bool ParseCommandLine(const std::vector<std::string>& args, CommandLine& out, std::string& error);

// Runs a parsed command line; returns the exit code.
int RunCommand(const CommandLine& line);

}  // namespace tessera::cli
