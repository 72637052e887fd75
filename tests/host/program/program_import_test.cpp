// pbxhost import-trace, the real program and driver: the calls of a
// recording rebuilt from its trace file as they were recorded, each once
// however often the file is imported, with the year of the day each line
// was received; the trace files left as they were; and record mode
// refusing to replay a trace file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "host/import/trace_import.h"
#include "host/runtime/module_loader.h"
#include "host/runtime/stop_signal.h"
#include "host/store/store.h"
#include "host_test_support.h"
#include "platform/pbxrt.h"
#include "sent_records.h"

namespace {

using namespace hosttest;

// A record line in the exchange's columns, as long as its trunk field.
std::string RecordLine(const char* endMonthDayHourMinute, const char* duration, int pulses, const std::string& called,
                       const std::string& calling) {
    std::string line(102, ' ');
    line.replace(0, 8, endMonthDayHourMinute);
    line.replace(9, 5, duration);  // hour digit, minutes, seconds
    const std::string count = std::to_string(pulses);
    line.replace(19 - count.size(), count.size(), count);
    line.replace(20, 2, "M ");
    line.replace(34, called.size(), called);
    line.replace(55, calling.size(), calling);
    line.replace(99, 3, "001");
    return line;
}

// "HH:MM:SS: " and the line as the driver traces a whole one: with the space it appends, and CR LF.
std::string Traced(const char* time, const std::string& line) { return std::string(time) + ": " + line + " \r\n"; }

class ImportTrace : public Installation {
protected:
    Rows Calls(const std::string& database) {
        return Query(database,
                     "SELECT start, duration_s, calling, called, pulses, trace_date, trace_line, "
                     "trace_occurrence FROM calls ORDER BY id");
    }
    std::vector<std::string> TraceFiles() {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(root + "/bin")) {
            if (entry.path().extension() == ".trace") {
                names.push_back(entry.path().string());
            }
        }
        return names;
    }
};

TEST_F(ImportTrace, CallsOfARecordingAreRebuiltAsRecordedAndStoredOnceHoweverOftenImported) {
    const std::vector<std::string> options = {"--rate",       "0", "--count",      "40", "--seed",  "9",
                                              "--wrong-date", "0", "--edge-dates", "0",  "--start", "2024-12-31T23:00",
                                              "--short",      "7"};
    const SentRecords sent = ReadSentRecords(SimOutput(options), {12, 13});
    ASSERT_GT(sent.outgoing.size(), 10u);
    WriteFile(root + "/capture.txt", SimOutput(options), 0644);
    const std::string live = root + "/live.db";
    ASSERT_EQ(RunHost({"record", "--link", "file:" + root + "/capture.txt", "--db", live, "--internal-lines", "12,13"}),
              0)
        << lastErr;
    const Rows recorded = Calls(live);
    ASSERT_EQ(recorded.size(), sent.outgoing.size());
    // One file, or two when the recording ran across midnight.
    const std::vector<std::string> traces = TraceFiles();
    ASSERT_FALSE(traces.empty());
    std::string trace;
    for (const std::string& path : traces) {
        trace += ReadFile(path);
    }
    auto import = [&](const std::string& database) {
        std::vector<std::string> arguments = {"import-trace", "--db", database, "--internal-lines", "12,13"};
        arguments.insert(arguments.end(), traces.begin(), traces.end());
        return RunHost(arguments);
    };

    const std::string rebuilt = root + "/rebuilt.db";
    ASSERT_EQ(import(rebuilt), 0) << lastErr;
    EXPECT_EQ(Occurrences(lastOut, " calls stored, 0 stored before"), traces.size()) << lastOut;
    ASSERT_EQ(import(rebuilt), 0) << lastErr;
    EXPECT_EQ(Occurrences(lastOut, ", 0 calls stored, "), traces.size()) << lastOut;
    if (traces.size() == 1) {
        const size_t tracedLines = SplitLines(trace).size();
        EXPECT_GT(tracedLines, 40u) << "the record lines and the short ones";
        EXPECT_EQ(lastOut, traces[0] + ": " + std::to_string(tracedLines) + " lines, 0 calls stored, " +
                               std::to_string(sent.outgoing.size()) + " stored before\n");
    }
    EXPECT_EQ(Calls(rebuilt), recorded) << "the same calls, with the same trace lines and occurrences";

    // Imported into the database that recorded them: nothing new.
    ASSERT_EQ(import(live), 0) << lastErr;
    EXPECT_EQ(Occurrences(lastOut, ", 0 calls stored, "), traces.size()) << lastOut;
    EXPECT_EQ(Calls(live), recorded);

    EXPECT_EQ(TraceFiles(), traces) << "an import writes no trace file";
    std::string after;
    for (const std::string& path : traces) {
        after += ReadFile(path);
    }
    EXPECT_EQ(after, trace) << "nor appends to one";
}

