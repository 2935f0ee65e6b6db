/*
 * Gives plug-ins access over the bus to events, the log, a clock-based ping, context chains and
 * secrets. A handler decodes its params, checks them, applies the capability or policy that guards
 * the subject, and only then calls the service behind it. Event, chain and secret subjects are
 * installed only when their service is supplied; logging and ping need none. The event handlers
 * share one subscription table, which ties every event-bus subscription to a connection so that a
 * disconnect can cancel it. Events of the "agent." family are kept apart: plug-ins cannot publish
 * them and receive them only with a capability.
 */
#include "src/plugins/runtime_bus.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "src/base/gofmt.h"
#include "src/base/utf8.h"
#include "src/base/uuid.h"
#include "src/logging/logging.h"
#include "src/plugins/bus_util.h"
#include "src/plugins/grants.h"
#include "src/plugins/manifest.h"
#include "src/secret/vault.h"

namespace mavrel::plugins {

using nlohmann::json;
using pluginbus::Conn;
using pluginbus::Envelope;

// A null vault gives an empty reader, and an empty reader leaves "secret.get" uninstalled. The
// returned function keeps the bare pointer, so the vault must outlive it.
SecretReader VaultReader(const secret::Vault* vault) {
  if (vault == nullptr) return nullptr;
  return [vault](const Context& ctx, std::string_view name) { return vault->Get(ctx, name); };
}

// Before the hello exchange the answer is false, whatever is granted. After it, one grant is
// enough: "*", the exact name, or a glob that matches it.
bool ConnHasCapability(const Conn* conn, std::string_view capability) {
  if (conn == nullptr || !conn->Hello().has_value()) return false;
  for (const auto& g : conn->CapsGranted()) {
    if (g == "*" || g == capability || pluginbus::MatchGlob(g, capability)) return true;
  }
  return false;
}

std::string ConnPluginID(const Conn* conn) { return conn == nullptr ? "" : conn->PluginID(); }

// A blank id or exactly "main" stands for the main chain, whose id is fetched from the service.
// Any other text must parse as a UUID; the parsed form is returned without asking whether such a
// chain exists, so that error comes from the later chain call.
Result<std::string> ResolveChainID(const Context& ctx, ChainService* chains,
                                   const std::string& chain_id) {
  if (Trim(chain_id).empty() || chain_id == "main") {
    MAVREL_ASSIGN_OR_RETURN(auto main, chains->GetMainChain(ctx));
    return main.id;
  }
  auto id = ParseUUID(chain_id);
  if (!id) return Fail("invalid chain_id");
  return *id;
}

// Blanks are trimmed first, so " agent.x" counts as an agent event too. The dot is part of the
// test: "agent" and "agents.x" do not count.
bool IsAgentEventType(std::string_view type) { return Trim(type).starts_with("agent."); }

// Every result starts with "agent.", which is what confines an agent subscription to that family.
// An empty pattern or "*" becomes "agent.*", "agent.run" stays as it is, and "turn.*" becomes
// "agent.turn.*".
std::string NormalizeAgentEventPattern(std::string_view pattern) {
  std::string p = Trim(pattern);
  if (p.empty() || p == "*") return "agent.*";
  if (p.starts_with("agent.")) return p;
  return "agent." + p;
}

namespace {

// A value of a record's "data" as logged: a text cut to kPeerLogMaxTextBytes, any other value
// whose JSON text is longer replaced by that text cut.
json BoundedLogValue(const json& v) {
  if (v.is_string()) return utf8::CutBytes(v.get_ref<const std::string&>(), kPeerLogMaxTextBytes);
  // Numbers, booleans and null need no bound; only objects and arrays can grow.
  if (!v.is_structured()) return v;
  // The replace handler matters: with the default one, dump throws on text that is not valid
  // UTF-8, and this text comes from a peer.
  std::string text = v.dump(-1, ' ', false, json::error_handler_t::replace);
  if (text.size() <= kPeerLogMaxTextBytes) return v;
  return utf8::CutBytes(text, kPeerLogMaxTextBytes);
}

// The runtime consoles' entries (system notes, standard-error lines and rendered envelopes of
// plug-ins and application instances) are never delivered over the bus. A delivery is itself
// traffic of the receiving connection, which its console renders, and so is whatever a subscriber
// sends in reaction to it: delivering console entries would let one subscriber, or two of them,
// feed deliveries and renderings into each other without end. With none delivered, no rendering
// ever causes bus traffic, and what a subscriber receives is bounded by the events published.
bool IsConsoleEvent(const spine::Event& event) {
  return event.type == "plugin.runtime.output" || event.type == "application.runtime.output";
}

// Holds the cancel function of each live subscription, by connection id and then by subscription
// id. The event bus and the cancel functions are called with the mutex released, so a callback or
// a lock inside the bus cannot deadlock with it.
class Subscriptions {
 public:
  using Filter = std::function<bool(const spine::Event&)>;

