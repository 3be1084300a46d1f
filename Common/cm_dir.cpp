// Directory scan for listings: the names of one directory, directories
// marked with "/", in byte order, behind a leading "../".
#include "cm_dir.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "cm_alloc.h"
#include "cm_string.h"

namespace {

constexpr char kParentEntry[] = "../";

struct dir_closer {
    void operator()(DIR* d) const noexcept { closedir(d); }
};
using dir_handle = std::unique_ptr<DIR, dir_closer>;

bool is_dot_or_dotdot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Links are followed, so a link to a directory counts as one. An entry whose
// status cannot be read is listed as a plain name.
bool names_directory(int dir_fd, const char* name) {
    struct stat st;
    return fstatat(dir_fd, name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

char* entry_text(const char* name, bool directory) {
    return directory ? cm_strcat(name, "/") : cm_strdup(name);
}

}  // namespace

extern "C" int cm_sort(const void* _a, const void* _b) {
    return std::strcmp(*static_cast<char* const*>(_a), *static_cast<char* const*>(_b));
}

extern "C" char** cm_scandir(const char* path) {
    if (path == nullptr) return nullptr;
    dir_handle dir(opendir(path));
    if (!dir) return nullptr;
    return cm_no_throw([&] {
        const int fd = dirfd(dir.get());
        std::vector<cm_text> names;
        while (const dirent* entry = readdir(dir.get())) {
            if (is_dot_or_dotdot(entry->d_name)) continue;
            names.emplace_back(entry_text(entry->d_name, names_directory(fd, entry->d_name)));
        }
        // One slot for "../" in front and one for the terminator.
        auto** list = static_cast<char**>(cm_xmalloc((names.size() + 2) * sizeof(char*)));
        list[0] = cm_strdup(kParentEntry);
        for (size_t i = 0; i < names.size(); ++i) list[i + 1] = names[i].release();
        list[names.size() + 1] = nullptr;
        std::qsort(list + 1, names.size(), sizeof(char*), cm_sort);
        return list;
    });
}