TEST_F(ImportTrace, EachLineGetsTheYearOfTheDayItWasReceived) {
    const std::string newYear = root + "/20250103-comm.trace";
    const std::string january = root + "/20250115-comm.trace";
    const std::string march = root + "/20250310-comm.trace";
    // Ended 31 December at 23:50 after 5 minutes, received on 3 January.
    WriteFile(newYear, Traced("00:00:07", RecordLine("12312350", "00500", 3, "0915550001", "201")), 0644);
    // 29 February: last year's leap day in January, a day that does not exist in March.
    WriteFile(january, Traced("08:00:00", RecordLine("02290010", "00500", 3, "0915550002", "202")), 0644);
    WriteFile(march,
              Traced("09:00:00", RecordLine("02290010", "00500", 3, "0915550003", "203")) +
                  Traced("09:00:01", RecordLine("03251200", "00030", 1, "0915550004", "204")),
              0644);
    ASSERT_EQ(RunHost({"import-trace", newYear, january, march, "--db", db}), 0) << lastErr;
    EXPECT_EQ(Query(db, "SELECT start, calling, received_at, trace_date FROM calls ORDER BY id"),
              (Rows{{"2024-12-31 23:45:00", "201", "2025-01-03 00:00:07", "2025-01-03"},
                    {"2024-02-29 00:05:00", "202", "2025-01-15 08:00:00", "2025-01-15"},
                    // A call dated later in the current month keeps the current year.
                    {"2025-03-25 11:59:30", "204", "2025-03-10 09:00:01", "2025-03-10"}}));
    EXPECT_NE(lastOut.find(march + ": 2 lines, 1 call stored, 0 stored before"), std::string::npos) << lastOut;
    EXPECT_TRUE(TraceFiles().empty()) << "the driver's trace writes went nowhere";
}

TEST_F(ImportTrace, LinesCutOffOrUnreadableStoreNothing) {
    const std::string line = RecordLine("06011200", "00130", 2, "0915550001", "201");
    const std::string file = root + "/20250601-comm.trace";
    WriteFile(file,
              // Cut off by the link before its end: no space appended, never interpreted.
              "12:00:00: " + line + "\r\n" +
                  // Glued to the one before by a failed write, without a time, at a time that is none.
                  "12:00:01: " + line + "12:00:02: " + line + " \r\n" + line + " \r\n" + Traced("25:00:00", line) +
                  // The same line twice, whole: two calls; the last one's line end
                  // as a line feed alone, and none at all.
                  "12:00:03: " + line + " \n" + "12:00:04: " + line + " ",
              0644);
    ASSERT_EQ(RunHost({"import-trace", file, "--db", db}), 0) << lastErr;
    EXPECT_EQ(lastOut, file + ": 3 lines, 2 calls stored, 0 stored before, 3 unreadable lines left out\n");
    EXPECT_EQ(Query(db, "SELECT trace_occurrence, received_at FROM calls ORDER BY id"),
              (Rows{{"1", "2025-06-01 12:00:03"}, {"2", "2025-06-01 12:00:04"}}));
}