  Result<std::string> Subscribe(const std::shared_ptr<Conn>& conn, spine::EventBus* events,
                                const std::string& pattern, Filter filter) {
    std::string id;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The id is drawn before the event bus is asked, because the delivery callback has to carry
      // it. The counter is shared by all connections, so the first is "sub-1", the next "sub-2",
      // whoever asks.
      id = "sub-" + std::to_string(++next_);
    }
    // A weak pointer keeps the subscription from holding a finished connection alive.
    std::weak_ptr<Conn> weak = conn;
    auto cancel = events->Subscribe(
        pattern, [weak, id, filter](const Context&, const spine::Event& event) -> Status {
          auto c = weak.lock();
          // An ended connection gets nothing; its subscriptions go with its disconnect.
          if (c == nullptr || c->closed()) return OK();
          // An empty filter lets everything through. This test runs for each event, on top of the
          // pattern.
          if (filter && !filter(event)) return OK();
          if (IsConsoleEvent(event)) return OK();
          Envelope env;
          env.kind = std::string(pluginbus::kKindEvent);
          env.method = "event.deliver";
          env.flags.one_way = true;
          // The delivery carries the connection's id here, not the id of the plug-in bound to it.
          env.meta.plugin_id = c->ID();
          env.params = json{{"subscription_id", id}, {"event", spine::EventToJSON(event)}};
          return c->Enqueue(std::move(env));
        });
    bool ended = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The connection's end is recorded before its disconnect callback runs: a subscription
      // completed after that would never be cancelled, so it is not stored.
      ended = conn->closed();
      if (!ended) by_conn_[conn->ID()][id] = cancel;
    }
    // Cancelled outside the lock, like everywhere in this class. The id is still returned, but it
    // names a subscription that is already gone.
    if (ended && cancel) cancel();
    return id;
  }

  // The search starts from the caller's own connection, so one connection cannot end another's
  // subscription by guessing its id. Unknown ids are ignored silently.
  void Unsubscribe(const std::string& conn_id, const std::string& sub_id) {
    if (conn_id.empty() || sub_id.empty()) return;
    spine::UnsubscribeFunc cancel;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = by_conn_.find(conn_id);
      if (it == by_conn_.end()) return;
      auto s = it->second.find(sub_id);
      if (s == it->second.end()) return;
      // The function is moved out before its entry is erased, so that it can run after the lock is
      // released.
      cancel = std::move(s->second);
      it->second.erase(s);
      // Dropping the empty inner map keeps the table limited to connections that have
      // subscriptions.
      if (it->second.empty()) by_conn_.erase(it);
    }
    if (cancel) cancel();
  }

  void UnsubscribeAll(const std::string& conn_id) {
    if (conn_id.empty()) return;
    std::map<std::string, spine::UnsubscribeFunc> subs;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = by_conn_.find(conn_id);
      if (it == by_conn_.end()) return;
      // Taking the whole inner map out under the lock means that a concurrent Unsubscribe either
      // has removed its entry already or finds nothing, so no cancel function is run by both.
      subs.swap(it->second);
      by_conn_.erase(it);
    }
    for (auto& [id, cancel] : subs) {
      if (cancel) cancel();
    }
  }

 private:
  std::mutex mu_;
  uint64_t next_ = 0;                                                          // GUARDED_BY(mu_)
  std::map<std::string, std::map<std::string, spine::UnsubscribeFunc>> by_conn_;  // GUARDED_BY(mu_)
};

