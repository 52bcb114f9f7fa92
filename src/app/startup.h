// Start-up of the program and the application-wide helpers: the fatal exit, the last-error
// text and the version of an executable.
#pragma once

#include <QString>

#include <string>

namespace tessera {

class UiPort;

inline constexpr const char* kProgramVersion = "1.3.8.2093";
inline constexpr const char* kSingleInstanceName = "MVR{8E693184-30FB-4ff9-B0B9-909B04DDA5A6}";

struct StartupOptions {
    // The running program's file (empty: /proc/self/exe).
    std::string programPath;
    // Skip the relaunch from a USB disk (tests, the terminal front end).
    bool allowRelaunch = true;
};

enum class StartupResult {
    Run,       // go on: run the main window (the open flow follows)
    Relaunched,  // a copy runs from the private temporary folder: end this process
    Ended,     // start-up refused to go on; the message was shown
};

// The start-up steps in order: core dumps off, relaunch from a USB disk, language manager,
// single-instance lock, system check, the USB disk, its serial number and device ID.
StartupResult RunStartup(UiPort& ui, const StartupOptions& options = {});

// RunStartup hands the disk layer two calls into the port (the choice among several disks and
// the fatal exit); this takes them back before the port goes away.
void DetachStartupHooks();

// Keeps key material out of core files: RLIMIT_CORE 0 and not dumpable.
void DisableCoreDumps();

// The single-instance lock (flock on a file in the user's runtime folder). True when this
// process holds it (held until the process ends or ReleaseSingleInstanceLock).
bool TakeSingleInstanceLock();
void ReleaseSingleInstanceLock();
std::string SingleInstanceLockPath();

// Relaunch decision: true when the program must copy itself to the private temporary folder
// and start the copy (it lies on a USB disk and is not already that copy).
bool NeedsRelaunch(const std::string& programPath, const std::string& tempDir, int onUsbDisk);
// Copies the program to the temporary folder and starts the copy; false when it did not start.
bool RelaunchFromTempDir(const std::string& programPath);

// Dismounts S: and everything the driver serves, releases the driver, shows the text as an
// error and posts the quit message.
void ShowFatalErrorAndQuit(UiPort& ui, const QString& text);

// "%d: %s" of errno (or the given error) and its system text.
QString LastErrorText();
QString LastErrorText(int error);

// The version of an executable: ours carries "1.3.8.2093"; any other file has none.
class CExecImageVersion {
public:
    CExecImageVersion();                          // the running program
    explicit CExecImageVersion(const std::string& path);
    virtual ~CExecImageVersion() = default;
    // The file version, or the empty string when the file has no version block.
    QString GetFileVersion() const;

private:
    std::string path_;
    QString version_;
};

// The running program's path (/proc/self/exe); empty when unknown.
std::string ProgramFilePath();

}  // namespace tessera
