// Run as the host sees it: mode selection, the internal-lines message, the
// record-mode loop's ending, and the module as a host loads it.
#include "tests/driver/fake_host.h"
#include "tests/read_file.h"

#include "common/messages.h"
#include "core/module_state.h"
#include "driver/run.h"
#include "platform/module_registry.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <dlfcn.h>
#endif

namespace pbxtest {
namespace {

// The fixed beginning of the list message; the tests append the entries, joined with a comma and a
// blank.
const std::string kListMessage = pbxdrv::messages::kInternalLinesSet.c_str();
const std::string kReceived = pbxdrv::messages::kPacketReceived.c_str();
const std::string kTooShort = pbxdrv::messages::kPacketTooShort.c_str();
const std::string kPartial = pbxdrv::messages::kPartialPacket.c_str();

// A call record of 103 characters: ended 10 March 11:30 after 2:30, 12
// pulses, outgoing type, from 201 to 0912345678 over `trunk`.
std::string RecordLine(const std::string& trunk) {
    // Fields sit at fixed columns in a line of blanks, and each is replaced by a text of the same
    // length, so the total stays 103. The trunk starts at column 99, so it may have at most four
    // characters.
    std::string line(103, ' ');
    line.replace(0, 14, "03101130 00230");
    line.replace(15, 4, "  12");
    line.replace(20, 1, "M");
    line.replace(34, 10, "0912345678");
    line.replace(55, 3, "201");
    line.replace(99, trunk.size(), trunk);
    return line;
}

using testtext::ReadFile;

// The module as a host loads it: dlopen on Linux, LoadLibrary on Windows.
#if defined(_WIN32)
void* LoadModule() { return reinterpret_cast<void*>(LoadLibraryA(PBX_MODULE_PATH)); }
void* FindExport(void* module, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}
void UnloadModule(void* module) { FreeLibrary(static_cast<HMODULE>(module)); }
std::string LoadError() { return "error " + std::to_string(GetLastError()); }
#else
// RTLD_NOW makes an unresolved symbol fail the load instead of a later call, and RTLD_LOCAL keeps
// the module's symbols out of the lookup for libraries loaded later.
void* LoadModule() { return dlopen(PBX_MODULE_PATH, RTLD_NOW | RTLD_LOCAL); }
void* FindExport(void* module, const char* name) { return dlsym(module, name); }
void UnloadModule(void* module) { dlclose(module); }
// Call only after a failed load: dlerror returns null when there is no error, and a string cannot
// be built from that.
std::string LoadError() { return dlerror(); }
#endif

TEST(Run, NullContextReturnsZero) { EXPECT_EQ(pbxdrv::RunSelectedMode(nullptr), 0); }

TEST(Run, InternalLinesAreSplitTrimmedAndShown) {
    struct Case {
        const char* setting;
        std::vector<std::string> entries;
        std::string shown;
    };
    // Blanks, commas and semicolons separate entries, and empty pieces between them are dropped. A
    // tab is trimmed from the ends of an entry but does not separate, so "1\t2" stays one entry.
    const Case cases[] = {
        {" 12, 13;;14 ", {"12", "13", "14"}, "12, 13, 14"},
        {"", {}, ""},
        {" ,;, ;", {}, ""},
        {"1\t2", {"1\t2"}, "1\t2"},
        {"\t7\t,\t\t,8", {"7", "8"}, "7, 8"},
        {"012 abc", {"012", "abc"}, "012, abc"},
    };
    for (const Case& c : cases) {
        FakeHost host;
        host.SetInternalLines(c.setting);
        // Stops at the first check, so the run does nothing beyond setting up the list.
        host.stopRule = [](int) { return 1; };
        EXPECT_EQ(RunSelectedMode(host), 0);
        EXPECT_EQ(host.LogTexts(), std::vector<std::string>{kListMessage + c.shown}) << Escape(c.setting);
        EXPECT_EQ(pbxdrv::Module().internalLineList, c.entries) << Escape(c.setting);
        // Asked for with reads included, this also shows that no byte was read before the stop was
        // honoured.
        EXPECT_EQ(host.Sequence(true), "Log|IsStopRequested");
    }
}

TEST(Run, EachRecordRunStartsWithAFreshInternalLineList) {
    FakeHost host;
    host.stopRule = [](int) { return 1; };
    host.SetInternalLines("12 13");
    RunSelectedMode(host);
    // "13" is in both settings, so entries carried over from the first run would show as a longer
    // list.
    host.SetInternalLines("13");
    RunSelectedMode(host);
    EXPECT_EQ(pbxdrv::Module().internalLineList, std::vector<std::string>{"13"});
}

TEST(Run, CommandModeSendsNoListMessageAndLeavesTheListAlone) {
    FakeHost host;
    host.SetInternalLines("55");
    host.stopRule = [](int) { return 1; };
    // A record-mode run comes first to put "55" in the module's list; the later "66" would appear
    // there if command mode read the setting.
    RunSelectedMode(host);
    // Drops the list message of the first run, which the search below would otherwise find.
    host.events.clear();
    host.context.CommandMode = 1;
    host.SetInternalLines("66");
    EXPECT_EQ(RunSelectedMode(host), 0);
    for (const std::string& text : host.LogTexts()) EXPECT_EQ(text.find(kListMessage), std::string::npos);
    EXPECT_EQ(pbxdrv::Module().internalLineList, std::vector<std::string>{"55"});
}

TEST(Run, AbortEndsRecordModeWithoutAnotherStopCheck) {
    FakeHost host;
    host.Script(Bytes("12"));
    host.Script(Failure(READ_ABORT));
    EXPECT_EQ(RunSelectedMode(host), 0);
    // The one check comes before the line is awaited. The abort then ends the run in the middle of
    // the unfinished "12".
    EXPECT_EQ(host.EventsOf("IsStopRequested").size(), 1u);
}

TEST(Run, ShortLinesAreNotInterpretedAndTheLoopGoesOn) {
    FakeHost host;
    host.Script(Bytes("short\r"));
    host.Script(Timeout());
    host.Script(Failure(-5));
    host.Script(Failure(READ_ABORT));
    RunSelectedMode(host);
    // One check before each of the four waits: for the short line, the timeout, the failure -5 and
    // the abort. The first three return to the loop.
    EXPECT_EQ(host.EventsOf("IsStopRequested").size(), 4u);
    EXPECT_TRUE(host.EventsOf("StoreCallRecord").empty());
}

TEST(Run, EachMessageOfALineCarriesItsOwnStamp) {
    FakeHost host;
    host.clock.Set(2025, 3, 10, 12, 0, 0);
    host.Script(Bytes(RecordLine("5") + "\r"));
    // Five seconds pass while the host shows the first message of the line.
    host.onLog = [&](const std::string& text) {
        if (text == kReceived) host.clock.Advance(5000);
    };
    RunSelectedMode(host);
    std::vector<Event> logs = host.EventsOf("Log");
    // The list message, the notice of receipt, the line itself and the interpreter's message. The
    // assertion also guards the indexing below.
    ASSERT_EQ(logs.size(), 4u);
    // Days are compared as doubles; five seconds are about 0.00006 of a day, far more than the
    // comparison tolerates, so the two stamps cannot pass for each other.
    const double atStart = pbxdrv::MakeDateTime(2025, 3, 10, 12, 0, 0).Days;
    const double later = pbxdrv::MakeDateTime(2025, 3, 10, 12, 0, 5).Days;
    EXPECT_DOUBLE_EQ(logs[0].stamp.Days, atStart);  // the list
    EXPECT_DOUBLE_EQ(logs[1].stamp.Days, atStart);  // the assembler's two, from when it began waiting
    EXPECT_DOUBLE_EQ(logs[2].stamp.Days, atStart);
    EXPECT_DOUBLE_EQ(logs[3].stamp.Days, later);  // the interpreter's own reading
    // The trace line is stamped when written.
    EXPECT_EQ(ReadFile(host.TraceFilePath(2025, 3, 10)), "12:00:05: " + RecordLine("5") + " \r\n");
}

// A host that moves to another time zone between two Runs in the same
// second: the second Run's stamps and trace file are the new zone's, here
// already the next day. The clock stands at 23:30:00 UTC on 10 March 2025.
TEST(Run, ATimeZoneChangeBetweenTwoRunsInOneSecondIsSeen) {
    // Declared before the host so that it is destroyed after it: the process gets its own time
    // zone back last.
    TimeZoneSetting zone;
    FakeHost host;
    host.ReadClockInProcessZone(1741649400);
    struct Step {
        const char* zone;
        int day, hour, minute;
        const char* tracedTime;
    };
    // In a TZ value the sign is that of the offset to be added to reach UTC, so "CET-1" is one
    // hour ahead: 23:30 on the 10th becomes 00:30 on the 11th.
    const Step steps[] = {{"UTC0", 10, 23, 30, "23:30:00"}, {"CET-1", 11, 0, 30, "00:30:00"}};
    for (const Step& step : steps) {
        zone.Set(step.zone, true);
        host.events.clear();
        host.Script(Bytes(RecordLine("5") + "\r"));
        RunSelectedMode(host);
        const std::vector<Event> logs = host.EventsOf("Log");
        // Without this, a run that logged nothing would pass the loop below unchecked.
        ASSERT_FALSE(logs.empty()) << step.zone;
        for (const Event& log : logs)
            EXPECT_DOUBLE_EQ(log.stamp.Days, pbxdrv::MakeDateTime(2025, 3, step.day, step.hour, step.minute, 0).Days)
                << step.zone << ": " << log.text;
        // The second step's trace goes to the file of the 11th, so each file holds a single line.
        EXPECT_EQ(ReadFile(host.TraceFilePath(2025, 3, step.day)),
                  std::string(step.tracedTime) + ": " + RecordLine("5") + " \r\n")
            << step.zone;
    }
}

TEST(Module, LoadedThroughTheDynamicLoaderExportsOnlyRunAndRuns) {
    void* module = LoadModule();
    ASSERT_NE(module, nullptr) << LoadError();
    // Checked before Run is called: loading alone must register the module.
    EXPECT_TRUE(pbxrt::IsModuleRegistered(pbxdrv::kRegisteredModuleName));
    auto run = reinterpret_cast<RunFunction>(FindExport(module, "Run"));
    ASSERT_NE(run, nullptr);
    // The mangled C++ name of the function behind Run, which must not be visible from outside the
    // module.
    EXPECT_EQ(FindExport(module, "_ZN6pbxdrv15RunSelectedModeEP13DriverContext"), nullptr);
    EXPECT_EQ(run(nullptr), 0);

    {
        FakeHost host;  // also loads the statically linked copy; the module keeps its own state
        host.clock.Set(2025, 3, 10, 12, 0, 0);
        host.SetInternalLines(" 7;12 ");
        // A full outgoing line, a short line, a partial line, then, framed,
        // a full line over an internal trunk, split across two frames.
        const std::string outgoing = RecordLine("5");
        // Trunk 12 is in the internal list set above and trunk 5 is not. That difference alone
        // makes this an internal call, while the other line is an outgoing one.
        const std::string between = RecordLine("12");
        host.Script(Bytes(outgoing + "\r\n" + "short\r" + "cut"));
        // The timeout ends the wait for the rest of "cut", which is then reported as a partial
        // line.
        host.Script(Timeout());
        // The frames carry 50 and 54 bytes, the second with the closing carriage return. The end
        // of a frame does not end the line.
        host.Script(Bytes(Frame(between.substr(0, 50)) + Frame(between.substr(50) + "\r")));
        host.stopRule = [&](int check) {
            // Checks 1 to 3 precede the full, the short and the partial line, so framing is
            // switched on just before the first framed byte is read.
            if (check == 4) host.context.FramedInput = 1;
            return 0;
        };
        EXPECT_EQ(run(&host.context), 0);

        // The literal is split after \xe8 because a hex escape takes every hex digit that follows,
        // and the "e" of the next part would be one.
        const std::string outgoingMessage =
            "Primljeno je - razgovor sa broja 201, pozvano 0912345678, trunk 5, impulsi 12, po\xe8"
            "etak 10.03.2025. 11:27";
        const std::string betweenMessage =
            "Primljeno je - interni razgovor izme\xf0u centrala  201-0912345678, trunk 12, impulsi 12, po\xe8"
            "etak 10.03.2025. 11:27";
        // A line ended by a carriage return is shown with a trailing blank, the partial one
        // without. The line feed after the first line yields no message of its own.
        EXPECT_EQ(host.LogTexts(), (std::vector<std::string>{kListMessage + "7, 12", kReceived, outgoing + " ",
                                                             outgoingMessage, "short ", kTooShort, kPartial, "cut",
                                                             kReceived, between + " ", betweenMessage}));
        EXPECT_EQ(host.Sequence(),
                  "Log|IsStopRequested|Log|Log|Log|StoreCallRecord|IsStopRequested|Log|Log|"
                  "IsStopRequested|Log|Log|IsStopRequested|Log|Log|Log|IsStopRequested")
            << "the list message comes first";
        std::vector<Event> stores = host.EventsOf("StoreCallRecord");
        // Of the two full lines only the outgoing call is stored; the internal one is just logged.
        ASSERT_EQ(stores.size(), 1u);
        EXPECT_EQ(stores[0].kind, 105);
        EXPECT_TRUE(stores[0].distinctStartPointers);
        // The line gives the end of the call, so the start is worked out: 11:30:00 less 2:30 is
        // 11:27:30. The log message shows it only to the minute.
        EXPECT_DOUBLE_EQ(stores[0].stamp.Days, pbxdrv::MakeDateTime(2025, 3, 10, 11, 27, 30).Days);
        EXPECT_DOUBLE_EQ(stores[0].startTime.Days, stores[0].stamp.Days);
        EXPECT_EQ(pbxdrv::WholeSeconds(stores[0].duration), 150);
        EXPECT_EQ(stores[0].callingNumber, "201");
        EXPECT_EQ(stores[0].number, 12);
        // An event starts with -1 in both fields, so a zero here was really passed by the driver.
        EXPECT_EQ(stores[0].unused1, 0);
        EXPECT_EQ(stores[0].unused2, 0);
        EXPECT_EQ(stores[0].text, "0912345678");
        // Only the received lines are traced, not the notices about them. The file must be read
        // inside this block, since the host removes its directory when it ends.
        EXPECT_EQ(ReadFile(host.TraceFilePath(2025, 3, 10)), "12:00:00: " + outgoing + " \r\n" +
                                                                 "12:00:00: short \r\n" + "12:00:00: cut\r\n" +
                                                                 "12:00:00: " + between + " \r\n");
    }
    // Comes after the host's block, and the function pointer obtained from the module must not be
    // called from here on.
    UnloadModule(module);
    EXPECT_FALSE(pbxrt::IsModuleRegistered(pbxdrv::kRegisteredModuleName)) << "unloading withdraws the registration";
}

}  // namespace
}  // namespace pbxtest
