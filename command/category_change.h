// One category change: the command that allows or bars an extension's
// external line, sent over a freshly opened command port, and the
// exchange's answer.
#pragma once

#include <pbxdrv/driver.h>

namespace pbxdrv {

// How one category change ended.
enum class CategoryChangeResult {
    Answered = 0,    // the exchange executed or refused the change (logged)
    Unanswered = 1,  // the port did not open or no usable answer came (logged); the job stays outstanding
    LinkFailed = -1  // the link failed; command mode ends
};

// Sends "EXCAC:DIR=<directory>,CAT=<category>;" and CR and reads the answer.
// Answered, Unanswered, or LinkFailed (READ_ABORT while sending or waiting
// for the answer, or a link failure while opening the port).
CategoryChangeResult ChangeCategory(const DriverContext& context, const char* directory, const char* category);

}  // namespace pbxdrv
