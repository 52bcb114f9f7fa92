/*
 * Parses the terminal front end's command line and runs one command against the USB disk.
 * ParseCommandLine handles global options at once and sets command options aside until the command
 * is known, then checks them against OptionsOf. RunCommand exports the disk list, builds the
 * TerminalUi, routes lower-layer messages to it, runs start-up without relaunch and dispatches.
 * Each command that needs the volume driver attaches it, releases it before returning and turns
 * the UI's recorded outcome into an exit code.
 */
#include "cli/cli_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>

#include "app/app_state.h"
#include "app/commands.h"
#include "app/device_id.h"
#include "app/open_flow.h"
#include "app/settings_record.h"
#include "app/startup.h"
#include "app/ui_port.h"
#include "cli/cli_texts.h"
#include "disk/disk_identification.h"
#include "disk/disk_layout.h"
#include "disk/sector_io.h"
#include "engine/driver_protocol.h"
#include "engine/mount.h"
#include "engine/volume_driver_client.h"
#include "platform/byte_order.h"
#include "platform/drive_table.h"

namespace tessera::cli {
namespace {

// Base 10, and the whole text must be consumed, so "12x" fails and "-5" gives -5. The empty check
// is needed because strtoll on "" leaves end at the terminator and would pass as 0. errno is
// cleared first so an out-of-range value (ERANGE) is caught instead of a stale error.
bool ParseNumber(const std::string& text, int64_t& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != 0) return false;
    out = value;
    return true;
}

// Shift binds tighter than the comparison, so descriptors from 0 to 1048576 are accepted.
bool ParseFd(const std::string& text, int& out) {
    int64_t value = 0;
    if (!ParseNumber(text, value) || value < 0 || value > 1 << 20) return false;
    out = static_cast<int>(value);
    return true;
}

// Options each command takes (besides the global ones).
const std::set<std::string>& OptionsOf(const std::string& command) {
    // Returned for status and any unknown name, so every command option given with status is
    // refused.
    static const std::set<std::string> none;
    static const std::set<std::string> create = {"--share-mib", "--protected-mib", "--fs",
                                                 "--reminder", "--yes"};
    static const std::set<std::string> open = {"--read-only", "--recover"};
    static const std::set<std::string> close = {"--force"};
    static const std::set<std::string> passwd = {"--reminder", "--old-password-fd",
                                                 "--new-password-fd"};
    static const std::set<std::string> del = {"--yes"};
    static const std::set<std::string> options = {"--read-only"};
    if (command == "create") return create;
    if (command == "open") return open;
    if (command == "close") return close;
    if (command == "passwd") return passwd;
    if (command == "delete") return del;
    if (command == "options") return options;
    return none;
}

// Must name the same commands RunCommand dispatches; a name accepted here without a branch there
// ends in kExitUsage.
bool KnownCommand(const std::string& command) {
    return command == "status" || command == "create" || command == "open" ||
           command == "close" || command == "passwd" || command == "delete" ||
           command == "options";
}

// Truncating division: 1572864 bytes gives "1 MiB", and anything under 1048576 gives "0 MiB".
std::string Mib(uint64_t bytes) { return std::to_string(bytes / 1048576) + " MiB"; }

// The colon is added before padding, so "Size:" fills a 16-column field and all values line up.
void Out(const std::string& label, const std::string& value) {
    std::printf("%-16s %s\n", (label + ":").c_str(), value.c_str());
}

// Only checks that the driver's socket file exists and is a socket; it does not connect.
bool DriverRunning() {
    struct stat st {};
    return ::stat(DriverSocketPath().c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

int Status(char letter) {
    const std::optional<DriveInfo> drive = FindDrive(letter);
    const std::optional<DiskInfo> disk = drive ? FindDisk(drive->diskNumber) : std::nullopt;
    uint64_t size = 0;
    GetDiskTotalSize(letter, size);
    Out("Disk", std::string(1, letter) + ": " + (disk ? disk->devicePath : std::string("?")) +
                    (UsbDiskIsFixed() ? " (fixed)" : " (removable)"));
    Out("Serial number", g_UsbSerialNumber.empty() ? "(none)" : g_UsbSerialNumber);
    Out("Size", std::to_string(size) + " bytes (" + Mib(size) + ")");

    // Sector 0 counts as a partition table only with the 0x55 0xAA boot signature and a non-zero
    // sector count. 454 and 458 are the start LBA and sector count of the first entry of the MBR
    // table, which begins at 446. Example: first 2048 and count 4096 give offset 1048576, 2097152
    // bytes (2 MiB), LBA 2048 to 6143.
    uint8_t mbr[512] = {};
    if (ReadSectors(letter, 0, 1, std::span<uint8_t>(mbr, sizeof mbr)) && mbr[510] == 0x55 &&
        mbr[511] == 0xAA && LoadLe32(mbr + 458) != 0) {
        const uint64_t first = LoadLe32(mbr + 454), count = LoadLe32(mbr + 458);
        Out("Share area", "offset " + std::to_string(first * 512) + ", " +
                              std::to_string(count * 512) + " bytes (" + Mib(count * 512) +
                              "), LBA " + std::to_string(first) + " to " +
                              std::to_string(first + count - 1));
    } else {
        Out("Share area", "(no partition table)");
    }

    LocationRecord record;
    InitLocationRecord(record);
    if (ReadLocationRecord(letter, record)) {
        Out("Protected area", "offset " + std::to_string(record.protectedOffset) + ", " +
                                  std::to_string(record.protectedSize) + " bytes (" +
                                  Mib(record.protectedSize) + "), end " +
                                  std::to_string(record.protectedEnd));
        // Settings are read only when a location record exists. The reminder is reported only as
        // set or not set, never shown.
        if (ReadSettings(letter)) {
            Out("Read-only", g_SettingsRecord.readOnly ? "on" : "off");
            Out("Reminder", GetPasswordReminder(g_SettingsRecord).empty() ? "not set" : "set");
        } else {
            Out("Read-only", "unknown (settings unreadable)");
        }
    } else {
        Out("Protected area", "(none)");
    }

    // The driver is attached only when its socket exists, and released on this branch whether or
    // not S: is served.
    if (DriverRunning() && AttachVolumeDriver() == 0) {
        VdDriveInfo info{};
        if (GetDriveInfo(kProtectedDriveNumber, &info)) {
            // Terminates the fixed-size arrays so the strings built from them stop inside the
            // array even when the driver filled it completely.
            info.rootPath[sizeof info.rootPath - 1] = 0;
            Out("Open", std::string("S: at ") + info.rootPath +
                            ((info.flags & kVdDriveReadOnly) ? " (read-only)" : " (read-write)"));
            info.volumeFile[sizeof info.volumeFile - 1] = 0;
            Out("Volume file", info.volumeFile);
        } else {
            Out("Open", "nothing");
        }
        ReleaseVolumeDriver();
    } else {
        Out("Open", "nothing (volume driver not running)");
    }
    return kExitDone;
}

// Prints the driver-unavailable text on stderr; the UI argument is not used.
bool Attach(TerminalUi&) {
    if (AttachVolumeDriver() == 0) return true;
    PrintLine(stderr, Text(CliText::DriverUnavailable));
    return false;
}

// createFailed is checked before cancelled, so a failure wins when both are recorded.
int Create(TerminalUi& ui) {
    if (!Attach(ui)) return kExitFailed;
    const bool created = RunCreateFlow(ui);
    ReleaseVolumeDriver();
    if (created) return kExitDone;
    if (ui.createFailed()) return kExitFailed;
    if (ui.cancelled()) return kExitCancelled;
    return kExitFailed;
}

int Open(TerminalUi& ui, const CommandLine& line, char letter) {
    if (!Attach(ui)) return kExitFailed;
    const std::string already = MountedDriveRoot(kProtectedDriveNumber);
    // When S: is already mounted this prints its root and succeeds without running the open flow
    // or asking for a password.
    if (!already.empty()) {
        PrintLine(stderr, Text(CliText::AlreadyOpen));
        std::printf("%s\n", already.c_str());
        ReleaseVolumeDriver();
        return kExitDone;
    }
    (void)letter;
    OpenFlowOptions options;
    options.forceReadOnly = line.readOnly;
    RunOpenFlow(ui, options);
    // Read before the release, while the driver is still attached.
    const std::string root = MountedDriveRoot(kProtectedDriveNumber);
    // The driver keeps serving S: after this process ends.
    ReleaseVolumeDriver();
    // Success needs a mounted root and no end code; a flow that ended the main window is handled
    // below even if S: got mounted.
    if (!root.empty() && !ui.endCode()) {
        std::printf("%s\n", root.c_str());
        return kExitDone;
    }
    if (ui.createOfferDeclined()) {
        PrintLine(stderr, Text(CliText::NoProtectedArea));
        return kExitFailed;
    }
    if (ui.wrongPassword()) return kExitWrongPassword;
    if (ui.cancelled()) return kExitCancelled;
    // An end code with no error shown counts as done; anything else is a failure.
    return ui.endCode() && !ui.errorShown() ? kExitDone : kExitFailed;
}

int Close(TerminalUi& ui, bool force) {
    // No driver, or no attach, is reported as nothing open and still exits with success, so
    // closing twice is not an error.
    if (!DriverRunning() || !Attach(ui)) {
        PrintLine(stderr, Text(CliText::NothingOpen));
        return kExitDone;
    }
    if (MountedDriveRoot(kProtectedDriveNumber).empty()) {
        PrintLine(stderr, Text(CliText::NothingOpen));
        ReleaseVolumeDriver();
        return kExitDone;
    }
    int result = 0;
    // A non-zero return means S: was dismounted; otherwise result carries the driver's code. force
    // is passed through from --force.
    const bool closed = DismountDrive(kProtectedDriveNumber, force, &result) != 0;
    ReleaseVolumeDriver();
    if (closed) {
        PrintLine(stderr, Text(CliText::Closed));
        return kExitDone;
    }
    // Open files get a hint to retry with --force; any other code is printed as a number.
    if (result == VE_FILES_IN_USE) {
        PrintLine(stderr, Text(CliText::FilesOpenUseForce));
        return kExitFailed;
    }
    PrintLine(stderr, QString::fromUtf8("错误代码:%1").arg(result));
    return kExitFailed;
}

int Passwd(TerminalUi& ui, char letter) {
    // The change works on the area as it lies on the disk, and keeps the other settings.
    InitLocationRecord(g_MountedLocation);
    // Fails before the driver is attached when the disk holds no location record.
    if (!ReadLocationRecord(letter, g_MountedLocation)) {
        PrintLine(stderr, Text(CliText::NoProtectedArea));
        return kExitFailed;
    }
    ReadSettings(letter);
    if (!Attach(ui)) return kExitFailed;
    RunChangePasswordCommand(ui);
    // Evaluated before the release: the change counts only when changeResult is 0 and no cancel,
    // wrong password or error was recorded.
    const bool changed = ui.changeResult() == 0 && !ui.cancelled() && !ui.wrongPassword() &&
                         !ui.errorShown();
    ReleaseVolumeDriver();
    if (changed) return kExitDone;
    if (ui.wrongPassword()) return kExitWrongPassword;
    if (ui.cancelled()) return kExitCancelled;
    return kExitFailed;
}

int Delete(TerminalUi& ui) {
    if (!Attach(ui)) return kExitFailed;
    RunDeleteCommand(ui);
    ReleaseVolumeDriver();
    // No end code means the delete flow stopped before ending the window, which is reported as a
    // cancel.
    if (!ui.endCode()) return kExitCancelled;
    return ui.errorShown() ? kExitFailed : kExitDone;
}

int Options(const CommandLine& line, char letter) {
    // Reading first keeps the other stored settings when the record is saved. ParseCommandLine
    // refuses options without a value, so readOnlySetting holds one here.
    ReadSettings(letter);
    g_SettingsRecord.readOnly = *line.readOnlySetting ? 1 : 0;
    if (!SaveCfg(letter)) {
        PrintLine(stderr, Text(CliText::SettingsNotSaved));
        return kExitFailed;
    }
    PrintLine(stderr, Text(CliText::SettingsSaved));
    return kExitDone;
}

}  // namespace

// Options are gathered in order, so repeated --reminder keeps the last value. "return error = a,
// false" stores the offending word and returns false through the comma operator.
bool ParseCommandLine(const std::vector<std::string>& args, CommandLine& out, std::string& error) {
    std::vector<std::pair<std::string, std::string>> commandOptions;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Consumes the next argument by advancing i, so the outer loop skips it; a missing value
        // reports the option itself.
        auto value = [&](std::string& v) {
            if (i + 1 >= args.size()) return false;
            v = args[++i];
            return true;
        };
        std::string v;
        if (a == "--help" || a == "-h") {
            out.help = true;
        } else if (a == "--disk") {
            // Repeated --disk options accumulate; an empty value is refused.
            if (!value(v) || v.empty()) return error = a, false;
            out.disks.push_back(v);
        } else if (a == "--password-fd") {
            if (!value(v) || !ParseFd(v, out.terminal.passwordFd)) return error = a, false;
        } else if (a == "--old-password-fd" || a == "--new-password-fd" || a == "--share-mib" ||
                   a == "--protected-mib" || a == "--fs" || a == "--reminder") {
            if (!value(v)) return error = a, false;
            commandOptions.emplace_back(a, v);
        } else if (a == "--read-only") {
            // "options --read-only on|off" takes a value; "open --read-only" does not.
            if (out.command == "options") {
                if (!value(v)) return error = a, false;
            }
            commandOptions.emplace_back(a, v);
        } else if (a == "--recover" || a == "--force" || a == "--yes") {
            commandOptions.emplace_back(a, "");
        } else if (!a.empty() && a[0] == '-') {
            return error = a, false;
        } else if (out.command.empty()) {
            out.command = a;
        } else {
            return error = a, false;
        }
    }
    // --help succeeds before any check, even with an unknown command or option.
    if (out.help) return true;
    if (out.command.empty()) return error = "", false;
    if (!KnownCommand(out.command)) return error = out.command, false;

    const std::set<std::string>& allowed = OptionsOf(out.command);
    bool sizeGiven = false;
    for (const auto& [name, v] : commandOptions) {
        // An option that belongs to another command is refused with its own name, e.g. --force
        // with open.
        if (!allowed.count(name)) return error = name, false;
        int64_t number = 0;
        if (name == "--share-mib" || name == "--protected-mib") {
            // Only one of the two sizes may be given, each from 0 to INT32_MAX. "--share-mib 100
            // --protected-mib 200" fails on the second, with error "--protected-mib".
            if (sizeGiven || !ParseNumber(v, number) || number < 0 || number > INT32_MAX)
                return error = name, false;
            sizeGiven = true;
            if (name == "--share-mib")
                out.terminal.create.shareMiB = static_cast<int32_t>(number);
            else
                out.terminal.create.protectedMiB = number;
        } else if (name == "--fs") {
            if (v != "fat" && v != "ntfs") return error = name, false;
            out.terminal.create.ntfs = v == "ntfs";
        } else if (name == "--reminder") {
            out.terminal.reminder = v;
        } else if (name == "--old-password-fd") {
            if (!ParseFd(v, out.terminal.oldPasswordFd)) return error = name, false;
        } else if (name == "--new-password-fd") {
            if (!ParseFd(v, out.terminal.newPasswordFd)) return error = name, false;
        } else if (name == "--read-only") {
            if (out.command == "options") {
                if (v != "on" && v != "off") return error = name, false;
                out.readOnlySetting = v == "on";
            } else {
                out.readOnly = true;
            }
        } else if (name == "--recover") {
            out.terminal.recover = true;
        } else if (name == "--force") {
            out.force = true;
        } else if (name == "--yes") {
            out.terminal.assumeYes = true;
        }
    }
    // options without --read-only on or off is a usage error naming --read-only.
    if (out.command == "options" && !out.readOnlySetting) return error = "--read-only", false;
    // passwd needs both descriptors or neither (a descriptor counts as given when it is 0 or
    // more); the error names the one that was given.
    if (out.command == "passwd" &&
        (out.terminal.oldPasswordFd >= 0) != (out.terminal.newPasswordFd >= 0))
        return error = out.terminal.oldPasswordFd >= 0 ? "--old-password-fd" : "--new-password-fd",
               false;
    return true;
}

int RunCommand(const CommandLine& line) {
    if (!line.disks.empty()) {
        std::string value;
        // Several --disk values are joined with ';': "--disk a --disk b" sets "a;b", overwriting
        // any value already in the environment.
        for (const std::string& d : line.disks) value += (value.empty() ? "" : ";") + d;
        ::setenv("TESSERA_DISKS", value.c_str(), 1);
    }
    TerminalOptions terminal = line.terminal;
    // Taken from stdin only, so a redirected stdin makes the session non-interactive.
    terminal.interactive = ::isatty(STDIN_FILENO);
    TerminalUi ui(terminal);
    // Lives until RunCommand returns, so disk and engine messages reach the terminal throughout
    // the command, and the previous reporter is put back afterwards.
    PortReporter reporter(ui);

    // Relaunch is off; any result other than Run ends with kExitFailed.
    if (RunStartup(ui, StartupOptions{{}, false}) != StartupResult::Run) return kExitFailed;
    // Read after start-up, which is the step that finds the USB disk.
    const char letter = GetUSBDiskLetter();

    if (line.command == "status") return Status(letter);
    if (line.command == "create") return Create(ui);
    if (line.command == "open") return Open(ui, line, letter);
    if (line.command == "close") return Close(ui, line.force);
    if (line.command == "passwd") return Passwd(ui, letter);
    if (line.command == "delete") return Delete(ui);
    if (line.command == "options") return Options(line, letter);
    return kExitUsage;
}

}  // namespace tessera::cli
