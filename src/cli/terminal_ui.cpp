/*
 * Implements the UI port for a terminal: messages go to standard error, questions and passwords
 * are read from standard input or from descriptors given on the command line, and formatting
 * progress is drawn as a text bar. The flows call Confirm, the password askers and the dialog
 * runners, and each records what happened in flags such as cancelled_, wrongPassword_ and
 * createFailed_, which the caller reads afterwards to choose an exit code. Confirm and Error
 * recognise messages by comparing them with looked-up language strings, so they match only while
 * the flows and T use the same current language.
 */
#include "cli/terminal_ui.h"

#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/change_password_session.h"
#include "app/password_rules.h"
#include "cli/cli_texts.h"
#include "lang/language_manager.h"

namespace tessera::cli {
namespace {

// Tries a typed password gets before the asker gives up and marks the run cancelled.
constexpr int kAttempts = 3;

// Same lookup the flows use for their texts, so an equality test against a flow's message matches
// only when both come from the same key.
QString T(const char* key, int number) { return LookupText(QString::fromLatin1(key), number); }

// Reads one line (without its end) into locked memory; false at the end of input with
// nothing read.
bool ReadLineFromFd(int fd, SecretString& out) {
    // Bytes past the 1024th on a line are read and dropped, so an overlong line yields its first
    // 1024 bytes rather than an error. The buffer is wiped after the copy so the secret does not
    // linger on the stack.
    char buffer[1024];
    size_t length = 0;
    bool any = false;
    for (;;) {
        char c = 0;
        // One byte at a time so nothing past the newline is taken from the descriptor, leaving a
        // following line, such as a second password, for the next read.
        const ssize_t n = ::read(fd, &c, 1);
        // A read interrupted by a signal is retried; any other error ends the line as end of input
        // does.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Marks that input was seen, so an empty line returns true with an empty string while end
        // of input with nothing read returns false.
        any = true;
        if (c == '\n') break;
        if (length < sizeof buffer) buffer[length++] = c;
    }
    // Drops a trailing carriage return so CRLF input gives the same text: "abc\r\n" yields "abc".
    if (length > 0 && buffer[length - 1] == '\r') --length;
    out.assign(std::string_view(buffer, length));
    explicit_bzero(buffer, sizeof buffer);
    return any;
}

// Echo off on the terminal while it lives.
class NoEcho {
public:
    // If standard input is not a terminal, tcgetattr fails and nothing changes; active_ stays
    // false so the destructor restores nothing. TCSAFLUSH also discards input typed before echo
    // went off.
    NoEcho() {
        if (::tcgetattr(STDIN_FILENO, &saved_) == 0) {
            termios quiet = saved_;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
        }
    }
    ~NoEcho() {
        if (active_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
    }

private:
    termios saved_{};
    bool active_ = false;
};

void Print(FILE* stream, const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fflush(stream);
}

}  // namespace

void PrintLine(FILE* stream, const QString& text) { Print(stream, text + QLatin1Char('\n')); }

TerminalUi::TerminalUi(TerminalOptions options) : options_(std::move(options)) {}

// Sorts a question into three kinds: the dismount-before-change-password question is Implied and
// always answered Yes, the six listed messages are Ordinary y/N questions, and anything else is
// Destructive and needs the full word yes. A new question text in the flows therefore counts as
// destructive until it is listed here.
TerminalUi::Kind TerminalUi::Classify(const QString& explanation) const {
    static const struct {
        const char* key;
        int number;
    } kOrdinary[] = {
        {"IDS_STRING_QUIT_CONFIRM", 249},
        {"IDS_STRING_FILE_IN_USE", 468},
        {"IDS_STRING_PASSWORD_TOO_SHORT", 254},
        {"IDS_STRING_PWD_ERROR_OR_CREATE_PROTECT_AREA", 465},
        {"IDS_STRING_PROTECT_AREA_NOT_EXIST_CREATE_NEW", 470},
        {"IDS_STRING_OPEN_ERR_DELETE_OR_CREATE", 466},
    };
    if (explanation == T("IDS_STRING_ASK_DISMOUNT_FOR_CHANGE_PWD", 462)) return Kind::Implied;
    for (const auto& row : kOrdinary)
        if (explanation == T(row.key, row.number)) return Kind::Ordinary;
    // Anything else is one of the questions whose Yes erases the disk.
    return Kind::Destructive;
}

std::optional<std::string> TerminalUi::ReadLine(const QString& prompt) {
    Print(stderr, prompt);
    SecretString line;
    if (!ReadLineFromFd(STDIN_FILENO, line)) {
        Print(stderr, QStringLiteral("\n"));
        return std::nullopt;
    }
    return std::string(line.view());
}

// With fd 0 or above no prompt is printed and echo is untouched; with -1 the prompt goes to
// standard error and the line is read from standard input with echo off. The newline is printed
// after echo is restored because the typed Enter was not echoed.
std::optional<SecretString> TerminalUi::ReadSecret(int fd, const QString& prompt) {
    SecretString secret;
    if (fd >= 0) {
        if (!ReadLineFromFd(fd, secret)) return std::nullopt;
        return secret;
    }
    Print(stderr, prompt);
    bool got = false;
    {
        // Scoped so echo is back on before the newline is printed and before returning, even at
        // end of input.
        NoEcho quiet;
        got = ReadLineFromFd(STDIN_FILENO, secret);
    }
    Print(stderr, QStringLiteral("\n"));
    if (!got) return std::nullopt;
    return secret;
}

// The title is ignored. Output order is the sizes line (during the create dialog, destructive
// questions only), the explanation, then the answer. Implied questions, and --yes for anything but
// the password-retry question, answer Yes without reading. Otherwise the terminal is asked;
// without a terminal, or for the retry question when the password came from a descriptor, the
// answer stays No and is printed. End of input gives Cancel.
Answer TerminalUi::Confirm(const QString& explanation, const QString&) {
    const Kind kind = Classify(explanation);
    // The create dialog's question: say which sizes the Yes would make.
    if (creating_ && kind == Kind::Destructive) {
        const CreateSizeModel& sizes = creating_->sizes();
        PrintLine(stderr, Text(CliText::CreateSizes)
                              .arg(sizes.protectedMiB())
                              .arg(sizes.shareMiB())
                              .arg(sizes.total())
                              .arg(options_.create.ntfs ? QStringLiteral("NTFS")
                                                        : QStringLiteral("FAT")));
    }
    PrintLine(stderr, explanation);
    // The retry question marks a wrong password whatever its answer, and --yes is not applied to
    // it.
    const bool retype = explanation == T("IDS_STRING_PWD_ERROR_OR_CREATE_PROTECT_AREA", 465);
    if (retype) wrongPassword_ = true;

    Answer answer = Answer::No;
    if (kind == Kind::Implied || (options_.assumeYes && !retype)) {
        answer = Answer::Yes;
        PrintLine(stderr, Text(CliText::Answered).arg(QStringLiteral("yes")));
    } else if (CanAsk() && !(retype && options_.passwordFd >= 0)) {
        // Answered on the terminal (a password read from a descriptor is never retyped).
        const QString prompt = kind == Kind::Destructive ? Text(CliText::TypeYes) : Text(CliText::YesNo);
        const std::optional<std::string> line = ReadLine(prompt);
        if (!line) {
            answer = Answer::Cancel;
        } else {
            std::string word = *line;
            // Case-insensitive, so "YES" and "Y" count; a destructive question accepts only "yes",
            // so "y" there means No.
            std::transform(word.begin(), word.end(), word.begin(), ::tolower);
            if (kind == Kind::Destructive)
                answer = word == "yes" ? Answer::Yes : Answer::No;
            else
                answer = (word == "y" || word == "yes") ? Answer::Yes : Answer::No;
        }
    } else {
        PrintLine(stderr, Text(CliText::Answered)
                              .arg(answer == Answer::Yes ? QStringLiteral("yes") : QStringLiteral("no")));
    }
    // Recorded for the exit code whenever the offer to create a missing protected area is not
    // taken, whether answered No or cancelled.
    if (answer != Answer::Yes && explanation == T("IDS_STRING_PROTECT_AREA_NOT_EXIST_CREATE_NEW", 470))
        createOfferDeclined_ = true;
    // Declining or cancelling a destructive question marks the whole run as cancelled.
    if (answer != Answer::Yes && kind == Kind::Destructive) cancelled_ = true;
    return answer;
}

void TerminalUi::Inform(const QString& explanation, const QString&) {
    PrintLine(stderr, explanation);
}

void TerminalUi::Warn(const QString& explanation, const QString&) {
    PrintLine(stderr, T("IDS_STRING_WARNING", 263) + QStringLiteral(": ") + explanation);
}

void TerminalUi::Error(const QString& explanation, const QString& more) {
    // After a failed creation the flow reports the dialog's end as a cancellation: the
    // failure was already said.
    if (createFailed_ && explanation == T("IDS_STRING_OP_CANCEL", 429)) return;
    // An operation-cancelled error is both shown and counted as a cancellation for the exit code.
    if (explanation == T("IDS_STRING_OP_CANCEL", 429)) cancelled_ = true;
    errorShown_ = true;
    PrintLine(stderr, T("IDS_STRING_ERROR_TITLE", 139) + QStringLiteral(": ") + explanation);
    if (!more.isEmpty()) PrintLine(stderr, QStringLiteral("  ") + more);
}

void TerminalUi::PlainMessage(const QString& text) { PrintLine(stderr, text); }

// Letters are sorted and shown as drive roots, e.g. candidates F and D print "D:\, F:\". Without a
// terminal the question is printed and false returned. Only the first typed character is used,
// upper-cased, so "e" or "e:\" choose E; a letter not in the list returns false although chosen
// already holds it.
bool TerminalUi::ChooseDisk(const std::vector<char>& candidates, char& chosen) {
    std::vector<char> sorted = candidates;
    std::sort(sorted.begin(), sorted.end());
    QString list;
    for (char letter : sorted) {
        if (!list.isEmpty()) list += QStringLiteral(", ");
        list += QStringLiteral("%1:\\").arg(QLatin1Char(letter));
    }
    if (!CanAsk()) {
        PrintLine(stderr, Text(CliText::ChooseDisk).arg(list));
        return false;
    }
    const std::optional<std::string> line = ReadLine(Text(CliText::ChooseDisk).arg(list));
    if (!line || line->empty()) return false;
    chosen = static_cast<char>(::toupper(static_cast<unsigned char>((*line)[0])));
    return std::find(sorted.begin(), sorted.end(), chosen) != sorted.end();
}

// From a descriptor: one line, checked once by AcceptNewPassword against itself as confirmation,
// with --reminder or an empty reminder and no retry. On a terminal: up to three rounds of password
// and confirmation, where a rejected pair starts another round and end of input stops at once; the
// reminder is asked only when --reminder was not given. Every failing path sets cancelled_.
bool TerminalUi::AskNewPassword(SecretString& password, QString& reminder) {
    if (options_.passwordFd >= 0) {
        std::optional<SecretString> typed = ReadSecret(options_.passwordFd, {});
        if (!typed || !AcceptNewPassword(*this, *typed, *typed)) {
            cancelled_ = true;
            return false;
        }
        password = std::move(*typed);
        reminder = QString::fromStdString(options_.reminder.value_or(std::string()));
        return true;
    }
    if (!CanAsk()) {
        PrintLine(stderr, Text(CliText::NoTerminal));
        cancelled_ = true;
        return false;
    }
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        std::optional<SecretString> first = ReadSecret(-1, Text(CliText::NewPasswordPrompt));
        if (!first) break;
        std::optional<SecretString> second = ReadSecret(-1, Text(CliText::ConfirmPasswordPrompt));
        if (!second) break;
        if (!AcceptNewPassword(*this, *first, *second)) continue;
        if (options_.reminder) {
            reminder = QString::fromStdString(*options_.reminder);
        } else {
            const std::optional<std::string> line = ReadLine(Text(CliText::ReminderPrompt));
            reminder = QString::fromStdString(line.value_or(std::string()));
        }
        password = std::move(*first);
        return true;
    }
    cancelled_ = true;
    return false;
}

bool TerminalUi::AskOpenPassword(const QString& reminder, SecretString& password) {
    if (options_.passwordFd >= 0) {
        std::optional<SecretString> typed = ReadSecret(options_.passwordFd, {});
        if (!typed || !AcceptOpenPassword(*this, *typed)) {
            cancelled_ = true;
            return false;
        }
        password = std::move(*typed);
        return true;
    }
    if (!CanAsk()) {
        PrintLine(stderr, Text(CliText::NoTerminal));
        cancelled_ = true;
        return false;
    }
    PrintLine(stderr, Text(CliText::ShowReminderHint));
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        std::optional<SecretString> typed = ReadSecret(-1, Text(CliText::PasswordPrompt));
        if (!typed) break;
        // Typing "?" shows the reminder, and the decrement keeps that from using up one of the
        // three tries; a password that is exactly "?" can only be given through --password-fd.
        if (typed->view() == "?") {
            PrintLine(stderr, Text(CliText::ReminderIs).arg(reminder));
            --attempt;
            continue;
        }
        if (!AcceptOpenPassword(*this, *typed)) continue;
        password = std::move(*typed);
        return true;
    }
    cancelled_ = true;
    return false;
}

