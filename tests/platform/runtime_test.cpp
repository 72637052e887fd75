// The runtime's host strings, byte queue and clock.
#include "platform/byte_queue.h"
#include "platform/host_string.h"
#include "platform/pbxrt.h"
#include "tests/driver/fake_host.h"
#include "tests/read_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

namespace pbxrt {
namespace {

TEST(HostString, EmptyIsSharedAndCopiesShareCharacters) {
    HostString first;
    HostString second;
    HostStringInit(&first);
    HostStringInit(&second);
    EXPECT_EQ(first.Text, second.Text);
    EXPECT_STREQ(first.Text, "");
    ASSERT_EQ(HostStringAssign(&first, "66"), 0);
    EXPECT_STREQ(first.Text, "66");
    EXPECT_EQ(HostStringLength(first), 2u);
    HostStringCopy(&second, first);
    EXPECT_EQ(second.Text, first.Text);
    HostStringRelease(&first);
    EXPECT_STREQ(first.Text, "");
    EXPECT_STREQ(second.Text, "66");  // still held by the copy
    ASSERT_EQ(HostStringAssign(&second, ""), 0);
    EXPECT_EQ(HostStringLength(second), 0u);
    HostStringRelease(&second);
    HostString untouched{nullptr};
    EXPECT_STREQ(HostStringText(untouched), "");
}

TEST(ByteQueue, FirstInFirstOutAcrossWrapAndGrowth) {
    ByteQueue queue;
    ByteQueueInit(&queue);
    std::string expected;
    std::string served;
    unsigned char next = 0;
    // Interleave pushes and pops so the ring wraps before it grows.
    for (int round = 0; round < 50; ++round) {
        unsigned char block[37];
        for (unsigned char& byte : block) byte = next++;
        ASSERT_TRUE(ByteQueuePush(&queue, block, sizeof block));
        expected.append(reinterpret_cast<char*>(block), sizeof block);
        for (int pop = 0; pop < 30; ++pop) {
            uint8_t byte = 0;
            ASSERT_TRUE(ByteQueuePop(&queue, &byte));
            served += static_cast<char>(byte);
        }
    }
    uint8_t byte = 0;
    while (ByteQueuePop(&queue, &byte)) served += static_cast<char>(byte);
    EXPECT_EQ(served, expected);
    EXPECT_EQ(ByteQueueSize(queue), 0u);
    ByteQueueClear(&queue);
    EXPECT_EQ(queue.storage, nullptr);
    EXPECT_FALSE(ByteQueuePop(&queue, &byte));
}

// The real clock's conversion, past the end of a 32-bit time_t: any time
// zone moves the date by less than a day and keeps the seconds' steps.
TEST(Clock, LocalTimeConvertsPast2038) {
    struct Case {
        const char* name;
        int64_t secondsSinceEpoch;
        int year, month, earliestDay, latestDay;
    };
    const Case cases[] = {
        {"the last second of a 32-bit time_t", 2147483647, 2038, 1, 18, 20},  // 2038-01-19 03:14:07 UTC
        {"the first second after it", 2147483648, 2038, 1, 18, 20},           //             03:14:08 UTC
        {"June 2101", 4148280000, 2101, 6, 15, 16},                           // 2101-06-15 12:00:00 UTC
    };
    for (const Case& c : cases) {
        LocalTime local{};
        ASSERT_TRUE(LocalTimeAt(c.secondsSinceEpoch, local)) << c.name;
        EXPECT_EQ(local.year, c.year) << c.name;
        EXPECT_EQ(local.month, c.month) << c.name;
        EXPECT_GE(local.day, c.earliestDay) << c.name;
        EXPECT_LE(local.day, c.latestDay) << c.name;
        LocalTime later{};
        ASSERT_TRUE(LocalTimeAt(c.secondsSinceEpoch + 61, later)) << c.name;
        auto secondOfDay = [](const LocalTime& time) { return time.hour * 3600 + time.minute * 60 + time.second; };
        EXPECT_EQ((secondOfDay(later) - secondOfDay(local) + 86400) % 86400, 61) << c.name;
    }
}

// The real clock converts once per second and keeps the result; what it
// gives must still be the system's conversion of the second it was read in.
TEST(Clock, RealClockGivesTheLocalTimeOfTheCurrentSecond) {
    InstallPlatformSeam(nullptr);
    for (int reading = 0; reading < 3; ++reading) {
        const auto before = static_cast<int64_t>(std::time(nullptr));
        const LocalTime now = CurrentLocalTime();
        const auto after = static_cast<int64_t>(std::time(nullptr));
        bool matched = false;
        for (int64_t second = before; second <= after && !matched; ++second) {
            LocalTime expected{};
            ASSERT_TRUE(LocalTimeAt(second, expected));
            matched = now.year == expected.year && now.month == expected.month && now.day == expected.day &&
                      now.hour == expected.hour && now.minute == expected.minute && now.second == expected.second;
        }
        EXPECT_TRUE(matched) << "reading " << reading;
    }
}

// The clock stands still at 23:30:00 UTC on 10 March 2025 for the tests of
// time-zone changes; their zones are POSIX rules, which need no zone files.
constexpr int64_t kHalfPastElevenUtc = 1741649400;

std::string Shown(const LocalTime& time) {
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", time.year, time.month, time.day, time.hour,
                  time.minute, time.second);
    return text;
}

// Two readings give `expected`: the first after the change, and the second
// from what the first kept.
void ExpectTwoReadings(const LocalTime& expected, const std::string& after) {
    for (int reading = 0; reading < 2; ++reading)
        EXPECT_EQ(Shown(CurrentLocalTime()), Shown(expected)) << after << ", reading " << reading;
}

// The conversion kept for a second is taken again when the time zone
// changes within that second: a host that sets TZ between two readings,
// calling tzset or not, gets the new zone's local time at once.
TEST(Clock, ATimeZoneChangeWithinTheSecondIsSeenAtTheNextReading) {
    pbxtest::TimeZoneSetting zone;
    PlatformSeam seam{};
    seam.secondsSinceEpoch = [](void*) -> int64_t { return kHalfPastElevenUtc; };
    InstallPlatformSeam(&seam);
    struct Step {
        const char* zone;  // null: TZ unset, the system's zone
        bool callTzset;
        LocalTime expected;
    };
    const Step steps[] = {
        {"UTC0", true, {2025, 3, 10, 23, 30, 0}},
        {"CET-1", true, {2025, 3, 11, 0, 30, 0}},     // the next day
        {"IST-5:30", false, {2025, 3, 11, 5, 0, 0}},  // TZ alone, no tzset
        {"UTC0", true, {2025, 3, 10, 23, 30, 0}},     // back to a value TZ had before
        {"EST5", false, {2025, 3, 10, 18, 30, 0}},
        {"ABC-14:15", false, {2025, 3, 11, 13, 45, 0}},  // an offset no real zone has, before
        {nullptr, true, {}},                             // the system's zone
    };
    for (const Step& step : steps) {
        zone.Set(step.zone, step.callTzset);
        LocalTime expected = step.expected;
        if (step.zone == nullptr) {
            ASSERT_TRUE(LocalTimeAt(kHalfPastElevenUtc, expected));
        }
        ExpectTwoReadings(expected, step.zone != nullptr ? step.zone : "TZ unset");
    }
    InstallPlatformSeam(nullptr);
}

#if !defined(_WIN32)
// The environment changed as a POSIX host may change it: TZ's own buffer
// given to putenv and written over in place, other variables added and
// removed around it, TZ removed.
TEST(Clock, ATimeZoneChangedInPlaceOrMovedInTheEnvironmentIsSeen) {
    pbxtest::TimeZoneSetting zone;
    PlatformSeam seam{};
    seam.secondsSinceEpoch = [](void*) -> int64_t { return kHalfPastElevenUtc; };
    InstallPlatformSeam(&seam);
    static char variable[32] = "TZ=UTC0";
    putenv(variable);
    ExpectTwoReadings({2025, 3, 10, 23, 30, 0}, "TZ given to putenv");
    std::strcpy(variable, "TZ=CET-1");
    ExpectTwoReadings({2025, 3, 11, 0, 30, 0}, "TZ written over in place");
    for (int other = 0; other < 40; ++other) setenv(("PBX_TEST_OTHER_" + std::to_string(other)).c_str(), "1", 1);
    std::strcpy(variable, "TZ=EST5");
    ExpectTwoReadings({2025, 3, 10, 18, 30, 0}, "others added, TZ written over");
    setenv("TZ", "JST-9", 1);
    ExpectTwoReadings({2025, 3, 11, 8, 30, 0}, "TZ set anew before the others");
    for (int other = 0; other < 40; ++other) unsetenv(("PBX_TEST_OTHER_" + std::to_string(other)).c_str());
    setenv("TZ", "IST-5:30", 1);
    ExpectTwoReadings({2025, 3, 11, 5, 0, 0}, "others removed, TZ set anew");
    unsetenv("TZ");
    tzset();
    LocalTime system{};
    ASSERT_TRUE(LocalTimeAt(kHalfPastElevenUtc, system));
    ExpectTwoReadings(system, "TZ removed");
    // TZ added where another variable was last, the array as long as before.
    setenv("PBX_TEST_OTHER", "1", 1);
    ExpectTwoReadings(system, "another added");
    unsetenv("PBX_TEST_OTHER");
    setenv("TZ", "CET-1", 1);
    ExpectTwoReadings({2025, 3, 11, 0, 30, 0}, "the other removed, TZ added");
    InstallPlatformSeam(nullptr);
}
#endif

// The program's path is found out once; a seam installed afterwards still
// decides, and removing it brings the real path back.
TEST(ExecutablePath, RealPathIsKeptAndTheSeamStillWins) {
    InstallPlatformSeam(nullptr);
    std::string real;
    ASSERT_TRUE(ExecutablePath(real));
#if defined(__linux__)
    EXPECT_EQ(real, std::filesystem::read_symlink("/proc/self/exe").string());
#else
    EXPECT_TRUE(std::filesystem::exists(testtext::FileSystemPath(real))) << real;
#endif
    std::string path = "left over from before, longer than the path itself may be";
    ASSERT_TRUE(ExecutablePath(path));
    EXPECT_EQ(path, real);

    PlatformSeam seam{};
    seam.executablePath = [](void*, char* buffer, size_t capacity, size_t* length) {
        static const char kPath[] = "/seam/bin/host";
        return CopyPath(kPath, sizeof kPath - 1, buffer, capacity, length);
    };
    InstallPlatformSeam(&seam);
    ASSERT_TRUE(ExecutablePath(path));
    EXPECT_EQ(path, "/seam/bin/host");
    InstallPlatformSeam(nullptr);
    ASSERT_TRUE(ExecutablePath(path));
    EXPECT_EQ(path, real);
}

// The path crosses from the runtime as bytes in the caller's buffer: a
// buffer too small for it and its terminating zero is told so, with the
// room it needs, and one of that room takes it.
TEST(ExecutablePath, TheCallerIsToldTheRoomThePathNeeds) {
    InstallPlatformSeam(nullptr);
    std::string real;
    ASSERT_TRUE(ExecutablePath(real));
    ASSERT_FALSE(real.empty());
    struct Case {
        const char* name;
        size_t capacity;
        int result;
    };
    const Case cases[] = {
        {"no room", 0, kPathTooLong},
        {"room for all but the zero", real.size(), kPathTooLong},
        {"room for the path and its zero", real.size() + 1, kPathCopied},
        {"more room", real.size() + 100, kPathCopied},
    };
    for (const Case& c : cases) {
        std::string buffer(c.capacity + 1, '#');  // one byte past the room, which must stay as it is
        size_t length = 12345;
        EXPECT_EQ(CopyExecutablePath(buffer.data(), c.capacity, &length), c.result) << c.name;
        EXPECT_EQ(length, real.size()) << c.name;
        EXPECT_EQ(buffer[c.capacity], '#') << c.name << ": written past the room given";
        if (c.result == kPathCopied) {
            EXPECT_STREQ(buffer.c_str(), real.c_str()) << c.name;
        }
    }
}

// The convenience form grows its string until a path of any length fits,
// and says so when the path is unknown.
TEST(ExecutablePath, TheStringGrowsToALongPathAndEmptiesForAnUnknownOne) {
    static std::string answer;
    PlatformSeam seam{};
    seam.executablePath = [](void*, char* buffer, size_t capacity, size_t* length) {
        if (answer.empty()) {
            *length = 0;
            return kPathUnknown;
        }
        return CopyPath(answer.data(), answer.size(), buffer, capacity, length);
    };
    InstallPlatformSeam(&seam);
    answer = "/" + std::string(5000, 'd') + "/host";
    std::string path = "short";
    ASSERT_TRUE(ExecutablePath(path));
    EXPECT_EQ(path, answer);
    answer.clear();
    EXPECT_FALSE(ExecutablePath(path));
    EXPECT_EQ(path, "");
    InstallPlatformSeam(nullptr);
}

}  // namespace
}  // namespace pbxrt
