// Where alerts go, with real receivers on this machine: a webhook receiver
// of the test's own on loopback that is down, failing, slow and back (every
// alert delivered once, in order, signed, also across a restart of the
// dispatcher), a stand-in sendmail that keeps what it is given, and a
// command that reads the alert or overruns its time-out. The queue in
// front of the thread is bounded: what does not fit is counted and said.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "host/alerts/alert_dispatcher.h"
#include "host/alerts/alert_message.h"
#include "host/alerts/sendmail.h"
#include "host_test_support.h"

namespace {

using namespace pbxhost;

// Runs an AlertDispatcher against receivers that live in the test: an HTTP server on its own
// thread, and shell commands that write what they get into a temporary directory. The fixture
// prepares the settings, Start completes them and starts the dispatcher, QueueAlert hands it
// alerts, and the tests wait for a log line, a request or a file. The receiver's lists and the log
// are filled while the test runs, so they are read under a lock. A request is kept as alert id,
// signature and body, to be checked once the dispatcher has stopped.
struct Request {
    std::string alertId;
    std::string signature;
    std::string body;
};

// An HTTP receiver on 127.0.0.1: one connection at a time, each request
// answered with `status` after `delayMs`. Closed, its port refuses.
class Receiver {
public:
    ~Receiver() { Close(); }

    // The first call binds port 0 and keeps the port the system picked; later calls bind that same
    // port, so a webhook address given out earlier reaches the receiver again.
    void Listen() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int yes = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(listen(listener_, 8), 0);
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        // Close leaves the flag set, and a new thread would end at once if it were not reset
        // first.
        stop_ = false;
        thread_ = std::thread([this] { Serve(); });
    }

    // Joins before closing the socket, because Serve polls and accepts on it until the thread
    // ends. A second call finds no thread and no socket, so the destructor may follow a Close made
    // by a test.
    void Close() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        if (listener_ >= 0) {
            close(listener_);
            listener_ = -1;
        }
    }

    std::vector<Request> Requests() {
        std::lock_guard<std::mutex> guard(lock_);
        return requests_;
    }
    // The ids of the requests answered 2xx, in order.
    std::vector<std::string> Delivered() {
        std::lock_guard<std::mutex> guard(lock_);
        return delivered_;
    }

    int port = 0;
    std::atomic<int> delayMs{0};
    std::atomic<int> status{200};

private:
    // Finds a header by its exact spelling, or gives an empty string. The match starts at the line
    // break before the name, so the request line is passed over; the 4 added are that break and
    // the colon with its space. For Content-Length found at 0 the value starts at 0 + 14 + 4 = 18.
    static std::string Header(const std::string& head, const std::string& name) {
        const size_t at = head.find("\r\n" + name + ": ");
        if (at == std::string::npos) {
            return "";
        }
        const size_t start = at + name.size() + 4;
        return head.substr(start, head.find("\r\n", start) - start);
    }

    void Serve() {
        while (!stop_) {
            pollfd watch{listener_, POLLIN, 0};
            if (poll(&watch, 1, 20) <= 0) {
                continue;
            }
            const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0) {
                Answer(connection);
                close(connection);
            }
        }
    }

    // Reads one request until its head and the announced body are in, answers it, then records it.
    // A client that stays quiet for 2 seconds or hangs up early is dropped and appears in neither
    // list.
    void Answer(int connection) {
        std::string request;
        char buffer[4096];
        size_t headEnd = std::string::npos;
        size_t length = 0;
        for (;;) {
            pollfd watch{connection, POLLIN, 0};
            if (poll(&watch, 1, 2000) <= 0) {
                return;
            }
            const ssize_t got = read(connection, buffer, sizeof buffer);
            if (got <= 0) {
                return;
            }
            request.append(buffer, static_cast<size_t>(got));
            // The search covers the whole text so far, as the blank line may be split between two
            // reads. The 2 extra bytes are the line break after the last header, which Header
            // needs to find its end.
            if (headEnd == std::string::npos && (headEnd = request.find("\r\n\r\n")) != std::string::npos) {
                length = std::stoul(Header(request.substr(0, headEnd + 2), "Content-Length"));
            }
            // A head ending at 100 with a body of 50 needs 154 bytes, the 4 being the blank line.
            if (headEnd != std::string::npos && request.size() >= headEnd + 4 + length) {
                break;
            }
        }
        const std::string head = request.substr(0, headEnd + 2);
        Request seen{Header(head, "X-Pbxhost-Alert"), Header(head, "X-Pbxhost-Signature"),
                     request.substr(headEnd + 4, length)};
        // Slept without the lock, so a test can go on reading the lists. The status is read
        // afterwards and follows a change made during the delay.
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs.load()));
        const int answer = status.load();
        const std::string response =
            "HTTP/1.1 " + std::to_string(answer) + " Answer\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        const bool sent = write(connection, response.data(), response.size()) == static_cast<ssize_t>(response.size());
        std::lock_guard<std::mutex> guard(lock_);
        requests_.push_back(seen);
        // Integer division picks out the 200s: 204 gives 2, 503 gives 5. An answer that could not
        // be written whole is not counted as delivered.
        if (sent && answer / 100 == 2) {
            delivered_.push_back(seen.alertId);
        }
    }

    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex lock_;
    std::vector<Request> requests_;
    std::vector<std::string> delivered_;
};

