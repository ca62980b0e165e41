// Both settings readers on arbitrary file bytes: reading never throws, and what it gives is a
// fixed point (writing it and reading it back changes nothing), which also means every field lies
// within its bounds and allowed set, since the readers clamp.
#include "common/settings_files.h"
#include "fuzz_support.h"
#include "gemini/gemini_settings.h"
#include "gpt/app_settings.h"

namespace {

template <class Record> void check_record(const brivane::Json& parsed)
{
    const Record first = Record::from_dict(parsed);
    const brivane::Json written = first.to_dict();
    const Record second = Record::from_dict(written);
    brivane::fuzz::require(second == first, "from_dict(to_dict(x)) differs from x");
    // The bytes a store writes parse back to the same record.
    const std::string bytes = brivane::settings_file_bytes(written);
    brivane::fuzz::require(
        Record::from_dict(brivane::Json::parse(bytes)) == first, "written settings bytes read back differently");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto file = brivane::fuzz::scratch_folder() / "config.json";
    brivane::fuzz::write_bytes(file, brivane::fuzz::as_text(data, size));
    const brivane::Json parsed = brivane::read_settings_file(file).value;
    check_record<brivane::AppSettings>(parsed);
    check_record<brivane::GeminiSettings>(parsed);
    // The same document as a section of a larger file.
    brivane::Json nested = brivane::Json::object();
    nested["ai"] = parsed;
    nested["audio"] = parsed;
    nested["budget"] = parsed;
    nested["hotkeys"] = parsed;
    check_record<brivane::AppSettings>(nested);
    check_record<brivane::GeminiSettings>(nested);
    return 0;
}
