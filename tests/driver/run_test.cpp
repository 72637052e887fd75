// Run as the host sees it: mode selection, the internal-lines message, the
// record-mode loop's ending, and the module as a host loads it.
#include "tests/driver/fake_host.h"

#include "common/messages.h"
#include "driver/module_state.h"
#include "driver/run.h"
#include "platform/module_registry.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace pbxtest {
namespace {

const std::string kListMessage = pbxdrv::messages::kInternalLinesSet.c_str();

TEST(Run, NullContextReturnsZero) { EXPECT_EQ(pbxdrv::RunDriver(nullptr), 0); }

TEST(Run, InternalLinesAreSplitTrimmedAndShown) {
    struct Case {
        const char* setting;
        std::vector<std::string> entries;
        std::string shown;
    };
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
        host.stopRule = [](int) { return 1; };
        EXPECT_EQ(RunDriver(host), 0);
        EXPECT_EQ(host.LogTexts(), std::vector<std::string>{kListMessage + c.shown}) << Escape(c.setting);
        EXPECT_EQ(pbxdrv::Module().internalLineList, c.entries) << Escape(c.setting);
        EXPECT_EQ(host.Sequence(true), "Log|IsStopRequested");
    }
}

TEST(Run, EachRecordRunStartsWithAFreshInternalLineList) {
    FakeHost host;
    host.stopRule = [](int) { return 1; };
    host.SetInternalLines("12 13");
    RunDriver(host);
    host.SetInternalLines("13");
    RunDriver(host);
    EXPECT_EQ(pbxdrv::Module().internalLineList, std::vector<std::string>{"13"});
}

TEST(Run, CommandModeSendsNoListMessageAndLeavesTheListAlone) {
    FakeHost host;
    host.SetInternalLines("55");
    host.stopRule = [](int) { return 1; };
    RunDriver(host);
    host.events.clear();
    host.context.CommandMode = 1;
    host.SetInternalLines("66");
    EXPECT_EQ(RunDriver(host), 0);
    for (const std::string& text : host.LogTexts()) EXPECT_EQ(text.find(kListMessage), std::string::npos);
    EXPECT_EQ(pbxdrv::Module().internalLineList, std::vector<std::string>{"55"});
}

TEST(Run, AbortEndsRecordModeWithoutAnotherStopCheck) {
    FakeHost host;
    host.Script(Bytes("12"));
    host.Script(Failure(READ_ABORT));
    EXPECT_EQ(RunDriver(host), 0);
    EXPECT_EQ(host.EventsOf("IsStopRequested").size(), 1u);
}

TEST(Run, ShortLinesAreNotInterpretedAndTheLoopGoesOn) {
    FakeHost host;
    host.Script(Bytes("short\r"));
    host.Script(Timeout());
    host.Script(Failure(-5));
    host.Script(Failure(READ_ABORT));
    RunDriver(host);
    EXPECT_EQ(host.EventsOf("IsStopRequested").size(), 4u);
    EXPECT_TRUE(host.EventsOf("StoreCallRecord").empty());
}

TEST(Module, LoadedThroughTheDynamicLoaderExportsOnlyRunAndRuns) {
    void* module = dlopen(PBX_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    EXPECT_TRUE(pbxrt::IsModuleRegistered(pbxdrv::kModuleName));
    auto run = reinterpret_cast<RunFunction>(dlsym(module, "Run"));
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(dlsym(module, "_ZN6pbxdrv9RunDriverEP13DriverContext"), nullptr);
    EXPECT_EQ(run(nullptr), 0);

    FakeHost host;  // also loads the statically linked copy; the module keeps its own state
    host.SetInternalLines("7");
    host.Script(Bytes("0310120000010 0003 M        12345678  0912345678           201       \r"));
    EXPECT_EQ(run(&host.context), 0);
    EXPECT_EQ(host.LogTexts().front(), kListMessage + "7");
    EXPECT_EQ(host.EventsOf("StoreCallRecord").size(), 1u);
    dlclose(module);
}

}  // namespace
}  // namespace pbxtest
