/* The floor of a directory listing: what the kernel charges for reading a
 * directory and the status of every entry in it, with nothing built or
 * sent. Prints the milliseconds taken.
 *
 * Usage: statdir DIR
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

static double now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    double start = now_ms();
    DIR* dir = opendir(argv[1]);
    if (!dir) {
        perror("statdir");
        return 1;
    }
    long entries = 0;
    struct dirent* e;
    struct stat st;
    while ((e = readdir(dir)) != NULL) {
        if (fstatat(dirfd(dir), e->d_name, &st, 0) == 0) entries++;
    }
    closedir(dir);
    printf("%.1f %ld\n", now_ms() - start, entries);
    return 0;
}
