// The listings of the real pbxhost as a clerk's scripts use them: a filter
// given an empty value is refused rather than taken as no filter.
#include <gtest/gtest.h>

#include "host_test_support.h"

namespace {

using namespace hosttest;

class Listings : public Installation {
protected:
    // A database with a job and a call, which every listing would show.
    void SetUp() override {
        Installation::SetUp();
        ASSERT_EQ(RunHost({"allow", "201", "--db", db}), 0) << lastErr;
        ASSERT_TRUE(Execute(db,
                            "INSERT INTO calls (start, duration_s, calling, called, pulses, received_at) "
                            "VALUES ('2026-12-01 10:00:00', 60, '201', '0915550000', 2, '2026-12-01 10:01:00')"));
    }
};

TEST_F(Listings, FilterGivenAnEmptyValueIsRefusedWithExitTwo) {
    for (const char* listing : {"calls", "report"}) {
        for (const char* option : {"--from", "--to", "--extension", "--number-prefix"}) {
            SCOPED_TRACE(std::string(listing) + " " + option);
            EXPECT_EQ(RunHost({listing, "--db", db, option, ""}), 2);
            EXPECT_EQ(lastErr, "pbxhost: " + std::string(option) +
                                   " is empty: an empty filter would take in every call; give it a value or "
                                   "leave it out\n");
            EXPECT_EQ(lastOut, "");
            // Written as --option=, the value is missing, as the parser says.
            EXPECT_EQ(RunHost({listing, "--db", db, std::string(option) + "="}), 2);
            EXPECT_EQ(lastErr.rfind(std::string(option) + ": 1 required TEXT missing", 0), 0u) << lastErr;
            EXPECT_EQ(lastOut, "");
        }
    }
    // Among filters that are given, one empty one is enough.
    EXPECT_EQ(RunHost({"report", "--db", db, "--from", "2026-12-01", "--extension", ""}), 2);
    EXPECT_EQ(lastErr.rfind("pbxhost: --extension is empty", 0), 0u) << lastErr;
    // The same filters with values list the call.
    EXPECT_EQ(RunHost({"report", "--db", db, "--csv", "--from", "2026-12-01", "--to", "2026-12-01", "--extension",
                       "201", "--number-prefix", "09"}),
              0)
        << lastErr;
    EXPECT_EQ(SplitLines(lastOut).size(), 2u) << lastOut;
}

}  // namespace
