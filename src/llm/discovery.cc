// Model discovery: asks a channel's provider for its model list and brings the channel's
// model rows in step with it.
#include <algorithm>
#include <map>
#include <set>

#include "src/base/gofmt.h"
#include "src/base/http_client.h"
#include "src/base/json.h"
#include "src/db/database.h"
#include "src/llm/control_sql.h"
#include "src/llm/errors.h"
#include "src/llm/failure.h"
#include "src/llm/manager.h"
#include "src/llm/text_util.h"
#include "src/models/record.h"
#include "src/secret/vault.h"

namespace mavrel::llm {
namespace {

using Json = nlohmann::json;

// Bytes of a model list read; the rest of a longer answer is cut off.
constexpr size_t kMaxModelListBytes = size_t{4} << 20;
// A model list is one small answer: a peer that holds it longer is not answering.
constexpr std::chrono::milliseconds kDiscoveryConnectLimit = std::chrono::seconds(30);
constexpr std::chrono::milliseconds kDiscoveryTotalLimit = std::chrono::seconds(120);

// Ends the body read once the cap is reached; not a failure of the exchange.
const Error kListCapReached("model list cap reached");

// Gives complaints about the list's shape the same "decode model list" prefix that parser failures
// get.
Error DecodeError(std::string_view why) {
  return Wrap(Error(std::string(why)), "decode model list");
}

// Collects ids from two answer shapes: a "data" list whose entries carry "id", and a "models" list
// whose entries carry "model" or "name". When both are present their ids are joined, "data" first.
// An absent or null list is skipped, while a wrong type anywhere in the fields read fails the
// whole answer, so a caller never gets part of a list. Ids come back untrimmed and may repeat.
Result<std::vector<std::string>> ModelIDsOf(std::string_view body) {
  auto parsed = mavrel::json::Parse(body);
  if (!parsed) return Fail(Wrap(parsed.error(), "decode model list"));
  if (!parsed->is_object()) return Fail(DecodeError("not a JSON object"));
  std::vector<std::string> ids;
  auto text = [](const Json& entry, const char* key) -> Result<std::string> {
    auto it = entry.find(key);
    // A missing or null field reads as an empty text and is no error; SyncChannelModels later
    // skips blank ids.
    if (it == entry.end() || it->is_null()) return std::string();
    if (!it->is_string()) return Fail(DecodeError(std::string(key) + ": want a text"));
    return it->get<std::string>();
  };
  // The returned pointer refers into the parsed document and is valid only as long as that lives;
  // null means the list is absent. Entries are checked to be objects here, which lets the loops
  // below look up keys directly.
  auto list = [&](const char* key) -> Result<const Json*> {
    auto it = parsed->find(key);
    if (it == parsed->end() || it->is_null()) return nullptr;
    if (!it->is_array()) return Fail(DecodeError(std::string(key) + ": want a list"));
    for (const Json& e : *it) {
      if (!e.is_object()) return Fail(DecodeError(std::string(key) + ": want objects"));
    }
    return &*it;
  };
  MAVREL_ASSIGN_OR_RETURN(const Json* data, list("data"));
  MAVREL_ASSIGN_OR_RETURN(const Json* models_list, list("models"));
  if (data != nullptr) {
    for (const Json& e : *data) {
      MAVREL_ASSIGN_OR_RETURN(std::string id, text(e, "id"));
      ids.push_back(std::move(id));
    }
  }
  if (models_list != nullptr) {
    for (const Json& e : *models_list) {
      MAVREL_ASSIGN_OR_RETURN(std::string model, text(e, "model"));
      MAVREL_ASSIGN_OR_RETURN(std::string name, text(e, "name"));
      // {"model": " ", "name": "a"} yields "a". Both fields were read before the choice, so a
      // "name" that is not a text fails the answer even when "model" would be used.
      ids.push_back(TrimSpace(model).empty() ? std::move(name) : std::move(model));
    }
  }
  // Counts entries, not usable ids: an entry without any id still adds an empty text and passes.
  if (ids.empty()) return Fail(std::string(kErrNoModels));
  return ids;
}

}  // namespace

// Fetches the list for one channel without touching the database. Errors from the exchange, from a
// status outside 200 to 299 and from decoding all pass through RedactError with the key before
// they are returned, because upstream or transport text might repeat it. Keep that on any new
// error path that can carry such text.
Result<std::vector<std::string>> LLMManager::DiscoverModelIDs(const Context& ctx,
                                                              std::string_view api_key,
                                                              const models::LLMChannel& channel) {
  std::string base = channel.api_base;
  while (base.ends_with('/')) base.pop_back();
  HttpRequest req;
  req.method = "GET";
  req.url = base + "/models";
  if (NormalizeProtocol(channel.protocol) == "anthropic") {
    req.headers.Set("x-api-key", std::string(api_key));
    req.headers.Set("anthropic-version", "2023-06-01");
  } else if (!api_key.empty()) {
    req.headers.Set("Authorization", "Bearer " + std::string(api_key));
  }
  // The channel's own headers are applied after the authentication ones. An extra that does not
  // parse, or whose "headers" is not an object, is ignored without an error; header values that
  // are not texts are formatted into one.
  if (!channel.extra.empty()) {
    auto extra = mavrel::json::Parse(channel.extra);
    if (extra && extra->is_object()) {
      auto it = extra->find("headers");
      if (it != extra->end() && it->is_object()) {
        for (const auto& [name, value] : it->items()) {
          req.headers.Set(name, value.is_string() ? value.get<std::string>()
                                                  : gofmt::FormatValue(value));
        }
      }
    }
  }
  // The client follows redirects within the base's origin only. A list that never comes ends
  // within the limits below, whatever the caller's context allows.
  MAVREL_ASSIGN_OR_RETURN(std::unique_ptr<HttpClient> client,
                          HttpClient::New({.connect_timeout = kDiscoveryConnectLimit,
                                           .total_timeout = kDiscoveryTotalLimit}));
  std::string body;
  int status = 0;
  auto resp = client->Stream(
      ctx, req,
      {.on_headers = [&](const HttpResponse& head) -> Status {
         // The status is saved here because a stream ended by the size cap returns an error, and
         // then there is no response to read it from.
         status = head.status;
         return OK();
       },
       .on_chunk = [&](std::string_view chunk) -> Status {
         // The subtraction cannot wrap: at most room bytes are appended, and a full body ends the
         // stream. With 4194000 of 4194304 bytes held, a chunk of 1000 adds 304 and stops the
         // read.
         size_t room = kMaxModelListBytes - body.size();
         body.append(chunk.substr(0, room));
         if (body.size() >= kMaxModelListBytes) return Fail(kListCapReached);
         return OK();
       }});
  if (!resp && !Is(resp.error(), kListCapReached)) return Fail(RedactError(resp.error(), api_key));
  if (resp) status = resp->status;
  if (status < 200 || status > 299) return Fail(RedactError(ClassifyHTTP(status, body), api_key));
  auto ids = ModelIDsOf(body);
  if (!ids) return Fail(RedactError(ids.error(), api_key));
  return ids;
}

// Loads the channel and its key, asks the provider, and only then opens the transaction that
// updates, inserts and marks rows, so no transaction stays open during the network request. The
// answer is the channel's model list read back after the routing snapshot was rebuilt.
Result<std::vector<ChannelModelView>> LLMManager::SyncChannelModels(const Context& ctx,
                                                                    int64_t channel_id) {
  if (db_ == nullptr) return Fail("llm gateway has no database");
  models::LLMChannel channel;
  MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(channel, models::Get<models::LLMChannel>(s, {channel_id}));
    return OK();
  }));
  std::string key;
  if (!channel.credential_ref.empty() && vault_ != nullptr) {
    MAVREL_ASSIGN_OR_RETURN(key, vault_->Get(ctx, channel.credential_ref));
  }
  auto ids = DiscoverModelIDs(ctx, key, channel);
  if (!ids) {
    // A failed discovery also counts as a health signal. The scope names the channel but no model,
    // and the caller still receives the discovery error itself.
    models::ModelConfig scope;
    scope.channel_id = channel.id;
    scope.provider = channel.protocol;
    scope.api_base = channel.api_base;
    scope.auto_health_enabled = channel.auto_health_enabled;
    health_->HandleModelFailure(ctx, ids.error(), kSourceDiscovery, scope);
    return Fail(ids.error());
  }
  // Read once, so every row seen in this run carries the same last_seen_at.
  const auto now = clock_->Now();
  // One transaction for the whole list, and the stale marks by key in bounded chunks: a list
  // of any length stays within the engines' limit on bound values.
  MAVREL_RETURN_IF_ERROR(db_->Transaction(ctx, [&](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(std::vector<models::LLMChannelModel> existing,
                            models::List<models::LLMChannelModel>(
                                s, {.where = "\"channel_id\" = ?", .args = {channel.id}}));
    std::map<std::string, models::LLMChannelModel*> by_upstream;
    // The map points into existing, so that vector must not grow or be reordered while the map is
    // in use; new models are inserted in the database only. If two rows share an upstream id, the
    // first one stays in the map.
    for (models::LLMChannelModel& m : existing) by_upstream.emplace(m.upstream_model_id, &m);
    std::set<std::string> handled;
    for (const std::string& raw : *ids) {
      std::string id(TrimSpace(raw));
      // Ids are compared after trimming, so "a" and " a " count as one and the second is skipped.
      if (id.empty() || !handled.insert(id).second) continue;
      if (auto it = by_upstream.find(id); it != by_upstream.end()) {
        // A model that is listed again loses its stale mark, whatever its source. Its enabled
        // flag, key and limits are left alone, so an operator's settings survive a sync.
        it->second->last_seen_at = now;
        it->second->stale = false;
        MAVREL_RETURN_IF_ERROR(models::Update(s, *it->second, clock_));
        continue;
      }
      models::LLMChannelModel m;
      m.channel_id = channel.id;
      m.upstream_model_id = id;
      m.model_key = id;
      m.display_name = id;
      m.source = std::string(kSourceDiscovered);
      // ModelIDsOf returns only ids, so the capabilities and the context window of a new row are
      // fixed starting values, not something the provider reported.
      m.supports_tools = true;
      m.supports_vision = true;
      m.supports_streaming = true;
      m.context_window = 262144;
      m.enabled = true;
      m.stale = false;
      m.last_seen_at = now;
      m.extra = "{}";
      MAVREL_RETURN_IF_ERROR(models::Insert(s, m, clock_));
    }
    // An answer holding only blank ids says nothing about which models exist. Without this return,
    // every discovered model of the channel would be marked stale.
    if (handled.empty()) return OK();
    std::vector<models::Value> gone;
    for (const models::LLMChannelModel& m : existing) {
      // Rows from other sources, such as manual ones, are never marked stale just because the
      // provider does not list them.
      if (m.source == kSourceDiscovered && !handled.contains(m.upstream_model_id)) gone.emplace_back(m.id);
    }
    constexpr size_t kChunk = 500;
    for (size_t at = 0; at < gone.size(); at += kChunk) {
      // 1200 missing models are marked in chunks of 500, 500 and 200.
      const size_t n = std::min(kChunk, gone.size() - at);
      std::vector<models::Value> chunk(gone.begin() + static_cast<std::ptrdiff_t>(at),
                                       gone.begin() + static_cast<std::ptrdiff_t>(at + n));
      auto changed = models::UpdateColumns(s, models::LLMChannelModel::Schema().table(), {{"stale", true}},
                                           {.where = "\"id\" IN " + Placeholders(n), .args = std::move(chunk)},
                                           clock_);
      if (!changed) return Fail(changed.error());
    }
    return OK();
  }));
  // Runs after the commit so that the snapshot is built from the new rows. If it fails, the caller
  // gets an error although the model changes are already stored.
  MAVREL_RETURN_IF_ERROR(ReloadRoutingSnapshot(ctx));
  return ListChannelModels(ctx, channel.id);
}

}  // namespace mavrel::llm
