// The UI port: every question, message and window action of the application flows goes
// through this interface. The Qt main window implements it with the program's dialogs,
// tessera-cli implements it on the terminal, and tests implement it with scripted answers.
//
// Rules for implementers:
// - Every call is made on the UI thread (the thread that runs the flows), except Report(),
//   which may come from the create worker through the message reporter of lower layers.
// - Texts arrive ready to show (looked up with LookupText by the flows); an empty title or
//   button text means the dialog's own default from the language data.
// - Passwords are SecretString (UTF-8 bytes in locked, wiped memory). Take them out of the
//   widgets as late as possible and clear the widgets' copies.
// - The flows never block on a result a dialog has not given: a dialog that is still open
//   (validation failed) is the implementer's loop, helped by the Accept*/Submit functions of
//   password_rules.h, change_password_session.h and create_session.h.
#pragma once

#include <QString>

#include <vector>

#include "platform/report.h"
#include "platform/secret_string.h"

namespace tessera {

class CreateSession;
class ChangePasswordSession;

// Results of modal runs, as the dialogs return them.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;
// A dialog that ended because the program is quitting (fatal error) or could not start
// its work (the random pool), as the create dialog's -1.
inline constexpr int kDialogAborted = -1;

// Answer of the confirmation dialog: Esc and the close box give Cancel, which is never Yes.
enum class Answer { Yes, No, Cancel };

class UiPort {
public:
    virtual ~UiPort() = default;

    // --- The four message dialogs -----------------------------------------------------

    // CConfirmationDlg: a yes/no question. `title` empty: "IDS_STRING_CONFIRM_TILE".
    virtual Answer Confirm(const QString& explanation, const QString& title = {}) = 0;
    // CInformationDlg: success or a notice, OK only.
    virtual void Inform(const QString& explanation, const QString& title = {}) = 0;
    // CWarningDlg: a warning, OK only. `title` empty: "IDS_STRING_WARNING".
    virtual void Warn(const QString& explanation, const QString& title = {}) = 0;
    // CErrorDlg: a failure; `more` non-empty enables the More button that unfolds it.
    virtual void Error(const QString& explanation, const QString& more = {}) = 0;

    // The system's plain message box (OK only), used for a few fixed texts only:
    // "读取加密盘配置错误!", "错误代码:%d", "恢复错误,请重新启动程序!", the Kernel32 text.
    virtual void PlainMessage(const QString& text) = 0;

    // A message from below the application (disk, engine): may be called from any thread.
    // The default shows it with Error/Warn/Inform; the GUI must bring it to the UI thread
    // first (a blocking queued call) when it is not already there.
    virtual void Report(ReportKind kind, const QString& text);

    // --- Choices and passwords --------------------------------------------------------

    // CSelectDiskDlg: several USB disks are present; `candidates` are drive letters in scan
    // order; the list shows "X:\" for each, sorted, the first preselected. True with `chosen`
    // set on OK; false when closed any other way.
    virtual bool ChooseDisk(const std::vector<char>& candidates, char& chosen) = 0;

    // CPwdInputDlg: the password for a new protected area, typed twice, and a reminder.
    // On OK the dialog calls AcceptNewPassword (password_rules.h) and ends only when it
    // agrees. True (IDOK) with both outputs set; false (IDCANCEL) when cancelled.
    virtual bool AskNewPassword(SecretString& password, QString& reminder) = 0;

    // CInputPwdForOpenDlg: the password that opens the protected area. `reminder` is shown
    // only after the user asks for it (the "?" button). On OK the dialog calls
    // AcceptOpenPassword and ends only when it agrees. True (IDOK) or false (IDCANCEL).
    virtual bool AskOpenPassword(const QString& reminder, SecretString& password) = 0;

    // CChangePwdInputDlg: old password, new password twice, reminder (empty at first). On OK
    // the dialog calls session.Submit(...), which validates, changes the password on the disk
    // and saves the reminder; the dialog stays open unless Submit returns Done.
    // True when it ended with IDOK (the password was changed), false on Cancel.
    virtual bool RunChangePasswordDialog(ChangePasswordSession& session) = 0;

    // CCreateVolumeContainerDlg: see create_session.h for the whole protocol. Returns IDOK
    // after a successful creation, IDCANCEL when the user left with Cancel, kDialogAborted
    // when session.Open() or session.OnCreatePressed() said the dialog must end.
    virtual int RunCreateDialog(CreateSession& session) = 0;

    // Whether the user asked for the recovery of a lost location record: the Ctrl key held
    // while the open flow starts (GUI) or an explicit option (--recover).
    virtual bool RecoveryRequested() = 0;

    // --- The main window and the desktop ----------------------------------------------

    // Minimise the main window to the tray (tray icon's minimise-to-tray).
    virtual void HideToTray() = 0;
    // Remove the tray icon (before the program ends).
    virtual void RemoveTrayIcon() = 0;
    // Tray balloon with the information icon; `timeoutSeconds` as the toolkit takes it.
    virtual void ShowBalloon(const QString& title, const QString& text, int timeoutSeconds) = 0;
    // Open a drive's root folder in the desktop's file manager (drive 18 is S:).
    // `rootPath` is where it can be browsed (may be empty when unknown).
    virtual void OpenDriveRoot(int driveNumber, const QString& rootPath) = 0;
    // Open the help file in the browser; false when nothing could show it.
    virtual bool OpenHelpFile(const QString& path) = 0;
    // Open a web address (home page); best effort.
    virtual void OpenUrl(const QString& url) = 0;

    // Watch the USB disk for its removal while the protected area is mounted. The watcher
    // (DiskWatch in disk_watch.h is ready for this) calls HandleDiskRemoval (commands.h) on
    // the UI thread when the disk goes. False when the disk's root cannot be watched.
    virtual bool StartDiskWatch(char usbLetter) = 0;
    virtual void StopDiskWatch() = 0;

    // End the main window's modal loop with `code` (EndDialog). The flow that calls it
    // returns right after; the window is then destroyed (Shutdown in commands.h).
    virtual void EndMainWindow(int code) = 0;
    // Post the quit message (PostQuitMessage): the program ends when the flow returns to the
    // event loop.
    virtual void PostQuit(int code) = 0;
};

// Forwards the messages of lower layers (platform/report.h) to a port while it lives.
class PortReporter final : public Reporter {
public:
    explicit PortReporter(UiPort& ui);
    ~PortReporter() override;
    PortReporter(const PortReporter&) = delete;
    PortReporter& operator=(const PortReporter&) = delete;

    void ReportText(ReportKind kind, const std::string& text) override;
    void ReportTextId(ReportKind kind, const std::string& key, int fallbackNumber) override;

private:
    UiPort& ui_;
    Reporter* previous_;
};

}  // namespace tessera
