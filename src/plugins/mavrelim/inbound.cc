// The inbound half: the event handlers, conversation bindings, the mapping of a MavrelIM message
// to an IncomingMessage, inbound media and the side events.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "src/base/crypto.h"
#include "src/base/gofmt.h"
#include "src/base/utf8.h"
#include "src/plugins/mavrelim/plugin.h"
#include "src/platform/platform.h"

namespace mavrel::plugins::mavrelim {

using namespace ::mavrel::utf8;  // NOLINT

using nlohmann::json;
namespace fs = std::filesystem;
namespace pc = perception;

namespace {

constexpr auto kBindTimeout = std::chrono::seconds(30);
// One budget for the whole of HandleIncomingMessage: the type lookup, binding, downloads, delivery
// and the read mark all share these 45 seconds, whereas kBindTimeout is started afresh for each
// EnsureBinding call that the connect and bind handlers make.
constexpr auto kMessageTimeout = std::chrono::seconds(45);
constexpr auto kHostCallTimeout = std::chrono::seconds(30);

// Trimming is only the test; the winner comes back with its own spaces, so {"  ", " a "} gives " a
// ".
std::string FirstNonBlank(std::initializer_list<std::string_view> candidates) {
  for (std::string_view c : candidates) {
    if (!TrimSpace(c).empty()) return std::string(c);
  }
  return "";
}

// Null when the payload holds another type. The pointer refers into ev, so it must not outlive the
// envelope.
template <typename T>
const T* DataAs(const imsdk::EventEnvelope& ev) {
  return std::get_if<T>(&ev.data);
}

// The URL's scheme, lower-cased ("" when it has none).
std::string SchemeOf(std::string_view url) {
  size_t p = url.find("://");
  if (p == std::string_view::npos) {
    // Covers URLs without "//": "data:image/png" gives "data", which AttachDownloadedFiles then
    // refuses because it accepts only http and https.
    size_t c = url.find(':');
    return c == std::string_view::npos ? "" : ToLower(url.substr(0, c));
  }
  return ToLower(url.substr(0, p));
}

struct Downloadable {
  std::string url;
  std::string kind;
  std::string file_name;
  std::string file_id;
};

// Yields a value only for file, image, video and audio parts with a non-blank URL. Only a file
// part has a name of its own; the others take the fallback, which is the message's file_name.
std::optional<Downloadable> DownloadablePart(const pc::MessagePart& part,
                                             const std::string& fallback) {
  if (const auto* f = std::get_if<pc::FilePart>(&part)) {
    if (TrimSpace(f->url).empty()) return std::nullopt;
    return Downloadable{std::string(TrimSpace(f->url)), "file", FirstNonBlank({f->file_name, fallback}),
                        f->file_id};
  }
  auto media = [&](const auto& p, const char* kind) -> std::optional<Downloadable> {
    if (TrimSpace(p.url).empty()) return std::nullopt;
    return Downloadable{std::string(TrimSpace(p.url)), kind, fallback, p.file_id};
  };
  if (const auto* p = std::get_if<pc::ImagePart>(&part)) return media(*p, "image");
  if (const auto* p = std::get_if<pc::VideoPart>(&part)) return media(*p, "video");
  if (const auto* p = std::get_if<pc::AudioPart>(&part)) return media(*p, "audio");
  return std::nullopt;
}

void SetFilePath(pc::MessagePart* part, const std::string& path) {
  std::visit(
      [&](auto& p) {
        // The requires test lets the visitor compile for part types that have no file_path; for
        // those the call does nothing.
        if constexpr (requires { p.file_path; }) p.file_path = path;
      },
      *part);
}

}  // namespace

// ---- pure helpers ----

namespace internal {

// The first half of the pair is the content part, the second is the kind that IncomingPayload uses
// as message_type. The two are chosen together: type 6 is still a TextPart, but its kind is
// "markdown".
std::pair<pc::MessagePart, std::string> IncomingPart(const imsdk::Message& m) {
  switch (m.type) {
    case 1:
      return {pc::TextPart{.text = m.content, .format = "plain"}, "text"};
    case 2:
      return {pc::ImagePart{.url = m.media_url,
                            .file_id = m.file_id,
                            .caption = FirstNonBlank({m.content, m.file_name})},
              "image"};
    case 3:
      return {pc::FilePart{.url = m.media_url,
                           .file_id = m.file_id,
                           .file_name = m.file_name,
                           .file_size = m.file_size,
                           .caption = m.content},
              "file"};
    case 4:
      return {pc::AudioPart{.url = m.media_url,
                            .file_id = m.file_id,
                            .duration = m.duration,
                            .caption = m.file_name,
                            .is_voice_note = true},
              "audio"};
    case 5:
      return {pc::VideoPart{.url = m.media_url,
                            .file_id = m.file_id,
                            .duration = m.duration,
                            .caption = FirstNonBlank({m.content, m.file_name})},
              "video"};
    case 6:
      return {pc::TextPart{.text = m.content, .format = "markdown"}, "markdown"};
    default:
      // An unlisted type is still delivered rather than dropped, with its number kept in data:
      // type 9 arrives as kind "system" with {"type": 9}.
      return {pc::StructuredDataPart{.kind = "mavrel_im_message",
                                     .text = FirstNonBlank({m.content, m.file_name}),
                                     .data = json{{"type", m.type}}},
              "system"};
  }
}

// Each code point outside letters, digits, space, '-', '.' and '_' becomes one '_', so no '/'
// survives: "a/b:c" gives "a_b_c" and "../x" gives "_x". The result can be empty, and callers must
// then supply a default.
std::string SanitizePathComponent(std::string_view s) {
  std::string_view in = TrimSpace(s);
  std::string out;
  while (!in.empty()) {
    auto d = DecodeRune(in);
    // A zero size would leave the input unchanged and the loop would never end, so at least one
    // byte is consumed.
    size_t n = d.size == 0 ? 1 : d.size;
    char32_t r = d.rune;
    if (IsLetter(r) || IsDigit(r) || r == ' ' || r == '-' || r == '.' || r == '_') {
      out.append(in.substr(0, n));
    } else {
      out.push_back('_');
    }
    in.remove_prefix(n);
    // The length is checked after a whole code point has been added, so the result may run
    // slightly past 200 bytes but no character is cut in half.
    if (out.size() >= 200) break;
  }
  std::string t(TrimSpace(out));
  // Dots are stripped from both ends, which turns "." and ".." into an empty string, so neither
  // can act as a directory reference.
  size_t b = t.find_first_not_of('.');
  if (b == std::string::npos) return "";
  size_t e = t.find_last_not_of('.');
  return t.substr(b, e - b + 1);
}

// Unlike SanitizePathComponent, which replaces bad characters, one bad character here discards the
// whole extension: ".JPG" gives ".jpg", but ".a-b" gives "".
std::string SanitizeExtension(std::string_view s) {
  std::string e = ToLower(TrimSpace(s));
  // The sizes are in bytes and include the dot, so a lone "." is refused and at most 15 bytes may
  // follow it.
  if (!e.starts_with(".") || e.size() < 2 || e.size() > 16) return "";
  std::string_view rest = std::string_view(e).substr(1);
  while (!rest.empty()) {
    auto d = DecodeRune(rest);
    if (d.size == 0 || !(IsLetter(d.rune) || IsDigit(d.rune))) return "";
    rest.remove_prefix(d.size);
  }
  return e;
}

// Returns dir/conversation/kind/stem plus extension, and creates the directory on the way, so
// DownloadMediaURL can open its temporary file there. For conversation "c1", kind "image", no file
// name and message 42 the path ends in c1/image/image_42.
Result<std::string> BuildDownloadPath(const std::string& dir, const std::string& conversation_id,
                                      const std::string& kind, const std::string& file_name,
                                      uint64_t message_id, const std::string& url) {
  std::string kind_c = SanitizePathComponent(kind);
  // The second trim matters: ". ." loses its outer dots in SanitizePathComponent and comes back as
  // a single space, which is not empty but is no usable name.
  if (TrimSpace(kind_c).empty()) kind_c = "media";
  std::string conv_c = SanitizePathComponent(conversation_id);
  if (TrimSpace(conv_c).empty()) conv_c = "unknown";
  std::string target = platform::JoinPath({dir, conv_c, kind_c});
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return Fail(Errorf("create directory {}: {}", target, ec.message()));
  // Replaces the mode on every call, so a kind directory that already existed is also narrowed to
  // owner-only access.
  fs::permissions(target, fs::perms(0700), fs::perm_options::replace, ec);
  if (ec) return Fail(Errorf("set permissions of {}: {}", target, ec.message()));

  std::string name(TrimSpace(file_name));
  std::string base, ext, stem;
  if (!name.empty()) {
    std::string n = name;
    // Only the text after the last '/' counts, and it is split at its last dot: "a/b.tar.gz" gives
    // stem "b.tar" and extension ".gz". A name such as ".env" gives an empty stem and is renamed
    // further down.
    size_t slash = n.find_last_of('/');
    base = slash == std::string::npos ? n : n.substr(slash + 1);
    size_t dot = base.find_last_of('.');
    if (dot != std::string::npos) {
      ext = base.substr(dot);
      stem = base.substr(0, dot);
    } else {
      // The name has no extension, so one is borrowed from the URL's path: name "photo" with the
      // path "/p/img.png?w=1" ends up as "photo.png".
      stem = base;
      std::string_view u = url;
      if (size_t p = u.find("://"); p != std::string_view::npos) {
        u.remove_prefix(p + 3);
        size_t path_start = u.find('/');
        // A URL without a path is cut to nothing; otherwise the end of the host name, such as
        // ".com", would be taken for an extension.
        u = path_start == std::string_view::npos ? "" : u.substr(path_start);
        // find returns npos, the largest size_t, for a missing separator, so min picks whichever
        // of '?' and '#' comes first and keeps the whole text when there is neither.
        u = u.substr(0, std::min(u.find('?'), u.find('#')));
        size_t last = u.find_last_of('/');
        std::string_view leaf = last == std::string_view::npos ? u : u.substr(last + 1);
        if (size_t d = leaf.find_last_of('.'); d != std::string_view::npos) ext = leaf.substr(d);
      }
    }
  }
  std::string clean_stem = SanitizePathComponent(stem);
  // The message id keeps nameless files of one conversation and kind apart.
  if (TrimSpace(clean_stem).empty()) clean_stem = fmt::format("{}_{}", kind_c, message_id);
  return platform::JoinPath({target, clean_stem + SanitizeExtension(ext)});
}

// Keeps scheme, host and path, and drops the user info, query and fragment, where credentials are
// often carried: after the scheme, "user:pw@host/a?k=1" becomes "host/a". Text without "://" is
// not echoed at all.
std::string SafeURLForLog(std::string_view url) {
  size_t p = url.find("://");
  if (p == std::string_view::npos || p == 0) return "[invalid-url]";
  std::string_view scheme = url.substr(0, p);
  std::string_view rest = url.substr(p + 3);
  rest = rest.substr(0, std::min(rest.find('?'), rest.find('#')));
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  // Cuts at the last '@', so a password that itself contains '@' is removed whole.
  if (size_t at = authority.find_last_of('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  for (char c : authority) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') return "[invalid-url]";
  }
  return std::string(scheme) + "://" + std::string(authority) + std::string(path);
}

// Counts code points of the trimmed text. Up to eight are shown purely as stars, because four from
// each end would reveal all of them; ten, as in "abcdefghij", give "abcd...ghij".
std::string MaskSecret(std::string_view s) {
  std::string_view t = TrimSpace(s);
  size_t n = RuneCount(t);
  if (n <= 8) return std::string(n, '*');
  std::string head = TruncateRunes(t, 4);
  // The last four code points.
  std::string_view tail = t;
  // UTF-8 has to be walked from the front to find where the tail starts; with n = 10, six code
  // points are skipped and four remain.
  for (size_t skip = n - 4; skip > 0; --skip) {
    auto d = DecodeRune(tail);
    tail.remove_prefix(d.size == 0 ? 1 : d.size);
  }
  return head + "..." + std::string(tail);
}

}  // namespace internal

// ---- handler registration ----

void Plugin::RegisterIMHandlers(IMClient& client) {
  // The callbacks hold only a weak reference, so the client does not keep the plugin alive, and
  // events that come after its destruction are dropped. The plugin must already be owned by a
  // shared_ptr here; otherwise the weak pointer is empty and no handler ever runs.
  std::weak_ptr<Plugin> weak = weak_from_this();
  auto bind = [weak](auto fn) {
    return [weak, fn](const Context& ctx, const imsdk::EventEnvelope& ev) {
      // The locked pointer keeps the plugin alive until the handler has returned.
      if (auto self = weak.lock()) fn(*self, ctx, ev);
    };
  };
  client.SetReceiveObserver([weak](const imsdk::EventEnvelope& ev, size_t handlers) {
    if (auto self = weak.lock()) self->OnEventReceived(ev, handlers);
  });
  client.On("connected", bind([](Plugin& p, const Context& ctx, const imsdk::EventEnvelope& ev) {
              p.HandleConnected(ctx, ev);
            }));
  client.On("pong", bind([](Plugin& p, const Context&, const imsdk::EventEnvelope& ev) {
              p.PersistLastSeq(ev.seq);
            }));
  client.On("chain.bind", bind([](Plugin& p, const Context& ctx, const imsdk::EventEnvelope& ev) {
              p.HandleChainBind(ctx, ev);
            }));
  client.On("message.new", bind([](Plugin& p, const Context& ctx, const imsdk::EventEnvelope& ev) {
              p.HandleIncomingMessage(ctx, ev);
            }));
  client.On("typing", bind([](Plugin& p, const Context&, const imsdk::EventEnvelope& ev) {
              p.HandleTyping(ev);
            }));
  client.On("message.read.sync", bind([](Plugin& p, const Context&, const imsdk::EventEnvelope& ev) {
              p.HandleReadSync(ev);
            }));
  client.On("platform.binding", bind([](Plugin& p, const Context& ctx, const imsdk::EventEnvelope& ev) {
              p.HandlePlatformBinding(ctx, ev);
            }));
  client.On("skill.activate", bind([](Plugin& p, const Context& ctx, const imsdk::EventEnvelope& ev) {
              p.HandleSkillCommand(ctx, ev, "activate");
            }));
  client.On("skill.deactivate", bind([](Plugin& p, const Context& ctx, const imsdk::EventEnvelope& ev) {
              p.HandleSkillCommand(ctx, ev, "deactivate");
            }));
}

// ---- bindings ----

Result<ConversationBinding> Plugin::EnsureBinding(const Context& ctx,
                                                  const std::string& conversation_id,
                                                  const std::string& purpose_in,
                                                  const std::string& routing_key) {
  // The host is asked every time, even when bindings_ already has an entry. RestoreBindings and
  // the retry in HandleIncomingMessage depend on that to replace an outdated chain id.
  std::shared_ptr<HostRuntime> host = Host();
  if (!host) return Fail("mavrel runtime is unavailable");
  std::string conv(TrimSpace(conversation_id));
  if (conv.empty()) return Fail("conversation_id is required");
  std::string key = std::string(TrimSpace(routing_key));
  // Without a routing key the conversation id serves as one. Only the key is normalized; the
  // conversation id is stored merely trimmed.
  if (key.empty()) key = conv;
  key = internal::NormalizeRoutingKey(key);
  std::string purpose(TrimSpace(purpose_in));
  if (purpose.empty()) purpose = "Mavrel IM conversation " + conv;
  // mu_ is not held during the host call, so a slow host does not block the other handlers that
  // need the lock.
  MAVREL_ASSIGN_OR_RETURN(ChildChainResult res, host->CreateChildChain(ctx, purpose, key));
  if (res.chain_id.empty()) return Fail("runtime returned an empty child chain");
  // The host's purpose, when it is not blank, replaces the requested one, and that text is what
  // gets stored and published.
  if (res.purpose && !TrimSpace(*res.purpose).empty()) purpose = std::string(TrimSpace(*res.purpose));
  ConversationBinding b{.conversation_id = conv, .routing_key = key, .chain_id = res.chain_id,
                        .purpose = purpose};
  {
    // Both directions, conversation to binding and chain to conversation, change under one lock,
    // so no reader sees one without the other.
    std::unique_lock l(mu_);
    bindings_[conv] = b;
    active_conversation_[b.chain_id] = conv;
  }
  // Runs after the lock has been released. A failed write is returned as an error even though the
  // maps already hold the new binding.
  MAVREL_RETURN_IF_ERROR(WriteState());
  return b;
}

Status Plugin::RestoreBindings(const Context& ctx) {
  // Works on a copy because EnsureBinding takes mu_ exclusively and writes to bindings_; calling
  // it while iterating under the shared lock would deadlock.
  std::vector<ConversationBinding> list;
  {
    std::shared_lock l(mu_);
    for (const auto& [id, b] : bindings_) list.push_back(b);  // map order: by conversation id
  }
  for (const auto& b : list) {
    // The first failure ends the restore, and the bindings after it keep their stored chain ids.
    MAVREL_RETURN_IF_ERROR(EnsureBinding(ctx, b.conversation_id, b.purpose, b.routing_key));
  }
  return OK();
}

std::optional<ConversationBinding> Plugin::BindingFor(const std::string& conversation_id) const {
  // Hands out a copy, so the caller can use it after the lock is gone. The lookup is exact, and
  // EnsureBinding files entries under the trimmed id.
  std::shared_lock l(mu_);
  auto it = bindings_.find(conversation_id);
  if (it == bindings_.end()) return std::nullopt;
  return it->second;
}

void Plugin::SetActiveConversation(const std::string& chain_id, const std::string& conversation_id) {
  // The last caller wins: if two conversations share a chain, the one whose message was routed
  // most recently is the active one.
  std::unique_lock l(mu_);
  active_conversation_[chain_id] = conversation_id;
}

int64_t Plugin::ResolveConversationType(const Context& ctx, IMClient& client,
                                        const std::string& conversation_id) {
  {
    // The shared lock covers only the cache lookup and is released before the remote call. Two
    // threads may therefore both ask for the same conversation, and the later answer simply
    // overwrites the earlier one.
    std::shared_lock l(mu_);
    if (auto it = conversation_types_.find(conversation_id); it != conversation_types_.end()) {
      return it->second;
    }
  }
  auto conv = client.GetConversation(ctx, conversation_id);
  // A failed or empty answer gives 0 and is not cached, so the next message asks again.
  if (!conv || (conv->id.empty() && conv->type == 0)) return 0;
  std::unique_lock l(mu_);
  conversation_types_[conversation_id] = conv->type;
  return conv->type;
}

// ---- handlers ----

void Plugin::HandleConnected(const Context& handler_ctx, const imsdk::EventEnvelope& ev) {
  const auto* c = DataAs<imsdk::ConnectedEvent>(ev);
  if (c == nullptr) {
    // Nothing to act on; it must not hold back the saved sequence.
    PersistLastSeq(ev.seq);
    return;
  }
  // HandleIncomingMessage compares senders with this id to recognise the plugin's own messages.
  if (c->actor) {
    std::unique_lock l(mu_);
    self_actor_id_ = c->actor->id;
  }
  for (const auto& [conv, ident] : c->clone_identities) {  // ascending conversation ids
    std::string purpose(TrimSpace(ident.description));
    if (purpose.empty()) purpose = "Mavrel IM clone " + FirstNonBlank({ident.name, conv});
    // Each identity gets its own timeout, so a slow binding does not use up the time of those
    // after it.
    auto [ctx, cancel] = WithTimeout(handler_ctx, kBindTimeout);
    auto b = EnsureBinding(ctx, conv, purpose, ident.routing_key);
    cancel();
    if (!b) {
      LogEvent("error", "mavrel_im.clone_binding_failed",
               {{"conversation_id", conv}, {"error", b.error().message()}});
      // Leaves without saving the sequence, so the event is not counted as handled while some
      // clones are still unbound.
      return;
    }
  }
  PersistLastSeq(ev.seq);
}

void Plugin::HandleChainBind(const Context& handler_ctx, const imsdk::EventEnvelope& ev) {
  const auto* e = DataAs<imsdk::ChainBindEvent>(ev);
  if (e == nullptr || TrimSpace(e->conversation_id).empty()) {
    PersistLastSeq(ev.seq);
    return;
  }
  std::string purpose(TrimSpace(e->purpose));
  // With neither a purpose nor a clone identity the text stays blank, and EnsureBinding fills in
  // its own default.
  if (purpose.empty() && e->clone_identity) purpose = "Mavrel IM clone " + e->clone_identity->name;
  auto [ctx, cancel] = WithTimeout(handler_ctx, kBindTimeout);
  auto b = EnsureBinding(ctx, e->conversation_id, purpose, e->routing_key);
  cancel();
  if (!b) {
    LogEvent("error", "mavrel_im.chain_bind_failed",
             {{"conversation_id", e->conversation_id}, {"error", b.error().message()}});
    return;
  }
  // Reads the entry back under the trimmed id, the form in which EnsureBinding stored it, so the
  // event reports what the map holds now.
  auto bound = BindingFor(std::string(TrimSpace(e->conversation_id))).value_or(*b);
  PublishEvent("mavrel_im.chain.bound", json{{"platform", kPlatform},
                                             {"conversation_id", bound.conversation_id},
                                             {"purpose", bound.purpose},
                                             {"routing_key", bound.routing_key},
                                             {"chain_id", bound.chain_id},
                                             {"seq", ev.seq}});
  PersistLastSeq(ev.seq);
}

// The order of steps matters: drop own messages, learn the conversation type, find or make a
// binding, build the payload, download media, deliver, mark as read, and only then save the
// sequence. Leaving early after a failure skips that last step.
void Plugin::HandleIncomingMessage(const Context& handler_ctx, const imsdk::EventEnvelope& ev) {
  const auto* m = DataAs<imsdk::Message>(ev);
  if (m == nullptr || !m->sender || TrimSpace(m->conversation_id).empty()) {
    // Not a message the agent could receive; replaying it would not change that.
    PersistLastSeq(ev.seq);
    return;
  }
  uint64_t self_id;
  std::shared_ptr<IMClient> client;
  {
    // Copies both values under the lock; the shared_ptr keeps this client alive for the whole
    // handler even if client_ is replaced meanwhile.
    std::shared_lock l(mu_);
    self_id = self_actor_id_;
    client = client_;
  }
  // Only senders of type 2 can be the plugin itself. Its own messages must not reach the agent,
  // which would otherwise be fed its own output, so they are just acknowledged.
  if (m->sender->type == 2) {
    bool own = false;
    if (self_id != 0) {
      own = self_id == m->sender->id;
    } else if (client) {
      auto main = client->GetMavrelIdentity();
      own = main && main->id == m->sender->id;
    }
    if (own) {
      PersistLastSeq(ev.seq);
      return;
    }
  }
  if (!client) return;
  auto [ctx, cancel] = WithTimeout(handler_ctx, kMessageTimeout);
  const std::string& conv = m->conversation_id;
  // Must run before IncomingPayload, which reads the type from the cache only and would report a
  // group as private if it were missing.
  int64_t conv_type = ResolveConversationType(ctx, *client, conv);
  std::optional<ConversationBinding> binding = BindingFor(conv);
  if (!binding) {
    std::string key = client->GetRoutingKey(conv);
    // A routing key that differs from the conversation id marks a clone conversation; otherwise
    // only type 2, a group, gets a binding. If neither applies, or binding fails, the message goes
    // on unbound through EmitPerception.
    if (!key.empty() && key != conv) {
      auto b = EnsureBinding(ctx, conv, "Mavrel IM clone conversation " + conv, key);
      if (b) {
        binding = *b;
      } else {
        LogEvent("error", "mavrel_im.message_binding_failed",
                 {{"conversation_id", conv}, {"error", b.error().message()}});
      }
    } else if (conv_type == 2) {
      auto b = EnsureBinding(ctx, conv, "Mavrel IM group " + conv, conv);
      if (b) {
        binding = *b;
      } else {
        LogEvent("error", "mavrel_im.group_binding_failed",
                 {{"conversation_id", conv}, {"error", b.error().message()}});
      }
    }
  }
  pc::IncomingMessage msg = IncomingPayload(*client, *m);
  // Done before routing because route copies msg, and the copies have to include the local file
  // paths.
  AttachDownloadedFiles(ctx, &msg, *m);

  std::shared_ptr<HostRuntime> host = Host();
  Status delivered = Fail("mavrel runtime is unavailable");
  if (host && binding && !binding->chain_id.empty()) {
    auto route = [&](const ConversationBinding& b) {
      // A fresh copy for each attempt, since the retry may carry a different chain id in its hint.
      pc::IncomingMessage copy = msg;
      copy.routing_hint = pc::RoutingHint{.routing_key = b.routing_key, .target_chain_id = b.chain_id};
      SetActiveConversation(b.chain_id, conv);
      return host->RoutePerception(ctx, std::move(copy), b.chain_id);
    };
    delivered = route(*binding);
    if (!delivered) {
      // One retry: the stored chain may no longer be accepted, so the host is asked for it again
      // under the same purpose and key. If that fails too, the error of the first delivery is the
      // one logged.
      auto again = EnsureBinding(ctx, conv, binding->purpose, binding->routing_key);
      if (again) delivered = route(*again);
    }
  } else if (host) {
    delivered = host->EmitPerception(ctx, msg);
  }
  if (!delivered) {
    LogEvent("error", "mavrel_im.perception_failed",
             {{"conversation_id", conv}, {"error", delivered.error().message()}});
    cancel();
    // An undelivered message is neither marked as read nor counted in the saved sequence.
    return;
  }
  // A failure here is only a warning: the agent already has the message, and holding back the
  // sequence could deliver it a second time.
  if (Status st = client->MarkRead(ctx, conv, m->id); !st) {
    LogEvent("warn", "mavrel_im.mark_read_failed",
             {{"conversation_id", conv}, {"error", st.error().message()}});
  }
  cancel();
  PersistLastSeq(ev.seq);
}

pc::IncomingMessage Plugin::IncomingPayload(IMClient& client, const imsdk::Message& m) {
  auto [part, kind] = internal::IncomingPart(m);
  int64_t conv_type;
  {
    std::shared_lock l(mu_);
    auto it = conversation_types_.find(m.conversation_id);
    // Reads only the cache, with no remote call. An unknown type is 0, and everything except 2 is
    // presented as a private chat.
    conv_type = it == conversation_types_.end() ? 0 : it->second;
  }
  const std::string user_id = m.sender ? std::to_string(m.sender->id) : "0";
  // Built only from the platform, conversation and message id, so a replayed message gets the same
  // uid: conversation "c1" and message 42 end in ":c1:42".
  const std::string uid = fmt::format("{}:{}:{}", kPlatform, m.conversation_id, m.id);
  pc::IncomingMessage msg;
  msg.platform = kPlatform;
  msg.platform_user_id = user_id;
  msg.platform_chat_id = m.conversation_id;
  msg.message_type = kind;
  msg.content.parts.push_back(part);
  msg.message_uid = uid;
  pc::ChatContext chat;
  chat.chat_id = m.conversation_id;
  chat.chat_type = conv_type == 2 ? "group" : "private";
  chat.is_group_chat = conv_type == 2;
  msg.chat_context = chat;
  auto self = client.GetSelfIdentity(m.conversation_id);
  std::string sender_name = m.sender ? m.sender->name : "";
  msg.raw_data = json{{"message_id", m.id},
                      {"sequence", m.sequence},
                      {"message_type", m.type},
                      {"sender_name", sender_name},
                      {"sender", m.sender ? imsdk::ActorToJSON(*m.sender) : json()},
                      {"file_id", m.file_id},
                      {"media_url", m.media_url},
                      {"file_name", m.file_name},
                      {"file_size", m.file_size},
                      {"duration", m.duration},
                      {"self_identity", self ? imsdk::IdentityToJSON(*self) : json()}};
  if (m.reply_to_id) msg.reply_to = std::to_string(*m.reply_to_id);
  msg.timestamp = m.created_at ? *m.created_at : std::chrono::system_clock::now();
  // For media without a caption the file name stands in, so the visible text is not blank when a
  // name exists.
  std::string text = FirstNonBlank({pc::PlainText(msg.content), m.file_name});
  json vp = pc::VisiblePayloadBase(kPlatform, user_id, m.conversation_id, kind, text, uid);
  vp["sender_name"] = sender_name;
  vp["user_name"] = sender_name;
  vp["content_parts"] = pc::MessagePartsToMaps(msg.content.parts);
  vp["chat_context"] = pc::ChatContextToMap(msg.chat_context);
  // The payload holds its own copy of raw_data, and of the parts above, so later changes to msg do
  // not show up in it by themselves.
  vp["raw_data"] = msg.raw_data;
  vp["timestamp"] = gofmt::FormatRFC3339Nano(msg.timestamp);
  if (msg.reply_to) vp["reply_to"] = *msg.reply_to;
  msg.visible_payload = std::move(vp);
  return msg;
}

// ---- media ----

void Plugin::AttachDownloadedFiles(const Context& ctx, pc::IncomingMessage* msg,
                                   const imsdk::Message& m) {
  std::string dir;
  {
    std::shared_lock l(mu_);
    dir = config_.download_dir;
  }
  // A blank download_dir turns downloads off, and the message keeps only its remote URLs.
  if (msg == nullptr || TrimSpace(dir).empty()) return;
  json records = json::array();
  for (auto& part : msg->content.parts) {
    auto d = DownloadablePart(part, m.file_name);
    if (!d) continue;
    Status st = OK();
    std::string path;
    std::string scheme = SchemeOf(d->url);
    if (scheme != "http" && scheme != "https") {
      st = Fail(Errorf("unsupported media URL scheme {}", gofmt::Quote(scheme)));
    } else {
      auto p = internal::BuildDownloadPath(dir, msg->platform_chat_id, d->kind, d->file_name, m.id,
                                           d->url);
      if (!p) {
        st = Fail(p.error());
      } else {
        path = *p;
        st = DownloadMediaURL(ctx, d->url, path);
      }
    }
    if (!st) {
      LogEvent("warn", "mavrel_im.download_failed",
               {{"url", internal::SafeURLForLog(d->url)},
                {"message_id", m.id},
                {"error", st.error().message()}});
      // A failed download costs only that part its local copy; the message is still delivered with
      // the original URL.
      continue;
    }
    // The path is set only after the download has succeeded, so a part never points at a file that
    // was not completed.
    SetFilePath(&part, path);
    records.push_back(json{{"file_id", d->file_id}, {"path", path}, {"kind", d->kind}});
  }
  if (records.empty()) return;
  if (!msg->raw_data.is_object()) msg->raw_data = json::object();
  msg->raw_data["downloaded_files"] = records;
  msg->raw_data["download_dir"] = dir;
  if (!msg->visible_payload.is_object()) msg->visible_payload = json::object();
  // Repeats the copies made in IncomingPayload, which predate the file paths and the download
  // records.
  msg->visible_payload["content_parts"] = pc::MessagePartsToMaps(msg->content.parts);
  msg->visible_payload["raw_data"] = msg->raw_data;
}

// Streams into a temporary file and renames it at the end, so a reader of path never sees a
// half-written file.
Status Plugin::DownloadMediaURL(const Context& ctx, const std::string& url, const std::string& path) {
  if (!http_) return Fail("media download client unavailable");
  std::string dir = fs::path(path).parent_path().string();
  // The temporary file sits in the target's own directory because rename does not work across file
  // systems.
  std::string tmpl = dir + "/.mavrel-im-download-XXXXXX";
  // mkstemp replaces the X characters in place, so it needs a writable buffer that ends in a null
  // byte.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) return Fail(Errorf("create temporary file in {}: failed", dir));
  std::string tmp(name.data());
  bool renamed = false;
  // Holds references, so it acts on the values at the moment of return: every early exit closes an
  // open descriptor and deletes the temporary file, while a completed rename leaves the file
  // alone.
  struct Cleanup {
    int& fd;
    const std::string& tmp;
    bool& renamed;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      if (!renamed) ::unlink(tmp.c_str());
    }
  } cleanup{fd, tmp, renamed};
  if (::fchmod(fd, 0600) != 0) return Fail(Errorf("chmod {}: failed", tmp));
  int64_t written = 0;
  const int64_t limit = options_.max_download_bytes;
  auto resp = http_->Stream(
      ctx, HttpRequest{.method = "GET", .url = url},
      HttpCallHooks{
          .on_headers = [](const HttpResponse& head) -> Status {
            // Refuses an error status before the body arrives, so an error page is not written to
            // disk.
            if (head.status < 200 || head.status > 299) {
              return Fail(Errorf("media download returned HTTP {}", head.status));
            }
            return OK();
          },
          .on_chunk = [&](std::string_view chunk) -> Status {
            written += static_cast<int64_t>(chunk.size());
            // The total is checked before the chunk is written: with a limit of 100, chunks of 60
            // and 50 fail at 110 and the second is not stored. A limit of 0 or less means no
            // limit.
            if (limit > 0 && written > limit) {
              return Fail(Errorf("media download larger than {} bytes", limit));
            }
            // write may accept only part of the data, so the loop continues with the remainder.
            while (!chunk.empty()) {
              ssize_t n = ::write(fd, chunk.data(), chunk.size());
              if (n <= 0) return Fail(Errorf("write {}: failed", tmp));
              chunk.remove_prefix(static_cast<size_t>(n));
            }
            return OK();
          }});
  if (!resp) return Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) {
    return Fail(Errorf("media download returned HTTP {}", resp->status));
  }
  // Some write errors show up only on close, so its result decides whether the file is kept. The
  // descriptor is set to -1 either way, because closing it again in Cleanup could hit a number
  // that another thread has since been given.
  if (::close(fd) != 0) {
    fd = -1;
    return Fail(Errorf("close {}: failed", tmp));
  }
  fd = -1;
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) return Fail(Errorf("rename {}: {}", tmp, ec.message()));
  renamed = true;
  return OK();
}

