// A link's own state over its life: the replay of a capture plays once per
// prepared link, and DestroyLink leaves nothing behind, so the same Link
// record can be prepared and played again.
#include <gtest/gtest.h>

#include <filesystem>

#include "host/link/link.h"
#include "host_test_support.h"

namespace {

using namespace pbxhost;

std::string ReadAll(Link& link) {
    std::string bytes;
    uint8_t byte = 0;
    while (link.backend->readByte(link, byte, 0) == ReadOutcome::Byte) {
        bytes += static_cast<char>(byte);
    }
    return bytes;
}

TEST(FileLink, PlaysOncePerPreparedLinkAndDestroyLeavesNothing) {
    const std::string directory = hosttest::MakeTemporaryDirectory("pbxhost-link");
    ASSERT_FALSE(directory.empty());
    const std::string capture = directory + "/capture.txt";
    hosttest::WriteFile(capture, "AB\r\n");
    LinkTarget target;
    std::string error;
    ASSERT_TRUE(ParseLinkTarget("file:" + capture, target, error)) << error;

    Link link;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        PrepareLink(link, target, -1);
        ASSERT_TRUE(link.backend->open(link, error)) << error;
        EXPECT_EQ(ReadAll(link), "AB\r\n");
        EXPECT_DOUBLE_EQ(link.backend->progress(link), 1.0);
        uint8_t byte = 0;
        EXPECT_EQ(link.backend->readByte(link, byte, 0), ReadOutcome::Ended);
        link.backend->close(link);
        EXPECT_FALSE(link.backend->open(link, error)) << "a replay is not played from the start again";
        EXPECT_NE(error.find("has ended"), std::string::npos) << error;
        DestroyLink(link);
        EXPECT_EQ(link.state, nullptr);
        EXPECT_EQ(link.freeState, nullptr);
    }
    std::filesystem::remove_all(directory);
}

}  // namespace
