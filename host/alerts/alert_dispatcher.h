// Where alerts go, on a thread of its own so that no receiver holds up
// recording: the engine's sink (QueueAlert) only puts an alert into a
// bounded queue; the thread takes it from there to every destination of its
// rule and to the archive (the host's store), and ticks the engine about
// once a second for what only time tells.
//
// - journal: the host's log callback with the severity as syslog priority;
// - webhook:NAME: appended to the webhook's queue file (webhook_queue.h),
//   then posted in order, each once, retried with a back-off that doubles
//   from `retryMinMs` to `retryMaxMs` while the receiver fails;
// - mail:NAME: a mail through sendmail -t -oi, with the settings' time-out;
// - command:NAME: the program run with the JSON on its standard input and
//   killed when it overruns its time-out.
// The archive gets the alerts in groups, at most one per `archiveGroupMs`,
// so that its writes take the database's write lock seldom; an alert it
// cannot take is kept (up to `queueLimit`) and offered again after
// `archiveRetryMs`; its destinations get it all the same. Alerts past `queueLimit`
// waiting are dropped, counted and said. A destination that fails is said
// through the log callback, never with a secret.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/alerts/alert_engine.h"
#include "host/alerts/webhook_client.h"
#include "host/alerts/webhook_queue.h"

namespace pbxhost {

// The host's log: a line at a syslog priority. Called from the dispatcher's thread.
using AlertLog = void (*)(void* owner, int syslogPriority, const std::string& line);
// Keeps the alerts (each with its JSON as AlertJson writes it for
// `hostName`), all or none; false with a message when it could not.
// Called from the dispatcher's thread only.
using AlertArchive = bool (*)(void* owner, const std::deque<Alert>& alerts, const std::string& hostName,
                              std::string& error);

struct WebhookLane {
    WebhookDestination destination;
    WebhookQueue queue;
    WebhookClient client;
    int64_t nextTryMs = 0;
    int64_t backOffMs = 0;
    bool failing = false;
    int64_t refused = 0;  // alerts its queue file could not take
};

struct AlertDispatcher {
    // Set before StartAlertDispatcher; the defaults are pbxhost's.
    AlertLog log = nullptr;
    void* logOwner = nullptr;
    AlertArchive archive = nullptr;
    void* archiveOwner = nullptr;
    AlertEngine* engine = nullptr;  // ticked from the thread; may be null
    std::string hostName;           // empty: this machine's name
    size_t queueLimit = 1000;
    int tickMs = 1000;
    int archiveGroupMs = 1000;
    int archiveRetryMs = 5000;
    int retryMinMs = 1000;
    int retryMaxMs = 300000;
    SteadyClock now = SystemSteadyMilliseconds;

    // What it came to; read by the tests once it has stopped, or under `lock`.
    int64_t dropped = 0;  // alerts the queue had no room for
    int64_t delivered = 0;

    // Its own state.
    AlertSettings settings;
    std::vector<std::unique_ptr<WebhookLane>> webhooks;
    std::mutex lock;
    std::condition_variable wake;
    std::deque<Alert> queued;
    bool stopping = false;
    std::thread thread;
    int64_t droppedSaid = 0;
    std::deque<Alert> unarchived;  // not yet kept by the archive, oldest first
    int64_t nextArchiveTryMs = 0;
    bool archiveFailing = false;
};

// Copies what it needs of `settings` (the webhook secrets too: they are
// wiped again by StopAlertDispatcher), opens each webhook's queue in
// `queueDirectory` and starts the thread. False with a message when a
// queue cannot be opened; nothing is started then.
bool StartAlertDispatcher(AlertDispatcher& dispatcher, const AlertSettings& settings, const std::string& queueDirectory,
                          std::string& error);

// The engine's sink: queues the alert for the thread, or counts it dropped.
void QueueAlert(void* dispatcher, Alert&& alert);

// Delivers what is queued, tries each webhook's queue once more, stops the
// thread and closes the queues. What a webhook has not taken stays in its
// queue file for the next start.
void StopAlertDispatcher(AlertDispatcher& dispatcher);

// The id a stored body carries ("id" first, as AlertJson writes it).
std::string AlertIdOf(const std::string& body);

}  // namespace pbxhost
