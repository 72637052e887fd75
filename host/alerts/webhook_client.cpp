/*
 * Sends an alert body as a single HTTP POST and reports whether the receiver accepted it.
 * PostAlert creates the curl handle on first use and keeps it in the WebhookClient, so later posts
 * can use the open connection again until CloseWebhookClient frees it. When the webhook has a
 * secret, SignatureOf computes the signature over the same bytes that are posted. Nothing is
 * retried here: a failure goes back to the caller as false with a text.
 */
#include "host/alerts/webhook_client.h"

#include <curl/curl.h>
#include <sodium.h>

#include <mutex>

namespace pbxhost {

namespace {

void StartLibraries() {
    static std::once_flag started;
    // Threads arriving together wait here until the first has finished, so nobody uses either
    // library half initialised.
    std::call_once(started, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        // Fails only without a source of randomness, which HMAC does not use.
        if (sodium_init() < 0) {
            return;
        }
    });
}

// Claiming every byte as handled matters: a smaller number makes libcurl abort the transfer, and
// without a callback the answer would be written to standard output.
size_t DiscardAnswer(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

std::string SignatureOf(const std::string& secret, const std::string& body) {
    StartLibraries();
    crypto_auth_hmacsha256_state state;
    unsigned char digest[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(body.data()), body.size());
    crypto_auth_hmacsha256_final(&state, digest);
    // The state is derived from the secret, so it is wiped before the stack is used again.
    sodium_memzero(&state, sizeof state);
    // Two digits for each of the 32 digest bytes and a closing null: 65 characters.
    char hex[crypto_auth_hmacsha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

bool PostAlert(WebhookClient& client, const WebhookDestination& webhook, const std::string& alertId,
               const std::string& body, std::string& error) {
    StartLibraries();
    if (client.curl == nullptr) {
        client.curl = curl_easy_init();
        if (client.curl == nullptr) {
            error = "cannot start an HTTP client";
            return false;
        }
    }
    CURL* curl = static_cast<CURL*>(client.curl);
    // Clears the options of the previous post but keeps live connections, so one webhook's
    // settings do not carry over to the next.
    curl_easy_reset(curl);
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, ("X-Pbxhost-Alert: " + alertId).c_str());
    if (!webhook.secret.empty()) {
        headers =
            curl_slist_append(headers, ("X-Pbxhost-Signature: sha256=" + SignatureOf(webhook.secret, body)).c_str());
    }
    // An empty value removes the header, so libcurl does not hold back a larger body waiting for a
    // "100 Continue".
    headers = curl_slist_append(headers, "Expect:");
    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, webhook.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps only the pointer, so `body` must stay unchanged until the transfer is over.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(webhook.timeoutMs));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(webhook.timeoutMs));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "pbxhost");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardAnswer);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    const CURLcode result = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // The handle outlives this call, while the header list is freed below and errorText lies on
    // the stack, so both are detached first.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(headers);
    if (result != CURLE_OK) {
        error = std::string(errorText[0] != '\0' ? errorText : curl_easy_strerror(result));
        return false;
    }
    // Redirects are not followed, so a 301 or 302 lands here as a failure too.
    if (status < 200 || status > 299) {
        error = "it answered HTTP " + std::to_string(status);
        return false;
    }
    return true;
}

void CloseWebhookClient(WebhookClient& client) {
    if (client.curl != nullptr) {
        curl_easy_cleanup(static_cast<CURL*>(client.curl));
        client.curl = nullptr;
    }
}

}  // namespace pbxhost
