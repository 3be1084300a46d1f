// Directory scan: the list a listing page is built from.
#include "cm_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cm_alloc.h"

namespace fs = std::filesystem;

namespace {

using Names = std::vector<std::string>;

// A scratch directory removed with everything in it when the test ends.
class ScratchDir {
public:
    // mkdtemp writes the final name over the X's, so the template must be a writable array. EXPECT
    // is used because a constructor cannot hold an ASSERT, which returns from its function.
    ScratchDir() {
        char templ[] = "/tmp/dorv-dir-XXXXXX";
        const char* made = mkdtemp(templ);
        EXPECT_NE(made, nullptr);
        path_ = made != nullptr ? made : "";
    }
    // The owner's rights on the top directory come back before the removal, which needs them to
    // list and unlink. The error_code overloads keep the destructor from throwing when a step
    // fails.
    ~ScratchDir() {
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    // The temporary stream closes at the end of the statement, so the one-byte file is there on
    // return. The parent directory must already exist.
    void file(const std::string& name) const { std::ofstream(path_ / name) << "x"; }
    // Missing parents are made too: dir("locked/inner") makes both levels.
    void dir(const std::string& name) const { fs::create_directories(path_ / name); }

private:
    fs::path path_;
};

// The scan of path as strings; the test fails when the result is null.
Names scan(const std::string& path) {
    cm_word_list list(cm_scandir(path.c_str()));
    Names names;
    EXPECT_NE(list, nullptr) << path;
    // A null pointer ends the list. The names are copied because the list is released on return,
    // and a null result gives no names after the failed expectation above.
    for (char** p = list.get(); p != nullptr && *p != nullptr; ++p) names.emplace_back(*p);
    return names;
}

TEST(DirScan, EmptyDirectoryHoldsOnlyParent) {
    ScratchDir d;
    EXPECT_EQ(scan(d.path()), (Names{"../"}));
}

TEST(DirScan, SortsInByteOrderWithDirectoriesMarked) {
    ScratchDir d;
    // The names are created out of order, so the order must come from the scan. "..x" and
    // ".hidden" check that only the directory's own dot entries are treated apart.
    for (const char* f : {"b", "a", "Zed", "README", "a.txt", ".hidden", "..x", "\xE9t\xE9", "_u"}) d.file(f);
    for (const char* dir : {"a-b", "sub", ".git"}) d.dir(dir);
    // '-' (0x2D) sorts before '/' (0x2F) and '.' (0x2E); upper case before lower case;
    // bytes above 0x7F last.
    EXPECT_EQ(scan(d.path()), (Names{"../", "..x", ".git/", ".hidden", "README", "Zed", "_u", "a", "a-b/", "a.txt", "b",
                                     "sub/", "\xE9t\xE9"}));
}

// The slash is part of the sort key: the second bytes compare as '-' (0x2D), '.' (0x2E) and '/'
// (0x2F), so "a/" comes last. Sorting the bare names would put "a" first.
TEST(DirScan, DirectorySlashTakesPartInOrder) {
    ScratchDir d;
    d.dir("a");
    d.dir("a-b");
    d.file("a.c");
    EXPECT_EQ(scan(d.path()), (Names{"../", "a-b/", "a.c", "a/"}));
}

// The target decides the mark, not the link: "to-dir" gets a slash as "real" does, "to-file" gets
// none.
TEST(DirScan, LinksAreFollowed) {
    ScratchDir d;
    d.dir("real");
    d.file("plain");
    fs::create_directory_symlink(d.path() / "real", d.path() / "to-dir");
    fs::create_symlink(d.path() / "plain", d.path() / "to-file");
    fs::create_symlink(d.path() / "missing", d.path() / "dangling");
    // A link whose target cannot be read is listed as a plain name.
    EXPECT_EQ(scan(d.path()), (Names{"../", "dangling", "plain", "real/", "to-dir/", "to-file"}));
}

// A directory that can be read but not searched: no entry's status can be
// read, so even its subdirectories are listed as plain names. The scan runs
// as an unprivileged user, since permissions do not bind root.
TEST(DirScan, UnsearchableDirectoryListsPlainNames) {
    ScratchDir d;
    // mkdtemp gives access to the owner alone. Others need read and search here, or the
    // unprivileged child could not reach "locked" at all.
    fs::permissions(d.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    d.dir("locked/inner");
    d.file("locked/f");
    // The search right goes only after both entries are made, since making them needs it.
    fs::permissions(d.path() / "locked", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const std::string locked = (d.path() / "locked").string();
    constexpr int kCannotDrop = 2;
    // The user is switched in a child because the change cannot be undone; the parent keeps its
    // rights for the cleanup.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        constexpr uid_t kNobody = 65534;
        // The group goes first: after setuid the process may no longer change it. A run that is
        // not root skips both calls.
        if (geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(kCannotDrop);
        char** list = cm_scandir(locked.c_str());
        // Each slot is tested for null before it is compared, so a short list gives exit status 1
        // and not a crash.
        const bool ok = list != nullptr && std::strcmp(list[0], "../") == 0 && list[1] != nullptr &&
                        std::strcmp(list[1], "f") == 0 && list[2] != nullptr && std::strcmp(list[2], "inner") == 0 &&
                        list[3] == nullptr;
        // _exit runs no destructors, so the scratch directory is removed by the parent alone.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kCannotDrop) GTEST_SKIP() << "cannot switch to an unprivileged user here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "wrong list";
}

TEST(DirScan, PathWithTrailingSlashAndRelativePath) {
    ScratchDir d;
    d.dir("sub");
    d.file("f");
    EXPECT_EQ(scan(d.path().string() + "/"), (Names{"../", "f", "sub/"}));
    const fs::path cwd = fs::current_path();
    // The working directory belongs to the whole process. It is put back below, before the scratch
    // directory is removed and other tests run.
    fs::current_path(d.path());
    EXPECT_EQ(scan("."), (Names{"../", "f", "sub/"}));
    EXPECT_EQ(scan("sub"), (Names{"../"}));
    fs::current_path(cwd);
}

TEST(DirScan, FileSystemRootStillGetsParent) {
    const Names names = scan("/");
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "../");
    EXPECT_NE(std::find(names.begin(), names.end(), "tmp/"), names.end());
    EXPECT_EQ(std::count(names.begin(), names.end(), "../"), 1);
}

TEST(DirScan, UnopenableGivesNull) {
    ScratchDir d;
    d.file("plain");
    EXPECT_EQ(cm_scandir((d.path() / "missing").c_str()), nullptr);
    EXPECT_EQ(cm_scandir((d.path() / "plain").c_str()), nullptr);
    EXPECT_EQ(cm_scandir(""), nullptr);
}

TEST(DirScan, ManyEntries) {
    ScratchDir d;
    constexpr int kFiles = 3000;
    // With "f0" to "f2999", the directory and "../" the list holds 3,002 names. "f1500x/" belongs
    // between "f1500" and "f1501".
    for (int i = 0; i < kFiles; ++i) d.file(std::string("f").append(std::to_string(i)));
    d.dir("f1500x");
    const Names names = scan(d.path());
    ASSERT_EQ(names.size(), static_cast<size_t>(kFiles + 2));
    EXPECT_EQ(names[0], "../");
    EXPECT_TRUE(std::is_sorted(names.begin() + 1, names.end(), [](const std::string& a, const std::string& b) {
        return std::strcmp(a.c_str(), b.c_str()) < 0;
    }));
    EXPECT_NE(std::find(names.begin(), names.end(), "f1500x/"), names.end());
}

// The comparator gets pointers to list slots, as qsort passes them. 0xE9 must count as 233: as a
// signed char it would be -23 and sort before 'a'.
TEST(DirSort, ComparesSlotsByUnsignedBytes) {
    const char* a = "a";
    const char* b = "B";
    const char* high = "\xE9";
    EXPECT_GT(cm_sort(&a, &b), 0);
    EXPECT_LT(cm_sort(&b, &a), 0);
    EXPECT_EQ(cm_sort(&a, &a), 0);
    EXPECT_GT(cm_sort(&high, &a), 0);
}

}  // namespace
