/* Paths in which a run of "/" counts as one "/": the request path that the
 * server cleans, and the Allow/Deny rules compared with it. C++ only. */
#ifndef CM_SLASHES_H
#define CM_SLASHES_H

/* Where the character after the one at p starts when every run of "/"
 * counts as one "/": past the whole run at a "/", the next byte otherwise.
 * The text ends at end, or at its NUL when end is null. */
inline const char* cm_after_slash_run(const char* p, const char* end) {
    if (*p != '/') return p + 1;
    while (p != end && *p == '/') ++p;
    return p;
}

#endif
