// A program run with a text on its standard input and a time-out: the
// alert command and sendmail. No shell comes between: the arguments go to
// the program as they are. The program runs in a process group of its own,
// which is killed when it overruns, so that what it started goes too. It
// inherits no descriptor but standard error (for its complaints, into the
// journal); its standard output is discarded.
#pragma once

#include <string>
#include <vector>

namespace pbxhost {

enum class ChildEnd {
    Exited,      // `status` holds its exit status
    Signalled,   // ended by signal `status`
    TimedOut,    // killed after the time-out
    NotStarted,  // `error` says why
};

struct ChildOutcome {
    ChildEnd end = ChildEnd::NotStarted;
    int status = 0;
    std::string error;
};

// Runs arguments[0] (an absolute path) with `input` on its standard input,
// waiting at most `timeoutMs` for it to read it and end.
ChildOutcome RunWithInput(const std::vector<std::string>& arguments, const std::string& input, int timeoutMs);

// "exit 0", "exit 3", "killed by signal 9", "killed after the 10000 ms time-out", or why it did not start.
std::string DescribeChildOutcome(const ChildOutcome& outcome);

}  // namespace pbxhost
