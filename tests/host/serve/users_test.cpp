// The users file: passwords kept only as argon2id hashes that take at most
// 32 MiB to check, tokens as keyed hashes, a file for its owner alone; and
// the sessions and the login throttle on a clock the test turns.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "host/serve/sessions.h"
#include "host/serve/users.h"
#include "host_test_support.h"

namespace {

using namespace pbxhost;

TEST(ConsoleUsers, FileReadsBackWhatWasWrittenAndKeepsNoSecret) {
    const std::string directory = hosttest::MakeTemporaryDirectory("pbxhost-users");
    const std::string path = directory + "/users.toml";
    UsersFile file;
    bool missing = false;
    std::string error;
    // A path with no file behind it is a successful read: missing is set, the file stays empty and
    // error is not needed, so callers must look at missing to tell it from a stored file.
    ASSERT_TRUE(ReadUsersFile(path, file, missing, error)) << error;
    EXPECT_TRUE(missing);
    EXPECT_TRUE(file.Empty());

    std::string hash;
    ASSERT_TRUE(HashPassword("correct horse battery", hash));
    // rfind from position 0 can only match at the start, so this checks the prefix. The m value is
    // in KiB: 19456 is 19 MiB, under the 32 MiB a check may take.
    EXPECT_EQ(hash.rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u) << hash;
    file.users.push_back({"alice", Role::Clerk, hash});
    std::string token;
    std::string tokenHash;
    // The token hash depends on file.tokenKey, so key and hash have to be written and read back
    // together; the clear token exists only in this local variable.
    ASSERT_TRUE(MakeToken(file.tokenKey, token, tokenHash));
    file.tokens.push_back({"pms", Role::Viewer, tokenHash});
    ASSERT_TRUE(WriteUsersFile(path, file, error)) << error;

    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // The mask drops the file type bits, leaving the permissions to be compared exactly.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string text = hosttest::ReadFile(path);
    EXPECT_EQ(text.find("correct horse"), std::string::npos);
    EXPECT_EQ(text.find(token), std::string::npos);

    UsersFile read;
    ASSERT_TRUE(ReadUsersFile(path, read, missing, error)) << error;
    EXPECT_FALSE(missing);
    ASSERT_EQ(read.users.size(), 1u);
    EXPECT_EQ(read.users[0].name, "alice");
    EXPECT_EQ(read.users[0].role, Role::Clerk);
    EXPECT_TRUE(PasswordMatches(read.users[0].passwordHash, "correct horse battery"));
    // One character short, so a comparison that accepted a prefix would fail here.
    EXPECT_FALSE(PasswordMatches(read.users[0].passwordHash, "correct horse batter"));
    const auto found = FindToken(read, token);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, "pms");
    EXPECT_EQ(found->role, Role::Viewer);
    // The last digit is swapped for one that must differ: '0' becomes '1' and anything else
    // becomes '0'. The length stays the same, so only the value can tell the tokens apart.
    EXPECT_FALSE(FindToken(read, token.substr(0, token.size() - 1) + (token.back() == '0' ? "1" : "0")));
    EXPECT_FALSE(FindToken(read, ""));

    // Another key: the same token is another hash, so no stolen hash fits elsewhere.
    UsersFile other;
    std::string otherToken;
    std::string otherHash;
    ASSERT_TRUE(MakeToken(other.tokenKey, otherToken, otherHash));
    EXPECT_NE(other.tokenKey, read.tokenKey);

    // Group read alone is enough for a refusal, though the content is still the valid file read
    // above.
    chmod(path.c_str(), 0640);
    EXPECT_FALSE(ReadUsersFile(path, read, missing, error));
    EXPECT_NE(error.find("chmod 600"), std::string::npos) << error;
    std::filesystem::remove_all(directory);
}

TEST(ConsoleUsers, AHashThatWouldTakeTooMuchMemoryOrIsNotArgon2idIsRefused) {
    // 65536 KiB is 64 MiB, twice the limit.
    EXPECT_FALSE(PasswordMatches("$argon2id$v=19$m=65536,t=2,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNoaGFzaA", "x"));
    EXPECT_FALSE(PasswordMatches("$argon2i$v=19$m=4096,t=3,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNoaGFzaA", "x"));
    // The stored text equals the password, so this would pass if an unknown format fell back to a
    // plain comparison.
    EXPECT_FALSE(PasswordMatches("plain text", "plain text"));
    EXPECT_FALSE(PasswordMatches("", ""));
}

