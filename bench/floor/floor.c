/* The floor of the fork-per-connection design: the least a server can do
 * per request when one process accepts and every connection gets a process
 * of its own. Accept, fork, read the request up to the blank line, send the
 * file with sendfile, exit. No configuration, no logging, no parsing beyond
 * the path of the request line.
 *
 * Usage: floor PORT DOCROOT [RECORD_PAGES HEAP_PAGES [PROCESSES [reuseport]]]
 *        (127.0.0.1 only)
 *
 * With the two counts the listening process first writes as much memory as
 * a server with a configuration holds: RECORD_PAGES pages of a large static
 * record (all but one at its start, one at its end, as a record of
 * fixed-size tables is written) and HEAP_PAGES pages of heap. Every page
 * the listener has written is paid again at every fork, so this is the
 * floor of a fork-per-connection server that keeps that much state.
 *
 * With PROCESSES above 1, that many listening processes (forked after the
 * state is written) accept and fork: on one shared socket, each blocked in
 * accept (the kernel wakes one of them per connection), or with "reuseport"
 * each on a socket of its own bound with SO_REUSEPORT (the kernel spreads
 * connections over the sockets by a hash of their addresses).
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

enum { BACKLOG = 128, REQUEST_MAX = 8192, PATH_MAX_LEN = 4096, PAGE = 4096 };

/* As large as a configuration record of fixed-size tables. */
static char record[64 << 20];

static void hold_state(long record_pages, long heap_pages) {
    volatile char* r = record;
    long last = (long)(sizeof record / PAGE) - 1;
    for (long i = 0; i < record_pages - 1 && i < last; i++) r[i * PAGE] = 1;
    if (record_pages > 0) r[last * PAGE] = 1;
    for (long i = 0; i < heap_pages; i++) {
        volatile char* h = malloc(PAGE - 64);
        if (!h) break;
        for (long j = 0; j < PAGE - 64; j += 64) h[j] = 1;
    }
}

static const char not_found[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

static void write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0) return;
        p += w;
        n -= (size_t)w;
    }
}

/* Reads until the blank line; returns the request length or -1. */
static ssize_t read_request(int fd, char* buf, size_t cap) {
    size_t have = 0;
    while (have + 1 < cap) {
        ssize_t r = read(fd, buf + have, cap - 1 - have);
        if (r <= 0) return -1;
        have += (size_t)r;
        buf[have] = '\0';
        if (strstr(buf, "\r\n\r\n") || strstr(buf, "\n\n")) return (ssize_t)have;
    }
    return -1;
}

static void serve(int fd, const char* root) {
    char req[REQUEST_MAX];
    if (read_request(fd, req, sizeof req) < 0) return;
    char* path = strchr(req, ' ');
    if (!path) return;
    path++;
    char* end = strpbrk(path, " ?\r\n");
    if (end) *end = '\0';
    char full[PATH_MAX_LEN];
    if (strstr(path, "..") || snprintf(full, sizeof full, "%s%s", root, path) >= (int)sizeof full) {
        write_all(fd, not_found, sizeof not_found - 1);
        return;
    }
    int file = open(full, O_RDONLY);
    struct stat st;
    if (file < 0 || fstat(file, &st) < 0 || !S_ISREG(st.st_mode)) {
        write_all(fd, not_found, sizeof not_found - 1);
        return;
    }
    char head[128];
    int n = snprintf(head, sizeof head, "HTTP/1.1 200 OK\r\nContent-Length: %lld\r\n\r\n", (long long)st.st_size);
    write_all(fd, head, (size_t)n);
    off_t off = 0;
    while (off < st.st_size) {
        ssize_t s = sendfile(fd, file, &off, (size_t)(st.st_size - off));
        if (s <= 0) break;
    }
    close(file);
}

static int open_socket(int port, int reuseport) {
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (reuseport) setsockopt(ls, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(ls, (struct sockaddr*)&a, sizeof a) < 0 || listen(ls, BACKLOG) < 0) {
        perror("floor: bind/listen");
        exit(1);
    }
    return ls;
}

int main(int argc, char** argv) {
    if (argc < 3 || argc == 4 || argc > 7) {
        fprintf(stderr, "usage: %s PORT DOCROOT [RECORD_PAGES HEAP_PAGES [PROCESSES [reuseport]]]\n", argv[0]);
        return 1;
    }
    if (argc >= 5) hold_state(atol(argv[3]), atol(argv[4]));
    long processes = argc >= 6 ? atol(argv[5]) : 1;
    int reuseport = argc == 7 && strcmp(argv[6], "reuseport") == 0;
    int port = atoi(argv[1]);
    int one = 1;
    signal(SIGCHLD, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    int ls = open_socket(port, reuseport);
    pid_t first = getpid();
    for (long i = 1; i < processes; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            /* Ends with the first process, which is the one a caller stops. */
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != first) _exit(0);
            if (reuseport) {
                close(ls);
                ls = open_socket(port, 1);
            }
            break;
        }
    }
    for (;;) {
        int c = accept(ls, NULL, NULL);
        if (c < 0) continue;
        pid_t pid = fork();
        if (pid == 0) {
            close(ls);
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            serve(c, argv[2]);
            close(c);
            _exit(0);
        }
        close(c);
    }
}
