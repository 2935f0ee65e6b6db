/*
 * Serves plugin requests that create child chains, bind routing keys to them, and close, archive
 * or delete them. Registration wraps one shared handler object in a closure per subject; each call
 * decodes the envelope's parameters, checks them, works through the chain service, routing table
 * and lifecycle controller, and answers with a JSON object. One mutex serialises the create and
 * routing handlers, so that a key looked up is still in the same state when they act on it. The
 * close, archive and delete handlers share one step that validates the target and refuses the main
 * chain, and they exist only when the spawner also offers lifecycle control.
 */
#include "src/plugins/agent_control_bus.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "src/base/uuid.h"
#include "src/db/database.h"
#include "src/plugins/bus_util.h"
#include "src/plugins/manifest.h"

namespace mavrel::plugins {

using nlohmann::json;
using pluginbus::Conn;
using pluginbus::Envelope;

namespace {

// One parameter set for every operation. What is required differs, so each handler checks its own
// fields: routing_key may be blank in Create but not in Bind.
struct Request {
  std::string purpose;
  std::string routing_key;
  std::string chain_id;
  std::string expected_chain_id;
  std::string cursor;
  int64_t limit = 0;
  std::string reason;
};
// Nothing is trimmed or validated here; the handlers do that, because a blank value is an error
// for some and a valid choice for others.
void DecodeFields(pluginbus::FieldReader& r, Request* q) {
  r.Read("purpose", &q->purpose);
  r.Read("routing_key", &q->routing_key);
  r.Read("chain_id", &q->chain_id);
  r.Read("expected_chain_id", &q->expected_chain_id);
  r.Read("cursor", &q->cursor);
  r.Read("limit", &q->limit);
  r.Read("reason", &q->reason);
}

// Separates a missing record from any other database failure: the first becomes a validation error
// or a dropped binding, the second is passed on unchanged.
bool NotFound(const Error& e) { return e.Is(db::kRecordNotFound); }

// The four pointers are borrowed and must outlive the handlers. The lifecycle pointer may be null,
// in which case Close, Archive and Delete must not be called, as they use it unchecked.
class AgentControl {
 public:
  AgentControl(ChainService* chains, spine::RoutingTable* routing, ChildChainSpawner* spawner,
               ChainLifecycleController* lifecycle)
      : chains_(chains), routing_(routing), spawner_(spawner), lifecycle_(lifecycle) {}

  // The child behind a key; stale and main-chain bindings are dropped on the way.
  Result<std::optional<models::Chain>> ResolveChild(const Context& ctx, const std::string& key) {
    // The caller must hold mu_: the removals below act on the binding read here, and a Bind in
    // between could otherwise lose its new one.
    MAVREL_ASSIGN_OR_RETURN(auto bound, routing_->Get(ctx, key));
    if (!bound) return std::optional<models::Chain>();
    auto chain = chains_->GetChain(ctx, *bound);
    if (!chain) {
      // Only a missing chain proves the binding stale. After any other failure the chain may still
      // exist, so the binding stays and the error is returned.
      if (!NotFound(chain.error())) return Fail(chain.error());
      // Runs without the caller's cancellation, so a request given up midway does not keep the
      // stale entry alive.
      MAVREL_RETURN_IF_ERROR(routing_->Del(WithoutCancel(ctx), key));
      return std::optional<models::Chain>();
    }
    if (chain->is_main) {
      MAVREL_RETURN_IF_ERROR(routing_->Del(WithoutCancel(ctx), key));
      return std::optional<models::Chain>();
    }
    return std::optional<models::Chain>(*chain);
  }

  // With a key that already leads to a child, that child is returned and purpose is ignored.
  // Without a key, each call spawns a new chain.
  BusResult Create(const Context& ctx, const Envelope& env) {
    Request req;
    MAVREL_RETURN_IF_ERROR(DecodeParams(env.params, &req));
    std::string purpose = Trim(req.purpose);
    std::string key = Trim(req.routing_key);
    // Held across the spawn as well as the lookup: two requests with the same new key would
    // otherwise both find it unbound and spawn a chain each.
    std::lock_guard<std::mutex> lock(mu_);
    std::string id;
    bool created = false;
    if (!key.empty()) {
      MAVREL_ASSIGN_OR_RETURN(auto child, ResolveChild(ctx, key));
      if (child) id = child->id;
    }
    if (id.empty()) {
      if (purpose.empty()) {
        return Fail(ValidationError("purpose is required when creating a child chain"));
      }
      MAVREL_ASSIGN_OR_RETURN(id, spawner_->SpawnChildChain(ctx, spawner_->MainChainID(), purpose));
      created = true;
      if (!key.empty()) {
        // The caller would never learn the id of a chain whose key could not be stored, so it is
        // archived. The result of that is dropped so that the routing error is the one reported.
        if (auto st = routing_->Set(ctx, key, id); !st) {
          (void)chains_->SetStatus(WithoutCancel(ctx), id, "archived");
          return Fail(st.error());
        }
      }
    }
    // Read back for new and existing chains alike, so that the reply shows the stored state.
    MAVREL_ASSIGN_OR_RETURN(auto chain, chains_->GetChain(ctx, id));
    json out = ChainStateObject(ctx, chains_, chain);
    out["chain_id"] = chain.id;
    out["routing_key"] = key;
    out["created"] = created;
    return std::optional<json>(out);
  }

