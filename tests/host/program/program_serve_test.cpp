// pbxhost serve as a program: it refuses an address it may not serve, it
// answers on loopback from the store, SIGTERM ends it within a second even
// while a client holds a connection, and pbxhost passwd and token keep only
// hashes in the users file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "host/store/store.h"
#include "host_test_support.h"

namespace {

using namespace hosttest;

// The tests run the built program as a separate process and judge it by its exit code, its
// standard error, its HTTP answers and the files it leaves in root. A test that needs a live
// server starts it with --port 0, learns the real port through ServingPort and passes that port to
// Get.
class Serve : public Installation {
protected:
    // The port serve prints once it listens; -1 when it never does.
    int ServingPort(Process& serve) {
        // Stays -1 when the wait ends without the line, so callers assert a port above 0 before
        // they connect.
        int port = -1;
        WaitFor([&] {
            const std::string err = serve.err();
            const size_t at = err.find("serving http://127.0.0.1:");
            if (at == std::string::npos) {
                // A serve that has already exited can no longer print the line, so this ends the
                // wait early instead of using up the whole timeout.
                return HasEnded(serve);
            }
            // 25 is the length of the text searched for, so atoi starts at the first digit of the
            // port and stops at whatever follows it.
            port = std::atoi(err.c_str() + at + 25);
            return true;
        });
        return port;
    }

    // Returns the whole response, status line and headers included, or an empty string when
    // connecting or sending fails. An empty string contains none of the expected texts, so the
    // caller's check then fails.
    std::string Get(int port, const std::string& path) {
        const int fd = testnet::ConnectLoopback(port);
        const std::string request =
            "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
        if (fd < 0 || send(fd, request.data(), request.size(), 0) < 0) {
            return {};
        }
        std::string text;
        char buffer[4096];
        ssize_t got = 0;
        // The request asks for Connection: close, so the server's close makes recv return 0 and
        // ends the loop. Without that header the loop would wait on a connection kept open.
        while ((got = recv(fd, buffer, sizeof buffer, 0)) > 0) {
            text.append(buffer, static_cast<size_t>(got));
        }
        close(fd);
        return text;
    }

