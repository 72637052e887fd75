// Whether the output is the journal: JOURNAL_STREAM's "DEVICE:INODE" read
// strictly, and the destination it leads to for the two descriptors.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "host/log/journal_stream.h"

namespace {

using namespace pbxhost;

// Builds the "DEVICE:INODE" text from what fstat reports, so device 14 and inode 5012 give
// "14:5012". This lets a plain pipe end play the journal's stream.
std::string StreamOf(int fd) {
    struct stat status {};
    EXPECT_EQ(fstat(fd, &status), 0);
    return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

TEST(JournalStream, OnlyTwoDecimalNumbersAroundAColonAreTaken) {
    struct Case {
        const char* text;
        bool taken;
        uint64_t device;
        uint64_t inode;
    };
    // 18446744073709551615 is the largest uint64_t, so the row after it must be refused and not
    // wrap round to 0. The blank and sign rows matter because strtoull alone would take them: it
    // skips leading blanks and accepts a sign.
    const Case cases[] = {
        {"8:1234", true, 8, 1234},
        {"0:0", true, 0, 0},
        {"18446744073709551615:42", true, 18446744073709551615ULL, 42},
        {"18446744073709551616:42", false, 0, 0},  // past 64 bits
        {"", false, 0, 0},
        {"8", false, 0, 0},
        {"8:", false, 0, 0},
        {":1234", false, 0, 0},
        {"8:1234x", false, 0, 0},
        {"8:1234:5", false, 0, 0},
        {" 8:1234", false, 0, 0},
        {"8: 1234", false, 0, 0},
        {"-8:1234", false, 0, 0},
        {"+8:1234", false, 0, 0},
        {"0x8:1234", false, 0, 0},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.text);
        uint64_t device = 0;
        uint64_t inode = 0;
        EXPECT_EQ(ParseJournalStream(item.text, device, inode), item.taken);
        // The numbers are compared only for text that is taken; what a refusal leaves in them is
        // not pinned down.
        if (item.taken) {
            EXPECT_EQ(device, item.device);
            EXPECT_EQ(inode, item.inode);
        }
    }
    uint64_t device = 0;
    uint64_t inode = 0;
    // getenv gives null for a variable that is not set, so null has to be refused like any
    // malformed text.
    EXPECT_FALSE(ParseJournalStream(nullptr, device, inode));
}

TEST(JournalStream, EveryLineGoesPrefixedToTheDescriptorThatIsTheJournal) {
    // Each pipe has an inode of its own, which makes the three streams distinct. Nothing is
    // written to them: only their identity counts.
    int out[2];
    int err[2];
    int other[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(err), 0);
    ASSERT_EQ(pipe(other), 0);
    const int messagesFd = out[1];
    const int notesFd = err[1];
    const std::string outStream = StreamOf(messagesFd);
    const std::string errStream = StreamOf(notesFd);
    struct Case {
        std::string journalStream;  // "-": not set
        int messagesFd;
        int notesFd;
        LogDestination wanted;
    };
    // What is wanted whenever the journal is not recognised: each descriptor keeps its own output,
    // and no priority prefix is added.
    const LogDestination plain{messagesFd, notesFd, false};
    // In the last row a leading "1" changes the device alone: "14:5012" becomes "114:5012", so a
    // comparison of inodes only would fail here.
    const Case cases[] = {
        {"-", messagesFd, notesFd, plain},
        {"", messagesFd, notesFd, plain},
        {"garbage", messagesFd, notesFd, plain},
        // Inherited from a service by a program whose output is elsewhere.
        {StreamOf(other[1]), messagesFd, notesFd, plain},
        {errStream, messagesFd, notesFd, {notesFd, notesFd, true}},
        {outStream, messagesFd, notesFd, {messagesFd, messagesFd, true}},
        // Both on the journal's one stream, as systemd sets them up.
        {errStream, notesFd, notesFd, {notesFd, notesFd, true}},
        // The same inode on another device is another stream.
        {"1" + errStream, messagesFd, notesFd, plain},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.journalStream);
        // "-" becomes null here because the empty string is a case of its own, a variable that is
        // set but empty.
        const LogDestination chosen = ChooseLogDestination(
            item.journalStream == "-" ? nullptr : item.journalStream.c_str(), item.messagesFd, item.notesFd);
        EXPECT_EQ(chosen.messagesFd, item.wanted.messagesFd);
        EXPECT_EQ(chosen.notesFd, item.wanted.notesFd);
        EXPECT_EQ(chosen.priorityPrefix, item.wanted.priorityPrefix);
    }
    for (const int fd : {out[0], out[1], err[0], err[1], other[0], other[1]}) {
        close(fd);
    }
}

}  // namespace