// When either the old or the new password comes from a descriptor, there is one try, the
// confirmation is the new password itself and the reminder is not asked; a descriptor left at -1
// still prompts on the terminal. Each try is submitted and the session's last engine result kept.
// A Failed submit with engine result 3 sets wrongPassword_; the run counts as cancelled only if no
// wrong password was seen and the result is still 0, as when input ends before any submit.
bool TerminalUi::RunChangePasswordDialog(ChangePasswordSession& session) {
    const bool fromFds = options_.oldPasswordFd >= 0 || options_.newPasswordFd >= 0;
    if (!fromFds && !CanAsk()) {
        PrintLine(stderr, Text(CliText::NoTerminal));
        cancelled_ = true;
        return false;
    }
    const int attempts = fromFds ? 1 : kAttempts;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        std::optional<SecretString> oldPassword =
            ReadSecret(options_.oldPasswordFd, Text(CliText::OldPasswordPrompt));
        if (!oldPassword) break;
        std::optional<SecretString> newPassword =
            ReadSecret(options_.newPasswordFd, Text(CliText::NewPasswordPrompt));
        if (!newPassword) break;
        std::optional<SecretString> confirmation =
            fromFds ? newPassword : ReadSecret(-1, Text(CliText::ConfirmPasswordPrompt));
        if (!confirmation) break;
        QString reminder;
        if (options_.reminder) {
            reminder = QString::fromStdString(*options_.reminder);
        } else if (!fromFds) {
            reminder = QString::fromStdString(
                ReadLine(Text(CliText::ReminderPrompt)).value_or(std::string()));
        }
        const ChangeSubmit result =
            session.Submit(*oldPassword, *newPassword, *confirmation, reminder);
        changeResult_ = session.lastEngineResult();
        if (result == ChangeSubmit::Done) return true;
        if (result == ChangeSubmit::Failed && changeResult_ == 3) wrongPassword_ = true;
    }
    if (!wrongPassword_ && changeResult_ == 0) cancelled_ = true;
    return false;
}

