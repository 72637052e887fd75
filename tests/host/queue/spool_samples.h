// Writes and spools for the spool's tests: a small spool of each kind of
// record, the records as comparable text, and a line framed the way the
// format says, built here on its own so that the tests check the format
// rather than restate its code.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "host/queue/crc32c.h"
#include "host/queue/spool_record.h"

namespace spooltest {

using pbxhost::CallRow;
using pbxhost::JobChange;
using pbxhost::JobChangeKind;
using pbxhost::MessageRow;
using pbxhost::PendingWrite;
using pbxhost::WriteKind;

inline constexpr char kName[] = "1735689600123456789-4242";

inline void Put(std::string& out, const std::string& text) { out += std::to_string(text.size()) + ":" + text + ";"; }
inline void Put(std::string& out, int64_t value) { Put(out, std::to_string(value)); }

// Every field of the record that counts, each with its length, so that two
// writes render alike only when they are alike.
inline std::string Rendered(const PendingWrite& write) {
    std::string out;
    Put(out, write.sequence);
    switch (write.kind) {
    case WriteKind::Call: {
        const CallRow& call = write.call;
        out += "call ";
        Put(out, call.start);
        Put(out, call.durationS);
        Put(out, call.calling);
        Put(out, call.called);
        Put(out, call.pulses);
        Put(out, call.receivedAt);
        Put(out, call.cost ? "cost " + std::to_string(*call.cost) : "no cost");
        Put(out, call.costDecimals);
        Put(out, call.currency);
        Put(out, call.traceDate);
        Put(out, call.traceLine);
        Put(out, call.traceOccurrence);
        break;
    }
    case WriteKind::Message:
        out += "message ";
        Put(out, write.message.stamp);
        Put(out, write.message.text);
        Put(out, write.message.jobId);
        Put(out, write.message.loggedAt);
        break;
    case WriteKind::JobChange:
        out += "job change ";
        Put(out, static_cast<int64_t>(write.job.kind));
        Put(out, write.job.id);
        Put(out, write.job.attempts);
        Put(out, write.job.result);
        Put(out, write.job.at);
        Put(out, write.job.outcome);
        break;
    }
    return out;
}

inline std::vector<std::string> Rendered(const std::vector<PendingWrite>& writes) {
    std::vector<std::string> rendered;
    rendered.reserve(writes.size());
    for (const PendingWrite& write : writes) rendered.push_back(Rendered(write));
    return rendered;
}

inline PendingWrite Write(const CallRow& call) {
    PendingWrite write;
    write.kind = WriteKind::Call;
    write.call = call;
    return write;
}
inline PendingWrite Write(const MessageRow& message) {
    PendingWrite write;
    write.kind = WriteKind::Message;
    write.message = message;
    return write;
}
inline PendingWrite Write(const JobChange& change) {
    PendingWrite write;
    write.kind = WriteKind::JobChange;
    write.job = change;
    return write;
}

inline CallRow Call(const std::string& start, int64_t durationS, const std::string& calling,
                    const std::string& called) {
    CallRow call;
    call.start = start;
    call.durationS = durationS;
    call.calling = calling;
    call.called = called;
    call.pulses = 2;
    call.receivedAt = "2025-01-01 00:00:05";
    return call;
}

// A few records of each kind, in the order a session might make them.
inline std::vector<PendingWrite> SmallSpool() {
    CallRow priced = Call("2024-12-31 23:59:58", 75, "201", "0981234567");
    priced.cost = 150;
    priced.costDecimals = 2;
    priced.currency = "EUR";
    priced.traceDate = "2025-01-01";
    priced.traceLine = "12312359 0075 201\t0981234567";
    CallRow odd = Call("2025-01-01 00:10:00", -3, "2\\01", "09\n81");
    odd.traceOccurrence = 2;
    const CallRow unknownStart = Call("invalid", 0, "", "");
    return {
        Write(priced),
        Write(MessageRow{"2025-01-01 00:00:05", "Primljen je paket podataka:", 0, "2025-01-01 00:00:05"}),
        Write(JobChange{JobChangeKind::MarkAwaiting, 7, 0, "", "2025-01-01 00:00:06", ""}),
        Write(odd),
        Write(MessageRow{"2025-01-01 00:00:07", "Promjena kategorije je izvršena", 7, "2025-01-01 00:00:07"}),
        Write(JobChange{JobChangeKind::Finish, 7, 1, "", "2025-01-01 00:00:07", "executed"}),
        Write(unknownStart),
    };
}

// The spool of `writes`, numbered from 1 on, as AppendToSpool writes it;
// `starts` gets where each line starts (the first line's 0 first).
inline std::string SpoolText(std::vector<PendingWrite>& writes, std::vector<size_t>* starts = nullptr) {
    std::string text = pbxhost::SpoolFirstLine(kName);
    if (starts != nullptr) *starts = {0};
    int64_t sequence = 0;
    for (PendingWrite& write : writes) {
        write.sequence = ++sequence;
        std::string line, error;
        if (!pbxhost::EncodeSpoolRecord(write, line, error)) return "cannot encode: " + error;
        if (starts != nullptr) starts->push_back(text.size());
        text += line;
    }
    return text;
}

// `body` as a line of format 2: its length, its CRC-32C in lowercase hex, a line end.
inline std::string Framed(const std::string& body) {
    char checksum[9];
    std::snprintf(checksum, sizeof checksum, "%08x", static_cast<unsigned>(pbxhost::Crc32c(body)));
    return body + "\t" + std::to_string(body.size()) + "\t" + checksum + "\n";
}

// The record lines of a spool as today's format 1 left them, made by the
// pbxhost before this format: calls (one with every field it wrote, and one
// of its first layout, before the cost and the trace line were kept), a
// message, and job changes (one of the first layout, without an outcome).
inline constexpr char kFormatOneSpool[] =
    "pbxhost spool 1 1798223766646131808-26434\n"
    "C\t1\t2024-12-31 23:59:58\t-7\t201\\tx\t0981\\\\234\\n\t3\t2025-01-01 00:00:05\t1234\t3\tEUR\t2025-01-01\t"
    "12312359 0010 \\\\t\t2\n"
    "M\t2\t2025-01-01 00:00:06\tPrimljen je paket podataka: čćž\t7\t2025-01-01 00:00:07\n"
    "C\t3\tinvalid\t0\t\t\t0\t2025-01-01 00:00:08\t\t0\t\t\t\t0\n"
    "J\t4\t3\t7\t2\t\t2025-01-01 00:00:09\texecuted\n"
    "J\t5\t4\t0\t0\t\t2025-01-01 00:00:10\t\n"
    "C\t6\t2024-06-01 12:00:00\t60\t202\t0915550001\t1\t2024-06-01 12:01:00\n"
    "J\t7\t0\t8\t1\t\t2024-06-01 12:02:00\n";

// What kFormatOneSpool holds.
inline std::vector<PendingWrite> FormatOneWrites() {
    CallRow first = Call("2024-12-31 23:59:58", -7, "201\tx", "0981\\234\n");
    first.pulses = 3;
    first.cost = 1234;
    first.costDecimals = 3;
    first.currency = "EUR";
    first.traceDate = "2025-01-01";
    first.traceLine = "12312359 0010 \\t";
    first.traceOccurrence = 2;
    CallRow unknownStart = Call("invalid", 0, "", "");
    unknownStart.pulses = 0;
    unknownStart.receivedAt = "2025-01-01 00:00:08";
    CallRow firstLayout = Call("2024-06-01 12:00:00", 60, "202", "0915550001");
    firstLayout.pulses = 1;
    firstLayout.receivedAt = "2024-06-01 12:01:00";
    std::vector<PendingWrite> writes = {
        Write(first),
        Write(MessageRow{"2025-01-01 00:00:06", "Primljen je paket podataka: čćž", 7, "2025-01-01 00:00:07"}),
        Write(unknownStart),
        Write(JobChange{JobChangeKind::Finish, 7, 2, "", "2025-01-01 00:00:09", "executed"}),
        Write(JobChange{JobChangeKind::RequeueUnfinished, 0, 0, "", "2025-01-01 00:00:10", ""}),
        Write(firstLayout),
        Write(JobChange{JobChangeKind::PutBack, 8, 1, "", "2024-06-01 12:02:00", ""}),
    };
    for (size_t index = 0; index < writes.size(); ++index) writes[index].sequence = static_cast<int64_t>(index) + 1;
    return writes;
}

}  // namespace spooltest
