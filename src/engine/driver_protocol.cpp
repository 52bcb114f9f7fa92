/*
 * Converts paths between UTF-8 strings and the fixed, zero-terminated UTF-16 arrays used in the
 * driver records, and works out where the daemon's socket and runtime folder lie. The UTF-8 reader
 * checks lead and continuation bytes, writes characters above U+FFFF as surrogate pairs, and
 * leaves the whole array zeroed on any failure.
 */
#include "engine/driver_protocol.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/code_page.h"

namespace tessera {

bool Utf8ToPath16(const std::string& text, char16_t (&out)[kVdMaxPath]) {
    std::memset(out, 0, sizeof(out));
    size_t n = 0;
    auto put = [&](char16_t c) {
        // The last slot is never written, so out[259] keeps the zero from the memset; at most 259
        // code units fit.
        if (n + 1 >= static_cast<size_t>(kVdMaxPath)) return false;  // keep the terminator
        out[n++] = c;
        return true;
    };
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t i = 0;
    const size_t len = text.size();
    while (i < len) {
        uint32_t cp;
        int extra;
        const unsigned char c = s[i];
        if (c < 0x80) { cp = c; extra = 0; }
        else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; extra = 1; }
        else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; extra = 2; }
        else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; extra = 3; }
        else { std::memset(out, 0, sizeof(out)); return false; }
        for (int k = 1; k <= extra; ++k) {
            // Each continuation byte must be present and start with bits 10, so a sequence cut off
            // at the end of the text fails.
            if (i + k >= len || (s[i + k] & 0xC0) != 0x80) {
                std::memset(out, 0, sizeof(out));
                return false;
            }
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        i += extra + 1;
        bool ok;
        // U+1F600: 0x1F600 - 0x10000 = 0xF600; high unit 0xD800 + 0x3D = 0xD83D, low unit 0xDC00 +
        // 0x200 = 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            ok = put(static_cast<char16_t>(0xD800 + (cp >> 10))) &&
                 put(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            ok = put(static_cast<char16_t>(cp));
        }
        // A NUL inside the text is refused, because it would end the path early.
        if (!ok || cp == 0) {
            std::memset(out, 0, sizeof(out));
            return false;
        }
    }
    return true;
}

std::string Path16ToUtf8(const char16_t* path, size_t maxChars) {
    size_t n = 0;
    while (n < maxChars && path[n] != 0) ++n;
    return Utf16ToUtf8(std::u16string_view(path, n));
}

std::string DriverSocketPath() {
    // Order of precedence: environment override, then root (checked by effective uid), then an
    // absolute XDG_RUNTIME_DIR, then a per-uid folder under /tmp.
    if (const char* env = std::getenv("TESSERA_DRIVER_SOCKET"); env && *env) return env;
    if (geteuid() == 0) return "/run/orvcryptd/orvcryptd.sock";
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run && run[0] == '/')
        return std::string(run) + "/orvcryptd/orvcryptd.sock";
    return "/tmp/orvcryptd-" + std::to_string(geteuid()) + "/orvcryptd.sock";
}

std::string DriverRuntimeDir(const std::string& socketPath) {
    // "/run/x/d.sock" gives "/run/x"; a socket directly in "/" gives "/"; a name with no slash
    // gives ".".
    const auto slash = socketPath.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return socketPath.substr(0, slash);
}

}  // namespace tessera
