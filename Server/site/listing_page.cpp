// The listing page: a head with the title, a table with directories first,
// the line of a cut listing, an optional readme and the server's address
// line. Every part is counted first and made again when it is sent.
#include "listing_page.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "access.h"
#include "client_address.h"
#include "cm_dir.h"
#include "cm_file.h"
#include "cm_string.h"
#include "dirindex_text.h"
#include "handler_file.h"
#include "listen_settings.h"
#include "response_error.h"
#include "response_send.h"

namespace dv {

namespace {

// A readme is shown up to this many bytes.
constexpr std::size_t kReadmeMax = std::size_t{1} << 20;
// The page goes out in pieces of about this size, each made just before.
constexpr std::size_t kPieceBytes = 64 * 1024;
// The readme is escaped into the piece in slices of this size.
constexpr std::size_t kReadmeSlice = 16 * 1024;
// The largest size an entry's status holds (62 bits).
constexpr std::uint64_t kSizeTop = (std::uint64_t{1} << 62) - 1;

// One row: the texts between its five values (the icon, the link, the
// shown name, the MIME type and the size).
constexpr std::string_view kRow[] = {
    "<tr>\n\t<td><img src=\"",
    "\" alt=\"icon\"></td>\n\t<td><a href=\"",
    "\"><code>",
    "</code></a></td>\n\t<td><code>  ",
    "  </code></td>\n\t<td><code>  ",
    "  </code></td>\n</tr>\n",
};
constexpr std::size_t row_fixed_length() {
    std::size_t length = 0;
    for (const std::string_view piece : kRow) length += piece.size();
    return length;
}
constexpr std::string_view kReadmeOpen = "<pre><code>";
constexpr std::string_view kReadmeClose = "</code></pre>\n";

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

