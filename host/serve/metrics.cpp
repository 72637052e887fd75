// /metrics in the Prometheus text format: the store's calls per exchange,
// each link as its host last reported it, the jobs by state and outcome,
// and serve's own answers by status.
#include "host/serve/console.h"
#include "host/serve/console_parts.h"

namespace pbxhost {

namespace {

// The counts of the whole store take a scan; they are read again at most this often.
constexpr int64_t kCountsSeconds = 10;

// Escapes what the text format gives a meaning inside a quoted label value: a"b becomes a\"b, and
// a line feed becomes a backslash and an n. Unescaped, an exchange's or link's name could end its
// label early or break the sample line in two. Other bytes pass unchanged.
std::string Label(const std::string& value) {
    std::string escaped;
    for (const char character : value) {
        if (character == '\\' || character == '"') {
            escaped += '\\';
            escaped += character;
        } else if (character == '\n') {
            escaped += "\\n";
        } else {
            escaped += character;
        }
    }
    return escaped;
}

// Writes the two header lines of a metric. It is called once for a name, just before that name's
// samples, since the format wants the samples of one metric together. Name and help go in
// unescaped, so they must be plain constants without a line feed.
void Family(std::string& text, const char* name, const char* type, const char* help) {
    text += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

}  // namespace

// A store that cannot be read does not fail the scrape: the answer then holds pbxhost_store_up 0
// and the request counters, so a monitor can tell a lost store from a dead server.
void Console::Metrics(WebAnswer& answer) {
    StoreLease lease(storesLock_, idleStores_, setup_);
    answer.contentType = "text/plain; version=0.0.4; charset=utf-8";
    std::string text;
    if (lease.get() == nullptr) {
        Family(text, "pbxhost_store_up", "gauge", "Whether serve can read the store.");
        text += "pbxhost_store_up 0\n";
    } else {
        Family(text, "pbxhost_store_up", "gauge", "Whether serve can read the store.");
        text += "pbxhost_store_up 1\n";
        // The age of the counts is measured on the monotonic clock, so setting the wall clock
        // neither freezes them nor forces a scan.
        const int64_t now = setup_.monotonicSeconds();
        // Held to the end of this branch, over the scan as well: of two scrapes at once the second
        // waits and then finds the text the first one made, instead of scanning again.
        std::lock_guard<std::mutex> lock(countsLock_);
        // A negative time forces a read. Counts read at second 100 still serve a scrape at 109;
        // the one at 110 reads anew.
        if (countsReadAt_ < 0 || now - countsReadAt_ >= kCountsSeconds) {
            StoreCounts counts;
            std::string error;
            // Emptied before the read, so a failed read leaves these two metrics out rather than
            // repeating old numbers as current.
            countsText_.clear();
            if (ReadStoreCounts(*lease.get(), counts, error)) {
                Family(countsText_, "pbxhost_calls_stored", "gauge", "Calls in the store, per exchange.");
                for (const auto& group : counts.calls) {
                    countsText_ += "pbxhost_calls_stored{exchange=\"" + Label(group.exchange) + "\"} " +
                                   std::to_string(group.calls) + "\n";
                }
                Family(countsText_, "pbxhost_jobs", "gauge", "Jobs in the store, per exchange, state and outcome.");
                for (const auto& group : counts.jobs) {
                    countsText_ += "pbxhost_jobs{exchange=\"" + Label(group.exchange) + "\",state=\"" +
                                   Label(group.state) + "\",outcome=\"" + Label(group.outcome) + "\"} " +
                                   std::to_string(group.jobs) + "\n";
                }
            }
            // Set after a failed read too: a store in trouble is not scanned again at every
            // scrape, and the counts stay absent for those ten seconds.
            countsReadAt_ = now;
        }
        text += countsText_;
        const std::string wallNow = setup_.localTime();
        // One text per metric: a row brings a value for several metrics at once, but the samples
        // of each must stand together under its header, so they are gathered here and joined after
        // the loop.
        std::string up, silent, sinceRecord, sinceUpdate, today, queue, spool;
        std::string error;
        ForEachLinkStatus(
            *lease.get(),
            [&](const LinkStatusRow& status) {
                const std::string labels = "{exchange=\"" + Label(status.exchange) + "\",mode=\"" + Label(status.mode) +
                                           "\",link=\"" + Label(status.link) + "\"}";
                // The link's own state is only as fresh as its host's last report; once that is
                // too old, the link counts as down below, whatever was last written.
                const bool quiet = IsSilent(status.updatedAt, wallNow, setup_.silentAfterSeconds);
                up += "pbxhost_link_up" + labels + (status.linkUp && !quiet ? " 1\n" : " 0\n");
                silent += "pbxhost_link_silent" + labels + (quiet ? " 1\n" : " 0\n");
                const int64_t updated = SecondsBetween(status.updatedAt, wallNow);
                // A negative number of seconds is no age, so the sample is left out instead of
                // exporting a misleading value.
                if (updated >= 0) {
                    sinceUpdate += "pbxhost_link_seconds_since_report" + labels + " " + std::to_string(updated) + "\n";
                }
                const int64_t record = SecondsBetween(status.lastRecordAt, wallNow);
                // A command link has no records to be late with, so only recording links get this
                // sample, and only once the time yields an age.
                if (status.mode == "record" && record >= 0) {
                    sinceRecord +=
                        "pbxhost_link_seconds_since_last_record" + labels + " " + std::to_string(record) + "\n";
                }
                if (status.mode == "record") {
                    today += "pbxhost_link_calls_today" + labels + " " + std::to_string(status.callsToday) + "\n";
                }
                queue += "pbxhost_write_queue_depth" + labels + " " + std::to_string(status.queueDepth) + "\n";
                spool += "pbxhost_spool_depth" + labels + " " + std::to_string(status.spoolDepth) + "\n";
                return true;
            },
            error);
        Family(text, "pbxhost_link_up", "gauge", "Whether the link is up, as its host last reported (0 when silent).");
        text += up;
        Family(text, "pbxhost_link_silent", "gauge", "Whether the link's host stopped reporting.");
        text += silent;
        Family(text, "pbxhost_link_seconds_since_report", "gauge", "Seconds since the link's host last reported.");
        text += sinceUpdate;
        Family(text, "pbxhost_link_seconds_since_last_record", "gauge",
               "Seconds since the recording host last received a record line.");
        text += sinceRecord;
        Family(text, "pbxhost_link_calls_today", "gauge", "Calls the recording host stored since local midnight.");
        text += today;
        Family(text, "pbxhost_write_queue_depth", "gauge", "Writes waiting in the host's memory for the store.");
        text += queue;
        Family(text, "pbxhost_spool_depth", "gauge", "Writes waiting in the host's spool file for the store.");
        text += spool;
    }
    Family(text, "pbxhost_http_requests_total", "counter", "Requests serve answered, per status.");
    // countsLock_ was released at the end of the branch above, so the two locks are not held
    // together here.
    std::lock_guard<std::mutex> lock(answersLock_);
    for (const auto& [status, count] : answers_) {
        text +=
            "pbxhost_http_requests_total{status=\"" + std::to_string(status) + "\"} " + std::to_string(count) + "\n";
    }
    answer.body = text;
}

}  // namespace pbxhost