// ---- side events ----

void Plugin::PublishEvent(const std::string& type, const json& data) {
  std::shared_ptr<HostRuntime> host = Host();
  if (!host) return;
  // Uses a background context, so a handler whose own time has run out can still report. A failure
  // is only logged and never stops the caller from saving its sequence.
  if (Status st = host->PublishEvent(Context::Background(), type, data); !st) {
    LogEvent("warn", "mavrel_im.event_publish_failed",
             {{"event_type", type}, {"error", st.error().message()}});
  }
}

void Plugin::HandleTyping(const imsdk::EventEnvelope& ev) {
  // A payload of another type publishes nothing, but its sequence is still saved.
  if (const auto* t = DataAs<imsdk::TypingEvent>(ev)) {
    PublishEvent("mavrel_im.typing.received",
                 json{{"platform", kPlatform},
                      {"conversation_id", t->conversation_id},
                      {"actor", t->actor ? imsdk::ActorToJSON(*t->actor) : json()},
                      {"seq", ev.seq}});
  }
  PersistLastSeq(ev.seq);
}

void Plugin::HandleReadSync(const imsdk::EventEnvelope& ev) {
  if (const auto* r = DataAs<imsdk::ReadState>(ev)) {
    PublishEvent("mavrel_im.read_sync.received", json{{"platform", kPlatform},
                                                      {"conversation_id", r->conversation_id},
                                                      {"last_read_msg_id", r->last_read_msg_id},
                                                      {"seq", ev.seq}});
  }
  PersistLastSeq(ev.seq);
}

