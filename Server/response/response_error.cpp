// Status texts and the built-in HTML error page.
#include "response_error.h"

#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "cm_alloc.h"
#include "cm_string.h"
#include "config_entry.h"
#include "dv_config.h"
#include "signature.h"

namespace {

// The page is these four pieces in order, with the status text, the heading and the address line
// set between them by page_text.
constexpr std::string_view kPageStart =
    "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n<html>\n\t<head>\n\t\t<title>";
constexpr std::string_view kPageTitleEnd = "</title>\n\t</head>\n\t<body>\n\t\t<h1>";
constexpr std::string_view kPageHeadingEnd = "</h1>\n\t\t<hr>\n\t\t";
constexpr std::string_view kPageEnd = "\n\t</body>\n</html>\n";

// Only the value that hides the port hides it; any other shows it.
bool port_hidden(const dv_config_entry* vhost) { return dv::deciding_hideport(vhost) == dv::kPortHidden; }

// A null name is treated as an empty one. strnlen keeps the read of dv_server within its array
// even when no terminator is found there. A failed escape is turned into bad_alloc, so callers
// have one kind of failure to handle.
std::string address_text(const char* name, int port, bool hide_port) {
    const cm_text escaped(cm_html_escape(name != nullptr ? name : ""));
    if (!escaped) throw std::bad_alloc();
    std::string line = "<address>";
    line.append(dv_server, strnlen(dv_server, sizeof dv_server)).append(" Server at ").append(escaped.get());
    if (!hide_port) line.append(" Port ").append(std::to_string(port));
    line.append("</address>");
    return line;
}

// The title is the whole status text and the heading is what follows its first space: 404 gives
// "404 Not Found" and "Not Found".
std::string page_text(int code, const char* name, int port, dv_config_entry* vhost) {
    const std::string_view title = dv_http_status(code);
    const std::string_view heading = title.substr(title.find(' ') + 1);
    std::string page;
    page.append(kPageStart).append(title).append(kPageTitleEnd).append(heading).append(kPageHeadingEnd);
    page.append(address_text(name, port, port_hidden(vhost))).append(kPageEnd);
    return page;
}

// The response only points into page, and its header pairs are views, so page and the texts behind
// extra must outlive it. With no time and no tag set, it can never turn into a 304.
dv::response page_response(int code, const std::string& page, const std::vector<dv::header_pair>& extra) {
    dv::response r = dv::memory_response(code, "text/html", page);
    r.headers = extra;
    return r;
}

}  // namespace

// A code without a case gets the 400 text, so the status line, the page and the status noted for
// the access line all say 400. Each text must begin with its three digits and a space, since
// status_code and page_text split it there.
extern "C" const char* dv_http_status(int code) {
    switch (code) {
    case 200: return "200 OK";
    case 206: return "206 Partial Content";
    case 301: return "301 Moved Permanently";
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

namespace dv {

std::string address_line(const char* name, int port, const dv_config_entry* vhost) {
    return address_text(name, port, port_hidden(vhost));
}

std::string error_page_text(int code, const char* name, int port, dv_config_entry* vhost) {
    return page_text(code, name, port, vhost);
}

bool send_error_page(transport& out, int code, const char* name, int port, dv_config_entry* vhost,
                     const std::vector<header_pair>& extra, bool head_only) {
    try {
        const std::string page = page_text(code, name, port, vhost);
        response r = page_response(code, page, extra);
        // The page is built for a HEAD request too, because its size gives the Content-Length.
        r.head_only = head_only;
        return send_response(out, r);
    } catch (...) {
        return false;  // out of memory: the connection closes without a page
    }
}

std::string render_error_page(int code, const char* name, int port, dv_config_entry* vhost,
                              const std::vector<header_pair>& extra) {
    try {
        const std::string page = page_text(code, name, port, vhost);
        // render copies the body into the returned string, so the local page may end here.
        return render(page_response(code, page, extra));
    } catch (...) {
        return {};
    }
}

}  // namespace dv
