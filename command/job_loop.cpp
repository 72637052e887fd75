#include "command/job_loop.h"

#include "command/category_change.h"
#include "common/command_fields.h"
#include "common/date_time.h"
#include "common/messages.h"
#include "core/host_calls.h"
#include "platform/host_string.h"
#include "platform/pbxrt.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pbxdrv {
namespace {

constexpr int kStartPauseMilliseconds = 1000;
constexpr int kStepPauseMilliseconds = 10;
constexpr int kAwaitingPauseMilliseconds = 10;

constexpr char kAllowCommand[] = "66";
constexpr char kBarCommand[] = "67";
constexpr char kResultGivenUp[] = "0001";
constexpr char kResultUnknownCommand[] = "0003";
constexpr char kResultUnsafeFields[] = "0004";

enum class Watch { StillWaiting, TimedOut, StopRequested };

bool IsStopRequested(const DriverContext& context) { return CallIsStopRequested(context) != 0; }

// Nothing is read from the exchange while a job waits; only the clock is.
Watch WatchOutstandingJob(const DriverContext& context, CommandJob& job) {
    CallSetAwaiting(context, 1);
    pbxrt::SleepMilliseconds(kAwaitingPauseMilliseconds);
    int64_t elapsed = WholeSeconds(SubtractDates(CurrentDateTime(), job.SentAt));
    if (elapsed < ReadSetting(context.AnswerTimeoutSec)) return Watch::StillWaiting;

    DateTime timedOutAt = CurrentDateTime();
    Log(context, timedOutAt, messages::kAnswerTimedOut.c_str());
    bool givenUp = RetryOrGiveUp(context, job);
    if (IsStopRequested(context)) return Watch::StopRequested;
    if (givenUp)
        LogFormat(context, timedOutAt, messages::kJobGivenUp, job.Attempts);
    else
        Log(context, timedOutAt, messages::kJobWillBeResent.c_str());
    return Watch::TimedOut;
}

// The host ends the job; the record is free for the next one.
void FinishAndFreeJob(const DriverContext& context, CommandJob& job) {
    CallFinishJob(context, job);
    job.Active = 0;
}

// A job that ends here, unsent or answered: finished, and the loop asks
// whether to stop before the next step.
CommandStepResult FinishAndCheckStop(const DriverContext& context, CommandJob& job) {
    FinishAndFreeJob(context, job);
    return IsStopRequested(context) ? CommandStepResult::EndCommandMode : CommandStepResult::GoOn;
}

CommandStepResult FinishWithResult(const DriverContext& context, CommandJob& job, const char* resultCode) {
    CallSetJobResult(context, resultCode, job);
    return FinishAndCheckStop(context, job);
}

CommandStepResult SendCategoryChange(const DriverContext& context, CommandJob& job, const DateTime& dispatchedAt,
                                     MessageFormat<const char*> sentMessage) {
    // Copies, so the texts stay as they were checked while the exchange is
    // talked to, whatever the host does to the record meanwhile.
    HostString directory;
    HostString category;
    HostStringInit(&directory);
    HostStringInit(&category);
    pbxrt::HostStringCopy(&directory, job.Directory);
    pbxrt::HostStringCopy(&category, job.Category);
    const char* directoryText = pbxrt::HostStringText(directory);
    const char* categoryText = pbxrt::HostStringText(category);

    CommandStepResult result;
    if (!AreCommandFieldsSafe(directoryText, categoryText)) {
        // Such a text could end the command early or add commands of its
        // own, so not a byte of it goes to the exchange.
        Log(context, dispatchedAt, messages::kUnsafeJobFields.c_str());
        result = FinishWithResult(context, job, kResultUnsafeFields);
    } else {
        LogFormat(context, dispatchedAt, sentMessage, directoryText);
        CategoryChangeResult change = ChangeCategory(context, directoryText, categoryText);
        if (change == CategoryChangeResult::Answered) {
            result = FinishAndCheckStop(context, job);
        } else if (change == CategoryChangeResult::Unanswered) {
            // The job stays outstanding; its time-out runs from SentAt.
            Log(context, dispatchedAt, messages::kAwaitingAnswer.c_str());
            result = CommandStepResult::GoOn;
        } else {
            result = CommandStepResult::EndCommandMode;
        }
    }
    HostStringRelease(&directory);
    HostStringRelease(&category);
    return result;
}

// The message shows the code's first character. An empty code has none:
// the zero printed for it would end the text before the directory, so it
// is left out and the directory still shows.
void LogUnknownCommand(const DriverContext& context, const DateTime& stamp, const char* command,
                       const char* directory) {
    char text[kMessageCapacity];
    int length = FormatMessage(text, messages::kUnknownCommand, command[0], directory);
    if (length < 0) return;
    char* end = text + std::min(static_cast<size_t>(length), sizeof text - 1);
    *std::remove(text, end, '\0') = 0;
    Log(context, stamp, text);
}

CommandStepResult DispatchJob(const DriverContext& context, CommandJob& job) {
    DateTime dispatchedAt = CurrentDateTime();
    const char* command = pbxrt::HostStringText(job.Command);
    if (std::strcmp(command, kAllowCommand) == 0)
        return SendCategoryChange(context, job, dispatchedAt, messages::kAllowSent);
    if (std::strcmp(command, kBarCommand) == 0)
        return SendCategoryChange(context, job, dispatchedAt, messages::kBarSent);
    LogUnknownCommand(context, dispatchedAt, command, pbxrt::HostStringText(job.Directory));
    return FinishWithResult(context, job, kResultUnknownCommand);
}

CommandStepResult FetchAndDispatch(const DriverContext& context, CommandJob& job) {
    CallSetAwaiting(context, 0);
    int fetched = CallFetchJob(context, job);
    // A stop here leaves the job just placed neither sent nor finished.
    if (IsStopRequested(context)) return CommandStepResult::EndCommandMode;
    job.SentAt = CurrentDateTime();
    if (fetched < 0) {  // no job waiting
        job.Active = 0;
        return CommandStepResult::GoOn;
    }
    if (fetched > 0) return CommandStepResult::EndCommandMode;  // the host failed
    return DispatchJob(context, job);
}

void RunJobLoop(const DriverContext& context, CommandJob& job) {
    pbxrt::SleepMilliseconds(kStartPauseMilliseconds);
    if (IsStopRequested(context)) return;
    for (;;) {
        pbxrt::SleepMilliseconds(kStepPauseMilliseconds);
        if (ProcessCommandStep(context, job) != CommandStepResult::GoOn) return;
        pbxrt::SleepMilliseconds(kStepPauseMilliseconds);
        if (IsStopRequested(context)) return;
    }
}

}  // namespace

