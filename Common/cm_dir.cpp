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

// Whether an entry is a directory by its status, links followed, so a link
// to a directory counts as one; an entry whose status cannot be read is not.
// Reading the status is the whole cost of a large listing, so the type that
// the directory itself reports settles what it can: a regular file or other
// non-link entry is never a directory, and a directory entry is one as soon
// as one status read in this directory has succeeded (which proves that the
// directory can be searched, the one reason its entries' status would fail).
class directory_test {
public:
    explicit directory_test(int dir_fd) : fd_(dir_fd) {}

    bool operator()(const dirent& entry) {
        switch (entry.d_type) {
        case DT_LNK:
        case DT_UNKNOWN: return by_status(entry.d_name);
        case DT_DIR: return searchable_ || by_status(entry.d_name);
        default: return false;
        }
    }

private:
    bool by_status(const char* name) {
        struct stat st;
        if (fstatat(fd_, name, &st, 0) != 0) return false;
        searchable_ = true;
        return S_ISDIR(st.st_mode);
    }

    int fd_;
    bool searchable_ = false;
};

char* entry_text(const char* name, bool directory) { return directory ? cm_strcat(name, "/") : cm_strdup(name); }

}  // namespace

extern "C" int cm_sort(const void* _a, const void* _b) {
    return std::strcmp(*static_cast<char* const*>(_a), *static_cast<char* const*>(_b));
}

extern "C" char** cm_scandir(const char* path) {
    if (path == nullptr) return nullptr;
    dir_handle dir(opendir(path));
    if (!dir) return nullptr;
    return cm_no_throw([&] {
        directory_test is_directory(dirfd(dir.get()));
        std::vector<cm_text> names;
        while (const dirent* entry = readdir(dir.get())) {
            if (is_dot_or_dotdot(entry->d_name)) continue;
            names.emplace_back(entry_text(entry->d_name, is_directory(*entry)));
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
