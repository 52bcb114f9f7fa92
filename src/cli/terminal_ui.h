// The UI port on a terminal: messages on standard error, questions answered by typing (a
// question whose Yes erases data needs the word "yes", or --yes), passwords typed without
// echo or read as one line from a file descriptor, a progress bar while the disk is formatted.
#pragma once

#include <QString>

#include <cstdio>
#include <optional>
#include <string>

#include "app/create_session.h"
#include "app/ui_port.h"

namespace tessera::cli {

struct TerminalOptions {
    bool assumeYes = false;           // --yes
    bool recover = false;             // --recover
    int passwordFd = -1;              // --password-fd
    int oldPasswordFd = -1;           // --old-password-fd
    int newPasswordFd = -1;           // --new-password-fd
    std::optional<std::string> reminder;  // --reminder
    CreateChoices create;             // --share-mib / --protected-mib / --fs
    bool interactive = true;          // standard input is a terminal
};

class TerminalUi final : public UiPort {
public:
    explicit TerminalUi(TerminalOptions options);

    Answer Confirm(const QString& explanation, const QString& title) override;
    void Inform(const QString& explanation, const QString& title) override;
    void Warn(const QString& explanation, const QString& title) override;
    void Error(const QString& explanation, const QString& more) override;
    void PlainMessage(const QString& text) override;
    bool ChooseDisk(const std::vector<char>& candidates, char& chosen) override;
    bool AskNewPassword(SecretString& password, QString& reminder) override;
    bool AskOpenPassword(const QString& reminder, SecretString& password) override;
    bool RunChangePasswordDialog(ChangePasswordSession& session) override;
    int RunCreateDialog(CreateSession& session) override;
    bool RecoveryRequested() override { return options_.recover; }
    void HideToTray() override {}
    void RemoveTrayIcon() override {}
    void ShowBalloon(const QString& title, const QString& text, int timeoutSeconds) override;
    void OpenDriveRoot(int driveNumber, const QString& rootPath) override;
    bool OpenHelpFile(const QString& path) override;
    void OpenUrl(const QString& url) override;
    bool StartDiskWatch(char) override { return true; }  // the driver keeps serving after we end
    void StopDiskWatch() override {}
    void EndMainWindow(int code) override;
    void PostQuit(int code) override;

    // What happened, for the exit code.
    bool cancelled() const { return cancelled_; }
    bool wrongPassword() const { return wrongPassword_; }
    bool createFailed() const { return createFailed_; }
    bool createOfferDeclined() const { return createOfferDeclined_; }
    bool errorShown() const { return errorShown_; }
    int changeResult() const { return changeResult_; }
    std::optional<int> endCode() const { return endCode_; }

private:
    enum class Kind { Destructive, Implied, Ordinary };
    Kind Classify(const QString& explanation) const;
    // One line typed without echo, or read from `fd`; nullopt at the end of input.
    std::optional<SecretString> ReadSecret(int fd, const QString& prompt);
    std::optional<std::string> ReadLine(const QString& prompt);
    bool CanAsk() const { return options_.interactive; }

    TerminalOptions options_;
    const CreateSession* creating_ = nullptr;  // while the create dialog runs
    bool cancelled_ = false;
    bool wrongPassword_ = false;
    bool createFailed_ = false;
    bool createOfferDeclined_ = false;
    bool errorShown_ = false;
    int changeResult_ = 0;
    std::optional<int> endCode_;
};

// A progress bar on standard error for the format worker.
class TerminalProgress final : public CreateObserver {
public:
    void ProgressStarted(uint32_t totalSectors) override;
    void ProgressChanged(uint32_t permyriad) override;
    void Finished(const CreateOutcome& outcome) override;

private:
    int lastPercent_ = -1;
    bool drawn_ = false;
};

// Writes UTF-8 text and a newline to a stream.
void PrintLine(FILE* stream, const QString& text);

}  // namespace tessera::cli
