/*
 * Runs one program at a time to its end, feeding it a text through a pipe. RunWithInput makes the
 * pipe, Spawn starts the program with the read end as its standard input, FeedInput writes the
 * text, and AwaitEnd collects the exit status. Feeding and waiting share one deadline on the
 * monotonic clock, so a slow reader leaves less time for the program to finish, and a change of
 * the wall clock moves nothing. A program still running at the deadline is killed and reaped
 * before the call returns.
 */
#include "host/alerts/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

extern char** environ;

namespace pbxhost {

namespace {

int64_t NowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Never negative, because poll takes a negative time-out as "wait for ever". With a deadline of
// 10000 and a clock at 10250, the difference of -250 becomes 0 and poll returns at once.
int MillisecondsLeft(int64_t deadline) {
    const int64_t left = deadline - NowMs();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// Writes `input` into the pipe until it is all taken, the program closes its
// end, or the deadline passes. A write to a closed pipe raises SIGPIPE for
// this thread, held back here and taken off again, so that it ends nothing.
void FeedInput(int fd, const std::string& input, int64_t deadline) {
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    size_t written = 0;
    while (written < input.size()) {
        pollfd watch{fd, POLLOUT, 0};
        const int ready = poll(&watch, 1, MillisecondsLeft(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;
        }
        // When the program has closed its end, poll still reports the descriptor as ready and this
        // write fails with EPIPE, which ends the loop. Input left unread is not treated as an
        // error here: the program's exit status decides.
        const ssize_t sent = write(fd, input.data() + written, input.size() - written);
        if (sent < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (sent <= 0) {
            break;
        }
        written += static_cast<size_t>(sent);
    }
    const timespec none{0, 0};
    // The pending SIGPIPE has to be taken off before the old mask comes back, since unblocking it
    // first would deliver it.
    while (sigtimedwait(&pipeSignal, nullptr, &none) == SIGPIPE) {}
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// Waits for the program until the deadline; false when it still runs.
bool AwaitEnd(pid_t pid, int64_t deadline, int& status) {
    for (;;) {
        const pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid || (ended < 0 && errno != EINTR)) {
            return true;
        }
        // Checked only after waitpid, so a program that has already ended is reported as ended
        // even when feeding it used up the whole time.
        if (MillisecondsLeft(deadline) == 0) {
            return false;
        }
        const timespec pause{0, 5000000};
        nanosleep(&pause, nullptr);
    }
}

bool Spawn(const std::vector<std::string>& arguments, int inputFd, pid_t& pid, std::string& error) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // The order matters: the pipe is copied to standard input first, because the closefrom action
    // below closes the descriptor it came from.
    posix_spawn_file_actions_adddup2(&actions, inputFd, STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // Its own process group, the signals as a fresh program has them.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // A new program starts with default actions for caught signals, but ignored ones would stay
    // ignored, so these are set back explicitly.
    for (const int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) {
        sigaddset(&defaults, signal);
    }
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    const int failed = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns the error number itself instead of setting errno.
    if (failed != 0) {
        error = "cannot run " + arguments[0] + ": " + std::strerror(failed);
        return false;
    }
    return true;
}

}  // namespace

ChildOutcome RunWithInput(const std::vector<std::string>& arguments, const std::string& input, int timeoutMs) {
    ChildOutcome outcome;
    if (arguments.empty() || arguments[0].empty()) {
        outcome.error = "no program to run";
        return outcome;
    }
    int pipeEnds[2];
    // Close-on-exec keeps the write end out of the program. If it held a copy, it would never see
    // the end of its own input.
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
        outcome.error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return outcome;
    }
    pid_t pid = 0;
    const bool started = Spawn(arguments, pipeEnds[0], pid, outcome.error);
    // The parent gives up its read end at once; while it held one, writing to a program that had
    // closed its input would not fail.
    close(pipeEnds[0]);
    if (!started) {
        close(pipeEnds[1]);
        return outcome;
    }
    const int64_t deadline = NowMs() + timeoutMs;
    // Without this, a write larger than the room left in the pipe could block past the deadline
    // even after poll said ready. The flag belongs to the write end alone, so the program's
    // standard input still blocks as usual.
    fcntl(pipeEnds[1], F_SETFL, O_NONBLOCK);
    FeedInput(pipeEnds[1], input, deadline);
    close(pipeEnds[1]);
    int status = 0;
    if (!AwaitEnd(pid, deadline, status)) {
        // The negative number addresses the process group, whose id equals the pid because Spawn
        // asked for group 0. The wait afterwards leaves no zombie behind.
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        outcome.end = ChildEnd::TimedOut;
        outcome.status = timeoutMs;
        return outcome;
    }
    if (WIFSIGNALED(status)) {
        outcome.end = ChildEnd::Signalled;
        outcome.status = WTERMSIG(status);
    } else {
        outcome.end = ChildEnd::Exited;
        outcome.status = WEXITSTATUS(status);
    }
    return outcome;
}

std::string DescribeChildOutcome(const ChildOutcome& outcome) {
    switch (outcome.end) {
    case ChildEnd::Exited:
        return "exit " + std::to_string(outcome.status);
    case ChildEnd::Signalled:
        return "killed by signal " + std::to_string(outcome.status);
    case ChildEnd::TimedOut:
        return "killed after the " + std::to_string(outcome.status) + " ms time-out";
    case ChildEnd::NotStarted:
        break;
    }
    return outcome.error;
}

}  // namespace pbxhost
