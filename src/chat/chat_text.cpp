#include "chat/chat_text.h"

#include "chat/chat_framing.h"
#include "common/text.h"

#include <QChar>
#include <QString>

#include <algorithm>
#include <array>
#include <vector>

namespace brivane {

namespace {

// Speaker labels a viewer could write to pose as someone else ("配信者: やっほー").
constexpr std::array<std::string_view, 9> ROLE_LABELS {
    "配信者:", "システム:", "プレイヤー:", "ユーザー:", "AI:", "system:", "assistant:", "user:", "developer:",
};
// Role names a viewer's name may not carry, wherever they stand in it.
constexpr std::array<std::string_view, 3> ROLE_WORDS { "配信者", "システム", "プレイヤー" };
// Role names a viewer's name may not be, whole (compared folded, without spaces or punctuation).
constexpr std::array<std::string_view, 7> ROLE_NAMES {
    "ai", "system", "assistant", "user", "developer", "streamer", "broadcaster",
};

bool is_control(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

bool is_format(char32_t c)
{
    return (c >= 0xE0000 && c <= 0xE007F) || QChar::category(c) == QChar::Other_Format;
}

// Format characters dropped, controls as spaces.
std::u32string without_hidden(const std::u32string& text)
{
    std::u32string out;
    out.reserve(text.size());
    for (const char32_t c : text) {
        if (is_format(c)) {
            continue;
        }
        out.push_back(is_control(c) ? U' ' : c);
    }
    return out;
}

// `text` with every occurrence of each phrase removed (case aside), until none is left.
QString without_phrases(QString text, const std::vector<QString>& phrases)
{
    for (bool removed = true; removed;) {
        removed = false;
        for (const QString& phrase : phrases) {
            for (qsizetype at = text.indexOf(phrase, 0, Qt::CaseInsensitive); at >= 0;
                 at = text.indexOf(phrase, 0, Qt::CaseInsensitive)) {
                text.remove(at, phrase.size());
                removed = true;
            }
        }
    }
    return text;
}

// The phrases in the form a cleaned text has them (full-width brackets become ASCII ones).
template <std::size_t N> std::vector<QString> cleaned_phrases(const std::array<std::string_view, N>& phrases)
{
    std::vector<QString> out;
    for (const std::string_view phrase : phrases) {
        out.push_back(QString::fromStdString(cleaned_viewer_text(phrase)));
    }
    return out;
}

const std::vector<QString>& text_phrases()
{
    static const std::vector<QString> phrases = [] {
        std::vector<QString> all = cleaned_phrases(FRAMING_PHRASES);
        const std::vector<QString> labels = cleaned_phrases(ROLE_LABELS);
        all.insert(all.end(), labels.begin(), labels.end());
        return all;
    }();
    return phrases;
}

const std::vector<QString>& name_phrases()
{
    static const std::vector<QString> phrases = [] {
        std::vector<QString> all = text_phrases();
        const std::vector<QString> words = cleaned_phrases(ROLE_WORDS);
        all.insert(all.end(), words.begin(), words.end());
        return all;
    }();
    return phrases;
}

bool is_role_name(const QString& name)
{
    QString letters;
    for (const QChar c : name.toCaseFolded()) {
        if (c.isLetterOrNumber()) {
            letters += c;
        }
    }
    return std::any_of(ROLE_NAMES.begin(), ROLE_NAMES.end(),
        [&letters](std::string_view role) { return letters == QLatin1String(role.data(), role.size()); });
}

std::string usable_name(std::string_view name, std::size_t max_chars)
{
    const QString cleaned = without_phrases(QString::fromStdString(cleaned_viewer_text(name)), name_phrases());
    if (is_role_name(cleaned)) {
        return {};
    }
    return truncate_code_points(collapse_white_space(cleaned.toStdString()), max_chars);
}

} // namespace

std::string cleaned_viewer_text(std::string_view text)
{
    if (!is_valid_utf8(text)) {
        return {};
    }
    const std::u32string visible
        = without_hidden(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toStdU32String());
    // NFKC can join what the removal put side by side, and never makes a format character; a
    // second pass keeps the promise whatever Unicode version Qt brings.
    const QString normalised = QString::fromStdU32String(visible).normalized(QString::NormalizationForm_KC);
    const std::u32string clean = without_hidden(normalised.toStdU32String());
    return collapse_white_space(QString::fromStdU32String(clean).toStdString());
}

std::string without_framing_phrases(std::string_view cleaned)
{
    const QString text = QString::fromUtf8(cleaned.data(), static_cast<qsizetype>(cleaned.size()));
    return collapse_white_space(without_phrases(text, text_phrases()).toStdString());
}

std::string viewer_name_for_model(std::string_view display_name, std::string_view login, std::size_t max_chars)
{
    for (const std::string_view candidate : { display_name, login }) {
        if (std::string name = usable_name(candidate, max_chars); !name.empty()) {
            return name;
        }
    }
    return std::string(ANONYMOUS_VIEWER_NAME);
}

std::string folded_for_matching(std::string_view text)
{
    const QString folded = QString::fromStdString(cleaned_viewer_text(text)).toCaseFolded();
    return folded.normalized(QString::NormalizationForm_KC).simplified().toStdString();
}

bool has_hidden_characters(std::string_view text)
{
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t c = decode_utf8(text, pos);
        if (is_format(c) || is_control(c)) {
            return true;
        }
    }
    return false;
}

} // namespace brivane
