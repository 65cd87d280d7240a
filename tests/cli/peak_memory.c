/* Runs a command and prints the peak of its address space and of its resident memory, as the
 * kernel kept them for the whole process, read the moment its main thread exits:
 *
 *     peak_memory COMMAND ARGS...   ->   stderr: "peak_memory: VmPeak N kB VmHWM M kB"
 *
 * The command is traced (ptrace) only to stop it at its exit, while /proc still holds its
 * figures; its threads are not traced and its signals are passed on. The exit status is the
 * command's (128 + the signal if a signal ended it). A limit set on this process (RLIMIT_AS)
 * holds for the command as well. */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

static void PrintPeaks(pid_t pid) {
    char name[64];
    snprintf(name, sizeof name, "/proc/%d/status", (int)pid);
    FILE *status = fopen(name, "r");
    if (status == NULL) {
        fprintf(stderr, "peak_memory: %s: %s\n", name, strerror(errno));
        return;
    }
    long peak = -1, hwm = -1;
    char line[256];
    while (fgets(line, sizeof line, status) != NULL) {
        sscanf(line, "VmPeak: %ld kB", &peak);
        sscanf(line, "VmHWM: %ld kB", &hwm);
    }
    fclose(status);
    fprintf(stderr, "peak_memory: VmPeak %ld kB VmHWM %ld kB\n", peak, hwm);
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: peak_memory COMMAND ARGS...\n");
        return 2;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        perror("peak_memory: fork");
        return 2;
    }
    if (pid == 0) {
        ptrace(PTRACE_TRACEME, 0, NULL, NULL);
        raise(SIGSTOP);
        execvp(argv[1], argv + 1);
        perror("peak_memory: exec");
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) {
        return 2;
    }
    ptrace(PTRACE_SETOPTIONS, pid, NULL, (void *)(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL));
    int signal = 0;
    for (;;) {
        ptrace(PTRACE_CONT, pid, NULL, (void *)(long)signal);
        signal = 0;
        if (waitpid(pid, &status, __WALL) != pid) {
            return 2;
        }
        if (WIFEXITED(status)) {
            return WEXITSTATUS(status);
        }
        if (WIFSIGNALED(status)) {
            return 128 + WTERMSIG(status);
        }
        if (WIFSTOPPED(status)) {
            if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
                PrintPeaks(pid);
            } else if (WSTOPSIG(status) != SIGTRAP) {
                signal = WSTOPSIG(status);
            }
        }
    }
}
