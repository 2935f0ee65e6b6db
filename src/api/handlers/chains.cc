// Chain routes: listing, the enriched page and the tree, single chains and their nodes, the
// model calls of a chain, ensure and spawn, close, resume, archive and permanent delete.
#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <soci/soci.h>

#include "src/api/handlers/call_log_view.h"
#include "src/api/handlers/internal.h"
#include "src/base/json.h"
#include "src/base/utf8.h"
#include "src/brain/brain.h"
#include "src/config/manager.h"
#include "src/context/chain_store.h"
#include "src/db/database.h"
#include "src/models/value.h"
#include "src/spine/routing_table.h"

namespace mavrel::handlers {

namespace internal {

// A value below the minimum gets the fallback, not the minimum, while one above the maximum is cut
// to it. With 1, 200 and 50 as the bounds and fallback, 0 gives 50 and 500 gives 200.
int64_t ClampLimit(int64_t value, int64_t minimum, int64_t maximum, int64_t fallback) {
  if (value < minimum) return fallback;
  if (value > maximum) return maximum;
  return value;
}

// Trims each string and drops the blank ones before sorting by bytes. Duplicates are kept.
std::vector<std::string> SortedStrings(std::vector<std::string> list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (auto& s : list) {
    std::string_view t = utf8::TrimSpace(s);
    if (!t.empty()) out.emplace_back(t);
  }
  std::ranges::sort(out);
  return out;
}

}  // namespace internal

namespace {

using internal::HandlerFactory;
using Json = nlohmann::ordered_json;

// The short form of a chain, used by the enriched page, the tree and the archive answer. A missing
// parent or purpose is written as null, so the members are the same for every chain.
nlohmann::ordered_json ChainInfo(const models::Chain& c) {
  Json j;
  j["id"] = c.id;
  j["parent_chain_id"] = c.parent_chain_id ? Json(*c.parent_chain_id) : Json(nullptr);
  j["is_main"] = c.is_main;
  j["status"] = c.status;
  j["purpose"] = c.purpose ? Json(*c.purpose) : Json(nullptr);
  j["created_at"] = models::FormatRFC3339Nano(c.created_at);
  return j;
}

// Starting from an array makes an empty list come out as [] and not null.
Json ChainRows(const std::vector<models::Chain>& rows) {
  Json list = Json::array();
  for (const auto& c : rows) list.push_back(models::ToJSON(c));
  return list;
}

// One mutex per routing key, alive while some request holds it, so that two ensures of one new
// key make one chain.
class KeyLocks {
 public:
  // Returns the mutex of the key, making one if no holder is left. The map keeps only a weak
  // pointer, so the caller must hold the returned pointer for as long as it uses the mutex.
  std::shared_ptr<std::mutex> For(const std::string& key) {
    std::lock_guard lock(mu_);
    // Entries stay behind after their mutex is gone, so they are swept once the map has grown past
    // 256. Keys in use are kept, and the map may therefore be larger than that.
    if (locks_.size() > 256) std::erase_if(locks_, [](const auto& e) { return e.second.expired(); });
    // A new key gets an empty weak pointer from the map, whose lock is null just like that of an
    // expired one, so both cases are handled below. Since mu_ is held throughout, two callers
    // cannot each make a mutex for one key.
    std::shared_ptr<std::mutex> m = locks_[key].lock();
    if (!m) {
      m = std::make_shared<std::mutex>();
      locks_[key] = m;
    }
    return m;
  }

