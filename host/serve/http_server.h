// The console's HTTP server: cpp-httplib parses the requests and writes
// the answers; this server owns the connections around it, because the
// library bounds each read and write but not a whole request:
//
// - a fixed number of worker threads, and at most max_connections open
//   connections (those waiting for a worker included); one more is
//   answered 503 at once and closed;
// - a request's head and body must arrive within request_seconds of its
//   first byte and hold at most max_request_bytes (408, 431 or 413
//   otherwise), and its answer must be sent within answer_seconds, so a
//   client that sends or reads a byte a second holds a worker for that long
//   at most;
// - an idle kept-alive connection is closed after a few seconds, and at
//   once when another connection waits for a worker;
// - the stop descriptor ends every wait at once, so Stop returns within a
//   fraction of a second.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "host/serve/web_request.h"

namespace pbxhost {

struct HttpLimits {
    int workers = 8;
    int maxConnections = 64;
    int requestSeconds = 5;
    int answerSeconds = 60;
    int maxRequestBytes = 65536;
    int keepAliveIdleMs = 5000;
};

struct HttpServerSetup {
    std::string address = "127.0.0.1";
    int port = 8080;             // 0: any free port (the tests)
    std::string tlsCertificate;  // both empty: plain HTTP
    std::string tlsKey;
    HttpLimits limits;
    int stopDescriptor = -1;  // readable once the server must stop
    // Headers every answer carries, the library's own error answers too.
    std::vector<std::pair<std::string, std::string>> headers;
    // Told the status of every answer, the server's own refusals too.
    std::function<void(int status)> onAnswer;
};

class HttpServer {
public:
    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and starts serving on threads of its own; false with a message.
    bool Start(const HttpServerSetup& setup, const WebHandler& handler, std::string& error);
    // The port it listens on.
    int Port() const;
    // Stops accepting, ends every connection and joins the threads.
    void Stop();

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

}  // namespace pbxhost
