// kill -9 at random moments while another program holds the database's
// lock, round after round, against one exchange that goes on sending: a
// host started again after the last round stores every call the trace
// files hold, each once, in order; the only lines lost are the ones in
// flight at a kill (sent by the exchange, never read by pbxhost), and they
// are the last ones sent before it.
//
// The moments are drawn from a seed, printed with the figures;
// PBX_LOCK_KILL_SEED=N runs the same rounds again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "host_test_support.h"
#include "sent_records.h"

namespace {

using namespace hosttest;

// Every record line pbxsim generates is this long, its line end left out;
// sent with CR LF, and traced with "HH:MM:SS: " in front too.
constexpr size_t kRecordLineLength = 112;
constexpr int64_t kSentLineBytes = kRecordLineLength + 2;
constexpr int64_t kTracedLineBytes = 10 + kSentLineBytes;
// A line sent longer ago than this before a kill had been read and traced:
// the link is read all the time, whatever the store does, and this leaves
// room for a loaded machine's pauses. A host that let the lines wait for
// the store would lose lines sent all through the lock (up to 700 ms).
constexpr int64_t kInFlightMs = 250;
constexpr int kRounds = 20;
constexpr int kLinesPerSecond = 1000;

struct SentLine {
    std::string text;
    int64_t endOffset = 0;  // just past its line end, in the capture
};

// The whole record lines of a capture, in order. A connection cut in the
// middle of a line leaves its first part glued to the next connection's
// first line: the whole line is the end of such a piece; the part counts
// as cut off.
std::vector<SentLine> ReadCapture(const std::string& capture, int& cutOff) {
    std::vector<SentLine> lines;
    cutOff = 0;
    size_t from = 0;
    for (size_t end = capture.find("\r\n"); end != std::string::npos; end = capture.find("\r\n", from)) {
        const std::string piece = capture.substr(from, end - from);
        from = end + 2;
        if (piece.size() < kRecordLineLength) {
            ++cutOff;
            continue;
        }
        if (piece.size() > kRecordLineLength) {
            ++cutOff;
        }
        lines.push_back({piece.substr(piece.size() - kRecordLineLength), static_cast<int64_t>(from)});
    }
    cutOff += from < capture.size() ? 1 : 0;
    return lines;
}

// The exchange's own number of a record line.
std::string SequenceOf(const std::string& line) { return line.substr(23, 10); }

// The record lines of trace text ("HH:MM:SS: " and the line), whole ones only.
std::vector<std::string> TracedRecordLines(const std::string& trace) {
    std::vector<std::string> lines;
    for (const std::string& line : SplitLines(trace)) {
        if (line.size() == 10 + kRecordLineLength) {
            lines.push_back(line.substr(10));
        }
    }
    return lines;
}

// How big a growing file was when: sampled every few milliseconds, so that
// the moment each byte of pbxsim's capture was sent can be told.
class GrowthTimeline {
public:
    explicit GrowthTimeline(std::string path) : path_(std::move(path)) {
        sampler_ = std::thread([this] {
            while (!done_) {
                std::error_code ignored;
                const auto size = static_cast<int64_t>(std::filesystem::file_size(path_, ignored));
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    samples_.emplace_back(Clock::now(), ignored ? 0 : size);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    ~GrowthTimeline() { Stop(); }
    GrowthTimeline(const GrowthTimeline&) = delete;
    GrowthTimeline& operator=(const GrowthTimeline&) = delete;

    void Stop() {
        done_ = true;
        if (sampler_.joinable()) {
            sampler_.join();
        }
    }

    // The first sample that saw the file `size` bytes long or longer.
    Clock::time_point ReachedAt(int64_t size) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = std::lower_bound(samples_.begin(), samples_.end(), size,
                                            [](const auto& sample, int64_t wanted) { return sample.second < wanted; });
        return found == samples_.end() ? Clock::now() : found->first;
    }

    int64_t SizeNow() {
        std::error_code ignored;
        const auto size = static_cast<int64_t>(std::filesystem::file_size(path_, ignored));
        return ignored ? 0 : size;
    }

private:
    std::string path_;
    std::mutex mutex_;
    std::vector<std::pair<Clock::time_point, int64_t>> samples_;
    std::atomic<bool> done_{false};
    std::thread sampler_;
};

uint64_t SeedOfTheRounds() {
    const char* given = std::getenv("PBX_LOCK_KILL_SEED");
    if (given != nullptr && *given != '\0') {
        return std::strtoull(given, nullptr, 10);
    }
    return std::random_device{}();
}

class LockKill : public Installation {
protected:
    int64_t TraceBytes() {
        int64_t bytes = 0;
        for (const auto& entry : std::filesystem::directory_iterator(root + "/bin")) {
            if (entry.path().extension() == ".trace") {
                std::error_code ignored;
                bytes += static_cast<int64_t>(std::filesystem::file_size(entry.path(), ignored));
            }
        }
        return bytes;
    }
};

struct Round {
    int64_t lockMs = 0;
    int64_t killAfterMs = 0;
    Clock::time_point killedAt;
    int64_t captureFrom = 0;  // the capture's size when the round's host started
};

TEST_F(LockKill, KillsAtRandomMomentsOfLocksLoseNoTracedCallAndOnlyTheLinesInFlight) {
    const uint64_t seed = SeedOfTheRounds();
    std::printf("lock-kill rounds: seed %llu (PBX_LOCK_KILL_SEED=%llu repeats them)\n",
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
    std::fflush(stdout);
    RecordProperty("seed", std::to_string(seed));
    std::mt19937_64 random(seed);

    const std::string capture = root + "/sent.txt";
    Process& sim = StartSim({"--listen", "127.0.0.1:0", "--rate", std::to_string(kLinesPerSecond), "--seed",
                             std::to_string(seed % 100000), "--wrong-date", "0", "--edge-dates", "0", "--start",
                             "2024-12-31T23:00", "--capture", capture});
    const std::string link = "tcp:127.0.0.1:" + std::to_string(SimPort(sim));
    const std::vector<std::string> record = {"record", "--link",
                                             link,     "--db",
                                             db,       "--read-timeout-ms",
                                             "100",    "--internal-lines",
                                             "12,13",  "--reconnect-min-ms",
                                             "20"};
    GrowthTimeline sent(capture);
    std::vector<Round> rounds;
    for (int index = 0; index < kRounds; ++index) {
        Round round;
        round.lockMs = std::uniform_int_distribution<int64_t>(300, 700)(random);
        round.killAfterMs = std::uniform_int_distribution<int64_t>(10, round.lockMs - 10)(random);
        round.captureFrom = sent.SizeNow();
        const int64_t tracedBefore = TraceBytes();
        Process& pbxhost = StartHost(record);
        // Recording: its trace file grows by a few lines.
        ASSERT_TRUE(WaitFor([&] { return TraceBytes() > tracedBefore + 10 * kTracedLineBytes || HasEnded(pbxhost); }))
            << pbxhost.err();
        ASSERT_FALSE(HasEnded(pbxhost)) << pbxhost.err();
        if (index == 0) {
            ASSERT_TRUE(WaitFor([&] { return CountRows(db, "calls") > 0; })) << "the schema is in place";
        }
        {
            DatabaseHolder holder(db);
            ASSERT_TRUE(holder.held());
            const auto locked = Clock::now();
            std::this_thread::sleep_until(locked + std::chrono::milliseconds(round.killAfterMs));
            round.killedAt = Clock::now();
            kill(pbxhost.pid, SIGKILL);
            ASSERT_TRUE(WaitExit(pbxhost));
            std::this_thread::sleep_until(locked + std::chrono::milliseconds(round.lockMs));
        }
        // pbxsim sees the connection gone at its next line.
        const int64_t captured = sent.SizeNow();
        ASSERT_TRUE(WaitFor([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            return sent.SizeNow() == captured;
        }));
        rounds.push_back(round);
    }
    // The host started again stores everything; the exchange goes on
    // sending a little, then stops.
    const int64_t lastFrom = sent.SizeNow();
    Process& again = StartHost(record);
    ASSERT_TRUE(WaitFor([&] { return sent.SizeNow() > lastFrom + 200 * kSentLineBytes || HasEnded(again); }))
        << again.err();
    EXPECT_GE(StopWith(sim, SIGTERM), 0);
    sent.Stop();

    int cutOff = 0;
    const std::vector<SentLine> lines = ReadCapture(ReadFile(capture), cutOff);
    ASSERT_FALSE(lines.empty());
    // Every line sent after the last kill reaches the trace file.
    const auto tracedAll = [&] {
        const std::vector<std::string> traced = TracedRecordLines(TraceText());
        return !traced.empty() && traced.back() == lines.back().text;
    };
    ASSERT_TRUE(WaitFor([&] { return tracedAll() || HasEnded(again); })) << again.err();
    const std::vector<std::string> tracedLines = TracedRecordLines(TraceText());
    const SentRecords traced = [&] {
        std::string text;
        for (const std::string& line : tracedLines) {
            text += line + "\r\n";
        }
        return ReadSentRecords(text, {12, 13});
    }();
    ASSERT_TRUE(WaitFor([&] { return CountRows(db, "calls") >= static_cast<int64_t>(traced.outgoing.size()); }))
        << again.err();
    const int64_t stopMs = StopWith(again, SIGTERM);
    EXPECT_GE(stopMs, 0);
    EXPECT_LE(stopMs, 1200);
    EXPECT_EQ(again.exitCode, 0) << again.err();

    // Traced: each line sent at most once, and nothing that was not sent.
    std::map<std::string, int> tracedTimes;
    for (const std::string& line : tracedLines) {
        ++tracedTimes[line];
    }
    std::set<std::string> sentTexts;
    for (const SentLine& line : lines) {
        sentTexts.insert(line.text);
    }
    for (const auto& [line, times] : tracedTimes) {
        EXPECT_EQ(times, 1) << "traced " << times << " times: " << line;
        EXPECT_EQ(sentTexts.count(line), 1u) << "traced, never sent: " << line;
    }

    // Stored: every outgoing call of the trace files, once, in order.
    const Rows stored = Query(db, "SELECT trace_line, calling, called FROM calls ORDER BY id");
    EXPECT_EQ(stored.size(), traced.outgoing.size());
    std::map<std::string, int> storedTimes;
    std::string previous;
    int outOfOrder = 0;
    for (const auto& row : stored) {
        ++storedTimes[row[0]];
        EXPECT_EQ(row[1], Columns(row[0], 55, 10)) << row[0];
        EXPECT_EQ(row[2], Columns(row[0], 34, 20)) << row[0];
        outOfOrder += !previous.empty() && SequenceOf(row[0]) <= SequenceOf(previous) ? 1 : 0;
        previous = row[0];
    }
    EXPECT_EQ(outOfOrder, 0);
    int tracedNotStored = 0, doubled = 0;
    for (const SentCall& call : traced.outgoing) {
        const auto found = storedTimes.find(call.line);
        tracedNotStored += found == storedTimes.end() ? 1 : 0;
        doubled += found != storedTimes.end() && found->second > 1 ? found->second - 1 : 0;
    }
    EXPECT_EQ(tracedNotStored, 0) << "traced calls lost";
    EXPECT_EQ(doubled, 0);

    // Lost: sent, never traced. In each round they are the last lines the
    // exchange sent before the kill (or just after it, before it saw the
    // connection gone), none older than kInFlightMs; after the last round, none.
    // The round a line was sent in: rounds.size() for the last host's.
    const auto roundOf = [&](const SentLine& line) {
        size_t round = 0;
        while (round < rounds.size() &&
               line.endOffset > (round + 1 < rounds.size() ? rounds[round + 1].captureFrom : lastFrom)) {
            ++round;
        }
        return round;
    };
    int64_t lost = 0, inFlightBound = 0;
    int64_t oldestLostMs = std::numeric_limits<int64_t>::min();
    std::vector<int64_t> lostPerRound(rounds.size() + 1, 0);
    size_t lostRound = rounds.size() + 1;  // the round of the last lost line seen
    int lostTooOld = 0, tracedAfterLost = 0;
    std::string firstTooOld, firstTracedAfterLost;
    for (const SentLine& line : lines) {
        const size_t round = roundOf(line);
        const bool wasTraced = tracedTimes.count(line.text) > 0;
        if (wasTraced && lostRound == round && tracedAfterLost++ == 0) {
            firstTracedAfterLost = "round " + std::to_string(round) + ": " + line.text;
        }
        if (!wasTraced) {
            ++lost;
            ++lostPerRound[round];
            lostRound = round;
        }
        if (round < rounds.size()) {
            const int64_t beforeKillMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                             rounds[round].killedAt - sent.ReachedAt(line.endOffset))
                                             .count();
            inFlightBound += beforeKillMs <= kInFlightMs ? 1 : 0;
            if (!wasTraced) {
                oldestLostMs = std::max(oldestLostMs, beforeKillMs);
                if (beforeKillMs > kInFlightMs && lostTooOld++ == 0) {
                    firstTooOld = "round " + std::to_string(round) + ", sent " + std::to_string(beforeKillMs) +
                                  " ms before the kill: " + line.text;
                }
            }
        }
    }
    EXPECT_EQ(lostTooOld, 0) << "lost lines sent longer than " << kInFlightMs << " ms before a kill; the first "
                             << firstTooOld;
    EXPECT_EQ(tracedAfterLost, 0) << "lines traced after one lost in the same round; the first "
                                  << firstTracedAfterLost;
    EXPECT_EQ(lostPerRound.back(), 0) << "lost after the last round";
    std::string perRound;
    for (size_t index = 0; index < rounds.size(); ++index) {
        perRound += (index > 0 ? " " : "") + std::to_string(rounds[index].killAfterMs) + "/" +
                    std::to_string(rounds[index].lockMs) + ":" + std::to_string(lostPerRound[index]);
    }
    std::printf(
        "lock-kill rounds: %d rounds at %d lines/s, seed %llu: %zu lines sent (%d cut off), %zu traced, %zu calls "
        "traced, %zu stored, traced calls lost %d, doubled %d, lost %lld (in flight: %lld sent within %lld ms of a "
        "kill; the oldest lost sent %lld ms before its kill), stop %lld ms\n"
        "lock-kill rounds: kill after ms/lock ms:lost per round: %s\n",
        kRounds, kLinesPerSecond, static_cast<unsigned long long>(seed), lines.size(), cutOff, tracedLines.size(),
        traced.outgoing.size(), stored.size(), tracedNotStored, doubled, static_cast<long long>(lost),
        static_cast<long long>(inFlightBound), static_cast<long long>(kInFlightMs),
        static_cast<long long>(lost > 0 ? oldestLostMs : 0), static_cast<long long>(stopMs), perRound.c_str());
    std::fflush(stdout);
    EXPECT_LE(lost, inFlightBound);
}

}  // namespace
