// A link's own state over its life: the replay of a capture plays once per
// prepared link, and DestroyLink leaves nothing behind, so the same Link
// record can be prepared and played again. What cannot be replayed is
// refused at open, and a read error fails the replay for good.
#include <gtest/gtest.h>

#include <filesystem>

#include "host/link/link.h"
#include "host_test_support.h"

namespace {

using namespace pbxhost;

std::string ReadAll(Link& link) {
    std::string bytes;
    uint8_t byte = 0;
    while (ReadLinkByte(link, byte, 0) == ReadOutcome::Byte) {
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
        ASSERT_EQ(link.backend->open(link, error), OpenOutcome::Opened) << error;
        EXPECT_EQ(ReadAll(link), "AB\r\n");
        EXPECT_DOUBLE_EQ(link.backend->progress(link), 1.0);
        uint8_t byte = 0;
        EXPECT_EQ(ReadLinkByte(link, byte, 0), ReadOutcome::Ended);
        link.backend->close(link);
        EXPECT_EQ(link.backend->open(link, error), OpenOutcome::Refused)
            << "a replay is not played from the start again";
        EXPECT_NE(error.find("has ended"), std::string::npos) << error;
        DestroyLink(link);
        EXPECT_EQ(link.state, nullptr);
        EXPECT_EQ(link.freeState, nullptr);
    }
    std::filesystem::remove_all(directory);
}

TEST(FileLink, DirectoryIsRefusedAtOpenAndAReadErrorFailsTheReplay) {
    const std::string directory = hosttest::MakeTemporaryDirectory("pbxhost-link");
    ASSERT_FALSE(directory.empty());
    struct Case {
        std::string path;
        OpenOutcome opened;
        std::string named;  // in the message of the open or of the failed read
    };
    const Case cases[] = {
        {directory, OpenOutcome::Refused, "it is a directory"},
        {directory + "/missing.txt", OpenOutcome::Refused, "No such file or directory"},
        // Readable to open, but reading at offset 0 of one's own memory fails.
        {"/proc/self/mem", OpenOutcome::Opened, "Input/output error"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.path);
        LinkTarget target;
        std::string error;
        ASSERT_TRUE(ParseLinkTarget("file:" + item.path, target, error)) << error;
        Link link;
        PrepareLink(link, target, -1);
        ASSERT_EQ(link.backend->open(link, error), item.opened) << error;
        if (item.opened == OpenOutcome::Opened) {
            uint8_t byte = 0;
            EXPECT_EQ(ReadLinkByte(link, byte, 0), ReadOutcome::Failed);
            error = link.failure;
        }
        EXPECT_NE(error.find(item.path), std::string::npos) << error;
        EXPECT_NE(error.find(item.named), std::string::npos) << error;
        DestroyLink(link);
    }
    std::filesystem::remove_all(directory);
}

}  // namespace
