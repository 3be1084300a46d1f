// The storage directory: one folder per ACME directory (named after its
// URL), holding the account key of each e-mail and, per name, the
// certificate with its chain and its key. Every file is written whole to a
// new file beside it, mode 0600, and renamed over the old one, so that a
// reader sees the old file or the new, never a part.
//
//   STORAGE/acme-v02.api.letsencrypt.org-directory/account.key
//   STORAGE/acme-v02.api.letsencrypt.org-directory/account-ops@example.org.key
//   STORAGE/acme-v02.api.letsencrypt.org-directory/www.example.org.crt
//   STORAGE/acme-v02.api.letsencrypt.org-directory/www.example.org.key
#ifndef DV_ACME_STORAGE_H
#define DV_ACME_STORAGE_H

#include <optional>
#include <string>
#include <string_view>

namespace dv_acme::storage {

inline constexpr unsigned kDirectoryMode = 0700;
inline constexpr unsigned kFileMode = 0600;
// No stored file is bigger.
inline constexpr std::size_t kMaxFileBytes = 256 * 1024;

// The folder's name for a directory URL: the URL without its scheme, "/"
// as "-", and every byte but letters, digits and ".-_" as "_".
std::string ca_folder(std::string_view directory_url);
// Whether name may be a file name in the folder: a host name's letters,
// digits, "-" and ".", not starting with "." (so never ".." or a path).
bool safe_name(std::string_view name);

std::string folder_path(std::string_view storage, std::string_view directory_url);
std::string account_key_path(std::string_view storage, std::string_view directory_url, std::string_view email);
std::string certificate_path(std::string_view storage, std::string_view directory_url, std::string_view name);
std::string key_path(std::string_view storage, std::string_view directory_url, std::string_view name);

// Makes the directory and its parents as needed; the directory itself is
// then owned by the process's user with kDirectoryMode. False with why.
bool make_private_directory(const std::string& path, std::string& why);
// The file written whole and renamed into place, kFileMode. False with why.
bool write_atomically(const std::string& path, std::string_view bytes, std::string& why);
// The whole file, or nullopt when it is missing, unreadable or too big.
std::optional<std::string> read_small_file(const std::string& path);

}  // namespace dv_acme::storage

#endif
