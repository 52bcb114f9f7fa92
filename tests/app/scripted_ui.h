// A UI port with scripted answers: each dialog takes the next answer of its queue and every
// call is written to a transcript ("confirm: <text>", "error: <text>", "end: 1", ...). A
// dialog without a scripted answer fails the test and is cancelled.
#pragma once

#include <gtest/gtest.h>

#include <QString>

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/change_password_session.h"
#include "app/create_session.h"
#include "app/password_rules.h"
#include "app/ui_port.h"

namespace tessera::test {

// One scripted fill of the new-password dialog; the strings become a SecretString pair and a
// QString reminder when the answer is used.
struct NewPasswordAnswer {
    std::string password;
    std::string confirmation;
    std::string reminder;
};

// One scripted fill of the change-password dialog, passed whole to ChangePasswordSession::Submit.
struct ChangePasswordAnswer {
    std::string oldPassword;
    std::string newPassword;
    std::string confirmation;
    std::string reminder;
};

// Each queue is consumed from the front, one entry per dialog or per attempt. Log, Saw, Count and
// Transcript take the mutex.
class ScriptedUi : public UiPort {
public:
    // Queues; std::nullopt stands for Cancel.
    std::deque<Answer> confirms;
    // Each entry is one press of OK, and a rejected entry leads on to the next one.
    std::deque<std::optional<NewPasswordAnswer>> newPasswords;
    std::deque<std::optional<std::string>> openPasswords;
    std::deque<std::optional<ChangePasswordAnswer>> changeAttempts;  // nullopt: Cancel
    std::deque<std::optional<CreateChoices>> createRuns;             // nullopt: Cancel
    // When no disk is set, ChooseDisk reports a cancel and leaves chosen as it was.
    std::optional<char> chosenDisk;
    bool recovery = false;
    // Returned by StartDiskWatch and stored in diskWatched.
    bool diskWatchResult = true;

    // What happened.
    std::vector<std::string> transcript;
    std::vector<std::string> reminders;  // reminders the open-password dialog was given
    // Only the first code is kept; later calls are still logged, so a second end shows in the
    // transcript but does not change this value.
    std::optional<int> endCode;
    std::optional<int> quitCode;
    bool inTray = false;
    bool diskWatched = false;
    std::vector<CreateOutcome> createOutcomes;

    // The question is logged before the queue is checked, so an unexpected question still shows in
    // the transcript; it then counts as Cancel.
    Answer Confirm(const QString& explanation, const QString&) override {
        Log("confirm: " + explanation.toStdString());
        if (confirms.empty()) {
            ADD_FAILURE() << "unexpected question: " << explanation.toStdString();
            return Answer::Cancel;
        }
        Answer a = confirms.front();
        confirms.pop_front();
        return a;
    }
    void Inform(const QString& text, const QString&) override { Log("inform: " + text.toStdString()); }
    void Warn(const QString& text, const QString&) override { Log("warn: " + text.toStdString()); }
    void Error(const QString& text, const QString& more) override {
        // The extra text is added after " | " only when it is not empty, so most error lines are
        // just "error: <text>".
        Log("error: " + text.toStdString() + (more.isEmpty() ? "" : " | " + more.toStdString()));
    }
    void PlainMessage(const QString& text) override { Log("plain: " + text.toStdString()); }

    bool ChooseDisk(const std::vector<char>&, char& chosen) override {
        Log("choose disk");
        if (!chosenDisk) return false;
        chosen = *chosenDisk;
        return true;
    }

    // The new-password dialog: answers are tried until one passes the dialog's checks.
    bool AskNewPassword(SecretString& password, QString& reminder) override {
        // A rejected pair has already shown its error through this same object, just as the real
        // dialog stays open, and the next queued answer is then tried. AcceptNewPassword may also
        // take an answer from confirms.
        for (;;) {
            if (newPasswords.empty()) {
                ADD_FAILURE() << "unexpected new-password dialog";
                return false;
            }
            std::optional<NewPasswordAnswer> a = newPasswords.front();
            newPasswords.pop_front();
            // Cancel returns false and leaves password and reminder untouched.
            if (!a) return false;
            SecretString p(a->password), c(a->confirmation);
            if (AcceptNewPassword(*this, p, c)) {
                password = p;
                reminder = QString::fromStdString(a->reminder);
                return true;
            }
        }
    }