  BusResult Bind(const Context& ctx, const Envelope& env) {
    Request req;
    MAVREL_RETURN_IF_ERROR(DecodeParams(env.params, &req));
    std::string key = Trim(req.routing_key);
    auto id = ParseUUID(Trim(req.chain_id));
    if (key.empty() || !id) {
      return Fail(ValidationError("routing_key and a valid chain_id are required"));
    }
    auto chain = chains_->GetChain(ctx, *id);
    if (!chain) {
      if (NotFound(chain.error())) return Fail(ValidationError("target chain does not exist"));
      return Fail(chain.error());
    }
    if (chain->is_main) return Fail(ValidationError("routing can only bind to a child chain"));
    // Covers both the read and the write, so that the reported previous chain is the one this call
    // replaced.
    std::lock_guard<std::mutex> lock(mu_);
    MAVREL_ASSIGN_OR_RETURN(auto previous, routing_->Get(ctx, key));
    MAVREL_RETURN_IF_ERROR(routing_->Set(ctx, key, chain->id));
    // Rebinding a key from A to B gives replaced true and previous_chain_id A. Binding A again
    // gives replaced false, still with previous_chain_id A; a key that was unbound gives false and
    // null.
    return std::optional<json>(json{{"routing_key", key},
                                    {"chain_id", chain->id},
                                    {"bound", true},
                                    {"replaced", previous.has_value() && *previous != chain->id},
                                    {"previous_chain_id", previous ? json(*previous) : json()}});
  }

  // Not a pure read: ResolveChild may delete a stale binding. An unbound key is a normal answer
  // with found false, not an error.
  BusResult Resolve(const Context& ctx, const Envelope& env) {
    Request req;
    MAVREL_RETURN_IF_ERROR(DecodeParams(env.params, &req));
    std::string key = Trim(req.routing_key);
    if (key.empty()) return Fail(ValidationError("routing_key is required"));
    std::lock_guard<std::mutex> lock(mu_);
    MAVREL_ASSIGN_OR_RETURN(auto child, ResolveChild(ctx, key));
    if (!child) return std::optional<json>(json{{"routing_key", key}, {"found", false}});
    json out = ChainStateObject(ctx, chains_, *child);
    out["chain_id"] = child->id;
    out["routing_key"] = key;
    out["found"] = true;
    return std::optional<json>(out);
  }

  // Works as compare-and-delete when expected_chain_id is given: if the key is bound to B and the
  // caller expects A, the binding stays and the reply has found and mismatch true. Without it,
  // whatever is bound is removed.
  BusResult Unbind(const Context& ctx, const Envelope& env) {
    Request req;
    MAVREL_RETURN_IF_ERROR(DecodeParams(env.params, &req));
    std::string key = Trim(req.routing_key);
    if (key.empty()) return Fail(ValidationError("routing_key is required"));
    std::string expected = Trim(req.expected_chain_id);
    if (!expected.empty()) {
      auto parsed = ParseUUID(expected);
      if (!parsed) return Fail(ValidationError("expected_chain_id must be a valid UUID"));
      // The comparison uses the form ParseUUID returns, not the caller's spelling.
      expected = *parsed;
    }
    std::lock_guard<std::mutex> lock(mu_);
    MAVREL_ASSIGN_OR_RETURN(auto bound, routing_->Get(ctx, key));
    if (!bound) return std::optional<json>(json{{"routing_key", key}, {"unbound", false}, {"found", false}});
    if (!expected.empty() && expected != *bound) {
      return std::optional<json>(json{{"routing_key", key}, {"chain_id", *bound}, {"unbound", false},
                                      {"found", true}, {"mismatch", true}});
    }
    MAVREL_RETURN_IF_ERROR(routing_->Del(ctx, key));
    return std::optional<json>(
        json{{"routing_key", key}, {"chain_id", *bound}, {"unbound", true}, {"found", true}});
  }

