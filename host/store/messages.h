// The driver's messages, each with the job it belongs to, if any.
#pragma once

#include <cstdint>
#include <string>

namespace pbxhost {

struct MessageRow {
    std::string stamp;     // YYYY-MM-DD HH:MM:SS, the time the driver gave with the message
    std::string text;      // UTF-8
    int64_t jobId = 0;     // 0: the message belongs to no job
    std::string loggedAt;  // YYYY-MM-DD HH:MM:SS, when the host got it
};

}  // namespace pbxhost
