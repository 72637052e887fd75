#include "host/store/messages.h"

#include "host/store/statement.h"
#include "host/text/date_text.h"

namespace pbxhost {

bool InsertMessage(Store& store, const std::string& stamp, const std::string& text, int64_t jobId,
                   std::string& error) {
    Statement insert(store, "INSERT INTO messages (stamp, text, job_id, logged_at) VALUES (?1, ?2, ?3, ?4)");
    insert.bind(1, stamp).bind(2, text).bind(4, LocalTimeText());
    if (jobId > 0) {
        insert.bind(3, jobId);
    } else {
        insert.bindNull(3);
    }
    return Execute(store, insert, "cannot store a message", error);
}

}  // namespace pbxhost
