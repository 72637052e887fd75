// pbxhost demo, the whole program against the built-in simulated exchange:
// the calls it records lie in the past of the host's clock, and its jobs
// end executed, refused by the exchange, and refused by the driver.
#include <gtest/gtest.h>

#include <ctime>

#include "host_test_support.h"

namespace {

using namespace hosttest;

class Demo : public Installation {};

// Seconds since the epoch of a local "YYYY-MM-DD HH:MM:SS".
time_t LocalSeconds(const std::string& stamp) {
    std::tm parts{};
    parts.tm_year = std::atoi(stamp.substr(0, 4).c_str()) - 1900;
    parts.tm_mon = std::atoi(stamp.substr(5, 2).c_str()) - 1;
    parts.tm_mday = std::atoi(stamp.substr(8, 2).c_str());
    parts.tm_hour = std::atoi(stamp.substr(11, 2).c_str());
    parts.tm_min = std::atoi(stamp.substr(14, 2).c_str());
    parts.tm_sec = std::atoi(stamp.substr(17, 2).c_str());
    parts.tm_isdst = -1;
    return std::mktime(&parts);
}

TEST_F(Demo, CallsLieInThePastAndJobsEndAsTheExchangeAndTheDriverDecided) {
    ASSERT_EQ(RunHost({"demo"}), 0) << lastErr;
    const time_t now = std::time(nullptr);
    const std::string database = root + "/pbxhost-demo.db";
    const Rows calls = Query(database, "SELECT start, duration_s FROM calls");
    ASSERT_FALSE(calls.empty()) << lastOut;
    for (const auto& call : calls) {
        ASSERT_TRUE(IsStamp(call[0])) << call[0];
        const time_t end = LocalSeconds(call[0]) + std::atoll(call[1].c_str());
        EXPECT_LE(end, now) << call[0] << " + " << call[1] << " s lies ahead";
        EXPECT_GT(end, now - 366 * 24 * 3600) << call[0];
    }
    ASSERT_EQ(RunHost({"jobs", "--csv", "--db", database}), 0) << lastErr;
    const std::vector<std::string> jobs = SplitLines(lastOut);
    ASSERT_EQ(jobs.size(), 5u) << lastOut;
    EXPECT_EQ(jobs[0].find("id,command,job,directory,category,state,outcome,"), 0u) << jobs[0];
    const std::vector<std::string> expected = {",201,1,done,executed,", ",202,5,done,executed,", ",203,1,done,refused,",
                                               "\"204;EXCAC:DIR=999,CAT=1\",5,failed,unsafe,"};
    for (size_t index = 0; index < expected.size(); ++index) {
        EXPECT_NE(jobs[index + 1].find(expected[index]), std::string::npos) << jobs[index + 1];
    }
    EXPECT_EQ(Query(database, "SELECT outcome FROM jobs ORDER BY id"),
              (Rows{{"executed"}, {"executed"}, {"refused"}, {"unsafe"}}))
        << "kept in the jobs' own column";
    // Its own tariff prices every call: by the number's prefix, or else by its pulses.
    EXPECT_EQ(Query(database, "SELECT COUNT(*) FROM calls WHERE cost IS NULL OR currency <> 'EUR'"), (Rows{{"0"}}));
    EXPECT_EQ(Query(database, "SELECT COUNT(*) FROM calls WHERE called NOT LIKE '0%' AND cost <> pulses * 12"),
              (Rows{{"0"}}));
}

}  // namespace
