// A memory region shared by every process of the server: a memfd made by
// the first process before any fork, mapped MAP_SHARED, and handed to a
// reloaded server as a descriptor.
#ifndef CM_SHARED_MAP_H
#define CM_SHARED_MAP_H

#include <cstddef>

// A new memfd of size bytes (zeros), close-on-exec; -1 on failure.
int cm_make_shared_memfd(const char* name, std::size_t size);
// Maps fd read-write and shared if it is a regular file of exactly size
// bytes (a descriptor of another layout is refused), and marks it
// close-on-exec; null on failure, with fd left open.
void* cm_map_shared_memfd(int fd, std::size_t size);

#endif
