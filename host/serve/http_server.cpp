#include "host/serve/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <httplib.h>

#include "host/serve/channel.h"

namespace pbxhost {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Requests a kept-alive connection serves before it is closed.
constexpr size_t kRequestsPerConnection = 100;

// The status of the answer this thread wrote last.
thread_local int lastStatus = 0;

// Set on the listening thread while it closes a connection it has no room for.
thread_local bool connectionRefused = false;

// The library's task queue: a fixed number of workers and a bounded count
// of open connections. A connection past the bound is not queued: the
// listening thread answers it itself, at once, and closes it.
class WorkerPool : public httplib::TaskQueue {
public:
    WorkerPool(int workers, int maxConnections) : maxConnections_(maxConnections) {
        for (int index = 0; index < workers; ++index) {
            threads_.emplace_back([this] { Work(); });
        }
    }
    ~WorkerPool() override { Join(); }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void enqueue(std::function<void()> task) override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (stopping_ || open_ >= maxConnections_) {
            lock.unlock();
            connectionRefused = true;
            task();
            connectionRefused = false;
            return;
        }
        ++open_;
        waiting_.push_back(std::move(task));
        ready_.notify_one();
    }

    void shutdown() override { Join(); }

    bool OthersWaiting() {
        std::lock_guard<std::mutex> lock(mutex_);
        return !waiting_.empty();
    }

private:
    void Join() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        for (std::thread& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }

    void Work() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
                if (waiting_.empty()) {
                    return;
                }
                task = std::move(waiting_.front());
                waiting_.pop_front();
            }
            task();
            std::lock_guard<std::mutex> lock(mutex_);
            --open_;
        }
    }

    const int maxConnections_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> waiting_;
    std::vector<std::thread> threads_;
    int open_ = 0;
    bool stopping_ = false;
};

// What reading a request's head came to.
enum class HeadRead { Complete, Closed, TooLarge, Late };

// A connection as the library reads and writes it. The bytes read past one
// request's end (a pipelined next request) stay for the next.
class ConnectionStream : public httplib::Stream {
public:
    ConnectionStream(Channel& channel, const HttpLimits& limits) : channel_(channel), limits_(limits) {}

    // Starts a request: its deadline and its allowance of bytes count from now.
    void BeginRequest() {
        readDeadline_ = ChannelClock::now() + seconds(limits_.requestSeconds);
        writeDeadline_.reset();
        // The library limits the body to max_request_bytes and answers 413; this
        // bound holds for a body whose length is not given ahead.
        allowance_ = static_cast<int64_t>(limits_.maxRequestBytes) * 2;
    }

    // Reads until the head's blank line is buffered.
    HeadRead ReadHead() {
        size_t scanned = position_;
        for (;;) {
            for (; scanned < buffer_.size(); ++scanned) {
                if (buffer_[scanned] == '\n' && scanned > position_ &&
                    (buffer_[scanned - 1] == '\n' ||
                     (buffer_[scanned - 1] == '\r' && scanned - 1 > position_ && buffer_[scanned - 2] == '\n'))) {
                    return HeadRead::Complete;
                }
            }
            if (buffer_.size() - position_ >= static_cast<size_t>(limits_.maxRequestBytes)) {
                return HeadRead::TooLarge;
            }
            char piece[4096];
            const ssize_t got = channel_.Read(piece, sizeof piece, readDeadline_);
            if (got == 0) {
                return HeadRead::Closed;
            }
            if (got < 0) {
                return ChannelClock::now() >= readDeadline_ ? HeadRead::Late : HeadRead::Closed;
            }
            if (position_ > 0 && position_ == buffer_.size()) {
                buffer_.clear();
                scanned = position_ = 0;
            }
            buffer_.append(piece, static_cast<size_t>(got));
            allowance_ -= got;
        }
    }

    bool HasBuffered() const { return position_ < buffer_.size(); }
    bool ReadLate() const { return ChannelClock::now() >= readDeadline_; }

    bool is_readable() const override { return HasBuffered() || channel_.WaitReadable(readDeadline_); }
    bool is_writable() const override { return !writeDeadline_ || ChannelClock::now() < *writeDeadline_; }

    ssize_t read(char* bytes, size_t size) override {
        if (HasBuffered()) {
            const size_t taken = std::min(size, buffer_.size() - position_);
            std::memcpy(bytes, buffer_.data() + position_, taken);
            position_ += taken;
            return static_cast<ssize_t>(taken);
        }
        if (allowance_ <= 0) {
            return -1;
        }
        const ssize_t got = channel_.Read(bytes, std::min(size, static_cast<size_t>(allowance_)), readDeadline_);
        allowance_ -= got > 0 ? got : 0;
        return got;
    }

