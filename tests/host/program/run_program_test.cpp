// RunProgram called more than once in one process, as a test or an
// embedding program would: each call reads its own command line, and
// nothing of an earlier call's parse is applied to a later one.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/cli/program.h"
#include "host_test_support.h"

namespace {

int RunProgramWith(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "pbxhost");
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    return pbxhost::RunProgram(static_cast<int>(arguments.size()), argv.data());
}

TEST(RunProgram, EachCallInOneProcessUsesOnlyItsOwnOptions) {
    const std::string directory = hosttest::MakeTemporaryDirectory("pbxhost-run-program");
    ASSERT_FALSE(directory.empty());
    const std::string first = directory + "/first.db";
    const std::string second = directory + "/second.db";
    const std::string config = directory + "/pbxhost.toml";
    hosttest::WriteFile(config, "db = \"" + second + "\"\nbar_category = \"7\"\n");

    ASSERT_EQ(RunProgramWith({"allow", "201", "--db", first}), 0);
    // No --db this time: the settings file names the database, and the
    // first call's --db must not come back.
    ASSERT_EQ(RunProgramWith({"bar", "202", "--config", config}), 0);
    ASSERT_EQ(RunProgramWith({"allow", "203", "--db", first, "--category", "3"}), 0);

    const hosttest::Rows firstJobs =
        hosttest::Query(first, "SELECT command, directory, category FROM jobs ORDER BY id");
    EXPECT_EQ(firstJobs, (hosttest::Rows{{"66", "201", "1"}, {"66", "203", "3"}}));
    const hosttest::Rows secondJobs = hosttest::Query(second, "SELECT command, directory, category FROM jobs");
    EXPECT_EQ(secondJobs, (hosttest::Rows{{"67", "202", "7"}}));
    std::filesystem::remove_all(directory);
}

}  // namespace
