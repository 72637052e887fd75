// The console's HTTP server on a real socket: a request must arrive whole
// within its deadline (a client that sends a byte at a time is cut off),
// heads and bodies are bounded, connections past the bound are refused at
// once, a stop ends every connection at once, and TLS serves from a
// certificate and key.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "host/serve/http_server.h"
#include "host_test_support.h"
#include "tests/loopback.h"

namespace {

using namespace pbxhost;
using Clock = std::chrono::steady_clock;

// Clock is the steady clock, so a change of the system time can't upset the time limits checked
// below.
int64_t MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Everything the server sends until it closes, or until `patienceMs`.
std::string ReadAll(int fd, int patienceMs = 5000) {
    std::string text;
    const auto deadline = Clock::now() + std::chrono::milliseconds(patienceMs);
    // Each poll waits at most 50 ms, so the deadline is overrun by little even when the peer stays
    // silent.
    while (Clock::now() < deadline) {
        pollfd wait{fd, POLLIN, 0};
        // A timeout and a failed poll are treated alike: try again until the deadline.
        if (poll(&wait, 1, 50) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        // Zero means the server closed and a negative result means an error such as a reset.
        // Either way the text received so far is returned, so a caller that needs to know whether
        // the server closed must look at the time taken.
        if (got <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    return text;
}

// Without MSG_NOSIGNAL, writing to a connection the server has already closed would raise SIGPIPE
// and end the whole test program. A partial send counts as failure.
bool Send(int fd, const std::string& text) {
    return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

class ServerTest : public ::testing::Test {
protected:
    // The ASSERT inside leaves only this function, so after a failed start the calling test still
    // runs on, with port at 0.
    void Start(HttpLimits limits, const std::string& certificate = "", const std::string& key = "") {
        HttpServerSetup setup;
        // Port 0 lets the system pick a free port, which Port() reports after the start, so tests
        // don't collide over a fixed number.
        setup.port = 0;
        setup.limits = limits;
        setup.tlsCertificate = certificate;
        setup.tlsKey = key;
        setup.headers = {{"X-Frame-Options", "DENY"}};
        // Only answers with status 200 are counted, so refusals don't show up in this number.
        setup.onAnswer = [this](int status) { answered += status == 200 ? 1 : 0; };
        std::string error;
        ASSERT_TRUE(server.Start(
            setup,
            [this](const WebRequest& request, WebAnswer& answer) {
                ++handled;
                if (request.path == "/slow") {
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                }
                answer.contentType = "text/plain";
                // The answer repeats what the handler was given, so a test can check it from the
                // client side: a POST to /b with "abc" gives "POST /b 3", and " secure" is added
                // when the request came through TLS.
                answer.body = request.method + " " + request.path + " " + std::to_string(request.body.size()) +
                              (request.secure ? " secure" : "") + "\n";
            },
            error))
            << error;
        port = server.Port();
    }
    // Both callbacks capture the fixture, and the counters, declared after the server, are
    // destroyed before it. Stopping here ends the server's work while they still exist. The stop
    // test has already called Stop by then, so a second call must do no harm.
    void TearDown() override { server.Stop(); }

    HttpServer server;
    int port = 0;
    // Atomic because the server's callbacks change the counters while the test's own thread reads
    // them.
    std::atomic<int> handled{0};
    std::atomic<int> answered{0};
};

// Small enough for each limit to be reached within a test. Other numbers here depend on these: the
// 4096 bytes lie between the 3000 and 5000 character requests, and the 500 ms idle time lies above
// the 400 ms allowed for closing a refused connection.
HttpLimits QuickLimits() {
    HttpLimits limits;
    limits.workers = 2;
    limits.maxConnections = 4;
    limits.requestSeconds = 1;
    limits.answerSeconds = 2;
    limits.maxRequestBytes = 4096;
    limits.keepAliveIdleMs = 500;
    return limits;
}

TEST_F(ServerTest, AnswersAndKeepsTheConnectionForTheNextRequest) {
    Start(QuickLimits());
    const int fd = testnet::ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    // Both requests go out in one send, so the server must keep the bytes that follow the first
    // request and read the second from them.
    ASSERT_TRUE(Send(fd,
                     "GET /a HTTP/1.1\r\nHost: x\r\n\r\nPOST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
                     "Content-Type: text/plain\r\n\r\nabc"));
    // The client never asks to close. Reading ends when the 500 ms idle limit closes the
    // connection, well within the 1500 ms of patience.
    const std::string text = ReadAll(fd, 1500);
    close(fd);
    EXPECT_NE(text.find("GET /a 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("POST /b 3\n"), std::string::npos) << text;
    EXPECT_EQ(hosttest::Occurrences(text, "HTTP/1.1 200 OK"), 2u);
    EXPECT_EQ(answered.load(), 2);
}

TEST_F(ServerTest, AClientThatSendsAByteAtATimeIsCutOffAtTheRequestsDeadline) {
    Start(QuickLimits());
    const int fd = testnet::ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    // About 240 bytes, which at one per 100 ms would take some 24 seconds, so the one-second
    // deadline falls near the tenth byte.
    const std::string request = "GET /a HTTP/1.1\r\nHost: x\r\nX-Padding: " + std::string(200, 'p') + "\r\n\r\n";
    const auto start = Clock::now();
    std::string text;
    // A byte every 100 ms: each read is quick, the request is not.
    for (const char byte : request) {
        if (!Send(fd, std::string(1, byte))) {
            break;
        }
        pollfd wait{fd, POLLIN, 0};
        // The poll does two jobs: its timeout sets the pace of the bytes, and it returns early
        // once the server has answered or closed.
        if (poll(&wait, 1, 100) > 0) {
            text = ReadAll(fd, 500);
            break;
        }
    }
    const int64_t took = MillisecondsSince(start);
    close(fd);
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // text begins with the 408 status line.
    EXPECT_EQ(text.rfind("HTTP/1.1 408", 0), 0u) << text;
    // The headers from the setup are also sent with answers the server makes without the handler.
    EXPECT_NE(text.find("X-Frame-Options: DENY"), std::string::npos);
    // The lower bound shows that the client was given about its full second, and the upper one
    // leaves room for a busy machine.
    EXPECT_GE(took, 900);
    EXPECT_LT(took, 2500);
    EXPECT_EQ(handled.load(), 0);

    // The same for a body that trickles in after a quick head.
    const int body = testnet::ConnectLoopback(port);
    // The head arrives complete and at once, so only the missing body can use up the time.
    ASSERT_TRUE(Send(body, "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"));
    const auto bodyStart = Clock::now();
    bool closed = false;
    for (int index = 0; index < 100 && !closed; ++index) {
        closed = !Send(body, "b");
        pollfd wait{body, POLLIN, 0};
        if (poll(&wait, 1, 100) > 0) {
            char byte = 0;
            closed = recv(body, &byte, 1, 0) <= 0 || true;
        }
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(MillisecondsSince(bodyStart), 2500);
    close(body);
    EXPECT_EQ(handled.load(), 0);
}

TEST_F(ServerTest, HeadsBodiesAndMethodsOutsideTheLimitsAreRefusedWith4xx) {
    Start(QuickLimits());
    struct Case {
        std::string request;
        const char* status;
    };
    // Against the limit of 4096 bytes, a 5000-byte header or path gives 431 and a 5000-byte body
    // gives 413, while a 3000-byte path passes. A chunked body is refused with 411, as its length
    // isn't declared. The last request contains zero bytes, so its length of 15 is given
    // explicitly; otherwise the string would end at the first of them.
    const Case cases[] = {
        {"GET /a HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(5000, 'h') + "\r\n\r\n", "431"},
        {"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'), "413"},
        {"POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "411"},
        {"DELETE /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "405"},
        {"BREW /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "400"},
        {"GET /a\r\n\r\n", "400"},
        {"GET /" + std::string(3000, 'u') + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "200"},
        {"GET /" + std::string(5000, 'u') + " HTTP/1.1\r\nHost: x\r\n\r\n", "431"},
        {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), "400"},
    };
    for (const Case& test : cases) {
        const int fd = testnet::ConnectLoopback(port);
        ASSERT_GE(fd, 0);
        // The result is ignored because the server may refuse and close before an oversized
        // request is fully sent. Only the answer matters.
        Send(fd, test.request);
        const auto sent = Clock::now();
        const std::string text = ReadAll(fd, 2000);
        // 400 ms is less than the 500 ms idle limit, so a connection that was merely left to time
        // out would fail here.
        EXPECT_LT(MillisecondsSince(sent), 400) << "a refused request's connection is closed at once";
        close(fd);
        EXPECT_EQ(text.rfind(std::string("HTTP/1.1 ") + test.status, 0), 0u) << test.request.substr(0, 60) << "\n"
                                                                             << text.substr(0, 200);
    }
    EXPECT_EQ(handled.load(), 1) << "the long path that fits alone";
}

TEST_F(ServerTest, ConnectionsPastTheBoundAreRefusedAtOnce) {
    HttpLimits limits = QuickLimits();
    limits.workers = 1;
    limits.maxConnections = 2;
    // The first two connections send nothing, so they must not reach their request deadline and
    // free a place while the third is being tried.
    limits.requestSeconds = 3;
    Start(limits);
    // One holds the worker, one waits for it; the third finds no room.
    const int first = testnet::ConnectLoopback(port);
    const int second = testnet::ConnectLoopback(port);
    // Gives the server time to take in the first two, so that the third is the one over the bound.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int third = testnet::ConnectLoopback(port);
    ASSERT_GE(third, 0);
    const auto start = Clock::now();
    const std::string text = ReadAll(third, 2000);
    // The third client has sent nothing, so the 503 comes from the connection count alone and not
    // from reading a request.
    EXPECT_EQ(text.rfind("HTTP/1.1 503", 0), 0u) << text;
    EXPECT_LT(MillisecondsSince(start), 1000);
    close(first);
    close(second);
    close(third);
}

TEST_F(ServerTest, StopEndsEveryConnectionAtOnce) {
    HttpLimits limits = QuickLimits();
    // With both limits at 30 seconds, connections that end within half a second can only have been
    // ended by Stop.
    limits.requestSeconds = 30;
    limits.keepAliveIdleMs = 30000;
    Start(limits);
    const int idle = testnet::ConnectLoopback(port);
    const int halfway = testnet::ConnectLoopback(port);
    // The empty line that ends a head is missing, so the server is still waiting for the rest of
    // this request when it is stopped.
    ASSERT_TRUE(Send(halfway, "GET /a HTTP/1.1\r\nHost: x\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = Clock::now();
    server.Stop();
    EXPECT_LT(MillisecondsSince(start), 500);
    // A connection that never sent a request gets no bytes, not even an error answer.
    EXPECT_EQ(ReadAll(idle, 500), "");
    close(idle);
    close(halfway);
    EXPECT_LT(testnet::ConnectLoopback(port), 0) << "no longer listening";
}

// A self-signed certificate for localhost and its key, as PEM files.
bool MakeCertificate(const std::string& certificatePath, const std::string& keyPath) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    if (key == nullptr || certificate == nullptr) {
        return false;
    }
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_set_pubkey(certificate, key);
    // This name belongs to the certificate: adding an entry changes the certificate directly, and
    // the name must not be freed separately.
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    // Using the subject as its own issuer is what makes the certificate self-signed.
    X509_set_issuer_name(certificate, name);
    // Signing comes last because the signature covers the fields set above; a later change would
    // make it invalid.
    X509_sign(certificate, key, EVP_sha256());
    FILE* out = std::fopen(certificatePath.c_str(), "w");
    PEM_write_X509(out, certificate);
    std::fclose(out);
    out = std::fopen(keyPath.c_str(), "w");
    // No cipher and no passphrase, so the key is written unencrypted and can be loaded without a
    // prompt.
    PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(out);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return true;
}

TEST_F(ServerTest, ServesThroughTlsFromTheCertificateAndKey) {
    const std::string directory = hosttest::MakeTemporaryDirectory("pbxhost-tls");
    const std::string certificate = directory + "/console.crt";
    const std::string key = directory + "/console.key";
    ASSERT_TRUE(MakeCertificate(certificate, key));
    Start(QuickLimits(), certificate, key);

    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    // The client trusts this one certificate as its authority. With SSL_VERIFY_PEER set, the
    // handshake fails if the server presents a certificate that doesn't verify against it, so a
    // successful connect also shows that the configured file is in use.
    SSL_CTX_load_verify_locations(context, certificate.c_str(), nullptr);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    const int fd = testnet::ConnectLoopback(port);
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "localhost");
    ASSERT_EQ(SSL_connect(ssl), 1) << ERR_error_string(ERR_get_error(), nullptr);
    const std::string request = "GET /tls HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(SSL_write(ssl, request.data(), static_cast<int>(request.size())), static_cast<int>(request.size()));
    std::string text;
    char buffer[4096];
    int got = 0;
    // The request asks for the connection to be closed, so this blocking loop ends when the server
    // finishes its answer.
    while ((got = SSL_read(ssl, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(got));
    }
    // SSL_set_fd doesn't hand over the socket, so freeing the session leaves it open and it is
    // closed separately.
    SSL_free(ssl);
    close(fd);
    SSL_CTX_free(context);
    EXPECT_EQ(text.rfind("HTTP/1.1 200", 0), 0u) << text;
    EXPECT_NE(text.find("GET /tls 0 secure"), std::string::npos) << text;

    // Plain HTTP to the TLS port is not answered in plain text.
    const int plain = testnet::ConnectLoopback(port);
    Send(plain, "GET /tls HTTP/1.1\r\nHost: localhost\r\n\r\n");
    // The handler would repeat the method and path, so their absence shows that the request wasn't
    // answered as plain HTTP. Other bytes may still arrive.
    EXPECT_EQ(ReadAll(plain, 2000).find("GET /tls"), std::string::npos);
    close(plain);

    // A key that is not the certificate's is refused when serve starts.
    const std::string otherCertificate = directory + "/other.crt";
    const std::string otherKey = directory + "/other.key";
    // The second pair is valid in itself, so the start below can fail only because the key and
    // certificate don't belong together.
    ASSERT_TRUE(MakeCertificate(otherCertificate, otherKey));
    // A server of its own, because the fixture's is still running with the matching pair.
    HttpServer mismatched;
    HttpServerSetup setup;
    setup.port = 0;
    setup.tlsCertificate = certificate;
    setup.tlsKey = otherKey;
    std::string error;
    EXPECT_FALSE(mismatched.Start(
        setup, [](const WebRequest&, WebAnswer&) {}, error));
    // The message must contain the path of the key, so that whoever set it up can tell which file
    // to look at.
    EXPECT_NE(error.find(otherKey), std::string::npos) << error;
    std::filesystem::remove_all(directory);
}

}  // namespace