// creating_ is set only for the dialog's run, so Confirm prints the chosen sizes for its question
// and for no later one. outcome starts as Done, so createFailed_ is set only when the run does not
// return IDOK and the worker reported Failed; Error then hides the trailing cancellation message.
int TerminalUi::RunCreateDialog(CreateSession& session) {
    TerminalProgress progress;
    CreateOutcome outcome;
    outcome.message = CreateMessage::Done;
    creating_ = &session;
    const int result = RunCreateDialogWithoutWidgets(session, options_.create, &progress, &outcome);
    creating_ = nullptr;
    if (result != IDOK && outcome.message == CreateMessage::Failed) createFailed_ = true;
    return result;
}

void TerminalUi::ShowBalloon(const QString&, const QString& text, int) { PrintLine(stderr, text); }

void TerminalUi::OpenDriveRoot(int, const QString&) {}

// The path is printed to standard output instead of opened, so it can be piped, and reported as
// success.
bool TerminalUi::OpenHelpFile(const QString& path) {
    PrintLine(stdout, path);
    return true;
}

void TerminalUi::OpenUrl(const QString& url) { PrintLine(stdout, url); }

// The first code wins; later calls to this or PostQuit are ignored.
void TerminalUi::EndMainWindow(int code) {
    if (!endCode_) endCode_ = code;
}

