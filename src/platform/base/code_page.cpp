/*
 * Keeps the process-wide narrow code page and converts text between it, UTF-8, UTF-16 and wide
 * strings. A lazily built state object, guarded by a mutex, starts as UTF-8, or as the charset
 * named by TESSERA_CODEPAGE when iconv can open a converter to it; SetAnsiCodePage replaces it by
 * the same test. Narrow conversions read the current name once and return the input unchanged for
 * a UTF-8 name; otherwise they run iconv and put a replacement in place of each character that
 * cannot be converted. The UTF-16 and wide conversions are done by hand with DecodeUtf8 and
 * AppendUtf8 and do not depend on the code page.
 */
#include "platform/code_page.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace tessera {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Compares in upper case after dropping '-' and '_', so "utf-8", "UTF_8" and "Utf8" all match; an
// empty name also counts as UTF-8.
bool IsUtf8Name(const std::string& name) {
    std::string n;
    for (char c : name)
        if (c != '-' && c != '_') n += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    return n.empty() || n == "UTF8";
}

struct CodePageState {
    std::mutex mutex;
    std::string name = "UTF-8";
    bool utf8 = true;
    // An unset, empty or unknown TESSERA_CODEPAGE leaves the UTF-8 defaults in place without any
    // error.
    CodePageState() {
        const char* env = std::getenv("TESSERA_CODEPAGE");
        if (env && *env && !IsUtf8Name(env)) {
            // The converter is opened only to test that iconv knows the name and is closed at
            // once.
            iconv_t cd = iconv_open(env, "UTF-8");
            if (cd != reinterpret_cast<iconv_t>(-1)) {
                iconv_close(cd);
                name = env;
                utf8 = false;
            }
        }
    }
};

// Built on first use, so it is ready even for the log's static start.
CodePageState& State() {
    // A function-local static is initialised on the first call, and that initialisation is
    // thread-safe.
    static CodePageState state;
    return state;
}

// Decodes one UTF-8 sequence at s[i]; advances i. Malformed input gives U+FFFD for one byte.
char32_t DecodeUtf8(std::string_view s, size_t& i) {
    // Precondition: i < s.size(); callers loop while i is inside the view.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    // Example: leader 0xE2 matches 1110xxxx, so len is 3, cp starts as 0x2 and min is 0x800; bytes
    // 0x80 to 0xBF and 0xF8 to 0xFF match no form and leave len at 0.
    if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; min = 0x80; }
    else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; min = 0x800; }
    else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
    if (len == 0 || i + len > s.size()) {
        ++i;
        return kReplacement;
    }
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        // Only the leader byte is skipped on a bad continuation, so the next call starts again at
        // the byte that followed it.
        if ((b & 0xC0) != 0x80) {
            ++i;
            return kReplacement;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below min 0x80), values past U+10FFFF and UTF-16
    // surrogates.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return kReplacement;
    }
    i += len;
    return cp;
}

bool IsScalar(char32_t cp) { return cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF); }

