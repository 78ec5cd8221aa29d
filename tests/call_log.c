/* Loaded into a program under test with LD_PRELOAD, where strace may be
 * missing:
 *  - with CALL_LOG=FILE it appends one line to FILE for each call of
 *    fsync, fdatasync, link, linkat, rename, renameat, unlink and unlinkat
 *    the program makes ("fsync", "unlink NAME", ...), so that a test sees
 *    their order;
 *  - with GROW_AFTER_READ=FILE the first fread that returns data is
 *    followed by one more line appended to FILE, as if another program
 *    wrote to the input while it is read;
 *  - with SIGNAL_AFTER=link (or mkostemp, fallocate, write) the first link,
 *    linkat or rename (or mkostemp, fallocate, write) that succeeds is
 *    followed by a SIGTERM to the program, as if one came at the worst
 *    moment (the C library's own writes, under fwrite, are not seen);
 *  - with RENAME_AFTER_CLOSE=FROM:TO the fclose of the file the program
 *    read under the name TO is followed by a rename of FROM to TO, as if
 *    another program moved a file into the input's name once it was read;
 *  - with NO_UNNAMED_FILES=1 an open of an unnamed file (O_TMPFILE) fails
 *    with EOPNOTSUPP, as on a file system without them;
 *  - with NO_FALLOCATE=1 fallocate fails with EOPNOTSUPP, as on a file
 *    system that cannot reserve space without writing it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

static void log_call(const char* call, const char* name) {
    const char* log = getenv("CALL_LOG");
    if (log == NULL) return;
    char line[4200];
    const int size = snprintf(line, sizeof line, "%s%s%s\n", call, name != NULL ? " " : "", name != NULL ? name : "");
    if (size <= 0 || (size_t)size >= sizeof line) return;
    const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (NEXT(write)(fd, line, (size_t)size) != size) {
        /* A lost line shows as a missing call. */
    }
    close(fd);
}


/* What SIGNAL_AFTER does after the first successful call of the kind
 * `call` ("link", "mkostemp", "fallocate" or "write"). */
static void after_call(const char* call) {
    static int signalled = 0;
    const char* signal_after = getenv("SIGNAL_AFTER");
    if (signal_after != NULL && strcmp(signal_after, call) == 0 && !signalled) {
        signalled = 1;
        kill(getpid(), SIGTERM);
    }
}

/* A call's result, after which the actions of after_call come if it succeeded. */
static int done(int result, const char* call) {
    if (result == 0) after_call(call);
    return result;
}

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
    return done(NEXT(link)(from, to), "link");
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    log_call("link", to);
    return done(NEXT(linkat)(from_dir, from, to_dir, to, flags), "link");
}

int rename(const char* from, const char* to) {
    log_call("rename", to);
    return done(NEXT(rename)(from, to), "link");
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    log_call("rename", to);
    return done(NEXT(renameat)(from_dir, from, to_dir, to), "link");
}

ssize_t write(int fd, const void* data, size_t size) {
    const ssize_t written = NEXT(write)(fd, data, size);
    if (written > 0) after_call("write");
    return written;
}

int mkostemp(char* pattern, int flags) {
    const int fd = NEXT(mkostemp)(pattern, flags);
    if (fd >= 0) after_call("mkostemp");
    return fd;
}

int fclose(FILE* file) {
    /* RENAME_AFTER_CLOSE: FROM, and TO, whose file is the one closed here. */
    const char* move = getenv("RENAME_AFTER_CLOSE");
    const char* colon = move != NULL ? strchr(move, ':') : NULL;
    char from[4096];
    int move_now = 0;
    if (colon != NULL && (size_t)(colon - move) < sizeof from) {
        memcpy(from, move, (size_t)(colon - move));
        from[colon - move] = '\0';
        struct stat closed, named;
        move_now = fstat(fileno(file), &closed) == 0 && stat(colon + 1, &named) == 0 &&
                   closed.st_dev == named.st_dev && closed.st_ino == named.st_ino;
    }
    const int result = NEXT(fclose)(file);
    if (move_now && NEXT(rename)(from, colon + 1) != 0) {
        /* The test sees the file still under its old name. */
    }
    return result;
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
    if (getenv("NO_FALLOCATE") != NULL) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return done(NEXT(fallocate)(fd, mode, offset, length), "fallocate");
}

/* open and open64 alike, `args` holding the mode, which comes only with
 * O_CREAT or O_TMPFILE. */
static int open_unless_refused(int (*real)(const char*, int, ...), const char* path, int flags, va_list args) {
    const int unnamed = (flags & O_TMPFILE) == O_TMPFILE;
    const mode_t mode = (flags & O_CREAT) != 0 || unnamed ? (mode_t)va_arg(args, int) : 0;
    if (unnamed && getenv("NO_UNNAMED_FILES") != NULL) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return real(path, flags, mode);
}

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int fd = open_unless_refused(NEXT(open), path, flags, args);
    va_end(args);
    return fd;
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int fd = open_unless_refused(NEXT(open64), path, flags, args);
    va_end(args);
    return fd;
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
            if (NEXT(write)(fd, "one more line\n", 14) != 14) {
                /* The test sees an unchanged input. */
            }
            close(fd);
        }
    }
    return got;
}