void TerminalUi::PostQuit(int code) {
    if (!endCode_) endCode_ = code;
}

void TerminalProgress::ProgressStarted(uint32_t) {
    lastPercent_ = -1;
    ProgressChanged(0);
}

// permyriad is hundredths of a percent, clamped at 10000: 4567 gives 45%, and 45 * 40 / 100 = 18
// of the 40 cells filled. A repeated percent is skipped. On a terminal the bar is redrawn in place
// with a carriage return; otherwise only multiples of 10 are printed, each on its own line, so a
// log gets one line per tenth.
void TerminalProgress::ProgressChanged(uint32_t permyriad) {
    const int percent = static_cast<int>(std::min<uint32_t>(permyriad, 10000) / 100);
    if (percent == lastPercent_) return;
    const bool terminal = ::isatty(STDERR_FILENO);
    if (!terminal && percent % 10 != 0) return;
    lastPercent_ = percent;
    constexpr int kWidth = 40;
    const int filled = percent * kWidth / 100;
    std::string bar = "[" + std::string(filled, '#') + std::string(kWidth - filled, '.') + "] " +
                      std::to_string(percent) + "%";
    std::fprintf(stderr, terminal ? "\r%s" : "%s\n", bar.c_str());
    std::fflush(stderr);
    // Remembers that the cursor sits at the end of an unterminated bar line, which Finished must
    // end.
    drawn_ = terminal;
}

// A successful finish forces 100% so the bar ends full; the open bar line is then ended so the
// next message starts on a new line.
void TerminalProgress::Finished(const CreateOutcome& outcome) {
    if (outcome.message == CreateMessage::Done) ProgressChanged(10000);
    if (drawn_) std::fputc('\n', stderr);
    drawn_ = false;
}

}  // namespace tessera::cli