struct PublishRequest {
  std::string type;
  std::string source;
  json data;
};
void DecodeFields(pluginbus::FieldReader& r, PublishRequest* q) {
  r.Read("type", &q->type);
  r.Read("source", &q->source);
  r.Read("data", &q->data);
}
struct SubscribeRequest {
  std::string pattern;
};
void DecodeFields(pluginbus::FieldReader& r, SubscribeRequest* q) { r.Read("pattern", &q->pattern); }
struct UnsubscribeRequest {
  std::string subscription_id;
};
void DecodeFields(pluginbus::FieldReader& r, UnsubscribeRequest* q) {
  r.Read("subscription_id", &q->subscription_id);
}
// The text may come as "message" or as "msg"; the handler takes the first that is not blank.
struct LogRequest {
  std::string level;
  std::string message;
  std::string msg;
  json data;
};
void DecodeFields(pluginbus::FieldReader& r, LogRequest* q) {
  r.Read("level", &q->level);
  r.Read("message", &q->message);
  r.Read("msg", &q->msg);
  r.Read("data", &q->data);
}
// One request shape serves all the chain subjects, and each reads only the fields it needs. Fields
// that are not sent keep the defaults given here.
struct ChainRequest {
  std::string chain_id;
  int64_t limit = 0;
  int64_t from_seq = 0;
  bool include_compressed = false;
  std::string node_type;
  std::string role;
  std::optional<json> content;
  json metadata;
  double importance_score = 0;
};
void DecodeFields(pluginbus::FieldReader& r, ChainRequest* q) {
  r.Read("chain_id", &q->chain_id);
  r.Read("limit", &q->limit);
  r.Read("from_seq", &q->from_seq);
  r.Read("include_compressed", &q->include_compressed);
  r.Read("node_type", &q->node_type);
  r.Read("role", &q->role);
  // Kept as raw JSON, since NodeContent accepts any type and brings it into shape later.
  if (const json* c = r.Find("content")) q->content = *c;
  r.Read("metadata", &q->metadata);
  r.Read("importance_score", &q->importance_score);
}
struct SecretRequest {
  std::string name;
  std::string key;
};
void DecodeFields(pluginbus::FieldReader& r, SecretRequest* q) {
  r.Read("name", &q->name);
  r.Read("key", &q->key);
}

json ObjectCopy(const json& v) { return v.is_object() ? v : json::object(); }

// Makes sure that a node's content is always an object. "hi" becomes {"text": "hi", "content":
// "hi"}, 5 becomes {"value": 5}, [1, 2] becomes {"value": [1, 2]}, and missing or null content
// becomes {}.
json NodeContent(const std::optional<json>& content) {
  if (!content || content->is_null()) return json::object();
  if (content->is_object()) return *content;
  if (content->is_string()) return json{{"text", *content}, {"content", *content}};
  return json{{"value", *content}};
}

using Handler = pluginbus::SubjectHandler;

// Does the work common to the chain subjects: it decodes the request and resolves the chain id, so
// a body gets an id and never the raw text. Any failure to resolve it, a failed lookup of the main
// chain included, is answered as a validation error.
Handler ChainHandler(ChainService* chains,
                     std::function<BusResult(const Context&, const ChainRequest&,
                                             const std::string&)> body) {
  return [chains, body](const Context& ctx, const std::shared_ptr<Conn>&,
                        const Envelope& env) -> BusResult {
    ChainRequest req;
    MAVREL_RETURN_IF_ERROR(DecodeParams(env.params, &req));
    auto id = ResolveChainID(ctx, chains, req.chain_id);
    if (!id) return Fail(ValidationError(id.error().message()));
    return body(ctx, req, *id);
  };
}

}  // namespace

