// Token status and renewal: GET /api/auth/token and POST /api/auth/token/regenerate.
#include <algorithm>
#include <cctype>

#include "src/api/handlers/internal.h"
#include "src/base/utf8.h"

namespace mavrel::handlers::internal {

namespace {

// Absent, empty or unknown words mean no, so the token status is asked to reveal only on an
// explicit yes. Case and outer spaces do not matter: " TRUE " counts.
bool RevealRequested(const ServerRequest& req) {
  std::string v(utf8::TrimSpace(req.Query("reveal")));
  // The parameter is an unsigned char because std::tolower is undefined for negative values, which
  // a plain char can hold for bytes above 127.
  std::ranges::transform(v, v.begin(), [](unsigned char c) { return std::tolower(c); });
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

}  // namespace

void AddAuthHandlers(std::map<std::string, HandlerFactory, std::less<>>& out) {
  out["getAPIAuthToken"] = [](const AppDeps& d) -> HttpHandler {
    return [d](ServerRequest& req, ServerResponse& resp) {
      if (d.api_auth == nullptr) return WriteJSONError(resp, 503, "api auth manager unavailable");
      Result<nlohmann::ordered_json> st = d.api_auth->APIAuthStatus(RevealRequested(req));
      // A status that cannot be read is a 500, whereas a refused renewal below is answered with
      // 400.
      if (!st) return WriteJSONError(resp, 500, st.error().message());
      handlers::WriteJSON(resp, 200, *st);
    };
  };
  out["regenerateAPIAuthToken"] = [](const AppDeps& d) -> HttpHandler {
    return [d](ServerRequest&, ServerResponse& resp) {
      if (d.api_auth == nullptr) return WriteJSONError(resp, 503, "api auth manager unavailable");
      Result<nlohmann::ordered_json> r = d.api_auth->RegenerateAPIAuthToken();
      if (!r) return WriteJSONError(resp, 400, r.error().message());
      handlers::WriteJSON(resp, 200, *r);
    };
  };
}

}  // namespace mavrel::handlers::internal
