// Reading Accept-Encoding.
#include "http_coding.h"

#include <strings.h>

namespace dv {

namespace {

// Scans an Accept-Encoding value once, item by item, keeping two weights: one for the coding asked
// about and one for "*". Weights are integers in thousandths, so no floating point is involved.
// The choice between the two waits until the list is used up, because an explicit entry wins
// wherever it stands. A malformed parameter ends the scan at once with 0.
constexpr int kFullWeight = 1000;

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool same(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] ), as 0 to 1000;
// -1 when it is not one.
int read_qvalue(std::string_view text) {
    if (text.empty() || (text[0] != '0' && text[0] != '1')) return -1;
    // "0.85" starts at 0, then adds 8 * 100 and 5 * 10 to give 850; "1.001" reaches 1001 and is
    // refused at the end.
    int value = (text[0] - '0') * kFullWeight;
    if (text.size() == 1) return value;
    if (text[1] != '.' || text.size() > 5) return -1;
    int scale = kFullWeight / 10;
    for (std::size_t i = 2; i < text.size(); ++i, scale /= 10) {
        if (text[i] < '0' || text[i] > '9') return -1;
        value += (text[i] - '0') * scale;
    }
    return value > kFullWeight ? -1 : value;
}

}  // namespace

int coding_weight(const std::optional<std::string_view>& accept, std::string_view name) {
    if (!accept) return 0;
    // -1 means not listed, which must stay distinct from 0, a refusal: "gzip;q=0, *" gives gzip 0
    // but br 1000.
    int own = -1;
    int any = -1;
    std::string_view rest = *accept;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        std::string_view item = trim(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        if (item.empty()) continue;
        int weight = kFullWeight;
        const std::size_t semi = item.find(';');
        if (semi != std::string_view::npos) {
            std::string_view params = item.substr(semi + 1);
            item = trim(item.substr(0, semi));
            // The one parameter is q; its name ignores case.
            params = trim(params);
            if (params.size() < 2 || (params[0] != 'q' && params[0] != 'Q')) return 0;
            params = trim(params.substr(1));
            if (params.empty() || params[0] != '=') return 0;
            // A second parameter lands in this text too and fails there, as in "q=1;x=2".
            weight = read_qvalue(trim(params.substr(1)));
            if (weight < 0) return 0;
        }
        if (same(item, name) || (same(name, "gzip") && same(item, "x-gzip"))) {
            // When a coding is listed twice, the later entry replaces the earlier.
            own = weight;
        } else if (item == "*") {
            any = weight;
        }
    }
    if (own >= 0) return own;
    return any >= 0 ? any : 0;
}

}  // namespace dv