std::mutex logLock;
void KeepLog(void* owner, int priority, const std::string& line) {
    std::lock_guard<std::mutex> guard(logLock);
    static_cast<std::vector<std::string>*>(owner)->push_back(std::to_string(priority) + " " + line);
}

// Fixed apart from id and subject, so a second call with the same id gives an equal alert to
// compare with. The cost of 50 with 2 decimals is the 0.50 EUR in the text.
Alert MakeAlert(const std::string& id, const std::string& subject = "201") {
    Alert alert;
    alert.id = id;
    alert.at = "2025-03-03 23:10:00";
    alert.rule = "premium";
    alert.severity = Severity::Critical;
    alert.subject = subject;
    alert.text = "call " + subject + " to 0900123 at 2025-03-03 23:10:00, 1:00, 0.50 EUR";
    alert.hasCall = true;
    alert.call = {"2025-03-03 23:10:00", subject, "0900123", 60, 50, 2, "EUR"};
    return alert;
}

class Dispatcher : public ::testing::Test {
protected:
    void SetUp() override {
        directory = hosttest::MakeTemporaryDirectory("pbxhost-alerts");
        ASSERT_FALSE(directory.empty());
        queueDirectory = directory + "/queue";
        AlertRule rule;
        rule.name = "premium";
        settings.rules.push_back(rule);
        settings.webhooks.push_back({"ops", "", "shared secret", 2000});
    }
    void TearDown() override {
        // Stopped before the directory with the queue files goes. Some tests have stopped it
        // already, so a second stop has to do no harm.
        StopAlertDispatcher(*dispatcher);
        std::filesystem::remove_all(directory);
    }

    // Completes the settings and starts the dispatcher. A test using the webhook must have called
    // Listen once before, or the address would carry port 0.
    void Start(const std::vector<std::string>& destinations) {
        settings.rules[0].destinations = destinations;
        settings.webhooks[0].url = "http://127.0.0.1:" + std::to_string(receiver.port) + "/hook";
        dispatcher->log = KeepLog;
        dispatcher->logOwner = &log;
        dispatcher->hostName = "pbx-test";
        dispatcher->tickMs = 20;
        dispatcher->retryMinMs = 20;
        dispatcher->retryMaxMs = 100;
        std::string error;
        ASSERT_TRUE(StartAlertDispatcher(*dispatcher, settings, queueDirectory, error)) << error;
    }

    // A fresh object carries nothing over in memory, so alerts that reappear must come from the
    // queue directory, which stays the same.
    void Restart() {
        StopAlertDispatcher(*dispatcher);
        dispatcher = std::make_unique<AlertDispatcher>();
        Start(settings.rules[0].destinations);
    }

