// The spool on disk: reopened, a spool says how its records end (whole,
// cut short by a crash and cut off, or damaged at an offset), gives back
// exactly the good records before that, and numbers the next ones above any
// it held; the damaged rest is moved aside byte for byte; a spool of format
// 1 is rewritten in format 2 under its name and numbers; a spool another
// pbxhost holds is left to it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "host/queue/spool_file.h"
#include "host_test_support.h"
#include "spool_samples.h"

namespace {

using namespace pbxhost;
using namespace spooltest;

// Each test puts bytes at `path`, either raw or through Append, then reopens them and compares
// what `outcome`, `Records` and the file on disk say. The fixture's one `spool`, `outcome` and
// `error` are shared by its helpers, so a check on `outcome` belongs to the latest reopen or
// direct read, and one on `error` to the latest call that was given it. An open `spool` holds its
// file against a second opener, which is why Reopen and TearDown close it first.
class Spool : public ::testing::Test {
protected:
    void SetUp() override {
        directory = hosttest::MakeTemporaryDirectory("pbxhost-spool");
        ASSERT_FALSE(directory.empty());
        path = directory + "/calls.db.record.spool";
    }
    void TearDown() override {
        CloseSpool(spool);
        std::filesystem::remove_all(directory);
    }

    // Opens what lies at `path`; false when there is nothing or it cannot be used.
    bool Reopen() {
        CloseSpool(spool);
        error.clear();
        return ReopenSpool(path, spool, outcome, error);
    }
    // The good records of the open spool, as the write queue reads them.
    std::vector<PendingWrite> Records() {
        // Asking for what lies after number 0 gives the offset of the first record and the count
        // of all good ones. The loop then reads batches of 1000 for as long as a batch stops at
        // its limit. End is expected even when the reopen found damage, because an open spool
        // reads only as far as its good records go.
        int64_t offset = 0, count = 0;
        EXPECT_TRUE(FindSpoolRecordsAfter(spool, 0, offset, count, error)) << error;
        std::vector<PendingWrite> writes;
        SpoolOutcome read;
        while (ReadSpool(spool, offset, 1000, writes, read, error) && read.stop == SpoolStop::Limit) {}
        EXPECT_EQ(read.stop, SpoolStop::End) << DescribeSpoolOutcome(read);
        EXPECT_EQ(static_cast<int64_t>(writes.size()), count);
        return writes;
    }
    // The write is taken by value, so the number AppendToSpool puts into it reaches the caller
    // only as the return value.
    int64_t Append(PendingWrite write) {
        EXPECT_TRUE(AppendToSpool(spool, write, error)) << error;
        return write.sequence;
    }
    // Gives the permission bits alone, and 0 for a file that cannot be examined, so a missing file
    // also fails a comparison with 0600.
    mode_t Mode(const std::string& file) {
        struct stat info {};
        return stat(file.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
    }

    std::string directory;
    std::string path;
    SpoolFile spool;
    SpoolOutcome outcome;
    std::string error;
};

MessageRow Message(const std::string& text) { return {"2025-01-02 03:04:05", text, 0, "2025-01-02 03:04:05"}; }

TEST_F(Spool, AppendedRecordsReadBackInBatchesUpToWhatWasAppended) {
    // Setting the path is enough for a new spool: the file is made by the first append.
    spool.path = path;
    // With no umask the mode on disk is the one the spool asked for. Under a umask of 077 a file
    // made with 0666 would come out as 0600 too, and the check below would prove nothing.
    const mode_t previous = umask(0);
    std::vector<PendingWrite> written;
    for (int index = 0; index < 2500; ++index) {
        // One long message among them, longer than the pieces the file is read in.
        PendingWrite write =
            Write(Message(index == 1234 ? std::string(300000, 'y') : "message " + std::to_string(index)));
        ASSERT_TRUE(AppendToSpool(spool, write, error)) << error;
        // Kept after the append, so the copy carries the number the spool gave it.
        written.push_back(write);
    }
    umask(previous);
    EXPECT_EQ(Mode(path), 0600u);
    ASSERT_TRUE(SyncSpool(spool, error)) << error;
    EXPECT_EQ(spool.size, static_cast<int64_t>(hosttest::ReadFile(path).size()));

    int64_t offset = 0, count = 0;
    // The 2500 records are numbered from 1, so 1201 to 2500 lie after number 1200, which makes
    // 1300.
    ASSERT_TRUE(FindSpoolRecordsAfter(spool, 1200, offset, count, error)) << error;
    EXPECT_EQ(count, 1300);
    std::vector<PendingWrite> read;
    std::vector<SpoolStop> stops;
    SpoolOutcome batch;
    do {
        // Each call adds to `read` and moves `offset` on, so the loop needs nothing but the stop
        // to know whether to go on.
        ASSERT_TRUE(ReadSpool(spool, offset, 1000, read, batch, error)) << error;
        stops.push_back(batch.stop);
    } while (batch.stop == SpoolStop::Limit);
    // 1300 records in batches of 1000 make one full batch, which stops at the limit, and one of
    // 300, which stops at the end. The 300000-character message has number 1235 and so falls in
    // the first batch.
    EXPECT_EQ(stops, (std::vector<SpoolStop>{SpoolStop::Limit, SpoolStop::End}));
    EXPECT_EQ(offset, spool.size);
    EXPECT_EQ(Rendered(read), Rendered(std::vector<PendingWrite>(written.begin() + 1200, written.end())));

    // A record appended after is read once it is there, and only then.
    offset = spool.size;
    read.clear();
    // Reading at the very end succeeds with no records and leaves the offset where it was, so the
    // same offset finds the late record once that is appended.
    ASSERT_TRUE(ReadSpool(spool, offset, 1000, read, batch, error));
    EXPECT_TRUE(read.empty());
    EXPECT_EQ(Append(Write(Message("late"))), 2501);
    ASSERT_TRUE(ReadSpool(spool, offset, 1000, read, batch, error));
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].message.text, "late");
}

