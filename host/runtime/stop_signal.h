// The program-wide stop request: set from a signal handler or from any
// thread, and visible to every wait as a readable descriptor, so that a
// read of the link or a pause between reconnects ends at once.
#pragma once

namespace pbxhost {

// Creates the wake-up pipe; call once before anything waits. False when the
// pipe cannot be made.
bool InitStopSignal();
// Makes SIGINT and SIGTERM ask for a stop.
void InstallStopHandlers();
// Asks for a stop. Safe inside a signal handler.
void RequestStop();
bool IsStopAsked();
// Milliseconds since the first stop was asked, on a clock that only goes
// forward; -1 when none was. What is left to do after a stop gets what
// remains of a second from then.
long long MillisecondsSinceStopAsked();
// Readable once a stop is asked; -1 before InitStopSignal.
int StopDescriptor();
// Sleeps up to `milliseconds`; false when a stop cut the sleep short.
bool SleepUnlessStopped(int milliseconds);
// Makes the driver's pauses (the start of command mode, the steps of the
// job loop, the wake-up) end early on a stop, so that the driver sees the
// stop at its next check instead of after the pause.
void MakeDriverPausesStoppable();
// Forgets an earlier stop request (used between the phases of the demo and by tests).
void ClearStopRequest();

}  // namespace pbxhost