    bool Said(const std::string& part) {
        std::lock_guard<std::mutex> guard(logLock);
        for (const std::string& line : log) {
            if (line.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    std::string directory, queueDirectory;
    AlertSettings settings;
    std::unique_ptr<AlertDispatcher> dispatcher = std::make_unique<AlertDispatcher>();
    Receiver receiver;
    // The dispatcher holds a pointer to this vector, which is destroyed before it, so the stop in
    // TearDown has to come first.
    std::vector<std::string> log;
};

TEST(WebhookSignature, IsTheHmacSha256OfTheBody) {
    // RFC 4231, test case 2.
    EXPECT_EQ(SignatureOf("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST_F(Dispatcher, AWebhookDownFailingSlowAndBackGetsEveryAlertOnceInOrder) {
    // A port that refuses: the receiver has not started yet.
    receiver.Listen();
    receiver.Close();
    Start({"journal", "webhook:ops"});
    for (const char* id : {"a1", "a2", "a3"}) {
        QueueAlert(dispatcher.get(), MakeAlert(id));
    }
    // Waiting here makes sure a delivery was refused before the receiver comes back.
    ASSERT_TRUE(hosttest::WaitFor([&] { return Said("webhook ops failed"); }));
    EXPECT_TRUE(Said("2 alert premium (critical) fired for 201: call 201 to 0900123"))
        << "the journal got it at its priority, whatever the webhook does";

    // Back, but failing for a while: each answer 503 is tried again.
    receiver.status = 503;
    receiver.Listen();
    // Requests counts those answered 503 too, while Delivered leaves them out.
    ASSERT_TRUE(hosttest::WaitFor([&] { return receiver.Requests().size() >= 3; }));
    // Slow, within the client's time-out.
    receiver.delayMs = 300;
    receiver.status = 200;
    QueueAlert(dispatcher.get(), MakeAlert("a4"));
    ASSERT_TRUE(hosttest::WaitFor([&] { return receiver.Delivered().size() == 4; }));
    receiver.delayMs = 0;
    QueueAlert(dispatcher.get(), MakeAlert("a5"));
    ASSERT_TRUE(hosttest::WaitFor([&] { return receiver.Delivered().size() == 5; }));
    StopAlertDispatcher(*dispatcher);

    EXPECT_EQ(receiver.Delivered(), (std::vector<std::string>{"a1", "a2", "a3", "a4", "a5"}));
    EXPECT_TRUE(Said("webhook ops takes alerts again"));
    // Includes the attempts answered 503, which must have been signed the same way.
    for (const Request& request : receiver.Requests()) {
        EXPECT_EQ(request.signature, "sha256=" + SignatureOf("shared secret", request.body));
        EXPECT_EQ(AlertIdOf(request.body), request.alertId);
        EXPECT_NE(request.body.find("\"host\":\"pbx-test\""), std::string::npos) << request.body;
        EXPECT_EQ(request.body.find("shared secret"), std::string::npos);
    }
    EXPECT_EQ(std::filesystem::file_size(queueDirectory + "/webhook-ops.queue"), 0U) << "emptied once delivered";
}

TEST_F(Dispatcher, WhatAWebhookDidNotTakeIsSentOnceAfterARestart) {
    receiver.Listen();
    receiver.Close();
    Start({"webhook:ops"});
    for (const char* id : {"b1", "b2", "b3"}) {
        QueueAlert(dispatcher.get(), MakeAlert(id));
    }
    ASSERT_TRUE(hosttest::WaitFor([&] { return Said("webhook ops failed"); }));
    // Stopped with three alerts undelivered, which the next dispatcher can learn of from the queue
    // directory.
    StopAlertDispatcher(*dispatcher);
    EXPECT_TRUE(receiver.Delivered().empty());

    receiver.Listen();
    Restart();
    // Checked without waiting, so the start has to log this before it returns.
    EXPECT_TRUE(Said("webhook ops: 3 alerts left by an earlier run wait"));
    QueueAlert(dispatcher.get(), MakeAlert("b4"));
    ASSERT_TRUE(hosttest::WaitFor([&] { return receiver.Delivered().size() == 4; }));
    // Once more: nothing is left to send again.
    Restart();
    QueueAlert(dispatcher.get(), MakeAlert("b5"));
    ASSERT_TRUE(hosttest::WaitFor([&] { return receiver.Delivered().size() == 5; }));
    StopAlertDispatcher(*dispatcher);
    // An alert sent again after either restart would show up here as an extra id.
    EXPECT_EQ(receiver.Delivered(), (std::vector<std::string>{"b1", "b2", "b3", "b4", "b5"}));
}

TEST_F(Dispatcher, ACommandReadsTheAlertAndOneThatOverrunsIsKilledWithWhatItStarted) {
    const std::string kept = directory + "/command-input";
    const std::string pidFile = directory + "/sleeper";
    settings.commands.push_back({"keep", {"/bin/sh", "-c", "cat > " + kept}, 5000});
    // The shell puts sleep in the background, notes its process id and waits, so killing the shell
    // alone would leave sleep running for 30 seconds.
    settings.commands.push_back({"stuck", {"/bin/sh", "-c", "sleep 30 & echo $! > " + pidFile + "; wait"}, 300});
    Start({"command:keep", "command:stuck"});
    QueueAlert(dispatcher.get(), MakeAlert("c1"));
    ASSERT_TRUE(hosttest::WaitFor([&] { return Said("command stuck failed: killed after the 300 ms time-out"); }));
    const std::string input = hosttest::ReadFile(kept);
    EXPECT_EQ(input, AlertJson(MakeAlert("c1"), "pbx-test") + "\n");
    const pid_t sleeper = std::stoi(hosttest::ReadFile(pidFile));
    // Gone, or a zombie its new parent has not reaped yet.
    const auto ended = [sleeper] {
        const std::string stat = hosttest::ReadFile("/proc/" + std::to_string(sleeper) + "/stat");
        // The process name may hold parentheses itself, so the last one marks its end, and the
        // state letter follows: in "4711 (sleep) Z 1" the bracket is at 11 and ") Z" means a
        // zombie.
        const size_t name = stat.rfind(')');
        return stat.empty() || (name != std::string::npos && stat.compare(name, 3, ") Z") == 0);
    };
    EXPECT_TRUE(hosttest::WaitFor(ended)) << "its process group went with it";
}

TEST_F(Dispatcher, MailGoesThroughSendmailWithItsHeaders) {
    const std::string kept = directory + "/mail";
    const std::string sendmail = directory + "/sendmail";
    hosttest::WriteFile(sendmail, "#!/bin/sh\necho \"$@\" > " + kept + ".arguments\ncat > " + kept + "\n", 0700);
    settings.mail.sendmail = sendmail;
    settings.mail.from = "PBX <pbx@example.org>";
    settings.mail.recipients.push_back({"ops", {"ops@example.org", "night@example.org"}});
    Start({"mail:ops"});
    QueueAlert(dispatcher.get(), MakeAlert("m1"));
    // Nothing waits for the mail first, so the stop has to carry out the alert still queued.
    StopAlertDispatcher(*dispatcher);
    // -t takes the recipients from the headers, and -oi keeps a line with a lone dot from ending
    // the mail.
    EXPECT_EQ(hosttest::ReadFile(kept + ".arguments"), "-t -oi\n");
    const std::string mail = hosttest::ReadFile(kept);
    for (const char* header :
         {"From: PBX <pbx@example.org>\n", "To: ops@example.org, night@example.org\n",
          "Subject: [pbxhost critical] premium fired: 201\n", "Content-Type: text/plain; charset=utf-8\n",
          "MIME-Version: 1.0\n", "\nDate: ", "\nMessage-ID: <"}) {
        EXPECT_NE(mail.find(header), std::string::npos) << header << "\n" << mail;
    }
    EXPECT_NE(mail.find("\n\ncall 201 to 0900123"), std::string::npos) << mail;
}

TEST_F(Dispatcher, AFullQueueDropsWhatDoesNotFitAndSaysSo) {
    const std::string started = directory + "/started";
    settings.commands.push_back({"slow", {"/bin/sh", "-c", "touch " + started + "; sleep 0.3"}, 5000});
    dispatcher->queueLimit = 3;
    Start({"command:slow"});
    QueueAlert(dispatcher.get(), MakeAlert("q0"));
    // Once the file exists the thread is busy with q0 and the queue is empty, so of the next five
    // alerts three fit and two are dropped.
    ASSERT_TRUE(hosttest::WaitFor([&] { return std::filesystem::exists(started); }));
    for (int index = 1; index <= 5; ++index) {
        QueueAlert(dispatcher.get(), MakeAlert("q" + std::to_string(index)));
    }
    {
        std::lock_guard<std::mutex> guard(dispatcher->lock);
        EXPECT_EQ(dispatcher->dropped, 2) << "three wait while the thread runs the command";
    }
    ASSERT_TRUE(hosttest::WaitFor([&] { return Said("2 alerts found the alert queue full (3) and were dropped"); }));
}

TEST_F(Dispatcher, TheReportMailIsMultipartWithTheCsvAttached) {
    const std::string kept = directory + "/mail";
    const std::string sendmail = directory + "/sendmail";
    hosttest::WriteFile(sendmail, "#!/bin/sh\ncat > " + kept + "\n", 0700);
    MailSettings mail;
    mail.sendmail = sendmail;
    mail.recipients.push_back({"accounts", {"accounts@example.org"}});
    // The quoted comma and the CRLF line ends show whether the attachment arrives byte for byte.
    const std::string csv = "calling,calls,cost\r\n201,3,\"1,50\"\r\n";
    std::string error;
    ASSERT_TRUE(
        SendReportMail(mail, "accounts", "pbxhost report 2025-03", "the table\n", "report-2025-03.csv", csv, error))
        << error;
    const std::string message = hosttest::ReadFile(kept);
    const size_t boundaryAt = message.find("boundary=\"");
    ASSERT_NE(boundaryAt, std::string::npos) << message;
    // The marker with its quote is 10 characters long; the text from there to the next quote is
    // the boundary.
    const std::string boundary = message.substr(boundaryAt + 10, message.find('"', boundaryAt + 10) - boundaryAt - 10);
    EXPECT_NE(message.find("To: accounts@example.org\n"), std::string::npos);
    EXPECT_EQ(message.find("From:"), std::string::npos) << "no From: sendmail fills it";
    const size_t attachment = message.find("Content-Disposition: attachment; filename=\"report-2025-03.csv\"");
    ASSERT_NE(attachment, std::string::npos) << message;
    // The first blank line after the part's header starts its content, and the boundary with two
    // dashes on either side ends the message.
    const size_t start = message.find("\n\n", attachment) + 2;
    const size_t end = message.find("--" + boundary + "--", start);
    ASSERT_NE(end, std::string::npos) << message;
    EXPECT_EQ(hosttest::DecodeBase64(message.substr(start, end - start)), csv);

    EXPECT_FALSE(SendReportMail(mail, "boss", "s", "t", "r.csv", csv, error));
    EXPECT_NE(error.find("no mail recipients named 'boss'"), std::string::npos) << error;
    mail.sendmail = directory + "/missing-sendmail";
    EXPECT_FALSE(SendReportMail(mail, "accounts", "s", "t", "r.csv", csv, error));
    EXPECT_NE(error.find("cannot run"), std::string::npos) << error;
}

// A line break would begin a new header, so it becomes a space and the Bcc stays part of the text.
// The third case is 13 bytes in UTF-8, 7 plain ones and three letters of 2 each, which makes 20
// characters of base64 in the encoded word.
TEST(MailHeaders, TextOutsideAsciiIsEncodedAndNoLineBreakGetsThrough) {
    EXPECT_EQ(HeaderText("plain text"), "plain text");
    EXPECT_EQ(HeaderText("a\nBcc: all@example.org"), "a Bcc: all@example.org");
    EXPECT_EQ(HeaderText("Zagreb čćž"), "=?UTF-8?B?WmFncmViIMSNxIfFvg==?=");
}

}  // namespace