// A backslash and a byte Windows-1250 leaves undefined in the dialled
// numbers: stored, traced and found by a filter as recorded, printed in
// the log form, and identified alike by the live host and the import.
TEST_F(ImportTrace, NumbersAreStoredAsRecordedAndTheImportFindsTheirCallsStored) {
    const std::string backslash = "0599\\9505";
    const std::string undefined =
        "0599\x81"
        "9";
    WriteFile(root + "/capture.txt",
              RecordLine("06011200", "00130", 2, backslash, "201") + "\r\n" +
                  RecordLine("06011201", "00130", 2, undefined, "201") + "\r\n",
              0644);
    ASSERT_EQ(RunHost({"record", "--link", "file:" + root + "/capture.txt", "--db", db}), 0) << lastErr;
    EXPECT_NE(lastOut.find("0599\\\\9505"), std::string::npos) << "a log line shows a backslash as \\\\: " << lastOut;
    EXPECT_NE(lastOut.find("0599\\x819"), std::string::npos) << "and an undefined byte as \\xNN: " << lastOut;
    const std::string undefinedText =
        "0599\u0081"
        "9";
    const Rows recorded = Calls(db);
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0][3], backslash);
    EXPECT_EQ(recorded[1][3], undefinedText);
    EXPECT_NE(recorded[0][6].find(backslash + " "), std::string::npos) << "the traced line's text: " << recorded[0][6];

    ASSERT_EQ(RunHost({"calls", "--db", db, "--csv", "--number-prefix", "0599\\9"}), 0) << lastErr;
    EXPECT_EQ(SplitLines(lastOut).size(), 2u) << lastOut;
    EXPECT_NE(lastOut.find("," + backslash + ","), std::string::npos) << lastOut;
    ASSERT_EQ(RunHost({"calls", "--db", db}), 0) << lastErr;
    EXPECT_NE(lastOut.find(" " + backslash + " "), std::string::npos) << lastOut;
    EXPECT_NE(lastOut.find(" 0599\\x819 "), std::string::npos) << lastOut;

    const std::vector<std::string> traces = TraceFiles();
    ASSERT_EQ(traces.size(), 1u);
    ASSERT_EQ(RunHost({"import-trace", "--db", db, traces[0]}), 0) << lastErr;
    EXPECT_EQ(lastOut, traces[0] + ": 2 lines, 0 calls stored, 2 stored before\n");
    const std::string rebuilt = root + "/rebuilt.db";
    ASSERT_EQ(RunHost({"import-trace", "--db", rebuilt, traces[0]}), 0) << lastErr;
    EXPECT_EQ(Calls(rebuilt), recorded);
}

// A trace file whose line ends were turned into CR alone (or LF alone)
// imports the same calls as the file the driver wrote.
TEST_F(ImportTrace, TraceFileWithCrOrLfLineEndsImportsTheSameCalls) {
    const std::string driverWrote = Traced("09:00:00", RecordLine("06010855", "00130", 2, "0915550001", "201")) +
                                    Traced("09:00:01", RecordLine("06010856", "00200", 3, "0915550002", "202")) +
                                    Traced("09:00:02", RecordLine("06010856", "00200", 3, "0915550002", "202"));
    const std::string file = root + "/20250601-comm.trace";
    WriteFile(file, driverWrote, 0644);
    ASSERT_EQ(RunHost({"import-trace", "--db", db, file}), 0) << lastErr;
    EXPECT_EQ(lastOut, file + ": 3 lines, 3 calls stored, 0 stored before\n");
    const Rows expected = Calls(db);
    ASSERT_EQ(expected.size(), 3u);
    for (const std::string lineEnd : {"\r", "\n"}) {
        SCOPED_TRACE(lineEnd == "\r" ? "CR" : "LF");
        std::string converted = driverWrote;
        for (size_t at = converted.find("\r\n"); at != std::string::npos; at = converted.find("\r\n", at)) {
            converted.replace(at, 2, lineEnd);
        }
        const std::string database = root + "/" + (lineEnd == "\r" ? "cr" : "lf") + ".db";
        WriteFile(file, converted, 0644);
        ASSERT_EQ(RunHost({"import-trace", "--db", database, file}), 0) << lastErr;
        EXPECT_EQ(lastOut, file + ": 3 lines, 3 calls stored, 0 stored before\n");
        EXPECT_EQ(Calls(database), expected);
    }
}

TEST_F(ImportTrace, WhatCannotBeImportedIsRefusedBeforeAnythingIsStored) {
    WriteFile(root + "/20250601-comm.trace", Traced("12:00:00", RecordLine("06011200", "00130", 2, "09", "201")), 0644);
    WriteFile(root + "/capture.txt", "x\r\n", 0644);
    struct Case {
        std::vector<std::string> files;
        int code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{root + "/20250601-comm.trace", root + "/capture.txt"}, 2, "cannot tell the day of " + root + "/capture.txt"},
        {{root + "/20250229-comm.trace"}, 2, "cannot tell the day of"},
        {{root + "/20250601-comm.trace", root + "/20250602-comm.trace"}, 1, "cannot read " + root + "/20250602"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.message);
        std::vector<std::string> arguments = {"import-trace", "--db", db};
        arguments.insert(arguments.end(), item.files.begin(), item.files.end());
        EXPECT_EQ(RunHost(arguments), item.code);
        EXPECT_EQ(lastErr.rfind("pbxhost: " + item.message, 0), 0u) << lastErr;
    }
    EXPECT_FALSE(std::filesystem::exists(db)) << "nothing opened, nothing stored";

    // Calls a recording has not written yet would come after the imported ones, twice.
    WriteFile(db + ".record.spool", "pbxhost spool 1 x\n");
    EXPECT_EQ(RunHost({"import-trace", "--db", db, root + "/20250601-comm.trace"}), 1);
    EXPECT_EQ(lastErr.rfind("pbxhost: calls wait in " + db + ".record.spool", 0), 0u) << lastErr;
    EXPECT_EQ(CountRows(db, "calls"), 0);
}