TEST_F(Spool, AWriteItCouldNotReadBackIsRefusedAndLeavesTheFileAsItWas) {
    spool.path = path;
    Append(Write(Message("first")));
    const std::string before = hosttest::ReadFile(path);
    // The start is not a date, so the record could be written but not parsed again. The refusal
    // has to come before a byte is written and before a number is used up; otherwise the file
    // would hold damage of the spool's own making, or the numbers a gap.
    PendingWrite bad = Write(Call("yesterday", 60, "201", "0981"));
    EXPECT_FALSE(AppendToSpool(spool, bad, error));
    EXPECT_NE(error.find("a call's start \"yesterday\" is not a date and time"), std::string::npos) << error;
    EXPECT_EQ(bad.sequence, 0);
    EXPECT_EQ(hosttest::ReadFile(path), before);
    EXPECT_EQ(Append(Write(Message("second"))), 2) << "the next write takes the number the refused one did not";
}

TEST_F(Spool, EveryChangedByteOfTheFileIsFoundAndTheNextNumbersLieAboveItsRecords) {
    const auto began = std::chrono::steady_clock::now();
    std::vector<PendingWrite> writes = SmallSpool();
    // Entry 0 is the start of the first line, and entry n the start of the nth record.
    std::vector<size_t> starts;
    const std::string text = SpoolText(writes, &starts);
    const std::vector<std::string> written = Rendered(writes);
    const int64_t highest = writes.back().sequence;
    int64_t runs = 0, compared = 0, wrong = 0, silent = 0;
    for (size_t offset = 0; offset < text.size(); ++offset) {
        std::string bytes = text;
        // Flips one bit, a different one from byte to byte: byte 10 has bit 2 flipped. A flip
        // cannot leave the byte as it was, so every file tried really is damaged.
        bytes[offset] = static_cast<char>(bytes[offset] ^ (1 << (offset % 8)));
        hosttest::WriteFile(path, bytes);
        ASSERT_TRUE(Reopen()) << error;
        ++runs;
        size_t line = 0;
        while (line + 1 < starts.size() && starts[line + 1] <= offset) ++line;
        // The last byte is the newline that ends the last record. Without it the record looks like
        // one a crash interrupted, so this one change is reported as cut short and not as damage.
        const bool lastLineEnd = offset + 1 == text.size();
        EXPECT_EQ(outcome.stop, lastLineEnd ? SpoolStop::CutShort : SpoolStop::Damaged) << "byte " << offset;
        EXPECT_EQ(outcome.offset, static_cast<int64_t>(starts[line])) << "byte " << offset;
        const std::vector<std::string> read = Rendered(Records());
        for (size_t index = 0; index < read.size(); ++index) {
            // Two failures are counted apart: a record given back with other contents than were
            // written, and records missing while the outcome reports neither damage nor a cut.
            ++compared;
            wrong += read[index] != written[index] ? 1 : 0;
        }
        silent +=
            read.size() < written.size() && outcome.stop != SpoolStop::Damaged && outcome.stop != SpoolStop::CutShort
                ? 1
                : 0;
        EXPECT_EQ(read.size(), line == 0 ? 0 : line - 1) << "byte " << offset;
        if (line == 0) {
            EXPECT_TRUE(spool.name.empty()) << "a damaged first line names no spool";
            continue;
        }
        // This holds even when an early record is damaged and the later ones are not given back:
        // their numbers still count as taken, so a new record cannot be mistaken for one of them.
        EXPECT_GE(spool.lastSequence, highest) << "byte " << offset;
        if (lastLineEnd) {
            EXPECT_EQ(hosttest::ReadFile(path), text.substr(0, starts[line])) << "the record cut short is cut off";
            continue;
        }
        PendingWrite more = Write(Message("more"));
        EXPECT_FALSE(AppendToSpool(spool, more, error)) << "nothing goes behind a damaged record";
        EXPECT_NE(error.find("damaged record at byte " + std::to_string(starts[line])), std::string::npos) << error;
        EXPECT_EQ(hosttest::ReadFile(path), bytes) << "the damaged file is left as it is";
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(silent, 0);
    std::printf("%lld files of one changed bit reopened: %lld records compared, %lld wrong, %lld lost unsaid, %.3f s\n",
                static_cast<long long>(runs), static_cast<long long>(compared), static_cast<long long>(wrong),
                static_cast<long long>(silent), seconds);
}

TEST_F(Spool, ARecordCutShortByACrashIsCutOffAndTheSpoolGoesOn) {
    std::vector<PendingWrite> writes = SmallSpool();
    const std::string text = SpoolText(writes);
    std::string line, ignored;
    PendingWrite next = Write(Message("cut short"));
    next.sequence = writes.back().sequence + 1;
    ASSERT_TRUE(EncodeSpoolRecord(next, line, ignored));
    // Half a line has no newline, as after a write that was interrupted. The file is made with
    // mode 0644 so that the 0600 below shows the reopen tightening it.
    hosttest::WriteFile(path, text + line.substr(0, line.size() / 2), 0644);
    ASSERT_TRUE(Reopen()) << error;
    EXPECT_EQ(outcome.stop, SpoolStop::CutShort);
    EXPECT_EQ(outcome.offset, static_cast<int64_t>(text.size()));
    EXPECT_EQ(outcome.bytes, static_cast<int64_t>(line.size() / 2));
    EXPECT_EQ(hosttest::ReadFile(path), text);
    EXPECT_EQ(Mode(path), 0600u);
    EXPECT_EQ(Rendered(Records()), Rendered(writes));
    // If the last whole record has number n, the cut one would have had n + 1, and the next append
    // gets n + 2. The gap is accepted.
    EXPECT_EQ(Append(Write(Message("after"))), next.sequence + 1) << "above the number the cut record may have had";
    ASSERT_TRUE(Reopen());
    EXPECT_EQ(outcome.stop, SpoolStop::End);
    EXPECT_EQ(Records().size(), writes.size() + 1);

    // A crash while the spool was being made leaves its first line cut
    // short, or nothing: a spool without records, started anew.
    for (const std::string& left : {std::string(), std::string("pbxhost spo")}) {
        hosttest::WriteFile(path, left);
        ASSERT_TRUE(Reopen()) << error;
        EXPECT_EQ(outcome.stop, SpoolStop::CutShort);
        EXPECT_EQ(outcome.offset, 0);
        EXPECT_FALSE(spool.name.empty());
        // The reopen itself writes the new first line under a new name, before anything is
        // appended.
        EXPECT_EQ(hosttest::ReadFile(path), SpoolFirstLine(spool.name));
        EXPECT_TRUE(Records().empty());
        EXPECT_EQ(Append(Write(Message("first"))), 1);
    }
}

TEST_F(Spool, TheRestFromADamagedRecordIsMovedAsideByteForByte) {
    std::vector<PendingWrite> writes = SmallSpool();
    std::vector<size_t> starts;
    const std::string text = SpoolText(writes, &starts);
    std::string damaged = text;
    damaged[starts[4] + 5] ^= 0x10;  // in the fourth record
    hosttest::WriteFile(path, damaged);
    ASSERT_TRUE(Reopen()) << error;
    ASSERT_EQ(outcome.stop, SpoolStop::Damaged);
    ASSERT_EQ(outcome.offset, static_cast<int64_t>(starts[4]));
    EXPECT_EQ(outcome.previous, 3);
    // The rest runs from the damaged record to the end of the file, so the intact records behind
    // it are counted and moved as well.
    EXPECT_EQ(outcome.bytes, static_cast<int64_t>(text.size() - starts[4]));
    EXPECT_EQ(outcome.problem, SpoolProblem::Checksum) << outcome.detail;
    EXPECT_EQ(Records().size(), 3u) << "the good records before it are there to be stored";

    std::string movedTo;
    ASSERT_TRUE(MoveSpoolRestAside(spool, outcome.offset, movedTo, error)) << error;
    EXPECT_EQ(movedTo, path + ".bad");
    EXPECT_EQ(hosttest::ReadFile(movedTo), damaged.substr(starts[4]));
    EXPECT_EQ(Mode(movedTo), 0600u);
    EXPECT_EQ(hosttest::ReadFile(path), text.substr(0, starts[4]));
    EXPECT_EQ(spool.size, static_cast<int64_t>(starts[4]));
    const int64_t after = Append(Write(Message("after the damage")));
    EXPECT_GT(after, writes.back().sequence) << "no number the moved records had is given again";
    ASSERT_TRUE(Reopen());
    EXPECT_EQ(outcome.stop, SpoolStop::End) << DescribeSpoolOutcome(outcome);
    const std::vector<PendingWrite> kept = Records();
    ASSERT_EQ(kept.size(), 4u);
    EXPECT_EQ(Rendered(std::vector<PendingWrite>(kept.begin(), kept.begin() + 3)),
              Rendered(std::vector<PendingWrite>(writes.begin(), writes.begin() + 3)));
    EXPECT_EQ(kept[3].message.text, "after the damage");

    // A second damage goes beside the first, which stays; RemoveSpool keeps
    // a damaged rest too.
    const std::string now = hosttest::ReadFile(path);
    // The last three bytes, newline included, give way to text that ends in a newline again. The
    // record therefore counts as damaged; without the newline it would be cut short, and be cut
    // off instead of kept.
    hosttest::WriteFile(path, now.substr(0, now.size() - 3) + "x\t0\n");
    ASSERT_TRUE(Reopen());
    ASSERT_EQ(outcome.stop, SpoolStop::Damaged);
    RemoveSpool(spool);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(hosttest::ReadFile(path + ".bad"), damaged.substr(starts[4]));
    // The spool was cut at the fourth record's start before the new record was appended, so that
    // offset is also where this second damaged record begins.
    EXPECT_EQ(hosttest::ReadFile(path + ".bad.1"), now.substr(starts[4], now.size() - starts[4] - 3) + "x\t0\n");
}

TEST_F(Spool, AFileWithADamagedFirstLineIsMovedAsideWhole) {
    // A well-formed record follows the bad line, to show that it is not read but goes aside with
    // the rest of the file.
    const std::string other = "not a spool at all\n" + Framed("C\t1\t1");
    hosttest::WriteFile(path, other);
    ASSERT_TRUE(Reopen()) << error;
    EXPECT_EQ(outcome.stop, SpoolStop::Damaged);
    EXPECT_EQ(outcome.problem, SpoolProblem::NotASpool);
    EXPECT_EQ(DescribeSpoolOutcome(outcome), "the first line: it is not a pbxhost spool's");
    std::string movedTo;
    ASSERT_TRUE(MoveSpoolRestAside(spool, outcome.offset, movedTo, error)) << error;
    EXPECT_EQ(hosttest::ReadFile(movedTo), other);
    EXPECT_FALSE(spool.name.empty());
    EXPECT_EQ(hosttest::ReadFile(path), SpoolFirstLine(spool.name));
    EXPECT_EQ(Append(Write(Message("first"))), 1);
    ASSERT_TRUE(Reopen());
    EXPECT_EQ(outcome.stop, SpoolStop::End);
    EXPECT_EQ(Records().size(), 1u);
}

TEST_F(Spool, DamageAfterTheSpoolWasReadStopsTheNextReadAtIt) {
    spool.path = path;
    for (int index = 0; index < 5; ++index) Append(Write(Message("message " + std::to_string(index))));
    const std::string text = hosttest::ReadFile(path);
    size_t third = text.find("message 2");
    // Steps back from the text to the newline before it, which gives the start of the third
    // record's line.
    third = text.rfind('\n', third) + 1;
    std::FILE* file = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    std::fseek(file, static_cast<long>(text.find("message 2")), SEEK_SET);
    // The replacement is as long as the original and written in place, so the other records keep
    // their offsets and only the contents are wrong.
    std::fputs("massage", file);
    std::fclose(file);
    int64_t offset = 0;
    std::vector<PendingWrite> read;
    ASSERT_TRUE(ReadSpool(spool, offset, 1000, read, outcome, error)) << error;
    EXPECT_EQ(read.size(), 2u);
    EXPECT_EQ(outcome.stop, SpoolStop::Damaged);
    EXPECT_EQ(outcome.offset, static_cast<int64_t>(third));
    // The offset stays at the damaged record, after the two good ones, so it can serve as the
    // place to cut and another read would meet the damage again.
    EXPECT_EQ(offset, static_cast<int64_t>(third));
    EXPECT_EQ(outcome.problem, SpoolProblem::Checksum);

    // And a file shorter than the spool wrote it.
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(text.size() - 4)), 0);
    // The search starts before the final newline and so finds the one that ends the fourth record;
    // the read begins at the fifth, past the damage made above.
    offset = static_cast<int64_t>(text.rfind('\n', text.size() - 2) + 1);
    read.clear();
    ASSERT_TRUE(ReadSpool(spool, offset, 1000, read, outcome, error)) << error;
    EXPECT_TRUE(read.empty());
    // The open spool knows how far it wrote, so a missing end is damage here. Only on a reopen can
    // the same sight mean a crash in the middle of a write.
    EXPECT_EQ(outcome.stop, SpoolStop::Damaged);
    EXPECT_EQ(outcome.problem, SpoolProblem::Length);
}

