// Test support for the route groups: one request served by a router in process, its answer
// checked for the reply conventions and decoded.
#ifndef MAVREL_API_HANDLERS_ROUTE_TESTING_H_
#define MAVREL_API_HANDLERS_ROUTE_TESTING_H_

#include <atomic>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/base/http_server.h"
#include "src/spine/routing_table.h"

namespace mavrel::handlers::testing {

struct Reply {
  int status = 0;
  nlohmann::json body;  // discarded when the answer is not JSON
  std::string raw;
};

// "%XX" escapes decoded; nothing else.
inline std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// `target` is a path with an optional query ("a=1&b=2", values taken as written).
inline Reply Serve(const HttpRouter& router, std::string method, std::string target,
                   std::string body = "", HttpHeaders headers = {}) {
  ServerRequest req;
  req.method = std::move(method);
  req.headers = std::move(headers);
  if (size_t q = target.find('?'); q != std::string::npos) {
    std::string query = target.substr(q + 1);
    req.raw_query = query;
    target.resize(q);
    size_t start = 0;
    while (start <= query.size()) {
      size_t amp = query.find('&', start);
      std::string part = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
      size_t eq = part.find('=');
      if (!part.empty()) {
        req.query.emplace_back(PercentDecode(part.substr(0, eq)),
                               eq == std::string::npos ? "" : PercentDecode(part.substr(eq + 1)));
      }
      if (amp == std::string::npos) break;
      start = amp + 1;
    }
  }
  req.path = std::move(target);
  req.body = std::move(body);
  ServerResponse resp;
  router.Serve(req, resp);
  EXPECT_EQ(resp.headers.GetOr("Content-Type"), "application/json") << req.path;
  EXPECT_TRUE(!resp.body.empty() && resp.body.back() == '\n') << req.path;
  return {resp.status, nlohmann::json::parse(resp.body, nullptr, false), resp.body};
}

// A routing table whose bindings can be made to fail.
class FlakyRouting final : public spine::RoutingTable {
 public:
  explicit FlakyRouting(spine::RoutingTable* inner) : inner_(inner) {}
  Status Del(const Context& ctx, const std::string& key) override { return inner_->Del(ctx, key); }
  Result<std::optional<std::string>> Get(const Context& ctx, const std::string& key) override {
    return inner_->Get(ctx, key);
  }
  Result<std::map<std::string, std::string>> List(const Context& ctx) override {
    return inner_->List(ctx);
  }
  Status Set(const Context& ctx, const std::string& key, const std::string& chain_id) override {
    if (fail_set) return Fail("routing table is read-only");
    return inner_->Set(ctx, key, chain_id);
  }
  std::atomic<bool> fail_set{false};

 private:
  spine::RoutingTable* inner_;
};

}  // namespace mavrel::handlers::testing

#endif  // MAVREL_API_HANDLERS_ROUTE_TESTING_H_
