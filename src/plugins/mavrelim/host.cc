// The in-process host: the guarded view of the agent runtime that the plug-in works through,
// and the IMClient adapter over MavrelClient.
#include <utility>
#include <vector>

#include "src/base/gofmt.h"
#include "src/base/utf8.h"
#include "src/context/chain_store.h"
#include "src/models/record.h"
#include "src/perception/perception_manager.h"
#include "src/plugins/mavrelim/plugin.h"
#include "src/spine/routing_table.h"

namespace mavrel::plugins::mavrelim {

using namespace ::mavrel::utf8;  // NOLINT
namespace {

using nlohmann::json;

// Forwards every call unchanged to the MavrelClient it holds by value, so the client lives exactly
// as long as the adapter. Callers see only IMClient, which lets another implementation take its
// place.
class ClientAdapter : public IMClient {
 public:
  ClientAdapter(const std::string& base_url, const std::string& token, imsdk::ClientOptions o)
      : c_(base_url, token, std::move(o)) {}
  Status Close() override { return c_.Close(); }
  Status Connect(const Context& ctx) override { return c_.Connect(ctx); }
  Result<imsdk::Conversation> GetConversation(const Context& ctx, const std::string& id) override {
    return c_.GetConversation(ctx, id);
  }
  std::optional<imsdk::MavrelIdentity> GetMavrelIdentity() const override {
    return c_.GetMavrelIdentity();
  }
  std::string GetRoutingKey(const std::string& id) const override { return c_.GetRoutingKey(id); }
  std::optional<imsdk::MavrelIdentity> GetSelfIdentity(const std::string& id) const override {
    return c_.GetSelfIdentity(id);
  }
  uint64_t LastSeq() const override { return c_.LastSeq(); }
  Status MarkRead(const Context& ctx, const std::string& id, uint64_t message_id) override {
    return c_.MarkRead(ctx, id, message_id);
  }
  void On(const std::string& type, imsdk::EventHandler h) override { c_.On(type, std::move(h)); }
  void SetReceiveObserver(imsdk::ReceiveObserver o) override { c_.SetReceiveObserver(std::move(o)); }
  Result<imsdk::Message> SendRestMessage(const Context& ctx, const std::string& id,
                                         const imsdk::SendMessageRequest& req) override {
    return c_.SendRestMessage(ctx, id, req);
  }
  Status SendTyping(const Context& ctx, const std::string& id) override {
    return c_.SendTyping(ctx, id);
  }
  void SetLastSeq(uint64_t seq) override { c_.SetLastSeq(seq); }
  Status UpdateConversationStatus(const Context& ctx, const std::string& id,
                                  const imsdk::ConversationStatusUpdate& u) override {
    return c_.UpdateConversationStatus(ctx, id, u);
  }
  Result<imsdk::UploadedFile> UploadFile(const Context& ctx, const std::string& path,
                                         const std::string& mime) override {
    return c_.UploadFile(ctx, path, mime);
  }