TEST_F(Spool, AFormatOneSpoolIsRewrittenInFormatTwoUnderItsNameAndNumbers) {
    hosttest::WriteFile(path, kFormatOneSpool, 0644);
    ASSERT_TRUE(Reopen()) << error;
    EXPECT_EQ(outcome.stop, SpoolStop::End) << DescribeSpoolOutcome(outcome);
    EXPECT_EQ(spool.format, kSpoolFormat);
    EXPECT_EQ(spool.name, "1798223766646131808-26434");
    EXPECT_EQ(hosttest::ReadFile(path).rfind(SpoolFirstLine(spool.name), 0), 0u);
    EXPECT_EQ(Mode(path), 0600u);
    EXPECT_FALSE(std::filesystem::exists(path + ".rewrite"));
    EXPECT_EQ(Rendered(Records()), Rendered(FormatOneWrites()));
    // The old file holds seven records, and numbering goes on from them after the rewrite.
    EXPECT_EQ(Append(Write(Message("after the upgrade"))), 8);
    ASSERT_TRUE(Reopen()) << error;
    EXPECT_EQ(outcome.stop, SpoolStop::End);
    EXPECT_EQ(Records().size(), 8u);

    // The rewritten file is held by the pbxhost that rewrote it.
    hosttest::WriteFile(path, kFormatOneSpool);
    // The fixture lets go first, so that `other` can open the old file and do the rewriting.
    CloseSpool(spool);
    SpoolFile other;
    SpoolOutcome otherOutcome;
    ASSERT_TRUE(ReopenSpool(path, other, otherOutcome, error)) << error;
    // The hold has to cover the file that the rewrite left at this path; a hold on the old
    // contents alone would let this second open through.
    EXPECT_FALSE(Reopen());
    EXPECT_NE(error.find("in use by another pbxhost"), std::string::npos) << error;
    CloseSpool(other);
}