 private:
  // Guards the map only. It is released before a caller waits on the mutex of its key, so a slow
  // ensure does not block other keys.
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<std::mutex>> locks_;
};

// The table is allocated once and never freed, so no destructor at exit can take it from a request
// that is still running.
KeyLocks& EnsureLocks() {
  static KeyLocks* locks = new KeyLocks();  // used until exit
  return *locks;
}

}  // namespace

namespace internal {

// Hands out the same mutex that EnsureChain takes. Other code that looks up and binds a key must
// lock it over both steps, or two chains can be made for one key.
std::shared_ptr<std::mutex> RoutingKeyLock(const std::string& key) { return EnsureLocks().For(key); }

// Points the key at a chain that was just created. Without a routing table there is nothing to
// bind and this succeeds. If binding fails, the chain is closed and archived, and the caller gets
// the binding error whatever the cleanup did.
Status BindNewChain(const Context& ctx, const AppDeps& d, const std::string& key,
                    const std::string& chain_id) {
  if (d.routing == nullptr) return OK();
  Status st = d.routing->Set(ctx, key, chain_id);
  if (!st) {
    // A chain no key leads to would think on unseen; it is put away, not left running.
    Context detached = WithoutCancel(ctx);
    // Both cleanup calls use the detached context, because a cancelled request may be the very
    // reason the binding failed.
    if (d.brain != nullptr) (void)d.brain->CloseChain(detached, chain_id, "routing key binding failed");
    if (d.chains != nullptr) (void)d.chains->SetStatus(detached, chain_id, "archived");
  }
  return st;
}

}  // namespace internal

namespace {

// The routing keys that point to `chain_id`, sorted; no table: none and no error.
Result<std::vector<std::string>> RoutingKeysForChain(const Context& ctx, const AppDeps& d,
                                                     const std::string& chain_id) {
  if (d.routing == nullptr) return std::vector<std::string>{};
  // A listing error is passed on, so permanent delete can stop while nothing has been changed yet.
  MAVREL_ASSIGN_OR_RETURN(auto all, d.routing->List(ctx));
  std::vector<std::string> keys;
  for (const auto& [key, id] : all) {
    if (id == chain_id) keys.push_back(key);
  }
  return internal::SortedStrings(std::move(keys));
}

// Deletes the keys that point to `chain_id` (results ignored); null without a table or when
// the listing failed.
Json RemoveRoutesForChain(const Context& ctx, const AppDeps& d, const std::string& chain_id) {
  if (d.routing == nullptr) return nullptr;
  auto all = d.routing->List(ctx);
  if (!all) return nullptr;
  std::vector<std::string> keys;
  for (const auto& [key, id] : *all) {
    if (id != chain_id) continue;
    (void)d.routing->Del(ctx, key);
    keys.push_back(key);
  }
  // An empty array tells the reader that the listing worked and no key pointed to the chain,
  // unlike the null returned above.
  Json out = Json::array();
  for (auto& k : internal::SortedStrings(std::move(keys))) out.push_back(std::move(k));
  return out;
}

// Answers 400 itself when the path parameter is not a UUID, so the caller must return without
// writing again. The out value is set only on success.
bool ParseChainID(const ServerRequest& req, ServerResponse& resp, std::string_view message,
                  std::string& out, std::string_view param = "id") {
  Result<std::string> id = ParseUUID(req.Param(param));
  if (!id) {
    WriteJSONError(resp, 400, message);
    return false;
  }
  out = std::move(*id);
  return true;
}

// The match is exact: "True", "yes" or " 1" do not switch a flag on. The include_compressed
// parameter of ChainNodes is read more loosely.
bool TruthyFlag(std::string_view v) { return v == "true" || v == "1"; }

// The lambda holds its own copy of the dependencies, since it runs long after the factory has
// returned. The other factories here do the same.
HttpHandler ListChains(const AppDeps& d) {
  return [d](ServerRequest& req, ServerResponse& resp) {
    if (d.chains == nullptr) return WriteJSONError(resp, 500, "chain manager not available");
    auto rows = d.chains->ListChains(req.context, req.Query("status"));
    if (!rows) return WriteJSONError(resp, 500, rows.error().message());
    handlers::WriteJSON(resp, 200, ChainRows(*rows));
  };
}

// A chain operation the brain did not carry out: what it refused is the caller's to change
// (4xx), only a failure of the runtime itself is a 500.
void WriteChainRuntimeError(ServerResponse& resp, const Error& err) {
  if (Is(err, db::kRecordNotFound)) return WriteJSONError(resp, 404, "chain not found");
  // The error is recognised by its message text, so this must stay the same constant that the
  // brain reports with.
  if (err.message() == brain::kBrainShutDown) return WriteJSONError(resp, 503, err.message());
  WriteJSONError(resp, 500, err.message());
}

// Closing and resuming are for child chains: the main chain runs for as long as the runtime
// does (its pause is the brain's switch). False after answering.
bool RefuseMainChain(const AppDeps& d, ServerRequest& req, ServerResponse& resp,
                     const std::string& id, std::string_view refusal) {
  if (d.chains == nullptr) return true;
  auto c = d.chains->GetChain(req.context, id);
  if (!c) {
    WriteChainRuntimeError(resp, c.error());
    return false;
  }
  // The chain is read from the store and not compared with the start-up copy, so the stored flag
  // decides.
  if (c->is_main) {
    WriteJSONError(resp, 400, refusal);
    return false;
  }
  return true;
}

// Whether the setting lets child chains be made; false after answering 409.
bool SpawnAllowed(const AppDeps& d, ServerRequest& req, ServerResponse& resp) {
  // Without a config manager there is no setting that could forbid it, so spawning goes ahead.
  if (d.config == nullptr || d.config->GetBool(req.context, "brain.allow_spawn_chain", true)) {
    return true;
  }
  WriteJSONError(resp, 409, "spawn_chain disabled by config");
  return false;
}

// Returns the chain that a routing key is bound to, or makes one and binds it. The key's mutex is
// held from the lookup until the binding is stored, so a second request for the same new key waits
// and then finds the first one's chain.
HttpHandler EnsureChain(const AppDeps& d) {
  return [d](ServerRequest& req, ServerResponse& resp) {
    if (d.brain == nullptr || d.chains == nullptr) {
      return WriteJSONError(resp, 500, "brain or chain manager not available");
    }
    // Trimming comes before locking, so " a " and "a" share one mutex and one chain.
    std::string key(utf8::TrimSpace(req.Query("routing_key")));
    if (key.empty()) return WriteJSONError(resp, 400, "routing_key is required");
    // The pointer is declared before the guard, so the guard unlocks first and the mutex is still
    // alive when it does.
    std::shared_ptr<std::mutex> key_mu = internal::RoutingKeyLock(key);
    std::lock_guard key_lock(*key_mu);
    if (d.routing != nullptr) {
      auto bound = d.routing->Get(req.context, key);
      // A failed lookup must not be taken for an unbound key, or a second chain would be made for
      // a key that already has one.
      if (!bound) return WriteJSONError(resp, 500, bound.error().message());
      if (bound->has_value()) {
        if (auto c = d.chains->GetChain(req.context, **bound)) {
          Json j;
          j["status"] = "exists";
          j["chain_id"] = c->id;
          j["routing_key"] = key;
          return handlers::WriteJSON(resp, 200, j);
        }
        (void)d.routing->Del(req.context, key);
      }
    }
    std::string purpose(utf8::TrimSpace(req.Query("purpose")));
    if (purpose.empty()) purpose = "Dedicated chain for " + key;
    // Asked only when a chain has to be made, so a key that is already bound still gets its chain
    // while spawning is switched off.
    if (!SpawnAllowed(d, req, resp)) return;
    auto created = d.brain->CreateChildChain(req.context, d.MainChain().id, purpose);
    if (!created) return WriteChainRuntimeError(resp, created.error());
    // On failure the new chain has already been put away by BindNewChain, so only the error is
    // left to report.
    if (Status st = internal::BindNewChain(req.context, d, key, created->id); !st) {
      return WriteJSONError(resp, 500, st.error().message());
    }
    Json j;
    j["status"] = "created";
    j["chain_id"] = created->id;
    j["routing_key"] = key;
    j["purpose"] = purpose;
    handlers::WriteJSON(resp, 200, j);
  };
}

// Starts a child of the main chain without a routing key. The purpose comes from the JSON body and
// may be left out.
HttpHandler SpawnChain(const AppDeps& d) {
  return [d](ServerRequest& req, ServerResponse& resp) {
    if (d.brain == nullptr) return WriteJSONError(resp, 500, "brain not available");
    Result<nlohmann::json> body = mavrel::json::Parse(req.body);
    if (!body) return WriteJSONError(resp, 400, body.error().message());
    std::string purpose;
    if (body->is_object()) {
      auto p = body->find("purpose");
      // A missing or null purpose leaves the string empty, and it is passed to the brain like
      // that.
      if (p != body->end() && !p->is_null()) {
        if (!p->is_string()) {
          // For {"purpose": 5} the message reads "json: cannot unmarshal number into field purpose
          // of type string".
          return WriteJSONError(resp, 400, "json: cannot unmarshal " + std::string(p->type_name()) +
                                               " into field purpose of type string");
        }
        purpose = p->get<std::string>();
      }
    } else if (!body->is_null()) {
      // A body of JSON null was let through as a request without a purpose; an array, a number or
      // a string ends here.
      return WriteJSONError(resp, 400, "json: cannot unmarshal " + std::string(body->type_name()) +
                                           " into the spawn request");
    }
    // Checked after the body, so a malformed request gets 400 even when spawning is disabled.
    if (!SpawnAllowed(d, req, resp)) return;
    auto id = d.brain->SpawnChildChain(req.context, d.MainChain().id, purpose);
    if (!id) return WriteChainRuntimeError(resp, id.error());
    Json j;
    j["chain_id"] = *id;
    handlers::WriteJSON(resp, 200, j);
  };
}

// Loads every chain of the status, puts the main chain first and cuts the page out in memory. With
// 120 chains, offset 100 and limit 50, the items are those at index 100 to 119 and the total is
// 120.
HttpHandler ListEnrichedChains(const AppDeps& d) {
  return [d](ServerRequest& req, ServerResponse& resp) {
    if (d.chains == nullptr) return WriteJSONError(resp, 500, "chain manager not available");
    std::string status(utf8::TrimSpace(req.Query("status")));
    // A negative offset starts at the beginning.
    int64_t offset = std::max<int64_t>(0, IntQuery(req, "offset", 0));
    int64_t limit = internal::ClampLimit(IntQuery(req, "limit", 50), 1, 200, 50);
    auto rows = d.chains->ListChains(req.context, status);
    if (!rows) return WriteJSONError(resp, 500, rows.error().message());
    std::vector<models::Chain>& chains = *rows;
    // The stable partition moves the main chain to the front and keeps the store's order for the
    // rest. It must run before the page is cut, or the main chain could land on a later page.
    std::ranges::stable_partition(chains, [](const models::Chain& c) { return c.is_main; });
    int64_t total = static_cast<int64_t>(chains.size());
    // An offset past the end becomes the total, which gives an empty page, and the answer reports
    // the reduced offset. It also keeps the sum below from overflowing, as the limit is at most
    // 200.
    offset = std::min(offset, total);
    int64_t end = std::min(total, offset + limit);

    // With several keys on one chain, the first in byte order is shown.
    std::map<std::string, std::string> key_of;
    if (d.routing != nullptr) {
      // A failed listing does not fail the page; every routing_key is then null.
      if (auto all = d.routing->List(req.context)) {
        // The map is turned round from key to chain into chain to key. Since emplace never
        // overwrites, the first key met for a chain stays, so the choice rests on the order in
        // which the listing is walked.
        for (const auto& [key, id] : *all) key_of.emplace(id, key);
      }
    }
    Json items = Json::array();
    for (int64_t i = offset; i < end; ++i) {
      const models::Chain& c = chains[static_cast<size_t>(i)];
      Json j = ChainInfo(c);
      Json skills = Json::array();
      if (d.brain != nullptr) {
        std::vector<std::string> names;
        for (const auto& [name, body] : d.brain->ChainState(c.id)->ActiveSkills()) {
          names.push_back(name);
        }
        for (auto& n : internal::SortedStrings(std::move(names))) skills.push_back(std::move(n));
      }
      j["active_skills"] = std::move(skills);
      auto key = key_of.find(c.id);
      j["routing_key"] = key == key_of.end() ? Json(nullptr) : Json(key->second);
      // The count is asked for once per chain on the page, so the limit also bounds these calls. A
      // failed count is shown as 0.
      auto count = d.chains->GetNodeCount(req.context, c.id);
      j["node_count"] = count ? *count : 0;
      items.push_back(std::move(j));
    }
    Json out;
    out["items"] = std::move(items);
    out["total"] = total;
    out["offset"] = offset;
    out["limit"] = limit;
    handlers::WriteJSON(resp, 200, out);
  };
}

// The main chain as stored now: its counters move with every node, the copy the runtime was
// started with does not.
HttpHandler MainChain(const AppDeps& d) {
  return [d](ServerRequest& req, ServerResponse& resp) {
    // Without a chain store the start-up copy is all there is, and it is returned in place of an
    // error.
    if (d.chains == nullptr) return handlers::WriteJSON(resp, 200, models::ToJSON(d.MainChain()));
    auto main = d.chains->GetMainChain(req.context);
    if (!main) return WriteJSONError(resp, 500, main.error().message());
    handlers::WriteJSON(resp, 200, models::ToJSON(*main));
  };
}

// Shows the main chain and the children listed for it. It does not descend into the children of
// those.
HttpHandler ChainTree(const AppDeps& d) {
  return [d](ServerRequest& req, ServerResponse& resp) {
    if (d.chains == nullptr) return WriteJSONError(resp, 500, "chain manager not available");
    Json out;
    auto main = d.chains->GetMainChain(req.context);
    // Without a main chain the answer keeps its shape, with a null main and no children. A failure
    // to list the children is a 500 instead.
    if (!main) {
      out["main"] = nullptr;
      out["children"] = Json::array();
      return handlers::WriteJSON(resp, 200, out);
    }
    auto children = d.chains->ListChildChains(req.context, main->id);
    if (!children) return WriteJSONError(resp, 500, children.error().message());
    out["main"] = ChainInfo(*main);
    Json list = Json::array();
    for (const auto& c : *children) list.push_back(ChainInfo(c));
    out["children"] = std::move(list);
    handlers::WriteJSON(resp, 200, out);
  };
}

HttpHandler GetChain(const AppDeps& d) {
  return [d](ServerRequest& req, ServerResponse& resp) {
    if (d.chains == nullptr) return WriteJSONError(resp, 500, "chain manager not available");
    std::string id;
    if (!ParseChainID(req, resp, "invalid id", id)) return;
    auto c = d.chains->GetChain(req.context, id);
    if (!c) return WriteJSONError(resp, 404, c.error().message());
    handlers::WriteJSON(resp, 200, models::ToJSON(*c));
  };
}

// Returns the latest nodes of a chain, by default only the visible ones. The limit is parsed here
// and not with IntQuery, since its rule differs from that of the other lists.
HttpHandler ChainNodes(const AppDeps& d) {
  return [d](ServerRequest& req, ServerResponse& resp) {
    if (d.chains == nullptr) return WriteJSONError(resp, 500, "chain manager not available");
    std::string id;
    if (!ParseChainID(req, resp, "invalid id", id)) return;
    std::string raw_limit = req.Query("limit");
    // This view points into raw_limit, so the query value has to stay in a named variable while
    // the view is used.
    std::string_view text = utf8::TrimSpace(raw_limit);
    int64_t limit = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), limit);
    // The whole text must be a number from 1 to 1000. An empty value, "20x", "0" and "1001" all
    // give 200, so a limit that is too large is not cut to the maximum as ClampLimit would do.
    if (ec != std::errc() || end != text.data() + text.size() || limit < 1 || limit > 1000) {
      limit = 200;
    }
    std::string raw = utf8::ToLower(utf8::TrimSpace(req.Query("include_compressed")));
    bool compressed = raw == "1" || raw == "true" || raw == "yes";
    // The limit is at most 1000 by now, so the casts to int lose nothing.
    auto nodes = compressed
                     ? d.chains->GetLatestRawNodes(req.context, id, static_cast<int>(limit))
                     : d.chains->GetLatestVisibleNodes(req.context, id, static_cast<int>(limit));
    if (!nodes) return WriteJSONError(resp, 500, nodes.error().message());
    Json list = Json::array();
    for (const auto& n : *nodes) list.push_back(context::NodeToJSON(n));
    handlers::WriteJSON(resp, 200, list);
  };
}

