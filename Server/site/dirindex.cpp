// The answer for a directory: its first index file that opens, or else a
// generated listing with directories first, an optional readme below the
// table and the server's address line.
#include "dirindex.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "access.h"
#include "client_address.h"
#include "cm_alloc.h"
#include "cm_dir.h"
#include "cm_file.h"
#include "cm_string.h"
#include "config_entry.h"
#include "dirindex_text.h"
#include "dv_config.h"
#include "dv_http.h"
#include "handler_answer.h"
#include "handler_file.h"
#include "listen_settings.h"
#include "mime.h"
#include "request.h"
#include "response_error.h"
#include "response_record.h"
#include "signature.h"
#include "type_table.h"

namespace {

// A readme is shown up to this many bytes.
constexpr std::size_t kReadmeMax = std::size_t{1} << 20;
constexpr int kNoReadme = -1;
// Room reserved for the page: the fixed parts, and a typical row (the row
// template is about 150 bytes, plus the name twice, the icon and the MIME
// type). A larger page grows as usual; this only spares the copies.
constexpr std::size_t kPageFixedBytes = 2048;
constexpr std::size_t kRowBytes = 256;

std::string join(const char* dir, const char* name) {
    std::string joined(dir);
    joined += '/';
    joined += name;
    return joined;
}

// Whether the access rules let the file at `file_path` be served. They
// hold for an index file and a readme by their own paths, not only by the
// directory's: a Deny on the file must not be led around through the
// directory. The rules look at the path and the client.
bool allowed_by_rules(const std::string& file_path, dv_config_entry* entry) {
    return dv::access_allowed(file_path.c_str(), dv::client_address(), entry);
}

// Sends the first index file that opens and that the rules allow, without
// its time; false when none does. A denied name is passed over like a
// missing one.
bool send_index_file(dv::request& rq, const char* path, dv_config_entry* entry, dv::outcome& answer) {
    const dv_config_entry& lists = entry->index_count != 0 ? *entry : config.root;
    for (int i = 0; i < lists.index_count; ++i) {
        const std::string candidate = join(path, lists.indexes[i]);
        if (!allowed_by_rules(candidate, entry)) continue;
        struct stat st {};
        cm_fd file = dv::open_regular_fd(candidate.c_str(), st);
        if (!file) continue;
        const char* mime = dv_get_mime(dv::find_extension(candidate.c_str()), entry);
        answer = dv::answer_file(rq, file.get(), st, mime, dv::file_times::none);
        return true;
    }
    return false;
}

void append_head(std::string& page, const char* req_path) {
    page += "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 3.2 Final//EN\">\n";
    page += "<html>\n";
    page += "\t<head>\n";
    page += "\t\t<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">\n";
    page += "\t\t<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n";
    dv::append_template(page, "\t\t<title>Index of %h</title>\n", req_path);
    page += "\t</head>\n";
    page += "\t<body>\n";
    dv::append_template(page, "\t\t<h1>Index of %h</h1>\n", req_path);
    page += "\t\t<hr>\n";
    page += "\t\t<table border=\"0\">\n";
    page += "\t\t\t<tr>\n";
    page += "\t\t\t\t<th></th>\n";
    page += "\t\t\t\t<th>Filename</th>\n";
    page += "\t\t\t\t<th>MIME</th>\n";
    page += "\t\t\t\t<th>Size</th>\n";
    page += "\t\t\t</tr>\n";
}

// What the listing needs of one entry's status, read once for both walks.
// An entry whose status cannot be read is listed as a file without a size.
struct entry_status {
    bool known;
    bool directory;
    std::uint64_t size;
};

// The listed directory, opened once: each entry's status is then read
// relative to it, without walking the whole path again for every entry.
class listed_directory {
public:
    explicit listed_directory(const char* path) : path_(path), fd_(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    ~listed_directory() {
        if (fd_ >= 0) close(fd_);
    }
    listed_directory(const listed_directory&) = delete;
    listed_directory& operator=(const listed_directory&) = delete;

    entry_status status_of(const char* name) const {
        struct stat st {};
        const int read = fd_ >= 0 ? fstatat(fd_, name, &st, 0) : stat(join(path_, name).c_str(), &st);
        if (read != 0) return {false, false, 0};
        return {true, S_ISDIR(st.st_mode), static_cast<std::uint64_t>(st.st_size)};
    }

private:
    const char* path_;
    int fd_;
};

// The media type of a MIME value without its parameters: the column would
// repeat "; charset=utf-8" on every text row.
std::string_view media_type(const char* mime) {
    std::string_view type(mime);
    type = type.substr(0, type.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
    return type;
}

void append_row(std::string& page, const char* name, const entry_status& status, const dv::type_table& types) {
    std::string size = status.known ? dv::size_text(status.size) : std::string();
    const char* mime = types.mime_of_name(name);
    std::string showmime;
    if (std::strcmp(name, "../") == 0) {
        mime = "misc/parent";
        size.clear();
    } else if (cm_endswith(name, "/")) {
        mime = "misc/dir";
        size.clear();
    } else {
        if (mime != nullptr) showmime = media_type(mime);
    }
    const char* icon = types.icon(mime);
    const std::string shown = dv::display_name(name);
    page += "<tr>\n";
    dv::append_template(page, "\t<td><img src=\"%s\" alt=\"icon\"></td>\n", icon);
    dv::append_template(page, "\t<td><a href=\"%l\"><code>%h</code></a></td>\n", name, shown.c_str());
    dv::append_template(page, "\t<td><code>  %h  </code></td>\n", showmime.c_str());
    dv::append_template(page, "\t<td><code>  %s  </code></td>\n", size.c_str());
    page += "</tr>\n";
}

// Position of name in the readme list, or kNoReadme.
int readme_position(const char* name, const dv_config_entry& lists) {
    for (int i = 0; i < lists.readme_count; ++i) {
        if (lists.readmes[i] != nullptr && std::strcmp(name, lists.readmes[i]) == 0) return i;
    }
    return kNoReadme;
}

// The rows, directories first; returns the position of the readme found
// (which gets no row), or kNoReadme.
int append_rows(std::string& page, const char* path, char** items, dv_config_entry* entry,
                const dv_config_entry& readmes) {
    std::vector<entry_status> statuses;
    {
        const listed_directory directory(path);
        for (char** item = items; *item != nullptr; ++item) statuses.push_back(directory.status_of(*item));
    }
    // Two lookups per row: the tables are prepared once for the whole page.
    const dv::type_table types(entry);

    int readme = kNoReadme;
    for (const bool directories : {true, false}) {
        for (std::size_t i = 0; items[i] != nullptr; ++i) {
            if (statuses[i].directory != directories) continue;
            if (readme == kNoReadme) {
                readme = readme_position(items[i], readmes);
                // A readme the rules deny is not shown: it is listed as
                // an ordinary entry, and the search goes on.
                if (readme != kNoReadme && !allowed_by_rules(join(path, items[i]), entry)) readme = kNoReadme;
                if (readme != kNoReadme) continue;
            }
            append_row(page, items[i], statuses[i], types);
        }
    }
    return readme;
}

// The readme's text, at most kReadmeMax bytes and up to its first NUL byte.
std::string read_readme(const std::string& readme_path, bool& opened) {
    struct stat st {};
    cm_file file = dv::open_regular(readme_path.c_str(), st);
    opened = static_cast<bool>(file);
    std::string text;
    if (!file) return text;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    text.resize(size < kReadmeMax ? static_cast<std::size_t>(size) : kReadmeMax);
    std::size_t got = 0;
    while (got < text.size()) {
        const std::size_t n = std::fread(text.data() + got, 1, text.size() - got, file.get());
        if (n == 0) break;
        got += n;
    }
    text.resize(got);
    const auto nul = text.find('\0');
    if (nul != std::string::npos) text.resize(nul);
    return text;
}

void append_readme(std::string& page, const char* path, const char* readme_name) {
    page += "<hr>\n";
    bool opened = false;
    const std::string text = read_readme(join(path, readme_name), opened);
    if (opened) dv::append_template(page, "<pre><code>%h</code></pre>\n", text.c_str());
}

void append_footer(std::string& page, dv_config_entry* entry, const char* name, int port) {
    page.append("\t\t").append(dv::address_line(name, port, entry)).append("\n");
}

// Cuts the sorted list items (count of them, "../" first) after
// MaxListingEntries entries besides "../"; count becomes what is left.
// The number of entries cut.
std::size_t cut_listing(char** items, std::size_t& count) {
    const auto limit = static_cast<std::size_t>(dv_listen::settings.max_listing_entries);
    if (limit == 0 || count <= limit + 1) return 0;
    const std::size_t keep = limit + 1;
    for (std::size_t i = keep; i < count; ++i) {
        std::free(items[i]);
        items[i] = nullptr;
    }
    const std::size_t cut = count - keep;
    count = keep;
    return cut;
}

void send_listing(dv::request& rq, const char* path, const char* req_path, dv_config_entry* entry, const char* name,
                  int port) {
    std::string page;
    cm_word_list items(cm_scandir(path));
    std::size_t left_out = 0;
    if (items) {
        std::size_t count = 0;
        while (items.get()[count] != nullptr) ++count;
        left_out = cut_listing(items.get(), count);
        page.reserve(kPageFixedBytes + count * kRowBytes);
    }
    append_head(page, req_path);
    const dv_config_entry& readmes = entry->readme_count != 0 ? *entry : config.root;
    int readme = kNoReadme;
    if (items) readme = append_rows(page, path, items.get(), entry, readmes);
    items.reset();
    page += "\t\t</table>\n";
    if (left_out > 0) {
        page += "\t\t<p>This listing shows the first " + std::to_string(dv_listen::settings.max_listing_entries) +
                " entries; " + std::to_string(left_out) + " more are not shown.</p>\n";
    }
    if (readme != kNoReadme) append_readme(page, path, readmes.readmes[readme]);
    page += "\t\t<hr>\n";
    append_footer(page, entry, name, port);
    page += "\t</body>\n";
    page += "</html>\n";
    dv::response r;
    r.status = dv_http_status(200);
    r.type = "text/html";
    r.source = dv::body_source::memory;
    r.memory = reinterpret_cast<const unsigned char*>(page.data());
    r.size = page.size();
    r.head_only = rq.head_only;
    dv::add_site_headers(rq, r);
    dv::send_response(rq.conn.transport(), r);
}

}  // namespace

namespace dv {

outcome directory_index(request& rq, const host_choice& host, const char* path, const char* req_path) {
    outcome answer = outcome::done();
    try {
        if (send_index_file(rq, path, host.entry, answer)) return answer;
        send_listing(rq, path, req_path, host.entry, host.name, host.port);
    } catch (...) {
        // Out of memory: the connection ends without a listing.
    }
    return answer;
}

}  // namespace dv