TEST_F(Spool, ADamagedFormatOneSpoolIsReadAsItIsAndTakesNoMoreRecords) {
    std::string text = kFormatOneSpool;
    const size_t fourth = text.find("J\t4\t");
    // Turns the attempts field of the fourth record from 2 into a letter without changing the
    // line's length, so it is the field's value that gives the damage away.
    text.replace(text.find("\t7\t2\t", fourth), 5, "\t7\tz\t");
    hosttest::WriteFile(path, text);
    ASSERT_TRUE(Reopen()) << error;
    EXPECT_EQ(outcome.stop, SpoolStop::Damaged);
    EXPECT_EQ(outcome.offset, static_cast<int64_t>(fourth));
    EXPECT_NE(outcome.detail.find("a job change's attempts \"z\""), std::string::npos) << outcome.detail;
    // A damaged spool is not rewritten: it keeps its old format, and its good records can still be
    // read from it.
    EXPECT_EQ(spool.format, kOldSpoolFormat);
    const std::vector<PendingWrite> expected = FormatOneWrites();
    EXPECT_EQ(Rendered(Records()), Rendered(std::vector<PendingWrite>(expected.begin(), expected.begin() + 3)));
    std::string movedTo;
    ASSERT_TRUE(MoveSpoolRestAside(spool, outcome.offset, movedTo, error)) << error;
    EXPECT_EQ(hosttest::ReadFile(movedTo), text.substr(fourth));
    PendingWrite more = Write(Message("more"));
    // Refused although the damaged rest is gone, because the file is still in the old format and
    // records of the two formats must not mix.
    EXPECT_FALSE(AppendToSpool(spool, more, error));
    EXPECT_NE(error.find("format of an earlier pbxhost"), std::string::npos) << error;
    RemoveSpool(spool);
    EXPECT_EQ(Append(Write(Message("in a new spool"))), 1) << "once written and removed, a new one in format 2";
    EXPECT_EQ(hosttest::ReadFile(path).rfind("pbxhost spool 2 ", 0), 0u);
}