// Lists the model calls of one chain, newest first. The where text and the arguments are built
// side by side, and each placeholder must get its value in the same order.
HttpHandler ChainLLMLogs(const AppDeps& d) {
  return [d](ServerRequest& req, ServerResponse& resp) {
    if (d.db == nullptr) return WriteJSONError(resp, 500, "database not available");
    std::string id;
    if (!ParseChainID(req, resp, "invalid chain_id", id)) return;
    models::Query q;
    q.where = "\"chain_id\" = ?";
    q.args = {id};
    // When both flags are set, this one wins and failures_only is not looked at.
    if (TruthyFlag(req.Query("timeouts_only"))) {
      // Rows with an empty outcome are found by the same error words that
      // NormalizeLLMLogDiagnostics looks for. The brackets keep the OR inside the chain filter;
      // without them, timeouts of other chains would be listed too.
      q.where += " AND (\"outcome\" = ? OR LOWER(COALESCE(\"error\", '')) LIKE ? OR "
                 "LOWER(COALESCE(\"error\", '')) LIKE ?)";
      q.args.insert(q.args.end(), {std::string("timeout"), std::string("%timeout%"),
                                   std::string("%timed out%")});
    } else if (TruthyFlag(req.Query("failures_only"))) {
      q.where += " AND \"success\" = ?";
      q.args.push_back(false);
    }
    // The id settles the order of calls with the same time, so that paging by offset neither
    // repeats nor skips one of them.
    q.order_by = "\"created_at\" DESC, \"id\"";
    q.offset = std::max<int64_t>(0, IntQuery(req, "offset", 0));
    q.limit = internal::ClampLimit(IntQuery(req, "limit", 50), 1, 200, 50);
    std::vector<models::LLMCallLog> rows;
    Status st = d.db->With(req.context, [&](soci::session& s) -> Status {
      MAVREL_ASSIGN_OR_RETURN(rows, models::List<models::LLMCallLog>(s, q));
      return OK();
    });
    if (!st) return WriteJSONError(resp, 500, st.error().message());
    Json list = Json::array();
    // This runs after the query's With has returned, because LLMLogInfo may call With itself to
    // look up a model name, and the two calls should not be nested.
    for (auto& r : rows) list.push_back(LLMLogInfo(req.context, d, std::move(r)));
    handlers::WriteJSON(resp, 200, list);
  };
}

