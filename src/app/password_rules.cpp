/*
 * Implements the password dialogs' checks and the password record the engine takes. The Check
 * functions only compare and count, and the Accept functions turn each outcome into the matching
 * message through UiPort. MakePasswordRecord hashes the password with MD5 in the narrow code page,
 * writes the digest as hexadecimal text and appends up to 32 characters of the USB serial number.
 * TakeSecret and PasswordRecordGuard overwrite the QString and the record with explicit_bzero, so
 * the plain text does not linger in memory.
 */
#include "app/password_rules.h"

#include <gcrypt.h>
#include <string.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "app/device_id.h"
#include "app/ui_port.h"
#include "engine/crypto_init.h"
#include "lang/language_manager.h"
#include "platform/code_page.h"

namespace tessera {

size_t PasswordLength(std::string_view utf8) {
    // UTF-16 code units: one per UTF-8 lead byte, two for a four-byte sequence.
    size_t units = 0;
    for (unsigned char c : utf8) {
        // Continuation bytes (10xxxxxx) add nothing. "aé" (61 C3 A9) counts 2, and a four-byte
        // character (F0 9F 98 80) also counts 2, like its UTF-16 surrogate pair.
        if ((c & 0xC0) == 0x80) continue;
        units += (c >= 0xF0) ? 2 : 1;
    }
    return units;
}

NewPasswordCheck CheckNewPassword(const SecretString& password, const SecretString& confirmation) {
    if (password.empty()) return NewPasswordCheck::Empty;
    // The comparison is exact, so a trailing space is a mismatch. Mismatch is checked before
    // length, so a short pair that differs reports Mismatch.
    if (!(password == confirmation)) return NewPasswordCheck::Mismatch;
    if (PasswordLength(password.view()) < kShortPasswordChars) return NewPasswordCheck::TooShort;
    return NewPasswordCheck::Ok;
}

ChangePasswordCheck CheckChangePassword(const SecretString& oldPassword,
                                        const SecretString& newPassword,
                                        const SecretString& confirmation) {
    if (oldPassword.empty()) return ChangePasswordCheck::OldEmpty;
    if (newPassword.empty()) return ChangePasswordCheck::NewEmpty;
    if (!(newPassword == confirmation)) return ChangePasswordCheck::Mismatch;
    // A changed password has no length rule, so one character passes.
    return ChangePasswordCheck::Ok;
}

bool AcceptNewPassword(UiPort& ui, const SecretString& password, const SecretString& confirmation,
                       PasswordField* focus) {
    switch (CheckNewPassword(password, confirmation)) {
        case NewPasswordCheck::Empty:
            ui.Error(LookupText("IDS_STRING_PWD_EMPTY", 261));
            if (focus) *focus = PasswordField::Password;
            return false;
        case NewPasswordCheck::Mismatch:
            ui.Error(LookupText("IDS_NEWPWD_NOTCORRECT", 106));
            if (focus) *focus = PasswordField::Password;
            return false;
        case NewPasswordCheck::TooShort:
            // Only Yes accepts a short password; the focus stays where it is otherwise.
            return ui.Confirm(LookupText("IDS_STRING_PASSWORD_TOO_SHORT", 254)) == Answer::Yes;
        case NewPasswordCheck::Ok:
            return true;
    }
    // Reached only if the check yields a value outside the enum.
    return false;
}

bool AcceptOpenPassword(UiPort& ui, const SecretString& password) {
    if (!password.empty()) return true;
    ui.Error(QString::fromUtf8("密码不能为空!"));
    return false;
}

PasswordRecord MakePasswordRecord(const SecretString& password) {
    // Uses the serial that start-up stored through SetUsbSerialNumber.
    return MakePasswordRecord(password, g_UsbSerialNumber);
}

PasswordRecord MakePasswordRecord(const SecretString& password, std::string_view serialUtf8) {
    InitCrypto();
    PasswordRecord record;
    std::memset(&record, 0, sizeof record);

    // The password's bytes in the narrow code page; a converted copy is wiped at once.
    unsigned char digest[16];
    if (AnsiCodePageIsUtf8()) {
        gcry_md_hash_buffer(GCRY_MD_MD5, digest, password.data(), password.size());
    } else {
        std::string narrow = Utf8ToAnsi(password.view());
        gcry_md_hash_buffer(GCRY_MD_MD5, digest, narrow.data(), narrow.size());
        explicit_bzero(narrow.data(), narrow.size());
    }
    static const char kHex[] = "0123456789abcdef";
    // Each digest byte becomes two lower-case digits, high nibble first: 0x3A gives "3a". The 32
    // digits fill text[0] to text[31].
    for (int i = 0; i < 16; ++i) {
        record.text[2 * i] = static_cast<uint8_t>(kHex[digest[i] >> 4]);
        record.text[2 * i + 1] = static_cast<uint8_t>(kHex[digest[i] & 15]);
    }
    explicit_bzero(digest, sizeof digest);

    // At most 32 characters of the serial number, then its first n bytes in the code page.
    const std::u16string wide = Utf8ToUtf16(serialUtf8);
    // A 40-character serial is cut to 32 UTF-16 units. When the narrow conversion makes it longer
    // in bytes, only the first `chars` bytes are kept, so the serial part never exceeds 32 bytes.
    const size_t chars = std::min<size_t>(wide.size(), 32);
    const std::string serial = Utf8ToAnsi(Utf16ToUtf8(wide.substr(0, chars)));
    const size_t n = std::min(chars, serial.size());
    std::memcpy(record.text + 32, serial.data(), n);
    // length counts bytes of text: 32 digits plus at most 32 serial bytes, so 32 to 64.
    record.length = static_cast<int32_t>(32 + n);
    return record;
}

PasswordRecordGuard::~PasswordRecordGuard() { explicit_bzero(&record_, sizeof record_); }

SecretString TakeSecret(QString& typed) {
    const QByteArray utf8 = typed.toUtf8();
    SecretString secret(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
    // The temporary UTF-8 copy is wiped before the QByteArray frees it.
    explicit_bzero(const_cast<char*>(utf8.constData()), static_cast<size_t>(utf8.size()));
    if (!typed.isEmpty()) {
        // detach gives the QString a buffer of its own, so the wipe cannot reach text shared with
        // another QString copy.
        typed.detach();
        explicit_bzero(typed.data(), static_cast<size_t>(typed.size()) * sizeof(QChar));
    }
    typed.clear();
    return secret;
}

}  // namespace tessera
