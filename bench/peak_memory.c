/* peak_memory REPORT COMMAND [ARGUMENT...]

   Runs COMMAND and writes its peak resident memory in kilobytes to the
   file REPORT; exits as COMMAND did. A program started straight from a
   large process (a Python script, say) reports at least that process's
   size as its own peak, since the kernel carries the high-water mark over
   the exec; started from this small program it reports its own. */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: peak_memory REPORT COMMAND [ARGUMENT...]\n");
        return 2;
    }
    pid_t child = fork();
    if (child < 0) return 2;
    if (child == 0) {
        execvp(argv[2], argv + 2);
        perror(argv[2]);
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (wait4(child, &status, 0, &usage) != child) return 2;
    FILE* report = fopen(argv[1], "w");
    if (report == NULL) return 2;
    fprintf(report, "%ld\n", usage.ru_maxrss);
    fclose(report);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