    // Runs a shell command line (for standard input) in root.
    int Shell(const std::string& command) {
        // The && keeps the command from running in another directory if cd fails. In a pipeline
        // the shell returns the status of the last command, so the tests see pbxhost's exit code
        // and not printf's.
        return RunToEnd({"/bin/sh", "-c", "cd '" + root + "' && " + command}, root + "/sh.out", root + "/sh.err");
    }
};

TEST_F(Serve, RefusesAnAddressItMayNotServe) {
    ASSERT_EQ(RunHost({"migrate", "--db", db}), 0) << lastErr;
    EXPECT_EQ(RunHost({"serve", "--db", db, "--address", "0.0.0.0", "--port", "0"}), 2);
    EXPECT_NE(lastErr.find("loopback address only"), std::string::npos) << lastErr;
    EXPECT_NE(lastErr.find("pbxhost passwd"), std::string::npos) << lastErr;

    // With state_dir set to root, passwd and serve work on the same users file when both are given
    // this settings file.
    WriteFile(root + "/pbxhost.toml", "state_dir = \"" + root + "\"\n");
    ASSERT_EQ(Shell("printf 'a long password\\n' | bin/pbxhost passwd alice --role clerk --config pbxhost.toml"), 0)
        << ReadFile(root + "/sh.err");
    // Now that a user exists, the same address is refused for a different reason: the message
    // names the missing certificate setting instead of passwd.
    EXPECT_EQ(RunHost({"serve", "--config", root + "/pbxhost.toml", "--address", "0.0.0.0", "--port", "0"}), 2);
    EXPECT_NE(lastErr.find("tls_certificate"), std::string::npos) << lastErr;
    // The address is allowed here, so the port alone causes the refusal: 80000 is above 65535, the
    // highest TCP port.
    EXPECT_EQ(RunHost({"serve", "--db", db, "--address", "127.0.0.1", "--port", "80000"}), 2);
}

TEST_F(Serve, RefusesAStoreOfAnotherSchemaAndSaysWhatUpgradesIt) {
    ASSERT_EQ(RunHost({"migrate", "--db", db}), 0) << lastErr;
    // One version below the program's own must be refused with the exact migrate command, store
    // path included; one version above must be refused with a different message, since migrating
    // would not help there.
    ASSERT_TRUE(Execute(db, "UPDATE schema_version SET version = " + std::to_string(pbxhost::kSchemaVersion - 1)));
    EXPECT_EQ(RunHost({"serve", "--db", db, "--port", "0"}), 2);
    EXPECT_NE(lastErr.find("pbxhost migrate --db " + db), std::string::npos) << lastErr;

    ASSERT_TRUE(Execute(db, "UPDATE schema_version SET version = " + std::to_string(pbxhost::kSchemaVersion + 1)));
    EXPECT_EQ(RunHost({"serve", "--db", db, "--port", "0"}), 2);
    EXPECT_NE(lastErr.find("newer pbxhost"), std::string::npos) << lastErr;
}

TEST_F(Serve, AnswersFromTheStoreAndEndsWithinASecondOfSigterm) {
    ASSERT_EQ(RunHost({"allow", "201", "--db", db}), 0) << lastErr;
    Process& serve = StartHost({"serve", "--db", db, "--port", "0"});
    const int port = ServingPort(serve);
    ASSERT_GT(port, 0) << serve.err();
    const std::string jobs = Get(port, "/api/v1/jobs");
    // rfind with position 0 can match only at the start of the text, so this checks that the
    // response begins with the status line.
    EXPECT_EQ(jobs.rfind("HTTP/1.1 200", 0), 0u) << jobs;
    EXPECT_NE(jobs.find("\"extension\":\"201\""), std::string::npos) << jobs;
    EXPECT_NE(Get(port, "/calls").find("read-only: no users are set up"), std::string::npos);

    // A client in the middle of its request does not hold the stop up.
    const int slow = testnet::ConnectLoopback(port);
    ASSERT_GE(slow, 0);
    // The 21 bytes are the request line with its CRLF. The blank line that ends the headers is
    // never sent, so the server is still waiting for the rest.
    ASSERT_GT(send(slow, "GET /calls HTTP/1.1\r\n", 21, 0), 0);
    // Gives the server time to accept the connection and read the partial request before the
    // signal arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int64_t took = StopWith(serve, SIGTERM);
    // Closed only after the stop was measured; closing earlier would end the very connection that
    // is meant to be in the way.
    close(slow);
    EXPECT_GE(took, 0);
    EXPECT_LE(took, 1000) << serve.err();
    EXPECT_EQ(serve.exitCode, 0) << serve.err();
}

TEST_F(Serve, PasswdAndTokenKeepOnlyHashesInAFileForTheirOwnerAlone) {
    WriteFile(root + "/pbxhost.toml", "state_dir = \"" + root + "\"\n");
    const std::string users = root + "/console-users.toml";
    ASSERT_EQ(Shell("printf 'first password\\n' | bin/pbxhost passwd alice --config pbxhost.toml"), 0)
        << ReadFile(root + "/sh.err");
    EXPECT_NE(ReadFile(root + "/sh.out").find("added user alice (viewer)"), std::string::npos);
    ASSERT_EQ(Shell("printf 'second password\\n' | bin/pbxhost passwd alice --role clerk --config pbxhost.toml"), 0);
    EXPECT_NE(ReadFile(root + "/sh.out").find("changed user alice (clerk)"), std::string::npos);
    // Each of these three commands has one bad value: a password of five characters, a space in
    // the name, an unknown role.
    EXPECT_EQ(Shell("printf 'short\\n' | bin/pbxhost passwd bob --config pbxhost.toml"), 2);
    EXPECT_EQ(Shell("printf 'a long password\\n' | bin/pbxhost passwd 'bad name' --config pbxhost.toml"), 2);
    EXPECT_EQ(Shell("printf 'a long password\\n' | bin/pbxhost passwd bob --role admin --config pbxhost.toml"), 2);

    ASSERT_EQ(Shell("bin/pbxhost token pms --role clerk --config pbxhost.toml"), 0) << ReadFile(root + "/sh.err");
    const std::string token = ReadFile(root + "/sh.out");
    ASSERT_EQ(token.rfind("pbx_", 0), 0u) << token;
    // The prefix pbx_ is 4 characters, then come 64 more and the newline that ends the output, 69
    // in all.
    EXPECT_EQ(token.size(), 4u + 64u + 1u);
    const std::string file = ReadFile(users);
    // The newline is cut off first, because with it the search could miss a token stored inside
    // quotes.
    EXPECT_EQ(file.find(token.substr(0, token.size() - 1)), std::string::npos);
    EXPECT_EQ(file.find("password\n"), std::string::npos);
    EXPECT_EQ(file.find("second password"), std::string::npos);
    // The role is clerk, so the second passwd replaced alice's first entry, which had been added
    // as viewer.
    EXPECT_NE(file.find("[users.alice]\nrole = \"clerk\"\npassword = \"$argon2id$"), std::string::npos) << file;
    EXPECT_NE(file.find("[tokens.pms]\nrole = \"clerk\"\nhash = \""), std::string::npos) << file;
    struct stat info {};
    ASSERT_EQ(stat(users.c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The token opens the API of a serve that reads this file.
    ASSERT_EQ(RunHost({"migrate", "--db", root + "/pbxhost.db"}), 0);
    Process& serve = StartHost({"serve", "--config", root + "/pbxhost.toml", "--port", "0"});
    const int port = ServingPort(serve);
    ASSERT_GT(port, 0) << serve.err();
    // Without users the same path answered 200 to anyone; with a user in the file a request
    // without credentials gets 401.
    EXPECT_EQ(Get(port, "/api/v1/jobs").rfind("HTTP/1.1 401", 0), 0u);
    const int fd = testnet::ConnectLoopback(port);
    const std::string request = "GET /api/v1/jobs HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nAuthorization: Bearer " + token.substr(0, token.size() - 1) +
                                "\r\nConnection: close\r\n\r\n";
    ASSERT_GT(send(fd, request.data(), request.size(), 0), 0);
    char buffer[4096];
    // MSG_WAITALL gathers data until the buffer is full or the server closes, so a status line
    // split over several packets still arrives whole. Anything past 4096 bytes is not needed.
    const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_WAITALL);
    close(fd);
    EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<size_t>(got) : 0).rfind("HTTP/1.1 200", 0), 0u);
    StopWith(serve, SIGTERM);

    ASSERT_EQ(Shell("bin/pbxhost token pms --remove --config pbxhost.toml"), 0);
    ASSERT_EQ(Shell("bin/pbxhost passwd alice --remove --config pbxhost.toml"), 0);
    EXPECT_EQ(ReadFile(users).find("[users.alice]"), std::string::npos);
    EXPECT_EQ(ReadFile(users).find("[tokens.pms]"), std::string::npos);
}

}  // namespace