// Returns the newest model call of one node. Both ids must match, so a node id that belongs to
// another chain finds nothing.
HttpHandler NodeLLMLog(const AppDeps& d) {
  return [d](ServerRequest& req, ServerResponse& resp) {
    if (d.db == nullptr) return WriteJSONError(resp, 500, "database not available");
    std::string chain_id, node_id;
    if (!ParseChainID(req, resp, "invalid chain_id", chain_id)) return;
    if (!ParseChainID(req, resp, "invalid node_id", node_id, "node_id")) return;
    std::optional<models::LLMCallLog> row;
    Status st = d.db->With(req.context, [&](soci::session& s) -> Status {
      auto r = models::First<models::LLMCallLog>(
          s, {.where = "\"chain_id\" = ? AND \"node_id\" = ?",
              .args = {chain_id, node_id},
              .order_by = "\"created_at\" DESC, \"id\" DESC"});
      // Finding no row counts as success and leaves the row unset, which is answered below with
      // 200 and null. Only other errors are returned and become a 500.
      if (r) {
        row = std::move(*r);
      } else if (!Is(r.error(), db::kRecordNotFound)) {
        return Fail(r.error());
      }
      return OK();
    });
    if (!st) return WriteJSONError(resp, 500, st.error().message());
    if (!row) return handlers::WriteJSON(resp, 200, Json(nullptr));
    handlers::WriteJSON(resp, 200, LLMLogInfo(req.context, d, std::move(*row)));
  };
}

