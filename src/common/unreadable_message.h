#pragma once
// A report about a server message the program could not read quotes part of that message after
// its fixed prefix (the parser's own words, a piece of the broken text). Whatever that quote says
// ("column 1007", a transcript that mentions an "API key"), it is no verdict on the session: the
// rules that look for words in error reports (a fatal error, a window's return to idle) skip it.

#include <array>
#include <string_view>

namespace brivane {

// The prefixes of those reports, as both clients write them.
inline constexpr std::array<std::string_view, 4> UNREADABLE_MESSAGE_PREFIXES {
    "Realtime イベントを読めません: ",
    "AI音声データを読めません: ",
    "Geminiイベントを読めません: ",
    "Gemini音声データを読めません: ",
};

// Whether `report` begins with one of UNREADABLE_MESSAGE_PREFIXES.
[[nodiscard]] constexpr bool reports_unreadable_message(std::string_view report)
{
    for (const std::string_view prefix : UNREADABLE_MESSAGE_PREFIXES) {
        if (report.starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

} // namespace brivane