 private:
  imsdk::MavrelClient c_;
};

// The message as the platform "mavrel-im" delivers it, whatever it was built with.
void ForcePlatform(perception::IncomingMessage* m) {
  m->platform = kPlatform;
  // Only an object payload is rewritten: indexing by key would turn a null payload into an object
  // and would throw for a text or a list.
  if (m->visible_payload.is_object()) {
    m->visible_payload["platform"] = kPlatform;
    m->visible_payload["source"] = kPlatform;
  }
}

}  // namespace

std::shared_ptr<IMClient> NewIMClient(const std::string& base_url, const std::string& token,
                                      imsdk::ClientOptions options) {
  return std::make_shared<ClientAdapter>(base_url, token, std::move(options));
}

// The pointers are borrowed and must outlive the host. Each may be null: the public methods check
// the ones they need and fail with a message, so a host with only an event bus can still publish
// and subscribe.
InProcessHost::InProcessHost(context::ChainManager* chains, spine::RoutingTable* routing,
                             ChildChainSpawner* spawner, spine::EventBus* events,
                             InProcessRuntimeCapabilities capabilities, logging::Logger log)
    : chains_(chains),
      routing_(routing),
      spawner_(spawner),
      events_(events),
      capabilities_(std::move(capabilities)),
      log_(std::move(log)) {}

// The manager can be set or replaced after construction; until then EmitPerception and
// RoutePerception fail. The exclusive lock pairs with the shared one in EmitPerception.
void InProcessHost::SetPerception(perception::PerceptionManager* perception) {
  std::unique_lock l(perception_mu_);
  perception_ = perception;
}

// Looks up the live child bound to a key. An empty optional means that the key is free to bind,
// either because it was unbound or because a stale binding was just removed. CreateChildChain
// calls it with mu_ held and after its null checks, which are not repeated here.
Result<std::optional<ChildChainResult>> InProcessHost::ResolveChild(const Context& ctx,
                                                                   const std::string& key) {
  auto bound = routing_->Get(ctx, key);
  if (!bound) return Fail(bound.error());
  if (!bound->has_value()) return std::optional<ChildChainResult>();
  const std::string chain_id = **bound;
  // Removing a stale binding should finish even when the caller's context is cancelled after the
  // lookup.
  Context keep = WithoutCancel(ctx);
  auto chain = chains_->GetChain(ctx, chain_id);
  if (!chain) {
    // Only "not found" proves the binding stale. Any other error is passed on and the binding
    // stays, since a passing read failure must not detach a key from a live chain.
    if (!Is(chain.error(), models::kRecordNotFound)) return Fail(chain.error());
    MAVREL_RETURN_IF_ERROR(routing_->Del(keep, key));
    return std::optional<ChildChainResult>();
  }
  // A key must lead to a child, so a binding to the main chain counts as stale. Either sign is
  // enough: the flag on the record or the id that the spawner names.
  if (chain->is_main || chain->id == spawner_->MainChainID()) {
    MAVREL_RETURN_IF_ERROR(routing_->Del(keep, key));
    return std::optional<ChildChainResult>();
  }
  return std::optional<ChildChainResult>(ChildChainResult{
      .chain_id = chain->id, .purpose = chain->purpose, .routing_key = key, .created = false});
}

// Finds the child bound to the key or spawns one and binds it. With a blank key it always spawns,
// and the new chain stays unbound.
Result<ChildChainResult> InProcessHost::CreateChildChain(const Context& ctx,
                                                         const std::string& purpose_in,
                                                         const std::string& key_in) {
  if (chains_ == nullptr || routing_ == nullptr || spawner_ == nullptr) {
    return Fail("mavrel-im: child-chain runtime is unavailable");
  }
  const std::string purpose(TrimSpace(purpose_in));
  const std::string key(TrimSpace(key_in));
  // Held across lookup, spawn and bind, so that two calls with the same key cannot both find it
  // free and spawn two chains. The same mutex guards the subscriptions, so those calls wait while
  // a chain is being spawned.
  std::lock_guard l(mu_);
  if (!key.empty()) {
    // Comes before the purpose check: a live child is returned without needing a purpose, and its
    // stored purpose wins over the one passed in. A stale binding is removed even if the call then
    // fails for want of a purpose.
    MAVREL_ASSIGN_OR_RETURN(std::optional<ChildChainResult> found, ResolveChild(ctx, key));
    if (found) return *found;
  }
  if (purpose.empty()) return Fail("mavrel-im: child chain purpose is required");
  MAVREL_ASSIGN_OR_RETURN(std::string id, spawner_->SpawnChildChain(ctx, spawner_->MainChainID(), purpose));
  if (!key.empty()) {
    // The chain already exists here but could not be found by its key, so it is archived. That
    // runs without cancellation, as a cancelled context may be why Set failed, and its own result
    // is dropped so that the caller sees the error from Set.
    if (Status st = routing_->Set(ctx, key, id); !st) {
      (void)chains_->SetStatus(WithoutCancel(ctx), id, "archived");
      return Fail(st.error());
    }
  }
  // Read back so that the result carries the id and purpose as stored, not as passed in.
  MAVREL_ASSIGN_OR_RETURN(models::Chain chain, chains_->GetChain(ctx, id));
  return ChildChainResult{
      .chain_id = chain.id, .purpose = chain.purpose, .routing_key = key, .created = true};
}

Status InProcessHost::EmitPerception(const Context& ctx, perception::IncomingMessage message) {
  perception::PerceptionManager* p;
  {
    std::shared_lock l(perception_mu_);
    // The pointer is copied under the lock and used after it is released, so a slow Emit does not
    // block SetPerception. A replaced manager must therefore stay alive until calls already under
    // way have ended.
    p = perception_;
  }
  if (p == nullptr) return Fail("mavrel-im: perception manager is unavailable");
  ForcePlatform(&message);
  return p->Emit(ctx, std::move(message));
}

Status InProcessHost::RoutePerception(const Context& ctx, perception::IncomingMessage message,
                                      const std::string& chain_id) {
  std::string id(TrimSpace(chain_id));
  if (id.empty()) return Fail("mavrel-im: target chain id is required");
  // An existing hint keeps its other fields; only the target chain is overwritten.
  if (!message.routing_hint) message.routing_hint = perception::RoutingHint{};
  message.routing_hint->target_chain_id = id;
  return EmitPerception(ctx, std::move(message));
}

// Checks the action and the names before resolving the chain, because CreateChildChain may spawn
// and bind one, and a rejected call must leave nothing behind.
Result<tools::ToolResult> InProcessHost::MutateSkill(const Context& ctx, const std::string& action,
                                                     const std::string& names,
                                                     const std::string& routing_key) {
  if (spawner_ == nullptr || !capabilities_.skill_manager) {
    return Fail("mavrel-im: skill runtime is unavailable");
  }
  std::string act = ToLower(TrimSpace(action));
  if (act != "activate" && act != "deactivate") {
    return Fail(Errorf("mavrel-im: unsupported skill action {}", gofmt::Quote(act)));
  }
  std::string n(TrimSpace(names));
  if (n.empty()) return Fail("mavrel-im: skill name is required");
  std::string key = internal::NormalizeRoutingKey(routing_key);
  std::string chain_id;
  // Without a routing key the skill changes on the main chain. Otherwise the normalised key picks
  // the child: "conv1" becomes "mavrel-im:conv1".
  if (key.empty()) {
    chain_id = spawner_->MainChainID();
  } else {
    // The purpose matters only when the key has no live child yet; names "web" then gives "Mavrel
    // IM skill web".
    MAVREL_ASSIGN_OR_RETURN(ChildChainResult child,
                            CreateChildChain(ctx, "Mavrel IM skill " + n, key));
    chain_id = child.chain_id;
  }
  tools::ToolContext tc{.chain_id = chain_id, .caller = "plugin:mavrel-im", .timeout = 30};
  return capabilities_.skill_manager(ctx, json{{"action", act}, {"names", n}}, tc);
}

Result<tools::ToolResult> InProcessHost::ExecuteTool(const Context& ctx, const std::string& name,
                                                     const json& args, tools::ToolContext tc) {
  if (spawner_ == nullptr || !capabilities_.tool_executor) {
    return Fail("mavrel-im: tool runtime is unavailable");
  }
  std::string n(TrimSpace(name));
  if (n.empty()) return Fail("mavrel-im: tool name is required");
  // Only a blank chain id is replaced by the main chain; any other is passed on as given, without
  // a check that it exists.
  if (TrimSpace(tc.chain_id).empty()) tc.chain_id = spawner_->MainChainID();
  // Overwrites whatever caller was passed in, so the executor sees this plug-in as the origin. The
  // remaining context fields go through unchanged.
  tc.caller = "plugin:mavrel-im";
  return capabilities_.tool_executor(ctx, n, args, tc);
}

Status InProcessHost::PublishEvent(const Context& ctx, const std::string& type, const json& data) {
  if (events_ == nullptr) return Fail("mavrel-im: event bus is unavailable");
  std::string t(TrimSpace(type));
  // Confines the plug-in to its own event names, written with an underscore: "mavrel-im.x" is
  // refused. The trimmed text is both checked and published.
  if (!t.starts_with("mavrel_im.")) {
    return Fail(Errorf("mavrel-im: event type must use mavrel_im namespace: {}", gofmt::Quote(t)));
  }
  return events_->Publish(ctx, spine::Event{.type = t, .data = data, .source = kPlatform});
}

Result<std::string> InProcessHost::SubscribeAgentEvents(const Context&, const std::string& pattern,
                                                        spine::Handler handler) {
  if (events_ == nullptr) return Fail("mavrel-im: event bus is unavailable");
  if (!handler) return Fail("mavrel-im: event handler is required");
  std::string p(TrimSpace(pattern));
  // Keeps the subscription within agent events: a blank pattern or "*" becomes "agent.*", and
  // "chain.node.appended" becomes "agent.chain.node.appended".
  if (p.empty() || p == "*") {
    p = "agent.*";
  } else if (!p.starts_with("agent.")) {
    p = "agent." + p;
  }
  // The bus is called before mu_ is taken, so the host's lock is not held while the bus takes its
  // own.
  spine::UnsubscribeFunc unsub = events_->Subscribe(p, std::move(handler));
  std::lock_guard l(mu_);
  // The counter is guarded by mu_ and only grows, so an id is not reused after its subscription
  // ends. The first one ends in 1.
  std::string id = "mavrel-im-agent-" + std::to_string(++next_sub_id_);
  subscriptions_[id] = std::move(unsub);
  return id;
}

void InProcessHost::UnsubscribeAgentEvents(const Context&, const std::string& id) {
  spine::UnsubscribeFunc unsub;
  {
    std::lock_guard l(mu_);
    auto it = subscriptions_.find(id);
    if (it == subscriptions_.end()) return;
    // Taken out of the map under the lock but called after it, again to keep bus code out of mu_.
    // Erasing first means that a second call with the same id finds nothing and returns, so the
    // function runs at most once.
    unsub = std::move(it->second);
    subscriptions_.erase(it);
  }
  if (unsub) unsub();
}

void InProcessHost::Log(const Context&, std::string_view level, std::string_view message,
                        const json& fields) {
  std::string lv = ToLower(TrimSpace(level));
  // An unknown or blank level is logged as info rather than dropped.
  logging::Level l = logging::Level::kInfo;
  if (lv == "debug") {
    l = logging::Level::kDebug;
  } else if (lv == "warn" || lv == "warning") {
    l = logging::Level::kWarn;
  } else if (lv == "error") {
    l = logging::Level::kError;
  }
  std::vector<logging::Attr> attrs;
  // Fields of any other JSON type are left out, and the message is still logged.
  if (fields.is_object()) {
    for (const auto& [k, v] : fields.items()) {
      if (v.is_string()) {
        attrs.push_back({k, logging::Value(v.get_ref<const std::string&>())});
      } else {
        attrs.push_back({k, logging::Value(v)});
      }
    }
  }
  if (log_.Enabled(l)) log_.Log(l, message, attrs);
}

}  // namespace mavrel::plugins::mavrelim
