/*
 * Each function forwards one driver request to the matching host callback and settles what the
 * caller gets when that callback is null.
 */
#include "core/host_calls.h"

#include "common/date_time.h"

namespace pbxdrv {

void CallWriteBytes(const DriverContext& context, const char* bytes, int count) {
    if (context.WriteBytes) context.WriteBytes(context.Owner, bytes, count);
}

int CallIsStopRequested(const DriverContext& context) {
    // Without the callback the answer is 0, so record mode's loop keeps running until the link
    // aborts.
    return context.IsStopRequested ? context.IsStopRequested(context.Owner) : 0;
}

int CallFetchJob(const DriverContext& context, CommandJob& job) {
    // The fallback is positive because a negative answer would mean "no job yet" and keep command
    // mode asking.
    return context.FetchJob ? context.FetchJob(context.Owner, &job) : 1;
}

void CallRetryJob(const DriverContext& context, CommandJob& job) {
    if (context.RetryJob) context.RetryJob(context.Owner, &job);
}

void CallFinishJob(const DriverContext& context, CommandJob& job) {
    if (context.FinishJob) context.FinishJob(context.Owner, &job);
}

void CallSetJobResult(const DriverContext& context, const char* code, CommandJob& job) {
    if (context.SetJobResult) context.SetJobResult(context.Owner, code, &job);
}

void CallSetAwaiting(const DriverContext& context, int flag) {
    if (context.SetAwaiting) context.SetAwaiting(context.Owner, flag);
}

void CallGetLoginText(const DriverContext& context, int which, char* buffer, int maximum) {
    // Any value other than 1 picks the second text.
    GetLoginTextCallback callback = which == 1 ? context.GetLoginText1 : context.GetLoginText2;
    if (callback) callback(context.Owner, buffer, maximum);
}

void Log(const DriverContext& context, const DateTime& stamp, const char* text) {
    // Stamp and text go out as pointers, and LogFormat's text is a local buffer, so the host must
    // copy what it keeps.
    if (context.Log) context.Log(context.Owner, &stamp, text);
}

void LogNow(const DriverContext& context, const char* text) { Log(context, CurrentDateTime(), text); }

}  // namespace pbxdrv
