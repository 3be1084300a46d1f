// What the server is expected to put on the wire, built from its fixed
// templates, so that tests compare responses byte for byte.
#ifndef DORV_E2E_EXPECT_H
#define DORV_E2E_EXPECT_H

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dorv::e2e {

// The signature of a server without modules, sent in every Server header.
inline constexpr std::string_view kSignature = "Dorv/2.03C (Cygwin)";

// "200 OK", "404 Not Found", ...; unknown codes read "400 Bad Request".
std::string status_text(int code);

// `when` as a Last-Modified / If-Modified-Since date:
// "%a, %d %b %Y %H:%M:%S GMT" in UTC with English names.
std::string http_date(time_t when);

// The ampersand and the angle brackets as entities.
std::string html_escape(std::string_view text);
// A listing link: every byte but letters, digits and "-._~/" as %XX (the
// bytes 0x21-0x2C and 0x3A-0x40, and all that a URI path cannot hold).
std::string url_escape(std::string_view text);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// "HTTP/1.1 <status>" CR LF, each header, "Connection: close", CR LF.
std::string response_head(std::string_view status, const HeaderList& headers);

// The built-in error page for `code`, naming `host` and, unless hidden
// (nullopt), `port`.
std::string error_page(int code, std::string_view host, std::optional<int> port,
                       std::string_view signature = kSignature);

// The whole error response (head and page); `head_only` leaves the body out
// but keeps its Content-Length; `extra` header lines follow the length.
std::string error_response(int code, std::string_view host, std::optional<int> port,
                           std::string_view signature = kSignature, bool head_only = false,
                           const HeaderList& extra = {});

// The whole 200 response for a file: type, server, length and, when
// `mtime` is not 0, Last-Modified; then `body` unless `head_only`.
std::string file_response(std::string_view type, std::string_view body, time_t mtime,
                          std::string_view signature = kSignature, bool head_only = false);

// The 206 response for bytes first to last (both included) of a file whose
// whole content is `whole`: the part's length, Last-Modified when `mtime`
// is not 0, and "Content-Range: bytes first-last/size".
std::string part_response(std::string_view type, std::string_view whole, size_t first, size_t last, time_t mtime,
                          bool head_only = false);

// One row of a directory listing, as the server writes it.
struct ListingRow {
    std::string name;   // the entry's full name ("sub/" for a directory)
    std::string shown;  // the name shown (possibly cut); empty: the name itself
    std::string icon;   // the icon address
    std::string mime;   // the MIME column (empty for directories)
    std::string size;   // the size column (empty for directories)
};

// The listing page for the request path `path`, with its rows, the readme
// content (shown below the table when set), and the footer naming `host` and,
// unless hidden, `port`.
std::string listing_page(std::string_view path, const std::vector<ListingRow>& rows,
                         const std::optional<std::string>& readme, std::string_view host, std::optional<int> port,
                         std::string_view signature = kSignature);

}  // namespace dorv::e2e

#endif
