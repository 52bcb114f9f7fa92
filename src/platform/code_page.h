// Narrow text in the "ANSI code page" and the UTF-8 / UTF-16 / wide conversions around it.
//
// Narrow text (paths, passwords, log lines, texts for the XML parser) is UTF-8 unless a legacy
// code page is selected, either with SetAnsiCodePage or with the environment variable
// TESSERA_CODEPAGE (any iconv charset name, e.g. "GBK"). Characters the target cannot hold
// become '?' (narrow) or U+FFFD (UTF-16/wide); nothing throws.
#pragma once

#include <string>
#include <string_view>

namespace tessera {

// The iconv name of the current narrow code page ("UTF-8" by default).
std::string AnsiCodePage();
bool AnsiCodePageIsUtf8();
// Selects the narrow code page; an empty name means UTF-8. False (and no change) when iconv
// does not know the name.
bool SetAnsiCodePage(const std::string& name);

std::string Utf8ToAnsi(std::string_view utf8);
std::string AnsiToUtf8(std::string_view ansi);
std::string WideToAnsi(std::wstring_view wide);
std::wstring AnsiToWide(std::string_view ansi);

std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);
std::wstring Utf8ToWide(std::string_view utf8);
std::string WideToUtf8(std::wstring_view wide);

}  // namespace tessera
