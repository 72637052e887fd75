// A job's directory and category checked when it is queued, by the rule the
// driver applies before it sends them, so that a job the driver would
// refuse is refused at once instead of failing later with 0004.
#pragma once

#include <string>

namespace pbxhost {

// False with a message naming the field when the driver would refuse to
// send these fields (as the driver receives them, in Windows-1250) or when
// one of them is empty.
bool CheckJobFields(const std::string& directory, const std::string& category, std::string& error);

}  // namespace pbxhost