TEST_F(ImportTrace, RecordModeRefusesToReplayATraceFileOrAFileWhereTracesAreWritten) {
    const std::string line = Traced("12:00:00", RecordLine("06011200", "00130", 2, "0915550001", "201"));
    std::filesystem::create_directory(root + "/traces");
    WriteFile(root + "/bin/capture.txt", line, 0644);
    WriteFile(root + "/traces/capture.txt", line, 0644);
    WriteFile(root + "/20250601-comm.trace", line, 0644);
    const struct {
        std::string path;
        std::vector<std::string> options;
    } cases[] = {
        {root + "/bin/capture.txt", {}},                                    // beside the program
        {root + "/traces/capture.txt", {"--trace-dir", root + "/traces"}},  // in the named trace directory
        {root + "/20250601-comm.trace", {}},                                // named as a trace file
    };
    for (const auto& replay : cases) {
        SCOPED_TRACE(replay.path);
        std::vector<std::string> arguments = {"record", "--link", "file:" + replay.path, "--db", db};
        arguments.insert(arguments.end(), replay.options.begin(), replay.options.end());
        EXPECT_EQ(RunHost(arguments), 2);
        EXPECT_EQ(lastErr.rfind("pbxhost: will not replay " + replay.path, 0), 0u) << lastErr;
        EXPECT_NE(lastErr.find("import-trace"), std::string::npos) << lastErr;
    }
    EXPECT_FALSE(std::filesystem::exists(db));
    EXPECT_EQ(ReadFile(root + "/bin/capture.txt"), line) << "nothing appended";
    EXPECT_EQ(ReadFile(root + "/traces/capture.txt"), line) << "nothing appended";
}

// In one process, as pbxhost runs it: the import's clock and trace table
// are the driver's only while it runs; afterwards the program's own table,
// whose pauses a stop ends, is back.
TEST(ImportTraceInProcess, TheProgramsPlatformTableIsBackAfterAnImport) {
    ASSERT_TRUE(pbxhost::InitStopSignal());
    pbxhost::MakeDriverPausesStoppable();
    const std::string directory = MakeTemporaryDirectory("pbxhost-import");
    ASSERT_FALSE(directory.empty());
    pbxhost::TraceFileToImport file;
    file.path = directory + "/20250103-comm.trace";
    ASSERT_TRUE(pbxhost::TraceFileDate(file.path, file.date));
    WriteFile(file.path, Traced("00:00:07", RecordLine("12312350", "00500", 3, "0915550001", "201")));
    pbxhost::DriverModule module;
    pbxhost::Store store;
    std::string error;
    ASSERT_TRUE(pbxhost::PrepareTraceImport(file, error)) << error;
    ASSERT_TRUE(pbxhost::OpenDriverModule(PBX_MODULE_PATH, module, error)) << error;
    ASSERT_TRUE(pbxhost::OpenStore(directory + "/calls.db", store, error)) << error;
    pbxhost::ImportCounts counts;
    EXPECT_TRUE(
        pbxhost::ImportTraceFile(file, pbxhost::Settings{}, module, pbxhost::StoreImportedCalls(store), counts, error))
        << error;
    EXPECT_EQ(counts.stored, 1);
    pbxhost::CloseStore(store);
    pbxhost::CloseDriverModule(module);

    const pbxrt::LocalTime now = pbxrt::CurrentLocalTime();
    EXPECT_NE(now.year, 2025) << "the clock is the system's again";
    pbxhost::RequestStop();
    const auto before = std::chrono::steady_clock::now();
    pbxrt::SleepMilliseconds(5000);
    const auto took = std::chrono::steady_clock::now() - before;
    pbxhost::ClearStopRequest();
    EXPECT_LT(took, std::chrono::milliseconds(1000)) << "a stop ends the driver's pauses, as before the import";
    std::filesystem::remove_all(directory);
}

}  // namespace