void WriteOK(ServerResponse& resp) {
  Json j;
  j["ok"] = true;
  handlers::WriteJSON(resp, 200, j);
}

// Stops a child chain through the brain. This handler removes no routing keys; ArchiveChain does
// that.
HttpHandler CloseChain(const AppDeps& d) {
  return [d](ServerRequest& req, ServerResponse& resp) {
    std::string id;
    if (!ParseChainID(req, resp, "invalid id", id)) return;
    if (d.brain == nullptr) return WriteJSONError(resp, 500, "brain not available");
    if (!RefuseMainChain(d, req, resp, id, "main chain cannot be closed")) return;
    if (Status st = d.brain->CloseChain(req.context, id, "api"); !st) {
      return WriteChainRuntimeError(resp, st.error());
    }
    WriteOK(resp);
  };
}

// Runs the same checks in the same order as CloseChain, so a bad id gets 400 even when there is no
// brain.
HttpHandler ResumeChain(const AppDeps& d) {
  return [d](ServerRequest& req, ServerResponse& resp) {
    std::string id;
    if (!ParseChainID(req, resp, "invalid id", id)) return;
    if (d.brain == nullptr) return WriteJSONError(resp, 500, "brain not available");
    if (!RefuseMainChain(d, req, resp, id, "main chain cannot be resumed as child chain")) return;
    if (Status st = d.brain->ResumeChain(req.context, id); !st) {
      return WriteChainRuntimeError(resp, st.error());
    }
    WriteOK(resp);
  };
}