// Expects a scalar value; example: U+20AC gives E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Converts with iconv; an input sequence the target cannot take becomes `bad` and the input
// moves on by one character (`step` tells how long that character is).
template <typename Step>
std::string Iconv(const std::string& to, const std::string& from, std::string_view in,
                  std::string_view bad, Step step) {
    std::string out;
    // A charset pair iconv cannot open gives an empty result rather than an error.
    iconv_t cd = iconv_open(to.c_str(), from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return out;
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char buf[1024];
    while (srcLeft > 0) {
        char* dst = buf;
        size_t dstLeft = sizeof buf;
        const size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
        out.append(buf, dst - buf);
        if (r != static_cast<size_t>(-1)) continue;
        // E2BIG only means the 1024-byte chunk is full; its bytes are already appended, so the
        // loop runs again with a fresh buffer.
        if (errno == E2BIG) continue;
        // EILSEQ or EINVAL (cut sequence at the end): replace one character and go on.
        out.append(bad);
        // min keeps a step from running past the remaining input.
        const size_t n = std::min(srcLeft, step(std::string_view(src, srcLeft)));
        src += n;
        srcLeft -= n;
        // Resets the conversion state after skipping, so the skipped bytes leave no partial state
        // behind.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    char* dst = buf;
    size_t dstLeft = sizeof buf;
    // Flushes any closing shift sequence a stateful target encoding needs.
    iconv(cd, nullptr, nullptr, &dst, &dstLeft);  // shift state back to initial
    out.append(buf, dst - buf);
    iconv_close(cd);
    return out;
}

// The length DecodeUtf8 would consume: the whole sequence, or 1 for a malformed byte.
size_t Utf8Step(std::string_view s) {
    size_t i = 0;
    DecodeUtf8(s, i);
    return i;
}

// Legacy input is skipped one byte at a time, because the sequence lengths of an arbitrary charset
// are not known here.
size_t ByteStep(std::string_view) { return 1; }

}  // namespace

std::string AnsiCodePage() {
    auto& s = State();
    // The name is copied under the lock, so the caller keeps a stable value while another thread
    // calls SetAnsiCodePage.
    std::lock_guard lock(s.mutex);
    return s.name;
}

bool AnsiCodePageIsUtf8() {
    auto& s = State();
    std::lock_guard lock(s.mutex);
    return s.utf8;
}

bool SetAnsiCodePage(const std::string& name) {
    auto& s = State();
    // Every UTF-8 spelling is stored as the single form "UTF-8"; other names are probed outside
    // the lock and stored exactly as given.
    if (IsUtf8Name(name)) {
        std::lock_guard lock(s.mutex);
        s.name = "UTF-8";
        s.utf8 = true;
        return true;
    }
    iconv_t cd = iconv_open(name.c_str(), "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    iconv_close(cd);
    std::lock_guard lock(s.mutex);
    s.name = name;
    s.utf8 = false;
    return true;
}

std::string Utf8ToAnsi(std::string_view utf8) {
    // The code page is read once, so a concurrent SetAnsiCodePage affects only later calls.
    const std::string cp = AnsiCodePage();
    if (IsUtf8Name(cp)) return std::string(utf8);
    return Iconv(cp, "UTF-8", utf8, "?", Utf8Step);
}

std::string AnsiToUtf8(std::string_view ansi) {
    const std::string cp = AnsiCodePage();
    if (IsUtf8Name(cp)) return std::string(ansi);
    // Bytes invalid in the code page become U+FFFD, written as its UTF-8 bytes.
    return Iconv("UTF-8", cp, ansi, "\xEF\xBF\xBD", ByteStep);
}

std::string WideToAnsi(std::wstring_view wide) {
    std::string utf8;
    utf8.reserve(wide.size());
    for (wchar_t w : wide) {
        const auto cp = static_cast<char32_t>(w);
        // wchar_t values that are not scalars become '?' here, before iconv sees the text.
        AppendUtf8(utf8, IsScalar(cp) ? cp : U'?');
    }
    return Utf8ToAnsi(utf8);
}

// Goes through UTF-8, so bytes invalid in the code page end up as U+FFFD.
std::wstring AnsiToWide(std::string_view ansi) { return Utf8ToWide(AnsiToUtf8(ansi)); }

std::u16string Utf8ToUtf16(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        const char32_t cp = DecodeUtf8(utf8, i);
        // Example: U+1F600 minus 0x10000 is 0xF600, giving the pair D83D DE00; malformed input has
        // already become U+FFFD in DecodeUtf8.
        if (cp >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (size_t i = 0; i < utf16.size(); ++i) {
        char32_t cp = utf16[i];
        // Only a high surrogate followed by a low one forms a pair; example: D83D DE00 gives
        // 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
            utf16[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = kReplacement;  // lone surrogate
        }
        AppendUtf8(out, cp);
    }
    return out;
}

std::wstring Utf8ToWide(std::string_view utf8) {
    std::wstring out;
    out.reserve(utf8.size());
    // Each decoded code point becomes one wchar_t element, with no surrogate pairs.
    for (size_t i = 0; i < utf8.size();) out += static_cast<wchar_t>(DecodeUtf8(utf8, i));
    return out;
}

std::string WideToUtf8(std::wstring_view wide) {
    std::string out;
    out.reserve(wide.size());
    for (wchar_t w : wide)
        AppendUtf8(out, IsScalar(static_cast<char32_t>(w)) ? static_cast<char32_t>(w) : kReplacement);
    return out;
}

}  // namespace tessera