    ssize_t write(const char* bytes, size_t size) override {
        if (!writeDeadline_) {
            writeDeadline_ = ChannelClock::now() + seconds(limits_.answerSeconds);
        }
        return channel_.Write(bytes, size, *writeDeadline_);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { Address(true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { Address(false, ip, port); }
    socket_t socket() const override { return channel_.socket(); }

private:
    void Address(bool remote, std::string& ip, int& port) const {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        auto* generic = reinterpret_cast<sockaddr*>(&address);
        const int got = remote ? getpeername(channel_.socket(), generic, &length)
                               : getsockname(channel_.socket(), generic, &length);
        ip.clear();
        port = -1;
        if (got != 0) {
            return;
        }
        char text[INET6_ADDRSTRLEN] = "";
        if (address.ss_family == AF_INET) {
            const auto* four = reinterpret_cast<const sockaddr_in*>(&address);
            inet_ntop(AF_INET, &four->sin_addr, text, sizeof text);
            port = ntohs(four->sin_port);
        } else if (address.ss_family == AF_INET6) {
            const auto* six = reinterpret_cast<const sockaddr_in6*>(&address);
            inet_ntop(AF_INET6, &six->sin6_addr, text, sizeof text);
            port = ntohs(six->sin6_port);
        }
        ip = text;
    }

    Channel& channel_;
    const HttpLimits& limits_;
    std::string buffer_;
    size_t position_ = 0;
    int64_t allowance_ = 0;
    ChannelClock::time_point readDeadline_{};
    std::optional<ChannelClock::time_point> writeDeadline_;
};

// A short answer the server gives by itself, before the library sees the request.
void AnswerAtOnce(Channel& channel, int status, const char* reason, const HttpServerSetup& setup) {
    if (setup.onAnswer) {
        setup.onAnswer(status);
    }
    const auto& headers = setup.headers;
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    for (const auto& [name, value] : headers) {
        text.append(name).append(": ").append(value).append("\r\n");
    }
    const std::string body = std::string(reason) + "\n";
    text += "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body;
    channel.Write(text.data(), text.size(), ChannelClock::now() + milliseconds(500));
}

// The library's server with the connections handled here.
class LibraryServer : public httplib::Server {
public:
    LibraryServer(const HttpServerSetup& setup, SSL_CTX* tls, int stopDescriptor)
        : setup_(setup), tls_(tls), stop_(stopDescriptor) {
        new_task_queue = [this] {
            auto* pool = new WorkerPool(setup_.limits.workers, setup_.limits.maxConnections);
            pool_ = pool;
            return pool;
        };
        set_payload_max_length(static_cast<size_t>(setup_.limits.maxRequestBytes));
    }

    // The listening socket's backlog, which the library fixes at 5: a burst
    // of connections would otherwise wait a second for their retransmission.
    void WidenBacklog() { ::listen(svr_sock_, 128); }

private:
    bool process_and_close_socket(socket_t socket) override {
        {
            Channel channel(socket, connectionRefused ? nullptr : tls_, stop_);
            if (connectionRefused) {
                // Over TLS the client would not understand a plain answer: it is only closed.
                if (tls_ == nullptr) {
                    AnswerAtOnce(channel, 503, "Service Unavailable", setup_);
                }
            } else {
                Serve(channel);
            }
            // A close with bytes left unread would reset the connection and could
            // lose the answer on its way (a 408 to a client still sending): the
            // sending side is closed first, and what still comes is read away
            // for a moment.
            ::shutdown(socket, SHUT_WR);
            char discard[4096];
            const auto lingerEnd = ChannelClock::now() + milliseconds(200);
            while (channel.Read(discard, sizeof discard, lingerEnd) > 0) {}
        }
        ::close(socket);
        return true;
    }

    void Serve(Channel& channel) {
        if (!channel.Handshake(ChannelClock::now() + seconds(setup_.limits.requestSeconds))) {
            return;
        }
        ConnectionStream stream(channel, setup_.limits);
        for (size_t served = 0; served < kRequestsPerConnection; ++served) {
            const bool first = served == 0;
            // The next request's first byte: within the request's time for the
            // first, within the idle time of a kept-alive connection after it.
            const auto idle = first ? milliseconds(seconds(setup_.limits.requestSeconds))
                                    : milliseconds(setup_.limits.keepAliveIdleMs);
            if (!stream.HasBuffered() && !channel.WaitReadable(ChannelClock::now() + idle)) {
                break;
            }
            stream.BeginRequest();
            const HeadRead head = stream.ReadHead();
            if (head == HeadRead::TooLarge) {
                AnswerAtOnce(channel, 431, "Request Header Fields Too Large", setup_);
                break;
            }
            if (head == HeadRead::Late) {
                AnswerAtOnce(channel, 408, "Request Timeout", setup_);
                break;
            }
            if (head == HeadRead::Closed) {
                break;
            }
            // A connection that others wait for is not kept.
            const bool closeAfter =
                (pool_ != nullptr && pool_->OthersWaiting()) || served + 1 == kRequestsPerConnection;
            bool closedByClient = false;
            lastStatus = 0;
            const bool answered = process_request(stream, closeAfter, closedByClient, nullptr);
            // After a refusal the rest of what the client sent cannot be trusted
            // to start a request (a body left unread, a broken head): it is not read.
            if (!answered || closedByClient || closeAfter || lastStatus >= 400) {
                break;
            }
        }
        channel.Finish();
    }

    const HttpServerSetup& setup_;
    SSL_CTX* tls_;
    int stop_;
    WorkerPool* pool_ = nullptr;
};

bool IsAllowedMethod(const std::string& method) { return method == "GET" || method == "HEAD" || method == "POST"; }

WebRequest ToWebRequest(const httplib::Request& request, bool secure) {
    WebRequest web;
    web.method = request.method;
    const size_t question = request.target.find('?');
    web.path = request.target.substr(0, question);
    web.query = question == std::string::npos ? std::string() : request.target.substr(question + 1);
    for (const auto& [name, value] : request.headers) {
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char character) { return static_cast<char>(std::tolower(character)); });
        // The library's own notes of the addresses, which a client could send too.
        if (lower == "remote_addr" || lower == "remote_port" || lower == "local_addr" || lower == "local_port") {
            continue;
        }
        web.headers.emplace_back(lower, value);
    }
    web.body = request.body;
    web.peerAddress = request.remote_addr;
    web.secure = secure;
    return web;
}

void ToLibraryResponse(WebAnswer& answer, httplib::Response& response) {
    response.status = answer.status;
    for (const auto& [name, value] : answer.headers) {
        response.set_header(name, value);
    }
    if (answer.stream) {
        auto produce = std::move(answer.stream);
        response.set_chunked_content_provider(answer.contentType, [produce](size_t, httplib::DataSink& sink) {
            produce([&sink](const char* bytes, size_t size) { return sink.is_writable() && sink.write(bytes, size); });
            sink.done();
            return true;
        });
        return;
    }
    // A large body is handed over without a copy.
    if (answer.status < 300 && answer.body.size() > size_t{64} * 1024) {
        auto body = std::make_shared<std::string>(std::move(answer.body));
        response.set_content_provider(body->size(), answer.contentType,
                                      [body](size_t offset, size_t length, httplib::DataSink& sink) {
                                          return sink.write(body->data() + offset, length);
                                      });
        return;
    }
    response.set_content(answer.body, answer.contentType);
}

const char* ReasonOf(int status) {
    switch (status) {
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 411:
        return "Length Required";
    case 413:
        return "Payload Too Large";
    case 414:
        return "URI Too Long";
    case 416:
        return "Range Not Satisfiable";
    default:
        return status >= 500 ? "Server Error" : "Refused";
    }
}

// Raises the limit of open files to what max_connections needs, when the
// hard limit allows; false when it cannot.
bool EnoughDescriptors(int maxConnections, std::string& error) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return true;
    }
    const rlim_t needed = static_cast<rlim_t>(maxConnections) + 64;
    if (limit.rlim_cur >= needed) {
        return true;
    }
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) {
        error = "serve.max_connections " + std::to_string(maxConnections) + " needs " + std::to_string(needed) +
                " open files, more than this process may have (" + std::to_string(limit.rlim_max) + ")";
        return false;
    }
    limit.rlim_cur = needed;
    setrlimit(RLIMIT_NOFILE, &limit);
    return true;
}

}  // namespace

