#pragma once
// Settings records described as data. A record's fields are listed once, in file order, each with
// its key, its member and how a value from the file is converted (bounds for numbers, a length
// limit and an optional allowed set or check for texts); `read_fields` and `write_fields` walk that
// list. Reading never fails: a field the file lacks or holds badly takes the record's default.

#include "common/converters.h"

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace brivane {

template <class Record> struct BoolField {
    bool Record::*member = nullptr;
};

template <class Record> struct IntField {
    int Record::*member = nullptr;
    int minimum = 0;
    int maximum = 0;
};

template <class Record> struct FloatField {
    double Record::*member = nullptr;
    double minimum = 0.0;
    double maximum = 0.0;
};

// How a text is accepted after it is trimmed and cut to `maximum` code points.
struct TextRule {
    std::size_t maximum = 512;
    bool lower_case = false; // ASCII letters are lowered before the allowed set is consulted
    std::span<const std::string_view> allowed {}; // empty: any text
    bool (*accept)(std::string_view) = nullptr; // absent: any text
    // What a missing, unusable or refused text becomes; empty: the record's default.
    std::string_view fallback {};
};

template <class Record> struct TextField {
    std::string Record::*member = nullptr;
    TextRule rule {};
};

template <class Record> struct SettingsField {
    std::string_view key;
    std::variant<BoolField<Record>, IntField<Record>, FloatField<Record>, TextField<Record>> kind;
    bool read = true; // false: written to the file but derived after a load, never read from it
};

template <class Record> constexpr SettingsField<Record> bool_field(std::string_view key, bool Record::*member)
{
    return { key, BoolField<Record> { member } };
}

template <class Record>
constexpr SettingsField<Record> int_field(std::string_view key, int Record::*member, int minimum, int maximum)
{
    return { key, IntField<Record> { member, minimum, maximum } };
}

template <class Record>
constexpr SettingsField<Record> float_field(
    std::string_view key, double Record::*member, double minimum, double maximum)
{
    return { key, FloatField<Record> { member, minimum, maximum } };
}

template <class Record>
constexpr SettingsField<Record> text_field(std::string_view key, std::string Record::*member, TextRule rule)
{
    return { key, TextField<Record> { member, rule } };
}

// A field that is written but computed after every load.
template <class Record> constexpr SettingsField<Record> derived(SettingsField<Record> field)
{
    field.read = false;
    return field;
}

// One table after the other, for a record that extends a shared list.
template <class Record, std::size_t N, std::size_t M>
constexpr std::array<SettingsField<Record>, N + M> join_fields(
    const std::array<SettingsField<Record>, N>& first, const std::array<SettingsField<Record>, M>& second)
{
    std::array<SettingsField<Record>, N + M> out {};
    for (std::size_t i = 0; i < N; ++i) {
        out[i] = first[i];
    }
    for (std::size_t i = 0; i < M; ++i) {
        out[N + i] = second[i];
    }
    return out;
}

// The text `value` holds as `rule` accepts it, else the fallback (`default_value` when the rule
// names none).
[[nodiscard]] std::string read_text_field(const Json& value, std::string_view default_value, const TextRule& rule);

// The section under `key` when it is an object; anything else reads as an empty section.
[[nodiscard]] const Json& settings_section(const Json& data, std::string_view key);

template <class Record, class Fields> [[nodiscard]] Record read_fields(const Json& data, const Fields& fields)
{
    const Record defaults {};
    Record record {};
    for (const SettingsField<Record>& field : fields) {
        if (!field.read) {
            continue;
        }
        const Json& value = json_field(data, field.key);
        std::visit(
            [&](const auto& kind) {
                using Kind = std::decay_t<decltype(kind)>;
                auto& target = record.*kind.member;
                const auto& fallback = defaults.*kind.member;
                if constexpr (std::is_same_v<Kind, BoolField<Record>>) {
                    target = _as_bool(value, fallback);
                } else if constexpr (std::is_same_v<Kind, IntField<Record>>) {
                    target = _as_int(value, fallback, kind.minimum, kind.maximum);
                } else if constexpr (std::is_same_v<Kind, FloatField<Record>>) {
                    target = _as_float(value, fallback, kind.minimum, kind.maximum);
                } else {
                    target = read_text_field(value, fallback, kind.rule);
                }
            },
            field.kind);
    }
    return record;
}

template <class Record, class Fields> [[nodiscard]] Json write_fields(const Record& record, const Fields& fields)
{
    Json out = Json::object();
    for (const SettingsField<Record>& field : fields) {
        std::visit([&](const auto& kind) { out[std::string(field.key)] = record.*kind.member; }, field.kind);
    }
    return out;
}

// The capture fields every stack has; a stack may append its own.
template <class Record> constexpr std::array<SettingsField<Record>, 6> capture_fields()
{
    return { {
        bool_field("enabled", &Record::enabled),
        int_field("monitor_index", &Record::monitor_index, 0, 32),
        float_field("interval_seconds", &Record::interval_seconds, 0.5, 60.0),
        float_field("change_threshold", &Record::change_threshold, 0.005, 1.0),
        int_field("max_long_edge", &Record::max_long_edge, 320, 3840),
        int_field("jpeg_quality", &Record::jpeg_quality, 35, 95),
    } };
}

} // namespace brivane