    // The reminder is recorded once per dialog, but "open password" is logged once per attempt.
    bool AskOpenPassword(const QString& reminder, SecretString& password) override {
        reminders.push_back(reminder.toStdString());
        for (;;) {
            Log("open password");
            if (openPasswords.empty()) {
                ADD_FAILURE() << "unexpected open-password dialog";
                return false;
            }
            std::optional<std::string> a = openPasswords.front();
            openPasswords.pop_front();
            if (!a) return false;
            SecretString p(*a);
            if (AcceptOpenPassword(*this, p)) {
                password = p;
                return true;
            }
        }
    }

    // The session shows its own messages; any result other than Done keeps the dialog open for the
    // next attempt.
    bool RunChangePasswordDialog(ChangePasswordSession& session) override {
        for (;;) {
            if (changeAttempts.empty()) {
                ADD_FAILURE() << "unexpected change-password dialog";
                return false;
            }
            std::optional<ChangePasswordAnswer> a = changeAttempts.front();
            changeAttempts.pop_front();
            if (!a) return false;
            SecretString o(a->oldPassword), n(a->newPassword), c(a->confirmation);
            if (session.Submit(o, n, c, QString::fromStdString(a->reminder)) == ChangeSubmit::Done)
                return true;
        }
    }

    // Cancel or a missing script returns IDCANCEL without running the session; otherwise the
    // outcome is recorded whatever the result.
    int RunCreateDialog(CreateSession& session) override {
        Log("create dialog");
        if (createRuns.empty()) {
            ADD_FAILURE() << "unexpected create dialog";
            return IDCANCEL;
        }
        std::optional<CreateChoices> choices = createRuns.front();
        createRuns.pop_front();
        if (!choices) return IDCANCEL;
        CreateOutcome outcome;
        const int result = RunCreateDialogWithoutWidgets(session, *choices, nullptr, &outcome);
        createOutcomes.push_back(outcome);
        return result;
    }

    bool RecoveryRequested() override { return recovery; }
    void HideToTray() override { inTray = true; Log("tray"); }
    void RemoveTrayIcon() override { Log("tray icon removed"); }
    void ShowBalloon(const QString& title, const QString& text, int) override {
        Log("balloon: " + title.toStdString() + " / " + text.toStdString());
    }
    void OpenDriveRoot(int driveNumber, const QString&) override {
        Log("open drive " + std::to_string(driveNumber));
    }
    bool OpenHelpFile(const QString& path) override {
        Log("help: " + path.toStdString());
        return true;
    }
    void OpenUrl(const QString& url) override { Log("url: " + url.toStdString()); }
    bool StartDiskWatch(char) override {
        // The watch counts as running only if the scripted result says it started.
        diskWatched = diskWatchResult;
        return diskWatchResult;
    }
    void StopDiskWatch() override { diskWatched = false; }
    void EndMainWindow(int code) override {
        Log("end: " + std::to_string(code));
        if (!endCode) endCode = code;
    }
    void PostQuit(int code) override {
        Log("quit: " + std::to_string(code));
        if (!quitCode) quitCode = code;
    }

    // rfind starting at position 0 is a prefix test: it matches only lines that begin with prefix.
    bool Saw(const std::string& prefix) const {
        std::lock_guard lock(mutex_);
        for (const std::string& line : transcript)
            if (line.rfind(prefix, 0) == 0) return true;
        return false;
    }
    int Count(const std::string& prefix) const {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const std::string& line : transcript)
            if (line.rfind(prefix, 0) == 0) ++n;
        return n;
    }
    std::string Transcript() const {
        std::lock_guard lock(mutex_);
        std::string all;
        for (const std::string& line : transcript) all += line + "\n";
        return all;
    }

private:
    void Log(const std::string& line) {
        std::lock_guard lock(mutex_);
        transcript.push_back(line);
    }
    mutable std::mutex mutex_;
};

}  // namespace tessera::test