TEST(ConsoleUsers, BrokenFilesAreRefusedNamingWhatIsWrong) {
    const std::string directory = hosttest::MakeTemporaryDirectory("pbxhost-users");
    const std::string path = directory + "/users.toml";
    // Each pair is a file's content and a piece of text its error must contain.
    const std::pair<const char*, const char*> cases[] = {
        {"[users.bob]\nrole = \"admin\"\npassword = \"$argon2id$v=19$m=19456,t=2,p=1$x$y\"\n", "role"},
        {"[users.bob]\nrole = \"viewer\"\npassword = \"secret\"\n", "argon2id"},
        {"[users.\"a b\"]\nrole = \"viewer\"\n", "not a name"},
        {"[tokens.pms]\nrole = \"viewer\"\nhash = \"00\"\n", "64 hex"},
        {"[tokens.pms]\nrole = \"viewer\"\nhash = \""
         "0000000000000000000000000000000000000000000000000000000000000000"
         "\"\n",
         "token_key"},
        {"admins = 1\n", "unknown key"},
        {"[users\n", "line 1"},
    };
    for (const auto& [content, says] : cases) {
        SCOPED_TRACE(content);
        // Written with 0600 so that the permission check passes and the content is what gets
        // refused.
        hosttest::WriteFile(path, content, 0600);
        UsersFile file;
        bool missing = false;
        std::string error;
        EXPECT_FALSE(ReadUsersFile(path, file, missing, error));
        EXPECT_NE(error.find(says), std::string::npos) << error;
    }
    std::filesystem::remove_all(directory);
}

TEST(ConsoleSessions, ExpireAndCloseAndNeverMatchAnUnknownId) {
    // Sessions last 600 seconds and at most 3 are held. One opened at 1000 is found at 1599 and
    // has ended at 1600.
    SessionTable sessions(600, 3);
    const std::string id = sessions.Open("alice", Role::Clerk, 1000);
    EXPECT_EQ(id.size(), 64u);
    const auto found = sessions.Find(id, 1599);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->user, "alice");
    EXPECT_EQ(found->role, Role::Clerk);
    EXPECT_EQ(found->csrf.size(), 64u);
    EXPECT_NE(found->csrf, id);
    EXPECT_FALSE(sessions.Find(id, 1600)) << "expired";
    // The clock is turned back to a time when the session was valid: the expired lookup must have
    // removed it, not merely hidden it.
    EXPECT_FALSE(sessions.Find(id, 1000)) << "and gone for good";

    const std::string second = sessions.Open("bob", Role::Viewer, 2000);
    EXPECT_FALSE(sessions.Find(second.substr(1) + "0", 2000));
    EXPECT_FALSE(sessions.Find("", 2000));
    sessions.Close(second);
    EXPECT_FALSE(sessions.Find(second, 2000));

    // Full: the session that ends soonest gives way to a new one.
    const std::string a = sessions.Open("a", Role::Viewer, 3000);
    // The table is empty before these four, which end at 3600, 3601, 3602 and 3603. Opening the
    // fourth therefore pushes out the first.
    const std::string b = sessions.Open("b", Role::Viewer, 3001);
    const std::string c = sessions.Open("c", Role::Viewer, 3002);
    const std::string d = sessions.Open("d", Role::Viewer, 3003);
    EXPECT_FALSE(sessions.Find(a, 3003));
    EXPECT_TRUE(sessions.Find(b, 3003));
    EXPECT_TRUE(sessions.Find(d, 3003));
}

TEST(LoginThrottle, EachFailureAfterTheFreeOnesWaitsTwiceAsLongUpToAMinute) {
    LoginThrottle throttle;
    int64_t wait = 0;
    int64_t now = 100;
    for (int failure = 0; failure < LoginThrottle::kFreeFailures; ++failure) {
        EXPECT_TRUE(throttle.MayTry("alice", "10.0.0.1", now, wait));
        throttle.Failed("alice", "10.0.0.1", now);
    }
    // After the free failures the wait doubles from 1 to 32; the next would be 64 and is cut to
    // 60, where it stays.
    const int64_t expected[] = {1, 2, 4, 8, 16, 32, 60, 60};
    for (const int64_t seconds : expected) {
        EXPECT_FALSE(throttle.MayTry("alice", "10.0.0.9", now, wait)) << "by the name, from anywhere";
        EXPECT_EQ(wait, seconds);
        EXPECT_FALSE(throttle.MayTry("bob", "10.0.0.1", now, wait)) << "and from the address, for any name";
        // The clock moves by exactly the wait, so a try is allowed from the very second it ends.
        // The failure that follows starts the next, longer wait.
        now += seconds;
        EXPECT_TRUE(throttle.MayTry("alice", "10.0.0.1", now, wait));
        throttle.Failed("alice", "10.0.0.1", now);
    }
    // No time has passed since the last failure, which alone would demand 60 seconds, so only the
    // cleared count lets this try through.
    throttle.Succeeded("alice", "10.0.0.1");
    EXPECT_TRUE(throttle.MayTry("alice", "10.0.0.1", now, wait));
}

}  // namespace