void CreateCommandJob(CommandJob& job) {
    std::memset(&job, 0, sizeof job);
    HostStringInit(&job.Command);
    HostStringInit(&job.Directory);
    HostStringInit(&job.ReservedText10);
    HostStringInit(&job.Category);
    HostStringInit(&job.ReservedText20);
    HostStringInit(&job.ReservedText54);
    job.ReservedDate24 = DateTime{0.0, DATETIME_VALID};
    job.ReservedDate30 = DateTime{0.0, DATETIME_VALID};
    job.SentAt = CurrentDateTime();
}

void ReleaseCommandJob(CommandJob& job) {
    HostStringRelease(&job.Command);
    HostStringRelease(&job.Directory);
    HostStringRelease(&job.ReservedText10);
    HostStringRelease(&job.Category);
    HostStringRelease(&job.ReservedText20);
    HostStringRelease(&job.ReservedText54);
}

int RunCommandMode(const DriverContext& context) {
    // Owns the job record for the whole of command mode, so that its texts
    // are released however the mode ends.
    CommandJobRecord record;
    RunJobLoop(context, record.job);
    // A job still outstanding now is neither finished nor retried.
    return 0;
}

CommandStepResult ProcessCommandStep(const DriverContext& context, CommandJob& job) {
    if (job.Active != 0) {
        Watch watch = WatchOutstandingJob(context, job);
        if (watch == Watch::StillWaiting) return CommandStepResult::GoOn;
        if (watch == Watch::StopRequested) return CommandStepResult::EndCommandMode;
    }
    return FetchAndDispatch(context, job);
}

bool RetryOrGiveUp(const DriverContext& context, CommandJob& job) {
    // The host may hand back any count; it saturates instead of overflowing.
    if (job.Attempts < INT32_MAX) ++job.Attempts;
    bool givenUp = job.Attempts > ReadSetting(context.MaxRetries);
    if (givenUp) {
        CallSetJobResult(context, kResultGivenUp, job);
        FinishAndFreeJob(context, job);
    } else {
        CallRetryJob(context, job);
    }
    job.SentAt = CurrentDateTime();
    return givenUp;
}

}  // namespace pbxdrv
