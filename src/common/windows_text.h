#pragma once
// Conversions between the program's UTF-8 texts and the UTF-16 that the wide Windows APIs take,
// and readable texts for Windows error codes. Windows only.

#include <filesystem>
#include <string>
#include <string_view>

namespace brivane {

// Invalid UTF-8 sequences become U+FFFD.
[[nodiscard]] std::wstring utf8_to_wide(std::string_view text);

// Unpaired surrogates become U+FFFD.
[[nodiscard]] std::string wide_to_utf8(std::wstring_view text);

// The system's own text for a Win32 error code or an HRESULT, in UTF-8, followed by the code in
// hexadecimal: "Access is denied. (0x00000005)". Never empty.
[[nodiscard]] std::string windows_error_text(unsigned long code);

// A path as UTF-8, whatever the characters in it (path::string() would use the ANSI code page and
// lose or refuse what it cannot represent).
[[nodiscard]] std::string path_to_utf8(const std::filesystem::path& path);

} // namespace brivane