  BusResult List(const Context& ctx, const Envelope& env) {
    Request req;
    MAVREL_RETURN_IF_ERROR(DecodeParams(env.params, &req));
    auto offset = OffsetCursor(req.cursor);
    if (!offset) return Fail(ValidationError("invalid cursor"));
    std::map<std::string, std::string> table;
    {
      // Only the copy is made under the lock; sorting out the page needs no protection.
      std::lock_guard<std::mutex> lock(mu_);
      MAVREL_ASSIGN_OR_RETURN(table, routing_->List(ctx));
    }
    // std::map orders its keys by their bytes.
    std::vector<std::pair<std::string, std::string>> all(table.begin(), table.end());
    // A cursor past the end is pulled back to the table size, which gives an empty page rather
    // than an out-of-range index.
    size_t start = std::min(*offset, all.size());
    size_t limit = static_cast<size_t>(ClampLimit(req.limit, 100, 1000));
    // With 250 routes and a limit of 100, cursor 100 covers 100 to 199 and returns next_cursor
    // "200"; cursor 200 stops at 250 and returns an empty next_cursor, which marks the last page.
    size_t end = std::min(start + limit, all.size());
    json routes = json::array();
    for (size_t i = start; i < end; ++i) {
      routes.push_back(json{{"routing_key", all[i].first}, {"chain_id", all[i].second}});
    }
    return std::optional<json>(
        json{{"routes", routes}, {"next_cursor", end < all.size() ? std::to_string(end) : ""}});
  }

  // Common entry check of Close, Archive and Delete. The reason is handed back untrimmed, and the
  // chain is a snapshot, so callers read it again after changing it.
  Result<std::pair<models::Chain, std::string>> Target(const Context& ctx, const Envelope& env) {
    Request req;
    MAVREL_RETURN_IF_ERROR(DecodeParams(env.params, &req));
    auto id = ParseUUID(Trim(req.chain_id));
    if (!id) return Fail(ValidationError("chain_id must be a valid UUID"));
    auto chain = chains_->GetChain(ctx, *id);
    if (!chain) {
      if (NotFound(chain.error())) return Fail(ValidationError("chain does not exist"));
      return Fail(chain.error());
    }
    if (chain->is_main) {
      return Fail(ValidationError("main chain cannot be modified by this operation"));
    }
    return std::make_pair(*chain, req.reason);
  }

  // The table is keyed by routing key, so finding a chain's keys takes a full scan; several keys
  // may lead to one chain.
  Result<std::vector<std::string>> KeysOf(const Context& ctx, const std::string& chain_id) {
    MAVREL_ASSIGN_OR_RETURN(auto table, routing_->List(ctx));
    std::vector<std::string> keys;
    for (const auto& [k, v] : table) {
      if (v == chain_id) keys.push_back(k);
    }
    return keys;
  }

  // Removes each key; a failed removal is reported per key and the others go on.
  void RemoveKeys(const Context& ctx, const std::vector<std::string>& keys, json* out) {
    json removed = json::array();
    json errors = json::object();
    for (const auto& k : keys) {
      if (auto st = routing_->Del(ctx, k); !st) {
        errors[k] = st.error().message();
      } else {
        removed.push_back(k);
      }
    }
    (*out)["routing_keys_removed"] = removed;
    // Present only when something failed: if key a is removed and b is not, the reply lists a as
    // removed and maps b to its error message.
    if (!errors.empty()) (*out)["routing_cleanup_errors"] = errors;
  }

  BusResult Close(const Context& ctx, const Envelope& env) {
    MAVREL_ASSIGN_OR_RETURN(auto target, Target(ctx, env));
    auto& [chain, reason] = target;
    // A chain that is not active skips the close, so repeating the request is no error.
    if (chain.status == "active") {
      MAVREL_RETURN_IF_ERROR(
          lifecycle_->CloseChain(ctx, chain.id, Trim(reason).empty() ? "plugin close" : reason));
    }
    MAVREL_ASSIGN_OR_RETURN(auto now, chains_->GetChain(ctx, chain.id));
    json out = ChainStateObject(ctx, chains_, now);
    // Taken from the status read back: a chain that was already archived answers false.
    out["closed"] = now.status == "completed";
    return std::optional<json>(out);
  }

