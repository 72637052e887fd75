// One POST of an alert's JSON body to a webhook, through libcurl: the body
// signed with the webhook's shared secret (HMAC-SHA256, hex, in the header
// X-Pbxhost-Signature as "sha256=HEX"), its id in X-Pbxhost-Alert. Only
// http and https are followed, redirects not at all.
#pragma once

#include <string>

#include "host/alerts/alert_rules.h"

namespace pbxhost {

struct WebhookClient {
    void* curl = nullptr;  // a CURL easy handle, kept so that its connection is used again
};

// The HMAC-SHA256 of `body` keyed by `secret`, as 64 lowercase hex digits.
std::string SignatureOf(const std::string& secret, const std::string& body);

// Posts `body` to `webhook`; true when it answered 2xx. Otherwise false,
// with what happened in `error` (the URL is not named: it may hold a token).
bool PostAlert(WebhookClient& client, const WebhookDestination& webhook, const std::string& alertId,
               const std::string& body, std::string& error);
void CloseWebhookClient(WebhookClient& client);

}  // namespace pbxhost