// The handlers capture `events` and `chains` as bare pointers, so both must outlive the server's
// use of them.
void RegisterRuntimeBusHandlersWithPolicy(pluginbus::Server* server, spine::EventBus* events,
                                          ChainService* chains, SecretReader secrets,
                                          SecretAccessPolicy policy) {
  if (server == nullptr) return;
  // Owned jointly by the handlers and the disconnect callback, so the table lives as long as any
  // of them.
  auto subs = std::make_shared<Subscriptions>();
  if (events != nullptr) {
    server->Handle("event.publish", [events](const Context& ctx, const std::shared_ptr<Conn>& c,
                                             const Envelope& env) -> BusResult {
      PublishRequest req;
      MAVREL_RETURN_IF_ERROR(DecodeParams(env.params, &req));
      if (Trim(req.type).empty()) return Fail(ValidationError("event type is required"));
      // The type is tested after trimming, so leading blanks do not get an agent event past this
      // check.
      if (IsAgentEventType(req.type)) {
        return Fail(UnauthorizedError("agent.* event types are runtime-owned"));
      }
      // The event's source is the first of these that is not blank: the request's own, the
      // envelope's plug-in id, the connection's id, then the word "plugin".
      std::string source = FirstNonBlank(
          {req.source, env.meta.plugin_id, c == nullptr ? "" : c->ID(), "plugin"});
      MAVREL_RETURN_IF_ERROR(events->Publish(
          ctx, spine::Event{.type = req.type, .data = req.data, .source = source}));
      return std::optional<json>(json{{"ok", true}});
    });
    server->Handle("event.subscribe", [events, subs](const Context&, const std::shared_ptr<Conn>& c,
                                                     const Envelope& env) -> BusResult {
      if (c == nullptr) return Fail(UnavailableError("plugin connection unavailable"));
      SubscribeRequest req;
      MAVREL_RETURN_IF_ERROR(DecodeParams(env.params, &req));
      if (Trim(req.pattern).empty()) return Fail(ValidationError("event pattern is required"));
      // The capability is read once, when subscribing, and stays fixed in the filter for the life
      // of the subscription.
      const bool agent = ConnHasCapability(c.get(), "agent.event.subscribe");
      MAVREL_ASSIGN_OR_RETURN(
          auto id, subs->Subscribe(c, events, Trim(req.pattern), [agent](const spine::Event& e) {
            // A broad pattern may also match agent events. Without the capability these are
            // withheld one by one, and the subscription itself still succeeds.
            return agent || !IsAgentEventType(e.type);
          }));
      return std::optional<json>(json{{"subscription_id", id}});
    });
    server->Handle("agent.event.subscribe",
                   [events, subs](const Context&, const std::shared_ptr<Conn>& c,
                                  const Envelope& env) -> BusResult {
                     if (c == nullptr) {
                       return Fail(UnavailableError("plugin connection unavailable"));
                     }
                     // Unlike the general subject, this one refuses outright, as it could deliver
                     // nothing else.
                     if (!ConnHasCapability(c.get(), "agent.event.subscribe")) {
                       return Fail(UnauthorizedError("agent.event.subscribe capability is required"));
                     }
                     SubscribeRequest req;
                     MAVREL_RETURN_IF_ERROR(DecodeParams(env.params, &req));
                     // The normalised pattern alone limits what arrives, so no filter is passed
                     // below. It is also returned, because it may differ from what was asked.
                     std::string pattern = NormalizeAgentEventPattern(req.pattern);
                     MAVREL_ASSIGN_OR_RETURN(auto id, subs->Subscribe(c, events, pattern, nullptr));
                     return std::optional<json>(json{{"subscription_id", id}, {"pattern", pattern}});
                   });
    // Builds both unsubscribe handlers from one body. They work on the same table, so either
    // subject can end a subscription made through the other; only the agent one asks for a
    // capability.
    auto unsubscribe = [subs](bool agent) {
      return [subs, agent](const Context&, const std::shared_ptr<Conn>& c,
                           const Envelope& env) -> BusResult {
        if (agent && !ConnHasCapability(c.get(), "agent.event.unsubscribe")) {
          return Fail(UnauthorizedError("agent.event.unsubscribe capability is required"));
        }
        UnsubscribeRequest req;
        MAVREL_RETURN_IF_ERROR(DecodeParams(env.params, &req));
        subs->Unsubscribe(c == nullptr ? "" : c->ID(), req.subscription_id);
        return std::optional<json>(json{{"ok", true}});
      };
    };
    server->Handle("event.unsubscribe", unsubscribe(false));
    server->Handle("agent.event.unsubscribe", unsubscribe(true));
    server->OnDisconnect([subs](const std::shared_ptr<Conn>& c) {
      if (c != nullptr) subs->UnsubscribeAll(c->ID());
    });
  }

  // A connection's records share its part of the log (Conn::AdmitRecord) with the warnings its
  // envelopes cause; past it a request is answered on the reading task, at the cost of its
  // frame only.
  server->HandleInline("system.log", [](const std::shared_ptr<Conn>& c, const Envelope&)
                                         -> std::optional<std::optional<json>> {
    // An empty outer optional means that nothing was answered here and the request goes on to the
    // full handler below. The other return fills the outer optional, which makes it the final
    // answer.
    if (c == nullptr || c->RecordsLeft()) return std::nullopt;
    (void)c->AdmitRecord();
    return std::optional<json>(json{{"ok", true}});
  });
  server->Handle("system.log", [](const Context&, const std::shared_ptr<Conn>& c,
                                  const Envelope& env) -> BusResult {
    LogRequest req;
    MAVREL_RETURN_IF_ERROR(DecodeParams(env.params, &req));
    std::string level = ToLowerASCII(FirstNonBlank({req.level, "info"}));
    // Info is also the level of any word not recognised below.
    logging::Level lv = logging::Level::kInfo;
    if (level == "warn" || level == "warning") {
      lv = logging::Level::kWarn;
    } else if (level == "debug") {
      lv = logging::Level::kDebug;
    } else if (level == "error") {
      lv = logging::Level::kError;
    }
    // The answer is the same whether or not the record was written: the peer learns of its
    // records left out from the log, not by failing.
    if (!logging::Default().Enabled(lv)) return std::optional<json>(json{{"ok", true}});
    std::string plugin_id = utf8::CutBytes(
        FirstNonBlank({env.meta.plugin_id, c == nullptr ? "" : c->ID()}), kPeerLogMaxTextBytes);
    // The count goes under the plug-in the connection is bound to, whatever its envelopes say.
    const bool admitted = c == nullptr || c->AdmitRecord();
    // Admission is asked only after the level test, so a record that the logger would drop anyway
    // takes nothing from the connection's share.
    if (!admitted) return std::optional<json>(json{{"ok", true}});
    std::string message = FirstNonBlank({req.message, req.msg});
    if (message.empty()) message = "plugin log";
    message = utf8::CutBytes(message, kPeerLogMaxTextBytes);
    std::vector<logging::Attr> attrs = {{"component", "plugin"}, {"plugin_id", plugin_id}};
    // What one record may carry is bounded too: so many entries, each key and value cut.
    std::vector<std::string> keys;
    std::vector<json> values;
    size_t dropped = 0;
    if (req.data.is_object()) {
      // Room is reserved before the loop so that push_back never moves the elements. Attributes
      // built from the last key and value then stay valid even if they only refer to them.
      keys.reserve(std::min(req.data.size(), kPeerLogMaxDataEntries));
      values.reserve(keys.capacity());
      for (auto it = req.data.begin(); it != req.data.end(); ++it) {
        if (keys.size() == kPeerLogMaxDataEntries) {
          // The loop goes on past the limit only to count. The object iterates in key order, so
          // the entries with the smallest keys are the ones kept; three entries too many give
          // data_dropped = 3.
          ++dropped;
          continue;
        }
        keys.push_back(utf8::CutBytes(it.key(), kPeerLogMaxKeyBytes));
        values.push_back(BoundedLogValue(it.value()));
        attrs.push_back({keys.back(), logging::Value(values.back())});
      }
    }
    if (dropped > 0) attrs.push_back({"data_dropped", dropped});
    logging::Default().Log(lv, message, attrs);
    return std::optional<json>(json{{"ok", true}});
  });
  // Answered from the clock alone: the reading task answers it without a hop.
  server->HandleOnReader(
      "system.ping",
      [](const Context&, const std::shared_ptr<Conn>&, const Envelope&) -> BusResult {
        return std::optional<json>(
            json{{"pong", gofmt::FormatRFC3339Nano(std::chrono::system_clock::now())}});
      });

  if (chains != nullptr) {
    server->Handle("chain.state.get",
                   ChainHandler(chains, [chains](const Context& ctx, const ChainRequest&,
                                                 const std::string& id) -> BusResult {
                     MAVREL_ASSIGN_OR_RETURN(auto chain, chains->GetChain(ctx, id));
                     return std::optional<json>(ChainStateObject(ctx, chains, chain));
                   }));
    server->Handle("chain.nodes.list",
                   ChainHandler(chains, [chains](const Context& ctx, const ChainRequest& req,
                                                 const std::string& id) -> BusResult {
                     // The clamp works on the 64-bit value before the cast, so a huge limit is not
                     // cut to an arbitrary int.
                     int limit = static_cast<int>(ClampLimit(req.limit, 100, 1000));
                     // Both calls take the same start and limit; the flag decides only whether raw
                     // or visible nodes are read.
                     auto nodes = req.include_compressed
                                      ? chains->GetRawNodes(ctx, id, req.from_seq, limit)
                                      : chains->GetVisibleNodes(ctx, id, req.from_seq, limit);
                     if (!nodes) return Fail(nodes.error());
                     json out = json::array();
                     for (const auto& n : *nodes) out.push_back(ChainNodeObject(n));
                     return std::optional<json>(out);
                   }));
    server->Handle("chain.node.append",
                   ChainHandler(chains, [chains](const Context& ctx, const ChainRequest& req,
                                                 const std::string& id) -> BusResult {
                     std::string type = Trim(req.node_type);
                     // Only the type is required. An empty role is passed on, and metadata that is
                     // not an object is replaced by an empty one.
                     if (type.empty()) return Fail(ValidationError("node_type is required"));
                     context::AppendNodeRequest append{
                         .chain_id = id,
                         .node_type = type,
                         .role = Trim(req.role),
                         .content = NodeContent(req.content),
                         .metadata = ObjectCopy(req.metadata),
                         .importance_score = req.importance_score};
                     MAVREL_ASSIGN_OR_RETURN(auto node, chains->AppendNode(ctx, append));
                     return std::optional<json>(json{{"seq", node.sequence},
                                                     {"node_id", node.id},
                                                     {"node", ChainNodeObject(node)}});
                   }));
  }

  if (secrets) {
    server->Handle("secret.get", [secrets, policy](const Context& ctx,
                                                   const std::shared_ptr<Conn>& c,
                                                   const Envelope& env) -> BusResult {
      SecretRequest req;
      MAVREL_RETURN_IF_ERROR(DecodeParams(env.params, &req));
      // "name" is preferred and "key" serves when it is blank. The trimmed name is used for the
      // policy, the error and the read alike, so what was checked is what is fetched.
      std::string name = Trim(FirstNonBlank({req.name, req.key}));
      if (name.empty()) return Fail(ValidationError("secret name is required"));
      // The connection's bound id decides; an id written into the request plays no part.
      std::string identity = FirstNonBlank({ConnPluginID(c.get()), c == nullptr ? "" : c->ID()});
      // The policy is asked before the reader, so a refused request never reaches the secret
      // store. With no policy set, this step is skipped.
      if (policy && !policy(ctx, identity, name)) {
        return Fail(UnauthorizedError("secret not authorized: " + name));
      }
      MAVREL_ASSIGN_OR_RETURN(auto value, secrets(ctx, name));
      // "found" is derived from the value: an empty one is reported as not found. An error from
      // the reader has already been returned above.
      return std::optional<json>(json{{"value", value}, {"found", !value.empty()}});
    });
  }
}

}  // namespace mavrel::plugins