TEST_F(Spool, ASpoolAnotherPbxhostHoldsIsLeftToIt) {
    spool.path = path;
    Append(Write(Message("held")));
    const std::string before = hosttest::ReadFile(path);
    SpoolFile other;
    SpoolOutcome otherOutcome;
    // The second SpoolFile stands in for another process, so the hold must tell apart two opens
    // within one process.
    EXPECT_FALSE(ReopenSpool(path, other, otherOutcome, error));
    EXPECT_NE(error.find("in use by another pbxhost"), std::string::npos) << error;
    other = SpoolFile{};
    // This is how a new spool is begun, by path alone. The append must notice the holder before it
    // makes or empties the file, and it marks this SpoolFile as broken.
    other.path = path;
    PendingWrite write = Write(Message("from the other"));
    EXPECT_FALSE(AppendToSpool(other, write, error));
    EXPECT_TRUE(other.broken);
    EXPECT_EQ(hosttest::ReadFile(path), before) << "neither emptied nor appended to";
    // False with an empty error means that there is no spool; false with a text means that there
    // is one which cannot be used.
    EXPECT_FALSE(ReopenSpool(directory + "/none.spool", other, otherOutcome, error));
    EXPECT_TRUE(error.empty()) << "no spool there is no error: " << error;
}

}  // namespace
