// The driver's messages, each with the job it belongs to, if any.
#pragma once

#include <cstdint>
#include <string>

#include "host/store/store.h"

namespace pbxhost {

// `stamp` is the time the driver gave with the message; jobId 0: the
// message belongs to no job. False with a message.
bool InsertMessage(Store& store, const std::string& stamp, const std::string& text, int64_t jobId,
                   std::string& error);

}  // namespace pbxhost