struct HttpServer::Parts {
    HttpServerSetup setup;
    SSL_CTX* tls = nullptr;
    int stopRead = -1;
    int stopWrite = -1;
    std::unique_ptr<LibraryServer> library;
    std::thread listener;
    int port = 0;
};

HttpServer::HttpServer() : parts_(std::make_unique<Parts>()) {}

HttpServer::~HttpServer() { Stop(); }

bool HttpServer::Start(const HttpServerSetup& setup, const WebHandler& handler, std::string& error) {
    Parts& parts = *parts_;
    parts.setup = setup;
    if (!EnoughDescriptors(setup.limits.maxConnections, error)) {
        return false;
    }
    if (!setup.tlsCertificate.empty()) {
        parts.tls = MakeTlsContext(setup.tlsCertificate, setup.tlsKey, error);
        if (parts.tls == nullptr) {
            return false;
        }
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = std::string("cannot make the server's stop pipe: ") + std::strerror(errno);
        return false;
    }
    parts.stopRead = ends[0];
    parts.stopWrite = ends[1];
    parts.library = std::make_unique<LibraryServer>(parts.setup, parts.tls, parts.stopRead);
    LibraryServer& library = *parts.library;
    library.set_keep_alive_max_count(kRequestsPerConnection);
    library.set_keep_alive_timeout(setup.limits.keepAliveIdleMs / 1000);
    auto told = setup.onAnswer;
    library.set_logger([told](const httplib::Request&, const httplib::Response& response) {
        lastStatus = response.status;
        if (told) {
            told(response.status);
        }
    });
    const bool secure = parts.tls != nullptr;
    auto serve = [handler, secure](const httplib::Request& request, httplib::Response& response) {
        WebAnswer answer;
        handler(ToWebRequest(request, secure), answer);
        ToLibraryResponse(answer, response);
    };
    library.Get(".*", serve);
    library.Post(".*", serve);
    // The handler's answers carry the headers of their own; the library's
    // refusals get them here.
    const auto headers = setup.headers;
    auto addHeaders = [headers](httplib::Response& response) {
        for (const auto& [name, value] : headers) {
            if (!response.has_header(name)) {
                response.set_header(name, value);
            }
        }
    };
    library.set_pre_routing_handler([addHeaders](const httplib::Request& request, httplib::Response& response) {
        if (!IsAllowedMethod(request.method)) {
            addHeaders(response);
            response.status = 405;
            response.set_header("Allow", "GET, HEAD, POST");
            return httplib::Server::HandlerResponse::Handled;
        }
        // A body must say its length, so that its size is refused before it is read.
        if (request.has_header("Transfer-Encoding")) {
            addHeaders(response);
            response.status = 411;
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // The library's own refusals (a malformed request, a body too large)
    // get a short body, as JSON under /api/; a handler's answer stays.
    library.set_error_handler(httplib::Server::HandlerWithResponse(
        [addHeaders](const httplib::Request& request, httplib::Response& response) {
            if (!response.body.empty()) {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            addHeaders(response);
            const std::string reason = ReasonOf(response.status);
            if (request.path.rfind("/api/", 0) == 0) {
                response.set_content(
                    "{\"error\":{\"status\":" + std::to_string(response.status) + ",\"message\":\"" + reason + "\"}}\n",
                    "application/json");
            } else {
                response.set_content(reason + "\n", "text/plain; charset=utf-8");
            }
            return httplib::Server::HandlerResponse::Handled;
        }));
    // No exception's text reaches a client.
    library.set_exception_handler(
        [addHeaders](const httplib::Request&, httplib::Response& response, const std::exception_ptr&) {
            addHeaders(response);
            response.status = 500;
            response.set_content("Server Error\n", "text/plain; charset=utf-8");
        });
    if (setup.port == 0) {
        parts.port = library.bind_to_any_port(setup.address);
    } else {
        parts.port = library.bind_to_port(setup.address, setup.port) ? setup.port : -1;
    }
    if (parts.port <= 0) {
        error =
            "cannot listen on " + setup.address + " port " + std::to_string(setup.port) + ": " + std::strerror(errno);
        return false;
    }
    library.WidenBacklog();
    parts.listener = std::thread([&library] { library.listen_after_bind(); });
    // The library's stop only acts on a server that runs.
    for (int waited = 0; !library.is_running() && waited < 2000; ++waited) {
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

int HttpServer::Port() const { return parts_->port; }

void HttpServer::Stop() {
    Parts& parts = *parts_;
    if (parts.stopWrite >= 0) {
        const char byte = 1;
        const ssize_t ignored = write(parts.stopWrite, &byte, 1);
        (void)ignored;
    }
    if (parts.library) {
        parts.library->stop();
    }
    if (parts.listener.joinable()) {
        parts.listener.join();
    }
    parts.library.reset();
    for (int* end : {&parts.stopRead, &parts.stopWrite}) {
        if (*end >= 0) {
            close(*end);
            *end = -1;
        }
    }
    FreeTlsContext(parts.tls);
    parts.tls = nullptr;
}

}  // namespace pbxhost
