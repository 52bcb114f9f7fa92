// The rules of the three password dialogs and the password record the engine takes. The
// checks are pure; the Accept* functions add the messages the dialogs show, so the Qt
// dialogs and the terminal front end behave alike.
#pragma once

#include <QString>

#include <cstddef>
#include <string_view>

#include "engine/engine_types.h"
#include "platform/secret_string.h"

namespace tessera {

class UiPort;

// Below this many characters a new password needs the user's consent.
inline constexpr size_t kShortPasswordChars = 6;

enum class PasswordField { Password, Old, New, Confirmation, Reminder };

// CPwdInputDlg on OK, in this order: empty, mismatch (exact), shorter than 6 characters.
enum class NewPasswordCheck { Ok, Empty, Mismatch, TooShort };
NewPasswordCheck CheckNewPassword(const SecretString& password, const SecretString& confirmation);

// CChangePwdInputDlg on OK: old empty, new empty, mismatch. No length rule.
enum class ChangePasswordCheck { Ok, OldEmpty, NewEmpty, Mismatch };
ChangePasswordCheck CheckChangePassword(const SecretString& oldPassword,
                                        const SecretString& newPassword,
                                        const SecretString& confirmation);

// Characters as the dialogs count them (UTF-16 code units of the UTF-8 text).
size_t PasswordLength(std::string_view utf8);

// The new-password dialog's OK: shows the messages ("IDS_STRING_PWD_EMPTY",
// "IDS_NEWPWD_NOTCORRECT", the too-short question) and says whether the dialog may end.
// `focus` takes the field to focus when it stays open and the focus should move.
bool AcceptNewPassword(UiPort& ui, const SecretString& password, const SecretString& confirmation,
                       PasswordField* focus = nullptr);
// The open-password dialog's OK: an empty password gives "密码不能为空!".
bool AcceptOpenPassword(UiPort& ui, const SecretString& password);

// MD5 of the password bytes in the narrow code page as 32 lower-case hexadecimal digits,
// followed by at most 32 characters of the USB serial number (g_UsbSerialNumber).
PasswordRecord MakePasswordRecord(const SecretString& password);
PasswordRecord MakePasswordRecord(const SecretString& password, std::string_view serialUtf8);

// Zeroes a password record (explicit_bzero) when it goes out of scope.
class PasswordRecordGuard {
public:
    explicit PasswordRecordGuard(PasswordRecord& record) : record_(record) {}
    ~PasswordRecordGuard();
    PasswordRecordGuard(const PasswordRecordGuard&) = delete;
    PasswordRecordGuard& operator=(const PasswordRecordGuard&) = delete;

private:
    PasswordRecord& record_;
};

// A QString typed into a widget, as a secret; the QString's own buffer is overwritten.
SecretString TakeSecret(QString& typed);

}  // namespace tessera
