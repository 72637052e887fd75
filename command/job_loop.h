// Command mode's main loop: jobs fetched from the host, sent, timed out,
// retried or given up.
#pragma once

#include <pbxdrv/driver.h>

namespace pbxdrv {

// Runs command mode until a stop, a failing FetchJob or READ_ABORT; 0.
int RunCommandMode(const DriverContext& context);

// The job record as command mode starts it: texts empty, dates zero,
// Active and Attempts 0, SentAt the current time.
void CreateCommandJob(CommandJob& job);
// Releases the record's six texts, leaving them empty.
void ReleaseCommandJob(CommandJob& job);

// A job record created and released with its scope, however that ends.
struct CommandJobRecord {
    CommandJob job;
    CommandJobRecord() { CreateCommandJob(job); }
    ~CommandJobRecord() { ReleaseCommandJob(job); }
    CommandJobRecord(const CommandJobRecord&) = delete;
    CommandJobRecord& operator=(const CommandJobRecord&) = delete;
};

// Whether the job loop goes on after a step.
enum class CommandStepResult {
    GoOn = 0,            // the loop pauses and takes the next step
    EndCommandMode = -1  // a stop request, a failing FetchJob or a failed link
};

// One step: watch an outstanding job's answer time-out, then fetch and
// dispatch the next job. GoOn or EndCommandMode.
CommandStepResult ProcessCommandStep(const DriverContext& context, CommandJob& job);

// After an answer time-out: counts the attempt and hands the job back for
// another send or, past MaxRetries, gives it up with "0001". True when the
// job was given up.
bool RetryOrGiveUp(const DriverContext& context, CommandJob& job);

}  // namespace pbxdrv
