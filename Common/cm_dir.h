/* Directory scan for listings. */
#ifndef CM_DIR_H
#define CM_DIR_H

#ifdef __cplusplus
extern "C" {
#endif

/* The entries of path but "." and "..", directories (links followed) with a
 * trailing "/", in byte order, with "../" first. A word list the caller
 * frees; null when the directory cannot be opened. */
char** cm_scandir(const char* path);
/* qsort comparison of two list slots by strcmp. */
int cm_sort(const void* _a, const void* _b);

#ifdef __cplusplus
}
#endif

#endif
