/*
 * Splits and tidies typed or stored word lists into their display spellings, removing repeats by
 * folded form. BlockedWords keeps only the folded forms and, in found_in, folds the text and
 * searches for each word as a substring.
 */
#include "chat/blocked_words.h"

#include "chat/chat_text.h"
#include "common/text.h"

#include <algorithm>

namespace brivane {

std::vector<std::string> tidied_blocked_words(const std::vector<std::string>& words)
{
    std::vector<std::string> out;
    std::vector<std::string> seen; // folded
    for (const std::string& word : words) {
        // The cap counts kept words, so empty words and repeats do not use up the
        // MAX_BLOCKED_WORDS slots.
        if (out.size() == MAX_BLOCKED_WORDS) {
            break;
        }
        // Each word is trimmed and cut before folding, so repeats are judged on what is actually
        // kept.
        std::string tidy = truncate_code_points(collapse_white_space(word), MAX_BLOCKED_WORD_CHARS);
        std::string folded = folded_for_matching(tidy);
        // Repeats keep their first spelling: for "ABC" followed by "abc", "ABC" is kept because
        // both fold alike.
        if (folded.empty() || std::find(seen.begin(), seen.end(), folded) != seen.end()) {
            continue;
        }
        seen.push_back(std::move(folded));
        out.push_back(std::move(tidy));
    }
    return out;
}

std::vector<std::string> blocked_words_from(std::string_view typed)
{
    std::string text(typed);
    // Each separator becomes a one-byte comma. The search resumes at that comma, which is not
    // itself a separator.
    for (const std::string_view separator : { "、", "，", "\r", "\n" }) {
        for (std::size_t at = text.find(separator); at != std::string::npos; at = text.find(separator, at)) {
            text.replace(at, separator.size(), ",");
        }
    }
    std::vector<std::string> words;
    std::size_t start = 0;
    // The <= also takes the piece after the last comma. "a,b," yields "a", "b" and "", and empty
    // input yields one empty word, and the tidying step drops both empty words.
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(',', start), text.size());
        words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return tidied_blocked_words(words);
}

BlockedWords::BlockedWords(const std::vector<std::string>& words)
{
    for (const std::string& word : words) {
        // No limits are applied here. Only words that fold to nothing are skipped.
        if (std::string folded = folded_for_matching(word); !folded.empty()) {
            m_folded.push_back(std::move(folded));
        }
    }
}

bool BlockedWords::found_in(std::string_view text) const
{
    // With no words the text is not folded at all.
    if (m_folded.empty()) {
        return false;
    }
    const std::string folded = folded_for_matching(text);
    return std::any_of(m_folded.begin(), m_folded.end(),
        [&folded](const std::string& word) { return folded.find(word) != std::string::npos; });
}

} // namespace brivane