// The chain of the path for archive and delete; false after answering.
bool LoadChain(const AppDeps& d, ServerRequest& req, ServerResponse& resp, models::Chain& out) {
  // Archive and delete use the chain store without checking it again, and they rely on this test.
  if (d.chains == nullptr) {
    WriteJSONError(resp, 500, "chain manager not available");
    return false;
  }
  std::string id;
  if (!ParseChainID(req, resp, "invalid id", id)) return false;
  auto c = d.chains->GetChain(req.context, id);
  if (!c) {
    if (Is(c.error(), db::kRecordNotFound)) {
      WriteJSONError(resp, 404, "chain not found");
    } else {
      WriteJSONError(resp, 500, c.error().message());
    }
    return false;
  }
  out = std::move(*c);
  return true;
}

// Stops the chain if it is active, marks it archived and then removes its routing keys. The keys
// go last, so if closing or marking fails, the chain can still be reached by them.
HttpHandler ArchiveChain(const AppDeps& d) {
  return [d](ServerRequest& req, ServerResponse& resp) {
    models::Chain c;
    if (!LoadChain(d, req, resp, c)) return;
    if (c.is_main) return WriteJSONError(resp, 400, "main chain cannot be archived");
    std::string reason;
    // The body is optional: one that does not parse, is not an object or has no string reason is
    // ignored, and the default reason is used.
    if (auto body = mavrel::json::Parse(req.body); body && body->is_object()) {
      auto r = body->find("reason");
      if (r != body->end() && r->is_string()) reason = utf8::TrimSpace(r->get<std::string>());
    }
    if (reason.empty()) reason = "api archive";
    // Only an active chain has to be closed. If the brain refuses, the stored status and the
    // routes are left as they were.
    if (c.status == "active" && d.brain != nullptr) {
      if (Status st = d.brain->CloseChain(req.context, c.id, reason); !st) {
        return WriteJSONError(resp, 400, st.error().message());
      }
    }
    if (Status st = d.chains->SetStatus(req.context, c.id, "archived"); !st) {
      return WriteJSONError(resp, 500, st.error().message());
    }
    Json removed = RemoveRoutesForChain(req.context, d, c.id);
    // The chain is read again because the local copy still holds the status from before the
    // change.
    auto again = d.chains->GetChain(req.context, c.id);
    if (!again) return WriteJSONError(resp, 500, again.error().message());
    Json j;
    j["status"] = "archived";
    j["chain"] = ChainInfo(*again);
    j["message"] = reason;
    j["routing_keys_removed"] = std::move(removed);
    handlers::WriteJSON(resp, 200, j);
  };
}

