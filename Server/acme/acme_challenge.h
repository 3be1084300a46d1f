// The answer to the ACME server's HTTP-01 check: on a plain port, a GET or
// HEAD of /.well-known/acme-challenge/TOKEN for a host whose challenge
// holds that token gets the key authorization, before the HTTPS redirect,
// the access rules and the modules. Any other request goes on as before.
#ifndef DV_ACME_CHALLENGE_H
#define DV_ACME_CHALLENGE_H

#include <optional>
#include <string_view>

#include "request.h"

namespace dv_acme {

inline constexpr std::string_view kChallengePrefix = "/.well-known/acme-challenge/";

// The token of a challenge path, or nullopt for any other path (a token is
// letters, digits, "-" and "_").
std::optional<std::string_view> challenge_token(std::string_view path);

// True when the request was a challenge's and has been answered.
bool answer_challenge(dv::request& rq);

}  // namespace dv_acme

#endif
