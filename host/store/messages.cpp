/*
 * Writes one driver message as a row of the messages table, with a single parameterised INSERT.
 */
#include "host/store/messages.h"

#include "host/store/statement.h"

namespace pbxhost {

bool InsertMessage(Store& store, const MessageRow& message, std::string& error) {
    Statement insert(store, "INSERT INTO messages (stamp, text, job_id, logged_at) VALUES (?1, ?2, ?3, ?4)");
    insert.bindKept(1, message.stamp).bindKept(2, message.text).bindKept(4, message.loggedAt);
    // jobId 0, or a negative one, is stored as NULL, not as a number: 7 stays 7, 0 becomes NULL.
    if (message.jobId > 0) {
        insert.bind(3, message.jobId);
    } else {
        insert.bindNull(3);
    }
    return Execute(store, insert, "cannot store a message", error);
}

}  // namespace pbxhost
