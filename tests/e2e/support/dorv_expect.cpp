#include "dorv_expect.h"

#include <array>
#include <cstdio>

namespace dorv::e2e {

std::string status_text(int code) {
    switch (code) {
    case 200: return "200 OK";
    case 206: return "206 Partial Content";
    case 301: return "301 Moved Permanently";
    case 304: return "304 Not Modified";
    case 308: return "308 Permanent Redirect";
    case 401: return "401 Unauthorized";
    case 403: return "403 Forbidden";
    case 404: return "404 Not Found";
    case 405: return "405 Method Not Allowed";
    case 416: return "416 Range Not Satisfiable";
    case 421: return "421 Misdirected Request";
    case 500: return "500 Internal Server Error";
    case 503: return "503 Service Unavailable";
    default: return "400 Bad Request";
    }
}

std::string http_date(time_t when) {
    static constexpr std::array<const char*, 7> days{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm {};
    gmtime_r(&when, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string html_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string url_escape(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '/';
        if (!plain) {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string response_head(std::string_view status, const HeaderList& headers) {
    std::string out = "HTTP/1.1 ";
    out.append(status).append("\r\n");
    for (const auto& [n, v] : headers) out.append(n).append(": ").append(v).append("\r\n");
    out.append("Connection: close\r\n\r\n");
    return out;
}

std::string error_page(int code, std::string_view host, std::optional<int> port, std::string_view signature) {
    std::string title = status_text(code);
    std::string heading = title.substr(title.find(' ') + 1);
    std::string address = "<address>";
    address.append(signature).append(" Server at ").append(html_escape(host));
    if (port) address.append(" Port ").append(std::to_string(*port));
    address.append("</address>");
    return "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n<html>\n\t<head>\n\t\t<title>" + title +
           "</title>\n\t</head>\n\t<body>\n\t\t<h1>" + heading + "</h1>\n\t\t<hr>\n\t\t" + address +
           "\n\t</body>\n</html>\n";
}

std::string error_response(int code, std::string_view host, std::optional<int> port, std::string_view signature,
                           bool head_only, const HeaderList& extra) {
    std::string page = error_page(code, host, port, signature);
    HeaderList headers{{"Content-Type", "text/html"},
                       {"Server", std::string(signature)},
                       {"Content-Length", std::to_string(page.size())}};
    headers.insert(headers.end(), extra.begin(), extra.end());
    std::string head = response_head(status_text(code), headers);
    return head_only ? head : head + page;
}

std::string file_response(std::string_view type, std::string_view body, time_t mtime, std::string_view signature,
                          bool head_only) {
    HeaderList headers{{"Content-Type", std::string(type)}, {"Server", std::string(signature)}};
    if (!body.empty()) {
        headers.emplace_back("Content-Length", std::to_string(body.size()));
        if (mtime != 0) headers.emplace_back("Last-Modified", http_date(mtime));
    }
    std::string out = response_head("200 OK", headers);
    if (!head_only) out.append(body);
    return out;
}

std::string part_response(std::string_view type, std::string_view whole, size_t first, size_t last, time_t mtime,
                          bool head_only) {
    const std::string_view part = whole.substr(first, last - first + 1);
    HeaderList headers{{"Content-Type", std::string(type)},
                       {"Server", std::string(kSignature)},
                       {"Content-Length", std::to_string(part.size())}};
    if (mtime != 0) headers.emplace_back("Last-Modified", http_date(mtime));
    headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                              std::to_string(whole.size()));
    std::string out = response_head("206 Partial Content", headers);
    if (!head_only) out.append(part);
    return out;
}

std::string listing_page(std::string_view path, const std::vector<ListingRow>& rows,
                         const std::optional<std::string>& readme, std::string_view host, std::optional<int> port,
                         std::string_view signature) {
    std::string p = html_escape(path);
    std::string out =
        "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 3.2 Final//EN\">\n"
        "<html>\n"
        "\t<head>\n"
        "\t\t<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">\n"
        "\t\t<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
        "\t\t<title>Index of " +
        p +
        "</title>\n"
        "\t</head>\n"
        "\t<body>\n"
        "\t\t<h1>Index of " +
        p +
        "</h1>\n"
        "\t\t<hr>\n"
        "\t\t<table border=\"0\">\n"
        "\t\t\t<tr>\n"
        "\t\t\t\t<th></th>\n"
        "\t\t\t\t<th>Filename</th>\n"
        "\t\t\t\t<th>MIME</th>\n"
        "\t\t\t\t<th>Size</th>\n"
        "\t\t\t</tr>\n";
    for (const auto& row : rows) {
        const std::string& shown = row.shown.empty() ? row.name : row.shown;
        out += "<tr>\n";
        out += "\t<td><img src=\"" + row.icon + "\" alt=\"icon\"></td>\n";
        out += "\t<td><a href=\"" + url_escape(row.name) + "\"><code>" + html_escape(shown) + "</code></a></td>\n";
        out += "\t<td><code>  " + html_escape(row.mime) + "  </code></td>\n";
        out += "\t<td><code>  " + row.size + "  </code></td>\n";
        out += "</tr>\n";
    }
    out += "\t\t</table>\n";
    if (readme) out += "<hr>\n<pre><code>" + html_escape(*readme) + "</code></pre>\n";
    out += "\t\t<hr>\n";
    out += "\t\t<address>";
    out.append(signature).append(" Server at ").append(html_escape(host));
    if (port) out.append(" Port ").append(std::to_string(*port));
    out += "</address>\n";
    out += "\t</body>\n</html>\n";
    return out;
}

}  // namespace dorv::e2e
