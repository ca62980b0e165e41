#pragma once
// The streamer's own list of blocked words and names (an NG-word list). A chat line whose text or
// name holds one of them never reaches the companion. Words match inside other text, whatever
// their width (full-width or half-width) or case: both sides are compared NFKC-normalised and
// case-folded.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brivane {

inline constexpr std::size_t MAX_BLOCKED_WORDS = 200;
inline constexpr std::size_t MAX_BLOCKED_WORD_CHARS = 50;

// The words of a list as the streamer typed it, split at commas (",", "、", "，") and line breaks,
// trimmed, without empty words or repeats, each cut to MAX_BLOCKED_WORD_CHARS, at most
// MAX_BLOCKED_WORDS.
[[nodiscard]] std::vector<std::string> blocked_words_from(std::string_view typed);
// The same rules applied to a list that is already split (as chat.json holds it).
[[nodiscard]] std::vector<std::string> tidied_blocked_words(const std::vector<std::string>& words);

class BlockedWords {
public:
    explicit BlockedWords(const std::vector<std::string>& words = {});

    // True when any word occurs in `text`.
    [[nodiscard]] bool found_in(std::string_view text) const;

private:
    std::vector<std::string> m_folded;
};

} // namespace brivane
