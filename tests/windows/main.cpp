// The Windows tests' entry point. Some tests start this same program again as a child, in a
// folder or on a console of their own; BRIVANE_TEST_CHILD then names what the child does.

#include "child_runs.h"
#include "windows_test_support.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    const std::string child = brivane::windows_test::environment_text(brivane::windows_test::CHILD_VARIABLE);
    if (!child.empty()) {
        return brivane::windows_test::run_child(child);
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
