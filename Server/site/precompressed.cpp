// Choosing a precompressed sibling.
#include "precompressed.h"

#include "access.h"
#include "client_address.h"
#include "handler_file.h"
#include "http_coding.h"

namespace dv {

namespace {

bool no_older(const struct stat& sibling, const struct stat& file) {
    // Nanoseconds count only within the same second. Equal times pass: a sibling stamped 10.5 s
    // suits a file stamped 10.5 s, but not one stamped 10.6 s.
    if (sibling.st_mtim.tv_sec != file.st_mtim.tv_sec) return sibling.st_mtim.tv_sec > file.st_mtim.tv_sec;
    return sibling.st_mtim.tv_nsec >= file.st_mtim.tv_nsec;
}

}  // namespace

coded_sibling choose_sibling(const request& rq, const std::string& path, const struct stat& st) {
    coded_sibling chosen;
    const dv_host::coding_list& codings = dv_host::precompressed(rq.host.entry);
    if (codings.empty()) return chosen;
    const std::optional<std::string_view> accept =
        rq.accept_encoding ? std::optional<std::string_view>(*rq.accept_encoding) : std::nullopt;
    int best = 0;
    for (const dv_host::coding& c : codings) {
        const std::string sibling = path + c.suffix;
        struct stat sst {};
        if (stat(sibling.c_str(), &sst) != 0 || !S_ISREG(sst.st_mode) || !no_older(sst, st)) continue;
        if (!access_allowed(sibling.c_str(), client_address(), rq.host.entry)) continue;
        // Set before the weight is looked at, so it holds even when this client accepts none of
        // the codings or the open below fails.
        chosen.varies = true;
        // The client's weight decides; of equal weights, the host's order.
        const int weight = coding_weight(accept, c.name);
        // Since best starts at 0, a coding of weight 0 is never sent.
        if (weight <= best) continue;
        cm_fd file = open_regular_fd(sibling.c_str(), sst, true);
        if (!file) continue;
        // Raised only once the file is open, so a failed open keeps the earlier choice.
        best = weight;
        chosen.file = std::move(file);
        chosen.st = sst;
        chosen.coding = &c;
    }
    return chosen;
}

}  // namespace dv
