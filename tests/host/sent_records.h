// What pbxsim sent, read straight from its bytes, and the check that
// pbxhost's table `calls` holds exactly its outgoing external calls, each
// once and in order.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "host_test_support.h"

namespace hosttest {

struct SentCall {
    std::string line;
    std::string calling;
    std::string called;
    int64_t pulses = 0;
    int64_t durationS = 0;
    int endMonth = 0, endDay = 0, endHour = 0, endMinute = 0;
};

struct SentRecords {
    std::vector<std::string> lines;  // every record line, in order
    std::vector<SentCall> outgoing;  // the ones a host stores
    int incomingOrInternal = 0;
    int overTieTrunks = 0;
};

inline std::string Columns(const std::string& line, size_t from, size_t width) {
    if (from >= line.size()) {
        return "";
    }
    std::string field = line.substr(from, width);
    const auto kept = [](char character) { return static_cast<unsigned char>(character) > 0x20; };
    while (!field.empty() && !kept(field.back())) {
        field.pop_back();
    }
    size_t first = 0;
    while (first < field.size() && !kept(field[first])) {
        ++first;
    }
    return field.substr(first);
}

inline int Number(const std::string& line, size_t from, size_t width) {
    return std::atoi(line.substr(from, width).c_str());
}

// The text inside the STX/length/ETX frames of a framed stream; bytes
// outside frames (noise) are left out.
inline std::string Unframe(const std::string& stream) {
    std::string text;
    size_t position = 0;
    while (position + 3 <= stream.size()) {
        if (stream[position] != '\x02') {
            ++position;
            continue;
        }
        const size_t length =
            static_cast<uint8_t>(stream[position + 1]) + 256u * static_cast<uint8_t>(stream[position + 2]);
        if (position + 4 + length > stream.size()) {
            break;
        }
        if (stream[position + 3 + length] == '\x03') {
            text += stream.substr(position + 3, length);
        }
        position += 4 + length;
    }
    return text;
}

// Reads plain record text. Generated records carry no impossible dates when
// pbxsim is told so (--wrong-date 0 --edge-dates 0), which keeps the
// expected calls independent of the day the test runs.
inline SentRecords ReadSentRecords(const std::string& text, const std::set<int>& tieTrunks) {
    SentRecords sent;
    for (const std::string& line : SplitLines(text)) {
        if (line.size() < 103) {
            continue;
        }
        sent.lines.push_back(line);
        const std::string type = Columns(line, 20, 2);
        if (!type.empty() && type[0] != 'M') {
            ++sent.incomingOrInternal;
            continue;
        }
        if (tieTrunks.count(Number(line, 99, 3)) > 0) {
            ++sent.overTieTrunks;
            continue;
        }
        SentCall call;
        call.line = line;
        call.calling = Columns(line, 55, 10);
        call.called = Columns(line, 34, 20);
        call.pulses = std::atoi(Columns(line, 15, 4).c_str());
        const int seconds = line[13] == ' ' ? 6 * Number(line, 12, 1) : Number(line, 12, 2);
        call.durationS = 3600 * Number(line, 9, 1) + 60 * Number(line, 10, 2) + seconds;
        call.endMonth = Number(line, 0, 2);
        call.endDay = Number(line, 2, 2);
        call.endHour = Number(line, 4, 2);
        call.endMinute = Number(line, 6, 2);
        sent.outgoing.push_back(call);
    }
    return sent;
}

// The start pbxhost stored, plus the duration, is the end the line printed.
inline void ExpectStartFitsEnd(const std::string& start, const SentCall& call) {
    ASSERT_TRUE(IsStamp(start)) << start;
    std::tm parts{};
    parts.tm_year = std::atoi(start.substr(0, 4).c_str()) - 1900;
    parts.tm_mon = std::atoi(start.substr(5, 2).c_str()) - 1;
    parts.tm_mday = std::atoi(start.substr(8, 2).c_str());
    parts.tm_hour = std::atoi(start.substr(11, 2).c_str());
    parts.tm_min = std::atoi(start.substr(14, 2).c_str());
    parts.tm_sec = std::atoi(start.substr(17, 2).c_str());
    const time_t end = timegm(&parts) + static_cast<time_t>(call.durationS);
    std::tm ended{};
    gmtime_r(&end, &ended);
    EXPECT_EQ(ended.tm_mon + 1, call.endMonth) << start << " + " << call.durationS << " s: " << call.line;
    EXPECT_EQ(ended.tm_mday, call.endDay) << call.line;
    EXPECT_EQ(ended.tm_hour, call.endHour) << call.line;
    EXPECT_EQ(ended.tm_min, call.endMinute) << call.line;
    EXPECT_EQ(ended.tm_sec, 0) << call.line;
}

// Table `calls` holds the outgoing external calls, each once, in the order sent.
inline void ExpectStoredExactly(const std::string& database, const SentRecords& sent) {
    const Rows rows =
        Query(database, "SELECT start, duration_s, calling, called, pulses, received_at FROM calls ORDER BY id");
    ASSERT_EQ(rows.size(), sent.outgoing.size());
    for (size_t index = 0; index < rows.size(); ++index) {
        const SentCall& call = sent.outgoing[index];
        SCOPED_TRACE(call.line);
        EXPECT_EQ(rows[index][2], call.calling);
        EXPECT_EQ(rows[index][3], call.called);
        EXPECT_EQ(rows[index][4], std::to_string(call.pulses));
        EXPECT_EQ(rows[index][1], std::to_string(call.durationS));
        ExpectStartFitsEnd(rows[index][0], call);
        EXPECT_TRUE(IsStamp(rows[index][5])) << rows[index][5];
    }
}

// Every line sent stands in the trace files exactly once.
inline void ExpectTracedOnce(const std::string& trace, const SentRecords& sent) {
    for (const std::string& line : sent.lines) {
        EXPECT_EQ(Occurrences(trace, line), 1u) << line;
    }
}

}  // namespace hosttest