// Deletes a child chain for good. All refusals come first, then the runtime is stopped, the stored
// data deleted and, last, the routing keys removed. Up to the stop, an error leaves everything
// unchanged.
HttpHandler PermanentlyDeleteChain(const AppDeps& d) {
  return [d](ServerRequest& req, ServerResponse& resp) {
    models::Chain c;
    if (!LoadChain(d, req, resp, c)) return;
    if (c.is_main) return WriteJSONError(resp, 400, "main chain cannot be deleted");
    auto children = d.chains->ListChildChains(req.context, c.id);
    if (!children) return WriteJSONError(resp, 500, children.error().message());
    if (!children->empty()) {
      Json j;
      j["error"] = "chain has child chains; delete them first";
      j["children_count"] = children->size();
      return handlers::WriteJSON(resp, 409, j);
    }
    // The keys are collected before the delete, so a failed listing ends the request while the
    // chain still exists.
    auto keys = RoutingKeysForChain(req.context, d, c.id);
    if (!keys) return WriteJSONError(resp, 500, "list chain routes: " + keys.error().message());
    if (d.brain != nullptr) {
      // The runtime is stopped before the data goes, so that the chain does not keep working on
      // rows that are being deleted.
      if (Status st = d.brain->PrepareChainDeletion(req.context, c.id); !st) {
        return WriteJSONError(resp, 500, "stop chain runtime: " + st.error().message());
      }
    }
    // Used for the steps that must finish even if the client has gone: restarting after a failed
    // delete, and removing keys after a successful one.
    Context detached = WithoutCancel(req.context);
    auto result = d.chains->DeleteChain(req.context, c.id);
    if (!result) {
      // The status was read before the runtime was stopped, so it tells whether the chain was
      // running and has to be started again.
      if (c.status == "active" && d.brain != nullptr) (void)d.brain->ResumeChain(detached, c.id);
      const Error& e = result.error();
      if (Is(e, context::kChainNotFound)) return WriteJSONError(resp, 404, "chain not found");
      if (Is(e, context::kMainChainCannotBeDeleted)) return WriteJSONError(resp, 400, e.message());
      // A child may have been added since the check above, so the store's own refusal gets the
      // same 409.
      if (Is(e, context::kChainHasChildren)) return WriteJSONError(resp, 409, e.message());
      return WriteJSONError(resp, 500, e.message());
    }
    Json removed = Json::array();
    Json failed = Json::object();
    // Without a routing table the key list is empty, so the loop body never reaches the null
    // pointer.
    for (const std::string& key : *keys) {
      // The chain is already gone, so a key that cannot be removed does not fail the request. It
      // is reported with its message, and the loop goes on to the next key.
      if (Status st = d.routing->Del(detached, key); !st) {
        failed[key] = st.error().message();
      } else {
        removed.push_back(key);
      }
    }
    Json j;
    j["status"] = "deleted";
    j["chain_id"] = c.id;
    j["cleanup"] = context::DeleteChainResultToJSON(*result);
    j["memory_preserved"] = true;
    j["routing_keys_removed"] = std::move(removed);
    // The member is present only if some key could not be removed, so its absence means that all
    // were.
    if (!failed.empty()) j["routing_cleanup_errors"] = std::move(failed);
    handlers::WriteJSON(resp, 200, j);
  };
}

}  // namespace

namespace internal {

// Stores the factories by route name; none is run here, so no dependencies are needed yet. An
// entry that already has one of these names is replaced.
void AddChainHandlers(std::map<std::string, HandlerFactory, std::less<>>& out) {
  out["listChains"] = ListChains;
  out["ensureChain"] = EnsureChain;
  out["spawnChain"] = SpawnChain;
  out["listEnrichedChains"] = ListEnrichedChains;
  out["mainChain"] = MainChain;
  out["chainTree"] = ChainTree;
  out["getChain"] = GetChain;
  out["chainNodes"] = ChainNodes;
  out["nodeLLMLog"] = NodeLLMLog;
  out["chainLLMLogs"] = ChainLLMLogs;
  out["closeChain"] = CloseChain;
  out["resumeChain"] = ResumeChain;
  out["permanentlyDeleteChain"] = PermanentlyDeleteChain;
  out["archiveChain"] = ArchiveChain;
}

}  // namespace internal

}  // namespace mavrel::handlers
