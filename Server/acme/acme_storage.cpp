// The storage directory's paths and its careful writes.
#include "acme_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <utility>

namespace dv_acme::storage {

namespace {

constexpr std::size_t kMaxNameBytes = 253;
// The directories above the storage, where they are made, as /var/lib's.
constexpr mode_t kParentMode = 0755;

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string joined(std::string_view a, std::string_view b) {
    std::string out(a);
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(b);
    return out;
}

// The e-mail in a file name: the bytes of a safe name and "@+_", the rest "_".
std::string email_part(std::string_view email) {
    std::string out;
    for (char c : email) out.push_back(is_alnum(c) || c == '.' || c == '-' || c == '@' || c == '+' ? c : '_');
    if (!out.empty() && out[0] == '.') out[0] = '_';
    return out;
}

class unique_fd {
public:
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() {
        if (fd_ >= 0) close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

std::string with_error(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

std::string ca_folder(std::string_view directory_url) {
    std::string_view rest = directory_url;
    for (std::string_view scheme : {"https://", "http://"}) {
        if (rest.substr(0, scheme.size()) == scheme) {
            rest.remove_prefix(scheme.size());
            break;
        }
    }
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    std::string out;
    for (char c : rest) out.push_back(c == '/' ? '-' : is_alnum(c) || c == '.' || c == '-' || c == '_' ? c : '_');
    if (out.empty() || out[0] == '.') out.insert(out.begin(), '_');
    return out;
}

bool safe_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameBytes || name[0] == '.') return false;
    for (char c : name) {
        if (!is_alnum(c) && c != '-' && c != '.') return false;
    }
    return true;
}

std::string folder_path(std::string_view storage, std::string_view directory_url) {
    return joined(storage, ca_folder(directory_url));
}

std::string account_key_path(std::string_view storage, std::string_view directory_url, std::string_view email) {
    const std::string file = email.empty() ? "account.key" : "account-" + email_part(email) + ".key";
    return joined(folder_path(storage, directory_url), file);
}

std::string certificate_path(std::string_view storage, std::string_view directory_url, std::string_view name) {
    return joined(folder_path(storage, directory_url), std::string(name) + ".crt");
}

std::string key_path(std::string_view storage, std::string_view directory_url, std::string_view name) {
    return joined(folder_path(storage, directory_url), std::string(name) + ".key");
}

bool make_private_directory(const std::string& path, std::string& why) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string parent = path.substr(0, slash);
        if (mkdir(parent.c_str(), kParentMode) != 0 && errno != EEXIST) {
            why = with_error("Could not make " + parent);
            return false;
        }
    }
    if (mkdir(path.c_str(), kDirectoryMode) != 0 && errno != EEXIST) {
        why = with_error("Could not make " + path);
        return false;
    }
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        why = path + " is not a directory";
        return false;
    }
    if (st.st_uid != geteuid() && chown(path.c_str(), geteuid(), getegid()) != 0) {
        why = with_error("Could not take " + path);
        return false;
    }
    if ((st.st_mode & 07777) != kDirectoryMode && chmod(path.c_str(), kDirectoryMode) != 0) {
        why = with_error("Could not make " + path + " private");
        return false;
    }
    return true;
}

bool write_atomically(const std::string& path, std::string_view bytes, std::string& why) {
    const std::string temporary = path + ".new";
    (void)unlink(temporary.c_str());
    unique_fd fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode));
    if (fd.get() < 0) {
        why = with_error("Could not write " + temporary);
        return false;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            why = with_error("Could not write " + temporary);
            (void)unlink(temporary.c_str());
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    if (fchmod(fd.get(), kFileMode) != 0 || fsync(fd.get()) != 0 || close(fd.release()) != 0) {
        why = with_error("Could not write " + temporary);
        (void)unlink(temporary.c_str());
        return false;
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        why = with_error("Could not put " + path + " in place");
        (void)unlink(temporary.c_str());
        return false;
    }
    // The rename itself lasts once the directory is on disk.
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    unique_fd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) (void)fsync(dir.get());
    return true;
}

std::optional<std::string> read_small_file(const std::string& path) {
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return std::nullopt;
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
        if (out.size() > kMaxFileBytes) return std::nullopt;
    }
}

}  // namespace dv_acme::storage
