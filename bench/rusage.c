/* rusage: run a command and report what the kernel accounted to it alone.
 *
 *   rusage OUTFILE COMMAND [ARGUMENTS...]
 *
 * Writes one line "USER_SECONDS SYSTEM_SECONDS PEAK_KIB" to OUTFILE: the CPU
 * time (microsecond resolution) and maximum resident set size of COMMAND, as
 * wait4 returns them; the same figures /usr/bin/time -f "%U %S %M" prints, but
 * without that wrapper's own start-up in them and to the microsecond.  A
 * process's peak memory includes what it held before exec, so this program is
 * linked statically and stays small.  Standard input, output and error pass
 * through; the exit status is the command's (127 if it cannot be run, 128 + N
 * if signal N ended it).
 */
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 3) {
        fputs("usage: rusage OUTFILE COMMAND [ARGUMENTS...]\n", stderr);
        return 2;
    }
    pid_t pid = fork();
    if (pid < 0) {
        perror("rusage: fork");
        return 127;
    }
    if (pid == 0) {
        execvp(argv[2], argv + 2);
        perror("rusage: exec");
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) < 0) {
        perror("rusage: wait4");
        return 127;
    }
    FILE *out = fopen(argv[1], "w");
    if (out == NULL) {
        perror("rusage: output file");
        return 127;
    }
    fprintf(out, "%ld.%06ld %ld.%06ld %ld\n",
            (long)usage.ru_utime.tv_sec, (long)usage.ru_utime.tv_usec,
            (long)usage.ru_stime.tv_sec, (long)usage.ru_stime.tv_usec,
            usage.ru_maxrss);
    if (fclose(out) != 0) {
        perror("rusage: output file");
        return 127;
    }
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
