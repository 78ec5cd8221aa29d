/* Loaded into a program under test with LD_PRELOAD, where strace may be
 * missing:
 *  - with CALL_LOG=FILE it appends one line to FILE for each call of
 *    fsync, fdatasync, link, linkat, rename, renameat, unlink and unlinkat
 *    the program makes ("fsync", "unlink NAME", ...), so that a test sees
 *    their order;
 *  - with GROW_AFTER_READ=FILE the first fread that returns data is
 *    followed by one more line appended to FILE, as if another program
 *    wrote to the input while it is read. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void log_call(const char* call, const char* name) {
    const char* log = getenv("CALL_LOG");
    if (log == NULL) return;
    char line[4200];
    const int size = snprintf(line, sizeof line, "%s%s%s\n", call, name != NULL ? " " : "", name != NULL ? name : "");
    if (size <= 0 || (size_t)size >= sizeof line) return;
    const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (write(fd, line, (size_t)size) != size) {
        /* A lost line shows as a missing call. */
    }
    close(fd);
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

int fsync(int fd) {
    log_call("fsync", NULL);
    return NEXT(fsync)(fd);
}

int fdatasync(int fd) {
    log_call("fsync", NULL);
    return NEXT(fdatasync)(fd);
}

int link(const char* from, const char* to) {
    log_call("link", to);
    return NEXT(link)(from, to);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    log_call("link", to);
    return NEXT(linkat)(from_dir, from, to_dir, to, flags);
}

int rename(const char* from, const char* to) {
    log_call("rename", to);
    return NEXT(rename)(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    log_call("rename", to);
    return NEXT(renameat)(from_dir, from, to_dir, to);
}

int unlink(const char* name) {
    log_call("unlink", name);
    return NEXT(unlink)(name);
}

int unlinkat(int dir, const char* name, int flags) {
    log_call("unlink", name);
    return NEXT(unlinkat)(dir, name, flags);
}

size_t fread(void* buffer, size_t size, size_t count, FILE* file) {
    static int grown = 0;
    const size_t got = NEXT(fread)(buffer, size, count, file);
    const char* grow = getenv("GROW_AFTER_READ");
    if (got > 0 && grow != NULL && !grown) {
        grown = 1;
        const int fd = open(grow, O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd >= 0) {
            if (write(fd, "one more line\n", 14) != 14) {
                /* The test sees an unchanged input. */
            }
            close(fd);
        }
    }
    return got;
}
