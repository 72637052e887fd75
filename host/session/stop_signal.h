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
// Readable once a stop is asked; -1 before InitStopSignal.
int StopDescriptor();
// Sleeps up to `milliseconds`; false when a stop cut the sleep short.
bool SleepUnlessStopped(int milliseconds);
// Forgets an earlier stop request (used between the phases of the demo and by tests).
void ClearStopRequest();

}  // namespace pbxhost
