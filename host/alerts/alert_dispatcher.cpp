/*
 * Takes alerts from a bounded queue on one worker thread and brings them to their rule's
 * destinations and to the archive. QueueAlert only pushes and wakes; Work swaps the whole queue
 * out, delivers it without the lock, then ticks the engine, archives in groups and posts what the
 * webhook files hold. While the worker runs, the lock covers `queued`, `dropped` and `stopping`;
 * lanes, unarchived alerts and retry times are the worker's own. StartAlertDispatcher therefore
 * fills the lanes before the thread exists, and StopAlertDispatcher joins it before touching them.
 */
#include "host/alerts/alert_dispatcher.h"

#include <algorithm>

#include "host/alerts/alert_message.h"
#include "host/alerts/child_process.h"
#include "host/alerts/sendmail.h"

namespace pbxhost {

namespace {

// syslog's priorities for the dispatcher's own words.
constexpr int kPriorityWarning = 4;
constexpr int kPriorityError = 3;
// Bodies posted to one webhook per round, so that the others and the tick wait little.
constexpr int kPostsPerRound = 50;

void Tell(AlertDispatcher& dispatcher, int priority, const std::string& line) {
    if (dispatcher.log != nullptr) {
        dispatcher.log(dispatcher.logOwner, priority, line);
    }
}

// Cuts at the first colon, so "mail:ops" gives "ops" and "command:a:b" gives "a:b".
std::string NameAfter(const std::string& destination) {
    const size_t colon = destination.find(':');
    return colon == std::string::npos ? "" : destination.substr(colon + 1);
}

// The lane stays the dispatcher's; the pointer holds until CloseLanes empties the list.
WebhookLane* FindLane(AlertDispatcher& dispatcher, const std::string& name) {
    for (auto& lane : dispatcher.webhooks) {
        if (lane->destination.name == name) {
            return lane.get();
        }
    }
    return nullptr;
}

// Runs on the worker, so a slow mail delays the alerts behind it. A failure is logged and not
// tried again, unlike a webhook's.
void SendMail(AlertDispatcher& dispatcher, const Alert& alert, const std::string& name) {
    const MailSettings& mail = dispatcher.settings.mail;
    const MailRecipients* recipients = FindRecipients(mail, name);
    if (recipients == nullptr) {
        return;
    }
    std::string error;
    if (!SendMailMessage(mail, AlertMailMessage(alert, mail.from, recipients->addresses, dispatcher.hostName), error)) {
        Tell(dispatcher, kPriorityError, "alert " + alert.rule + ": mail to " + name + " failed: " + error);
    }
}

void RunCommand(AlertDispatcher& dispatcher, const Alert& alert, const std::string& name, const std::string& json) {
    const CommandDestination* command = FindCommand(dispatcher.settings, name);
    if (command == nullptr) {
        return;
    }
    const ChildOutcome outcome = RunWithInput(command->arguments, json + "\n", command->timeoutMs);
    // Only a normal exit with status 0 counts as success; a program that was killed or ended with
    // status 1 is logged, and the alert is not given to it again.
    if (outcome.end != ChildEnd::Exited || outcome.status != 0) {
        Tell(dispatcher, kPriorityError,
             "alert " + alert.rule + ": command " + name + " failed: " + DescribeChildOutcome(outcome));
    }
}

// Only writes to the lane's queue file; the posting is left to PostWaiting, so a dead receiver
// does not hold up the other destinations.
void KeepForWebhook(AlertDispatcher& dispatcher, const Alert& alert, const std::string& name, const std::string& json) {
    WebhookLane* lane = FindLane(dispatcher, name);
    if (lane == nullptr) {
        return;
    }
    std::string error;
    if (!AppendToWebhookQueue(lane->queue, json, error)) {
        // Only the first refusal in a row is logged. After three refusals the log has one error,
        // and the next append that works adds "3 were dropped".
        if (lane->refused++ == 0) {
            Tell(dispatcher, kPriorityError,
                 "alert " + alert.rule + ": webhook " + name + ": " + error +
                     "; alerts for it are dropped while it does not take them");
        }
        return;
    }
    if (lane->refused > 0) {
        Tell(dispatcher, kPriorityWarning,
             "webhook " + name + " takes alerts again; " + std::to_string(lane->refused) + " were dropped");
        lane->refused = 0;
    }
}

// Hands what waits to the archive when its time has come (`force`: now).
void Archive(AlertDispatcher& dispatcher, bool force) {
    // With nothing waiting even a forced call ends here, so the archive is not handed an empty
    // group.
    if (dispatcher.unarchived.empty() || (!force && dispatcher.now() < dispatcher.nextArchiveTryMs)) {
        return;
    }
    std::string error;
    // No archive counts as success: the list is emptied and does not grow for nobody.
    if (dispatcher.archive == nullptr ||
        dispatcher.archive(dispatcher.archiveOwner, dispatcher.unarchived, dispatcher.hostName, error)) {
        dispatcher.unarchived.clear();
        // Counted from the end of the write, so alerts that arrive within `archiveGroupMs` go
        // together in the next group.
        dispatcher.nextArchiveTryMs = dispatcher.now() + dispatcher.archiveGroupMs;
        if (dispatcher.archiveFailing) {
            dispatcher.archiveFailing = false;
            Tell(dispatcher, kPriorityWarning, "alerts are stored in the database again");
        }
        return;
    }
    // The flag keeps a long outage to one warning; the later retries fail silently until one
    // works.
    if (!dispatcher.archiveFailing) {
        dispatcher.archiveFailing = true;
        Tell(dispatcher, kPriorityWarning,
             "cannot store alerts: " + error + "; they still go out, and are stored once the database works");
    }
    dispatcher.nextArchiveTryMs = dispatcher.now() + dispatcher.archiveRetryMs;
}

void KeepUnarchived(AlertDispatcher& dispatcher, const Alert& alert) {
    // When full, the oldest alert makes room for the new one, while QueueAlert turns the new one
    // away.
    if (dispatcher.unarchived.size() >= dispatcher.queueLimit) {
        dispatcher.unarchived.pop_front();
    }
    dispatcher.unarchived.push_back(alert);
}

void Deliver(AlertDispatcher& dispatcher, const Alert& alert) {
    // Written once, so that webhooks and commands get the same text with the same id.
    const std::string json = AlertJson(alert, dispatcher.hostName);
    KeepUnarchived(dispatcher, alert);
    // `ruleIndex` was set by the engine, so the engine must have been started with the same rules
    // in the same order as this copy of the settings.
    const AlertRule& rule = dispatcher.settings.rules[alert.ruleIndex];
    for (const std::string& destination : rule.destinations) {
        if (destination == "journal") {
            Tell(dispatcher, static_cast<int>(alert.severity), AlertJournalLine(alert));
        } else if (destination.rfind("webhook:", 0) == 0) {
            KeepForWebhook(dispatcher, alert, NameAfter(destination), json);
        } else if (destination.rfind("mail:", 0) == 0) {
            SendMail(dispatcher, alert, NameAfter(destination));
        } else if (destination.rfind("command:", 0) == 0) {
            RunCommand(dispatcher, alert, NameAfter(destination), json);
        }
    }
    // Counts alerts, not destinations, and also those whose mail or command failed.
    ++dispatcher.delivered;
}

// Posts what waits for one webhook, oldest first, until it fails; `once`:
// at most one failure's worth, whatever the back-off says (at the stop).
void PostWaiting(AlertDispatcher& dispatcher, WebhookLane& lane, bool once) {
    // A failing lane is left alone until its pause is over; the stop passes `once` because there
    // is no later round to wait for.
    if (!once && dispatcher.now() < lane.nextTryMs) {
        return;
    }
    std::string body, error;
    for (int posted = 0; posted < kPostsPerRound; ++posted) {
        // False with an empty message means that nothing waits; only a message tells of a queue
        // that could not be read.
        if (!OldestWaiting(lane.queue, body, error)) {
            if (!error.empty()) {
                Tell(dispatcher, kPriorityError, "webhook " + lane.destination.name + ": " + error);
            }
            return;
        }
        if (!PostAlert(lane.client, lane.destination, AlertIdOf(body), body, error)) {
            // The first failure sets `retryMinMs`, each further one doubles it up to the cap: with
            // the defaults 1000, 2000, 4000 and so on to 256000, then 300000. A success clears
            // `failing`, so the next trouble starts at 1000 again.
            lane.backOffMs =
                lane.failing ? std::min<int64_t>(lane.backOffMs * 2, dispatcher.retryMaxMs) : dispatcher.retryMinMs;
            lane.nextTryMs = dispatcher.now() + lane.backOffMs;
            if (!lane.failing) {
                lane.failing = true;
                Tell(dispatcher, kPriorityWarning,
                     "webhook " + lane.destination.name + " failed: " + error + "; " +
                         std::to_string(lane.queue.waiting) + " alerts wait in " + lane.queue.path +
                         ", tried again with a growing pause");
            }
            return;
        }
        if (lane.failing) {
            lane.failing = false;
            Tell(dispatcher, kPriorityWarning, "webhook " + lane.destination.name + " takes alerts again");
        }
        // Marked only after the post went through: a body whose post failed stays the oldest and
        // keeps its place in the order.
        if (!MarkOldestDelivered(lane.queue, body, error)) {
            Tell(dispatcher, kPriorityError, "webhook " + lane.destination.name + ": " + error);
            return;
        }
    }
}

// Each webhook secret is held twice, in its lane and in the settings, so both copies are wiped.
// The worker must not be running, since it uses the lanes without a lock.
void CloseLanes(AlertDispatcher& dispatcher) {
    for (auto& lane : dispatcher.webhooks) {
        CloseWebhookQueue(lane->queue);
        CloseWebhookClient(lane->client);
        WipeSecret(lane->destination.secret);
    }
    dispatcher.webhooks.clear();
    ForgetAlertSecrets(dispatcher.settings);
}

// May return a time already past, which the caller turns into no wait. With the tick due at 5000,
// a waiting lane at 4200 and the archive at 4700, it gives 4200.
int64_t NextDueMs(AlertDispatcher& dispatcher, int64_t nextTickMs) {
    int64_t due = nextTickMs;
    for (const auto& lane : dispatcher.webhooks) {
        // A lane with nothing waiting is left out, or its old `nextTryMs` would keep the thread
        // from sleeping.
        if (lane->queue.waiting > 0) {
            due = std::min(due, lane->nextTryMs);
        }
    }
    if (!dispatcher.unarchived.empty()) {
        due = std::min(due, dispatcher.nextArchiveTryMs);
    }
    return due;
}

void SayDropped(AlertDispatcher& dispatcher) {
    int64_t dropped = 0;
    {
        // Held only for the read, so that the log callback below does not block QueueAlert.
        std::lock_guard<std::mutex> guard(dispatcher.lock);
        dropped = dispatcher.dropped;
    }
    // Only the growth is told: with 7 dropped and 4 already said, the line names 3, and 7 in all.
    if (dropped > dispatcher.droppedSaid) {
        Tell(dispatcher, kPriorityError,
             std::to_string(dropped - dispatcher.droppedSaid) + " alerts found the alert queue full (" +
                 std::to_string(dispatcher.queueLimit) + ") and were dropped; " + std::to_string(dropped) + " in all");
        dispatcher.droppedSaid = dropped;
    }
}

void Work(AlertDispatcher& dispatcher) {
    int64_t nextTickMs = dispatcher.now();
    for (;;) {
        std::deque<Alert> batch;
        bool stopping = false;
        {
            std::unique_lock<std::mutex> guard(dispatcher.lock);
            const int64_t waitMs = std::max<int64_t>(0, NextDueMs(dispatcher, nextTickMs) - dispatcher.now());
            // The condition is checked before sleeping too, so an alert queued while the thread
            // was busy is not slept over.
            dispatcher.wake.wait_for(guard, std::chrono::milliseconds(waitMs),
                                     [&dispatcher] { return !dispatcher.queued.empty() || dispatcher.stopping; });
            // Empties the shared queue in one short step; the slow deliveries then run without the
            // lock.
            batch.swap(dispatcher.queued);
            stopping = dispatcher.stopping;
        }
        for (const Alert& alert : batch) {
            Deliver(dispatcher, alert);
        }
        SayDropped(dispatcher);
        // Checked after the batch, which is thus delivered; the last archiving and posting are
        // left to StopAlertDispatcher.
        if (stopping) {
            return;
        }
        if (dispatcher.now() >= nextTickMs) {
            // Must run without the lock: the tick can call QueueAlert on this same thread, which
            // takes it. What it queues is delivered in the next round.
            TickAlerts(dispatcher.engine);
            nextTickMs = dispatcher.now() + dispatcher.tickMs;
        }
        Archive(dispatcher, false);
        for (auto& lane : dispatcher.webhooks) {
            PostWaiting(dispatcher, *lane, false);
        }
    }
}

}  // namespace

// Reads a body such as {"id":"00ab",... as "00ab"; any other beginning, or a missing end quote,
// gives an empty string.
std::string AlertIdOf(const std::string& body) {
    const std::string start = "{\"id\":\"";
    if (body.rfind(start, 0) != 0) {
        return "";
    }
    const size_t end = body.find('"', start.size());
    return end == std::string::npos ? "" : body.substr(start.size(), end - start.size());
}

bool StartAlertDispatcher(AlertDispatcher& dispatcher, const AlertSettings& settings, const std::string& queueDirectory,
                          std::string& error) {
    dispatcher.settings = settings;
    if (dispatcher.hostName.empty()) {
        dispatcher.hostName = HostName();
    }
    dispatcher.webhooks.clear();
    for (const WebhookDestination& webhook : settings.webhooks) {
        auto lane = std::make_unique<WebhookLane>();
        lane->destination = webhook;
        if (!OpenWebhookQueue(queueDirectory, webhook.name, lane->queue, error)) {
            // This lane is not in the list yet, so CloseLanes would miss its secret.
            WipeSecret(lane->destination.secret);
            CloseLanes(dispatcher);
            return false;
        }
        if (lane->queue.waiting > 0) {
            Tell(dispatcher, kPriorityWarning,
                 "webhook " + webhook.name + ": " + std::to_string(lane->queue.waiting) +
                     " alerts left by an earlier run wait in " + lane->queue.path);
        }
        dispatcher.webhooks.push_back(std::move(lane));
    }
    dispatcher.stopping = false;
    // Started last, because the worker reads settings and lanes without the lock.
    dispatcher.thread = std::thread(Work, std::ref(dispatcher));
    return true;
}

void QueueAlert(void* owner, Alert&& alert) {
    auto& dispatcher = *static_cast<AlertDispatcher*>(owner);
    {
        std::lock_guard<std::mutex> guard(dispatcher.lock);
        // A full queue costs the newest alert. The engine has already noted it as said, so it is
        // not offered again.
        if (dispatcher.queued.size() >= dispatcher.queueLimit) {
            ++dispatcher.dropped;
            return;
        }
        dispatcher.queued.push_back(std::move(alert));
    }
    dispatcher.wake.notify_one();
}

void StopAlertDispatcher(AlertDispatcher& dispatcher) {
    // Without a running thread, as after a failed start, the join is skipped and the rest still
    // runs.
    if (dispatcher.thread.joinable()) {
        {
            std::lock_guard<std::mutex> guard(dispatcher.lock);
            dispatcher.stopping = true;
        }
        dispatcher.wake.notify_one();
        dispatcher.thread.join();
    }
    // What came after the thread's last look, and one more try of the archive.
    for (const Alert& alert : dispatcher.queued) {
        // Comes before the archive and the posts, because delivering adds to both `unarchived` and
        // the queue files.
        Deliver(dispatcher, alert);
    }
    dispatcher.queued.clear();
    Archive(dispatcher, true);
    if (!dispatcher.unarchived.empty()) {
        Tell(dispatcher, kPriorityError,
             std::to_string(dispatcher.unarchived.size()) + " alerts could not be stored in the database");
    }
    // Tries at most 50 bodies for each webhook, so a long queue does not hold up the stop without
    // end.
    for (auto& lane : dispatcher.webhooks) {
        PostWaiting(dispatcher, *lane, true);
    }
    CloseLanes(dispatcher);
}

}  // namespace pbxhost
