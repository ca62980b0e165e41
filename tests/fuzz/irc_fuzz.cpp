// Raw chat server lines (one a line) through the parser, the filter, the moderation and the
// framing of a batch: nothing crashes or trips a sanitizer; every name and text the filter keeps
// is valid UTF-8, short, free of hidden characters and of blocked words; every framed batch is
// bounded, and its marker stands only on the framing lines, never inside the viewers' data.
#include "chat/blocked_words.h"
#include "chat/chat_batcher.h"
#include "chat/chat_filter.h"
#include "chat/chat_framing.h"
#include "chat/chat_text.h"
#include "chat/irc_line.h"
#include "common/converters.h"
#include "common/text.h"
#include "fuzz_support.h"

#include <string>
#include <vector>

namespace {

using namespace brivane;

// The dictionary holds this marker, so that lines can carry it.
constexpr std::string_view MARKER = "chat-0123456789abcdef";
// The filter and the separate `BlockedWords` checker get the same list, which holds a multibyte
// word as well as an ASCII one.
const std::vector<std::string> BLOCKED { "ng", "ネタバレ" };

// Checks one kept field against the length limit that field has in the filter.
void check_kept(std::string_view text, std::size_t max_chars, const BlockedWords& blocked)
{
    fuzz::require(is_valid_utf8(text), "a kept text is not valid UTF-8");
    fuzz::require(code_point_count(text) <= max_chars, "a kept text is too long");
    fuzz::require(!has_hidden_characters(text), "a kept text holds a hidden character");
    fuzz::require(!blocked.found_in(text), "a kept text holds a blocked word");
}

void check_batch(const std::string& batch)
{
    fuzz::require(is_valid_utf8(batch), "a batch is not valid UTF-8");
    fuzz::require(code_point_count(batch) <= MAX_FRAMED_CHARS, "a batch is too long");
    // The one line other than a bare marker line that may hold the marker: 「, the marker, then
    // `DATA_GUIDE_TAIL`.
    const std::string guide = "「" + std::string(MARKER) + std::string(DATA_GUIDE_TAIL);
    // Flips on each bare marker line. Every line between an opening marker and a closing one must
    // parse as a JSON array; with exceptions off, a bad parse gives a value that is not an array.
    bool inside = false;
    fuzz::for_each_line(batch, [&](const std::string& line) {
        fuzz::require(!has_hidden_characters(line), "a batch line holds a hidden character");
        if (line == MARKER) {
            inside = !inside;
            return;
        }
        fuzz::require(line.find(MARKER) == std::string::npos || line == guide, "the marker stands inside the data");
        if (inside) {
            const Json data = Json::parse(line, nullptr, false);
            fuzz::require(data.is_array(), "the data between the markers is no JSON array");
        }
    });
    // An odd number of marker lines leaves `inside` set.
    fuzz::require(!inside, "a data block is not closed");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The batcher's clock, moved one second per line so that batches come due as the input goes
    // on.
    double now = 1000.0;
    ChatFilter filter;
    filter.set_blocked_words(BLOCKED);
    const BlockedWords blocked(BLOCKED);
    // Batches every 5 seconds, and always uses the fixed marker so the checks can find it.
    ChatBatcher batcher(
        5.0, [&now] { return now; }, [] { return std::string(MARKER); });

    fuzz::for_each_line(fuzz::as_text(data, size), [&](const std::string& text) {
        const auto line = parse_irc_line(text);
        // Lines the parser refuses reach neither the filter nor the batcher.
        if (!line) {
            return;
        }
        // A line is taken as the first of these kinds it parses as: message, then event, then
        // moderation.
        if (const auto message = chat_message_from(*line)) {
            if (const auto kept = filter.accept(*message)) {
                check_kept(kept->name, ChatFilter::MAX_NAME_CHARS, blocked);
                check_kept(kept->text, ChatFilter::MAX_TEXT_CHARS, blocked);
                fuzz::require(!kept->text.empty(), "an empty line was kept");
                batcher.add(*kept);
            }
        } else if (const auto event = stream_event_from(*line)) {
            if (const auto kept = filter.accept_event(*event)) {
                check_kept(kept->name, ChatFilter::MAX_NAME_CHARS, blocked);
                check_kept(kept->recipient, ChatFilter::MAX_NAME_CHARS, blocked);
                check_kept(kept->text, ChatFilter::MAX_TEXT_CHARS, blocked);
                fuzz::require(kept->count >= 0 && kept->count <= ChatFilter::MAX_EVENT_COUNT, "a count out of bounds");
                batcher.add(*kept);
            }
        } else if (const auto moderation = chat_moderation_from(*line)) {
            (void)batcher.apply(*moderation);
        }
        // Checked after every line, whether or not anything was kept.
        fuzz::require(batcher.waiting() <= ChatBatcher::MAX_BATCH_MESSAGES + ChatBatcher::MAX_BATCH_EVENTS,
            "the batcher grew past its bounds");
        now += 1.0;
        if (const auto batch = batcher.due_batch()) {
            check_batch(*batch);
            // Marks the batch as sent so the batcher goes on collecting for the next one.
            batcher.batch_sent();
        }
    });
    // After the last line, moves time past the hold and the batch interval so that what still
    // waits comes out as a batch and is checked.
    now += ChatBatcher::HOLD_SECONDS + ChatBatcher::DEFAULT_BATCH_SECONDS;
    if (const auto batch = batcher.due_batch()) {
        check_batch(*batch);
    }
    return 0;
}
