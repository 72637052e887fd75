// The alerts one webhook has not delivered yet, on disk, so that none is
// lost while the receiver is away or pbxhost restarts: NAME.queue, an
// append-only file of one JSON body per line, synced after each, and
// NAME.sent, how many of its bytes are delivered (replaced whole, synced).
// Once every line is delivered the queue file is emptied. An alert is sent
// again only when pbxhost ends between the receiver's answer and the note
// of it, or the receiver answers later than the time-out: each body carries
// its id, by which a receiver can drop one it has seen.
#pragma once

#include <cstdint>
#include <string>

namespace pbxhost {

struct WebhookQueue {
    std::string path;      // DIRECTORY/webhook-NAME.queue
    std::string sentPath;  // DIRECTORY/webhook-NAME.sent
    int fd = -1;
    int64_t size = 0;     // bytes in the queue file
    int64_t sent = 0;     // bytes of it delivered
    int64_t waiting = 0;  // lines not delivered
};

// The most a queue file may hold; past it new alerts for the webhook are
// refused (and counted by the dispatcher).
inline constexpr int64_t kWebhookQueueLimit = int64_t{16} * 1024 * 1024;

// Opens (making the directory, for its owner alone, and the files when
// missing) the queue of webhook `name` in `directory`, locked against
// another pbxhost. False with a message.
bool OpenWebhookQueue(const std::string& directory, const std::string& name, WebhookQueue& queue, std::string& error);
void CloseWebhookQueue(WebhookQueue& queue);

// Appends one body (a line of JSON, no line feed in it) and syncs it. False
// with a message when the disk or the limit does not take it.
bool AppendToWebhookQueue(WebhookQueue& queue, const std::string& body, std::string& error);
// The oldest body not delivered; false when none waits or it cannot be read.
bool OldestWaiting(WebhookQueue& queue, std::string& body, std::string& error);
// The oldest body (`body`, as OldestWaiting gave it) is delivered.
bool MarkOldestDelivered(WebhookQueue& queue, const std::string& body, std::string& error);

}  // namespace pbxhost