  BusResult Archive(const Context& ctx, const Envelope& env) {
    MAVREL_ASSIGN_OR_RETURN(auto target, Target(ctx, env));
    auto& [chain, reason] = target;
    if (chain.status == "active") {
      MAVREL_RETURN_IF_ERROR(
          lifecycle_->CloseChain(ctx, chain.id, Trim(reason).empty() ? "plugin archive" : reason));
    }
    // From here on cancellation is ignored, so that a chain marked archived does not keep its keys
    // because the caller went away.
    Context firm = WithoutCancel(ctx);
    MAVREL_RETURN_IF_ERROR(chains_->SetStatus(firm, chain.id, "archived"));
    MAVREL_ASSIGN_OR_RETURN(auto keys, KeysOf(firm, chain.id));
    json cleanup = json::object();
    RemoveKeys(firm, keys, &cleanup);
    MAVREL_ASSIGN_OR_RETURN(auto now, chains_->GetChain(ctx, chain.id));
    json out = ChainStateObject(ctx, chains_, now);
    out["archived"] = true;
    out.update(cleanup);
    return std::optional<json>(out);
  }

  BusResult Delete(const Context& ctx, const Envelope& env) {
    MAVREL_ASSIGN_OR_RETURN(auto target, Target(ctx, env));
    auto& chain = target.first;
    // Checked before the chain is touched, so a refusal leaves it running.
    MAVREL_ASSIGN_OR_RETURN(auto children, chains_->ListChildChains(ctx, chain.id));
    if (!children.empty()) {
      return Fail(ValidationError("chain has child chains; delete them first"));
    }
    // Collected before the deletion starts, so a failure to read the table stops the request with
    // the chain intact.
    MAVREL_ASSIGN_OR_RETURN(auto keys, KeysOf(ctx, chain.id));
    MAVREL_RETURN_IF_ERROR(lifecycle_->PrepareChainDeletion(ctx, chain.id));
    auto result = chains_->DeleteChain(ctx, chain.id);
    if (!result) {
      // Undoes the preparation for a chain that was active at the start. The outcome is ignored so
      // that the caller gets the deletion error.
      if (chain.status == "active") (void)lifecycle_->ResumeChain(WithoutCancel(ctx), chain.id);
      return Fail(result.error());
    }
    json out = {{"status", "deleted"},
                {"chain_id", chain.id},
                {"deleted", true},
                {"cleanup",
                 {{"nodes_deleted", result->nodes_deleted},
                  {"llm_logs_deleted", result->llm_logs_deleted},
                  {"learning_states_deleted", result->learning_states_deleted},
                  {"sensory_entries_deleted", result->sensory_entries_deleted},
                  {"routes_deleted", result->routes_deleted},
                  {"episodic_memories_detached", result->episodic_memories_detached},
                  {"cognitive_nodes_detached", result->cognitive_nodes_detached},
                  {"persona_versions_detached", result->persona_versions_detached}}},
                {"memory_preserved", true}};
    // The chain is already gone, so a key that cannot be removed is listed in the reply instead of
    // failing the request.
    RemoveKeys(WithoutCancel(ctx), keys, &out);
    return std::optional<json>(out);
  }

  bool has_lifecycle() const { return lifecycle_ != nullptr; }

 private:
  ChainService* const chains_;
  spine::RoutingTable* const routing_;
  ChildChainSpawner* const spawner_;
  ChainLifecycleController* const lifecycle_;
  // Not recursive: ResolveChild runs with it held and must not lock it again.
  std::mutex mu_;
};

}  // namespace

// Registers nothing if any argument is null.
void RegisterAgentControlBusHandlers(pluginbus::Server* server, ChainService* chains,
                                     spine::RoutingTable* routing, ChildChainSpawner* spawner) {
  if (server == nullptr || chains == nullptr || routing == nullptr || spawner == nullptr) return;
  auto bus = std::make_shared<AgentControl>(chains, routing, spawner,
                                            dynamic_cast<ChainLifecycleController*>(spawner));
  using Method = BusResult (AgentControl::*)(const Context&, const Envelope&);
  auto add = [&](const char* subject, Method m) {
    // Each closure holds a shared reference, which keeps the handler object alive after this
    // function returns.
    server->Handle(subject, [bus, m](const Context& ctx, const std::shared_ptr<Conn>&,
                                     const Envelope& env) { return ((*bus).*m)(ctx, env); });
  };
  add("chain.child.create", &AgentControl::Create);
  add("routing.bind", &AgentControl::Bind);
  add("routing.resolve", &AgentControl::Resolve);
  add("routing.unbind", &AgentControl::Unbind);
  add("routing.list", &AgentControl::List);
  // The cast above gives null for a spawner without lifecycle control; these subjects then stay
  // unregistered.
  if (bus->has_lifecycle()) {
    add("chain.close", &AgentControl::Close);
    add("chain.archive", &AgentControl::Archive);
    add("chain.delete", &AgentControl::Delete);
  }
}

}  // namespace mavrel::plugins
