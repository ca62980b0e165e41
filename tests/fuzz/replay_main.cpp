// Replays every stored input of one fuzz target (tests/fuzz/corpus/<target>/) as a normal test,
// so inputs that once crashed, and the seeds, are checked by every test run.
#include "fuzz_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

TEST(FuzzReplay, EveryStoredInputPassesTheTargetsChecks)
{
    const std::filesystem::path folder = BRIVANE_FUZZ_CORPUS_DIR;
    ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
    std::vector<std::filesystem::path> inputs;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            inputs.push_back(entry.path());
        }
    }
    std::sort(inputs.begin(), inputs.end());
    ASSERT_FALSE(inputs.empty()) << "no stored inputs in " << folder;
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.filename().string());
        brivane::fuzz::set_replayed_input(input.string());
        std::ifstream in(input, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The target aborts with a message when one of its checks fails.
        EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
    }
}

} // namespace
