// An open stream that closes itself: for every FILE* a function opens and
// must close on each way out.
#ifndef CM_FILE_H
#define CM_FILE_H

#include <cstdio>
#include <memory>

struct cm_file_closer {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using cm_file = std::unique_ptr<std::FILE, cm_file_closer>;

#endif
