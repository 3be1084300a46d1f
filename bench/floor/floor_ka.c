/* The floor of persistent connections in the process-per-connection design:
 * one process accepts, every connection gets a process of its own, and that
 * process serves the connection's requests in a loop, making per request
 * the system calls that Dorv makes and nothing else: wait for the next
 * request (ppoll with a time-out and a signal mask), read it, write a log
 * line, stat the path, open the file, fstat it, pread it, send
 * the head and the body in one sendmsg, close the file. The user-space work
 * in between is the least that answering takes: find the end of the head and
 * the path, format a short head.
 *
 * Usage: floor_ka PORT DOCROOT LOGFILE [MAX_REQUESTS]   (127.0.0.1 only)
 *
 * A connection ends after MAX_REQUESTS requests (default 1000), after 5 s
 * without a request, or when the client closes it. Files up to 64 KiB.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

enum { BACKLOG = 128, REQUEST_MAX = 8192, PATH_MAX_LEN = 4096, BODY_MAX = 65536, IDLE_SECONDS = 5 };

static const char not_found[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

/* Waits for bytes as Dorv does between requests: ppoll with the time-out
 * and a mask that lets a close signal in. 1 when readable. */
static int wait_readable(int fd, const sigset_t* mask) {
    struct pollfd p = {fd, POLLIN, 0};
    struct timespec limit = {IDLE_SECONDS, 0};
    return ppoll(&p, 1, &limit, mask) > 0;
}

/* The request head at the start of buf (have bytes): its length with the
 * blank line, or 0 while it is incomplete. */
static size_t head_length(const char* buf, size_t have) {
    for (size_t i = 3; i < have; i++) {
        if (buf[i] == '\n' && buf[i - 1] == '\r' && buf[i - 2] == '\n' && buf[i - 3] == '\r') return i + 1;
    }
    return 0;
}

static void serve(int fd, const char* root, int log, long max_requests) {
    static char req[REQUEST_MAX];
    static char body[BODY_MAX];
    size_t have = 0;
    sigset_t mask;
    sigprocmask(SIG_SETMASK, NULL, &mask);
    for (long served = 0; served < max_requests; served++) {
        size_t len;
        while ((len = head_length(req, have)) == 0) {
            if (have == sizeof req || !wait_readable(fd, &mask)) return;
            ssize_t r = recv(fd, req + have, sizeof req - have, 0);
            if (r <= 0) return;
            have += (size_t)r;
        }
        char* path = memchr(req, ' ', len);
        if (!path) return;
        path++;
        char* end = path;
        while (end < req + len && *end != ' ' && *end != '?' && *end != '\r') end++;
        char full[PATH_MAX_LEN];
        int n = snprintf(full, sizeof full, "%s%.*s", root, (int)(end - path), path);
        char line[256];
        int line_len = snprintf(line, sizeof line, "[%ld] - \"GET %.*s HTTP/1.1\"\n", (long)time(NULL),
                                (int)(end - path), path);
        if (line_len > 0) (void)!write(log, line, (size_t)line_len);
        struct stat st;
        int file = -1;
        if (n < (int)sizeof full && stat(full, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= BODY_MAX)
            file = open(full, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (file < 0 || fstat(file, &st) != 0) {
            if (file >= 0) close(file);
            (void)!send(fd, not_found, sizeof not_found - 1, MSG_NOSIGNAL);
            return;
        }
        ssize_t got = pread(file, body, (size_t)st.st_size, 0);
        char head[160];
        int head_len = snprintf(head, sizeof head,
                                "HTTP/1.1 200 OK\r\nContent-Length: %lld\r\nConnection: %s\r\n\r\n",
                                (long long)st.st_size, served + 1 < max_requests ? "keep-alive" : "close");
        struct iovec iov[2] = {{head, (size_t)head_len}, {body, got > 0 ? (size_t)got : 0}};
        struct msghdr msg = {.msg_iov = iov, .msg_iovlen = 2};
        ssize_t sent = sendmsg(fd, &msg, MSG_NOSIGNAL);
        close(file);
        if (sent < head_len) return;
        /* A pipelined next request stays at the start of the buffer. */
        memmove(req, req + len, have - len);
        have -= len;
    }
}

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5) {
        fprintf(stderr, "usage: %s PORT DOCROOT LOGFILE [MAX_REQUESTS]\n", argv[0]);
        return 1;
    }
    long max_requests = argc == 5 ? atol(argv[4]) : 1000;
    int log = open(argv[3], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0) {
        perror("floor_ka: log");
        return 1;
    }
    signal(SIGCHLD, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)atoi(argv[1]));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(ls, (struct sockaddr*)&a, sizeof a) < 0 || listen(ls, BACKLOG) < 0) {
        perror("floor_ka: bind/listen");
        return 1;
    }
    for (;;) {
        int c = accept(ls, NULL, NULL);
        if (c < 0) continue;
        pid_t pid = fork();
        if (pid == 0) {
            close(ls);
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            serve(c, argv[2], log, max_requests);
            close(c);
            _exit(0);
        }
        close(c);
    }
}