void Plugin::HandleSkillCommand(const Context& handler_ctx, const imsdk::EventEnvelope& ev,
                                const std::string& action) {
  const auto* cmd = DataAs<imsdk::SkillCommand>(ev);
  if (cmd == nullptr) {
    PersistLastSeq(ev.seq);
    return;
  }
  std::string name(TrimSpace(cmd->name));
  // Every outcome below, failures included, ends in one published event and a saved sequence, so a
  // failed command is reported rather than replayed.
  json data = {{"platform", kPlatform},
               {"skill", name},
               {"action", action},
               {"routing_key", std::string(TrimSpace(cmd->routing_key))},
               {"seq", ev.seq}};
  std::shared_ptr<HostRuntime> host = Host();
  if (name.empty()) {
    data["success"] = false;
    data["error"] = "skill name is required";
  } else if (!host) {
    data["success"] = false;
    data["error"] = "mavrel runtime is unavailable";
  } else {
    auto [ctx, cancel] = WithTimeout(handler_ctx, kHostCallTimeout);
    auto r = host->MutateSkill(ctx, action, name, cmd->routing_key);
    cancel();
    // Success needs both a completed call and a positive result. A failed call reports its own
    // error, a negative result reports the manager's text, and an empty text gets a fixed message.
    data["success"] = r.has_value() && r->success;
    if (!r) {
      data["error"] = r.error().message();
    } else if (!r->success) {
      data["error"] = r->error.empty() ? std::string("skill manager returned no result") : r->error;
    }
  }
  PublishEvent("mavrel_im.skill." + action, data);
  PersistLastSeq(ev.seq);
}