    // Whether the status could be read; st holds it then.
    bool status_of(const char* name, struct stat& st) const {
        const int read = fd_ >= 0 ? fstatat(fd_, name, &st, 0) : stat(cm_path_join(path_, name).c_str(), &st);
        return read == 0;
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

// The five values of a row, as views into the name, the tables and `size`.
struct row_values {
    std::string_view icon;
    std::string_view link;
    shown_name shown;
    std::string_view mime;
    std::string size;
};

template <typename Status>
row_values values_of(const char* name, const Status& status, const type_table& types) {
    row_values v;
    const char* mime = types.mime_of_name(name);
    if (std::strcmp(name, "../") == 0) {
        mime = "misc/parent";
    } else if (cm_endswith(name, "/")) {
        mime = "misc/dir";
    } else {
        if (mime != nullptr) v.mime = media_type(mime);
        if (status.known) v.size = size_text(status.size);
    }
    const char* icon = types.icon(mime);
    if (icon != nullptr) v.icon = icon;
    v.link = name;
    v.shown = display_parts(name);
    return v;
}

// Position of name in the readme list, or -1.
int readme_position(const char* name, const dv_config_entry& lists) {
    for (int i = 0; i < lists.readme_count; ++i) {
        if (lists.readmes[i] != nullptr && std::strcmp(name, lists.readmes[i]) == 0) return i;
    }
    return -1;
}

// The readme's text, at most kReadmeMax bytes and up to its first NUL byte.
std::string read_readme(const std::string& readme_path, bool& opened) {
    struct stat st {};
    cm_file file = open_regular(readme_path.c_str(), st);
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

std::string page_top(const char* req_path) {
    std::string top;
    top += "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 3.2 Final//EN\">\n";
    top += "<html>\n";
    top += "\t<head>\n";
    top += "\t\t<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">\n";
    top += "\t\t<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n";
    append_template(top, "\t\t<title>Index of %h</title>\n", req_path);
    top += "\t</head>\n";
    top += "\t<body>\n";
    append_template(top, "\t\t<h1>Index of %h</h1>\n", req_path);
    top += "\t\t<hr>\n";
    top += "\t\t<table border=\"0\">\n";
    top += "\t\t\t<tr>\n";
    top += "\t\t\t\t<th></th>\n";
    top += "\t\t\t\t<th>Filename</th>\n";
    top += "\t\t\t\t<th>MIME</th>\n";
    top += "\t\t\t\t<th>Size</th>\n";
    top += "\t\t\t</tr>\n";
    return top;
}

// Gathers the page into pieces and sends each once it is full, the first
// one together with the head.
class piece_sender {
public:
    piece_sender(transport& out, std::string_view head) : out_(out), head_(head) { piece_.reserve(kPieceBytes * 2); }

    std::string& text() { return piece_; }
    // Sends the piece once it has reached its size; false once the peer
    // has gone.
    bool spill() { return piece_.size() < kPieceBytes || flush(); }
    bool flush() {
        const auto* data = reinterpret_cast<const unsigned char*>(piece_.data());
        const bool sent = head_sent_ ? send_all(out_, data, piece_.size()) : send_all(out_, head_, data, piece_.size());
        head_sent_ = true;
        piece_.clear();
        return sent;
    }

private:
    transport& out_;
    std::string_view head_;
    bool head_sent_ = false;
    std::string piece_;
};

}  // namespace

listing_page::listing_page(const char* path, const char* req_path, dv_config_entry* entry, const char* name, int port)
    : items_(cm_scandir(path)), types_(entry) {
    std::size_t left_out = 0;
    if (items_) {
        while (items_.get()[count_] != nullptr) ++count_;
        left_out = cut_listing(items_.get(), count_);
    }
    statuses_.reserve(count_);
    {
        const listed_directory directory(path);
        for (std::size_t i = 0; i < count_; ++i) {
            struct stat st {};
            const bool known = directory.status_of(items_.get()[i], st);
            entry_status status{};
            status.known = known;
            status.directory = known && S_ISDIR(st.st_mode);
            // The field holds sizes far beyond the size column's last
            // unit, which shows nothing: a larger one is kept at its top.
            const auto size = static_cast<std::uint64_t>(st.st_size);
            status.size = known ? std::min(size, kSizeTop) : 0;
            statuses_.push_back(status);
        }
    }

    // The first readme met in the rows' order that the rules allow gets no
    // row; a readme the rules deny is listed as an ordinary entry, and the
    // search goes on.
    const dv_config_entry& readmes = entry->readme_count != 0 ? *entry : config.root;
    readme_ = count_;
    int readme = -1;
    each_row([&](std::size_t i) {
        if (readme >= 0) return;
        const int position = readme_position(items_.get()[i], readmes);
        if (position < 0) return;
        if (!access_allowed(cm_path_join(path, items_.get()[i]).c_str(), client_address(), entry)) return;
        readme = position;
        readme_ = i;
    });
    if (readme >= 0) readme_text_ = read_readme(cm_path_join(path, readmes.readmes[readme]), readme_opened_);

    top_ = page_top(req_path);
    below_table_ = "\t\t</table>\n";
    if (left_out > 0) {
        below_table_ += "\t\t<p>This listing shows the first " +
                        std::to_string(dv_listen::settings.max_listing_entries) + " entries; " +
                        std::to_string(left_out) + " more are not shown.</p>\n";
    }
    if (readme >= 0) below_table_ += "<hr>\n";
    bottom_ = "\t\t<hr>\n";
    bottom_.append("\t\t").append(address_line(name, port, entry)).append("\n");
    bottom_ += "\t</body>\n";
    bottom_ += "</html>\n";

    length_ = top_.size() + below_table_.size() + bottom_.size();
    if (readme_opened_) length_ += kReadmeOpen.size() + cm_html_escaped_length(readme_text_) + kReadmeClose.size();
    each_row([&](std::size_t i) {
        if (i != readme_) length_ += row_length(i);
    });
}

template <typename Each>
void listing_page::each_row(Each&& each) const {
    for (const bool directories : {true, false}) {
        for (std::size_t i = 0; i < count_; ++i) {
            if (static_cast<bool>(statuses_[i].directory) == directories) each(i);
        }
    }
}

std::uint64_t listing_page::row_length(std::size_t i) const {
    const row_values v = values_of(items_.get()[i], statuses_[i], types_);
    return row_fixed_length() + v.icon.size() + cm_link_escaped_length(v.link) +
           cm_html_escaped_length(v.shown.kept) + cm_html_escaped_length(v.shown.mark) +
           cm_html_escaped_length(v.mime) + v.size.size();
}

void listing_page::append_row(std::string& out, std::size_t i) const {
    const row_values v = values_of(items_.get()[i], statuses_[i], types_);
    out += kRow[0];
    out += v.icon;
    out += kRow[1];
    cm_append_link_escaped(out, v.link);
    out += kRow[2];
    cm_append_html_escaped(out, v.shown.kept);
    cm_append_html_escaped(out, v.shown.mark);
    out += kRow[3];
    cm_append_html_escaped(out, v.mime);
    out += kRow[4];
    out += v.size;
    out += kRow[5];
}

bool listing_page::send(transport& out, std::string_view head) {
    piece_sender pieces(out, head);
    pieces.text() += top_;
    bool sent = true;
    each_row([&](std::size_t i) {
        if (!sent || i == readme_) return;
        append_row(pieces.text(), i);
        sent = pieces.spill();
    });
    if (!sent) return false;
    pieces.text() += below_table_;
    if (readme_opened_) {
        pieces.text() += kReadmeOpen;
        const std::string_view text(readme_text_);
        for (std::size_t at = 0; at < text.size(); at += kReadmeSlice) {
            cm_append_html_escaped(pieces.text(), text.substr(at, kReadmeSlice));
            if (!pieces.spill()) return false;
        }
        pieces.text() += kReadmeClose;
    }
    pieces.text() += bottom_;
    return pieces.flush();
}

}  // namespace dv
