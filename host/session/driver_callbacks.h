// The host's side of DriverContext: every callback the driver calls, over
// one HostSession that is the context's Owner. The link's callbacks and the
// messages are common to both modes; record_side.h and command_side.h
// have each mode's own.
#pragma once

#include <pbxdrv/driver.h>

#include "host/session/host_session.h"

namespace pbxhost {

// ReadByte's answer for a link fault that may pass.
constexpr int kReadLinkError = -5;
// Faults in a row after which the link counts as lost.
constexpr int kLinkErrorsBeforeLoss = 3;

// Points every callback at `session` and copies the settings in. The
// context's host string is created here; ReleaseDriverContext gives it back.
void FillDriverContext(HostSession& session, DriverContext& context);
void ReleaseDriverContext(DriverContext& context);
// Clears what one run of the driver leaves behind, before the next run.
void StartDriverRun(HostSession& session);

}  // namespace pbxhost