// Publishes two events: one on receipt, with the token masked, and one with the outcome of handing
// the token to the host's tool. The fields this handler fills in itself never include the full
// token.
void Plugin::HandlePlatformBinding(const Context& handler_ctx, const imsdk::EventEnvelope& ev) {
  const auto* b = DataAs<imsdk::PlatformBinding>(ev);
  if (b == nullptr) {
    PersistLastSeq(ev.seq);
    return;
  }
  json base = {{"platform", kPlatform},
               {"binding_id", b->id},
               {"mavrel_instance_id", b->mavrel_instance_id},
               {"callback_url", b->callback_url},
               {"status", b->status},
               {"seq", ev.seq}};
  json received = base;
  received["token_masked"] = internal::MaskSecret(b->platform_token);
  PublishEvent("mavrel_im.platform_binding.received", received);
  json applied = base;
  applied["tool_name"] = "tessar_set_token";
  std::string token(TrimSpace(b->platform_token));
  std::shared_ptr<HostRuntime> host = Host();
  if (token.empty()) {
    applied["success"] = false;
    applied["error"] = "platform_token is required";
  } else if (!host) {
    applied["success"] = false;
    applied["error"] = "mavrel runtime is unavailable";
  } else {
    auto [ctx, cancel] = WithTimeout(handler_ctx, kHostCallTimeout);
    auto r = host->ExecuteTool(ctx, "tessar_set_token", json{{"token", token}},
                               tools::ToolContext{.timeout = 30});
    cancel();
    // Same rule as in HandleSkillCommand: the call must return and the tool must report success,
    // and either failure puts its reason in the event.
    applied["success"] = r.has_value() && r->success;
    if (!r) {
      applied["error"] = r.error().message();
    } else if (!r->success) {
      applied["error"] = r->error.empty() ? std::string("token tool returned no result") : r->error;
    }
  }
  PublishEvent("mavrel_im.platform_binding.token_applied", applied);
  PersistLastSeq(ev.seq);
}

}  // namespace mavrel::plugins::mavrelim
