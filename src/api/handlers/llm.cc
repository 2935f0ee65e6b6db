// The LLM platform routes: every configuration route forwards to one gateway operation and
// answers every gateway failure with 400.
#include <optional>
#include <vector>

#include "src/api/handlers/internal.h"
#include "src/base/json.h"
#include "src/llm/control_plane.h"
#include "src/llm/manager.h"

namespace mavrel::handlers::internal {

namespace {

// The body as one JSON value converted by `from`; false after answering 400.
template <typename T, typename F>
bool DecodeLLMBody(const ServerRequest& req, ServerResponse& resp, F from, T& out) {
  Result<nlohmann::json> v = json::Parse(req.body);
  if (!v) {
    WriteJSONError(resp, 400, v.error().message());
    return false;
  }
  Result<T> r = from(*v);
  if (!r) {
    WriteJSONError(resp, 400, r.error().message());
    return false;
  }
  out = std::move(*r);
  return true;
}

template <typename T>
void WriteLLMResult(ServerResponse& resp, const Result<T>& r) {
  if (!r) return WriteJSONError(resp, 400, r.error().message());
  if constexpr (requires { r->begin(); }) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& v : *r) list.push_back(llm::ToJSON(v));
    handlers::WriteJSON(resp, 200, list);
  } else {
    handlers::WriteJSON(resp, 200, llm::ToJSON(*r));
  }
}

void WriteOK(ServerResponse& resp, const Status& st) {
  if (!st) return WriteJSONError(resp, 400, st.error().message());
  nlohmann::ordered_json j;
  j["ok"] = true;
  handlers::WriteJSON(resp, 200, j);
}

// The path "id"; `message` empty: the number parser's own text. False after answering 400.
bool PathID(const ServerRequest& req, ServerResponse& resp, std::string_view message, int64_t& out) {
  Result<uint64_t> id = ParseUint(req.Param("id"));
  if (!id) {
    WriteJSONError(resp, 400, message.empty() ? id.error().message() : std::string(message));
    return false;
  }
  out = static_cast<int64_t>(*id);
  return true;
}

using Body = std::function<void(const AppDeps&, ServerRequest&, ServerResponse&)>;

HandlerFactory WithLLM(Body body) {
  return [body](const AppDeps& d) -> HttpHandler {
    return [d, body](ServerRequest& req, ServerResponse& resp) {
      if (d.llm == nullptr) return WriteJSONError(resp, 503, "llm manager unavailable");
      body(d, req, resp);
    };
  };
}

constexpr std::string_view kBadChannel = "invalid channel id";

}  // namespace

void AddLLMHandlers(std::map<std::string, HandlerFactory, std::less<>>& out) {
  out["llmOverview"] = WithLLM([](const AppDeps& d, ServerRequest& req, ServerResponse& resp) {
    WriteLLMResult(resp, d.llm->Overview(req.context));
  });
  out["llmListChannels"] = WithLLM([](const AppDeps& d, ServerRequest& req, ServerResponse& resp) {
    WriteLLMResult(resp, d.llm->ListChannels(req.context));
  });
  out["llmCreateChannel"] = WithLLM([](const AppDeps& d, ServerRequest& req, ServerResponse& resp) {
    llm::ChannelInput in;
    if (!DecodeLLMBody(req, resp, llm::ChannelInputFromJSON, in)) return;
    WriteLLMResult(resp, d.llm->CreateChannel(req.context, in));
  });
  out["llmUpdateChannel"] = WithLLM([](const AppDeps& d, ServerRequest& req, ServerResponse& resp) {
    int64_t id = 0;
    if (!PathID(req, resp, kBadChannel, id)) return;
    llm::ChannelInput in;
    if (!DecodeLLMBody(req, resp, llm::ChannelInputFromJSON, in)) return;
    WriteLLMResult(resp, d.llm->UpdateChannel(req.context, id, in));
  });
  out["llmDeleteChannel"] = WithLLM([](const AppDeps& d, ServerRequest& req, ServerResponse& resp) {
    int64_t id = 0;
    if (!PathID(req, resp, kBadChannel, id)) return;
    WriteOK(resp, d.llm->DeleteChannel(req.context, id));
  });
  out["llmSyncChannelModels"] =
      WithLLM([](const AppDeps& d, ServerRequest& req, ServerResponse& resp) {
        int64_t id = 0;
        if (!PathID(req, resp, kBadChannel, id)) return;
        WriteLLMResult(resp, d.llm->SyncChannelModels(req.context, id));
      });
  out["llmCreateChannelModel"] =
      WithLLM([](const AppDeps& d, ServerRequest& req, ServerResponse& resp) {
        int64_t id = 0;
        if (!PathID(req, resp, kBadChannel, id)) return;
        llm::ChannelModelInput in;
        if (!DecodeLLMBody(req, resp, llm::ChannelModelInputFromJSON, in)) return;
        WriteLLMResult(resp, d.llm->CreateChannelModel(req.context, id, in));
      });
  out["llmListChannelModels"] =
      WithLLM([](const AppDeps& d, ServerRequest& req, ServerResponse& resp) {
        std::optional<int64_t> channel;
        if (std::string c = req.Query("channel_id"); !c.empty()) {
          Result<uint64_t> id = ParseUint(c);
          if (!id) return WriteJSONError(resp, 400, "invalid channel_id");
          channel = static_cast<int64_t>(*id);
        }
        WriteLLMResult(resp, d.llm->ListChannelModels(req.context, channel));
      });
  out["llmUpdateChannelModel"] =
      WithLLM([](const AppDeps& d, ServerRequest& req, ServerResponse& resp) {
        int64_t id = 0;
        if (!PathID(req, resp, "invalid model id", id)) return;
        llm::ChannelModelInput in;
        if (!DecodeLLMBody(req, resp, llm::ChannelModelInputFromJSON, in)) return;
        WriteLLMResult(resp, d.llm->UpdateChannelModel(req.context, id, in));
      });
  out["llmDeleteChannelModel"] =
      WithLLM([](const AppDeps& d, ServerRequest& req, ServerResponse& resp) {
        int64_t id = 0;
        if (!PathID(req, resp, "", id)) return;
        WriteOK(resp, d.llm->DeleteChannelModel(req.context, id));
      });
  out["llmListGroups"] = WithLLM([](const AppDeps& d, ServerRequest& req, ServerResponse& resp) {
    WriteLLMResult(resp, d.llm->ListGroups(req.context));
  });
  out["llmCreateGroup"] = WithLLM([](const AppDeps& d, ServerRequest& req, ServerResponse& resp) {
    llm::GroupInput in;
    if (!DecodeLLMBody(req, resp, llm::GroupInputFromJSON, in)) return;
    WriteLLMResult(resp, d.llm->SaveGroup(req.context, std::nullopt, in));
  });
  out["llmUpdateGroup"] = WithLLM([](const AppDeps& d, ServerRequest& req, ServerResponse& resp) {
    int64_t id = 0;
    if (!PathID(req, resp, "", id)) return;
    llm::GroupInput in;
    if (!DecodeLLMBody(req, resp, llm::GroupInputFromJSON, in)) return;
    WriteLLMResult(resp, d.llm->SaveGroup(req.context, id, in));
  });
  out["llmDeleteGroup"] = WithLLM([](const AppDeps& d, ServerRequest& req, ServerResponse& resp) {
    int64_t id = 0;
    if (!PathID(req, resp, "", id)) return;
    WriteOK(resp, d.llm->DeleteGroup(req.context, id));
  });
  out["llmListRoutes"] = WithLLM([](const AppDeps& d, ServerRequest& req, ServerResponse& resp) {
    WriteLLMResult(resp, d.llm->ListRoutes(req.context));
  });
  out["llmSaveRoute"] = WithLLM([](const AppDeps& d, ServerRequest& req, ServerResponse& resp) {
    llm::RouteInput in;
    if (!DecodeLLMBody(req, resp, llm::RouteInputFromJSON, in)) return;
    WriteLLMResult(resp, d.llm->SaveRoute(req.context, req.Param("purpose"), in));
  });
  out["llmHealth"] = WithLLM([](const AppDeps& d, ServerRequest& req, ServerResponse& resp) {
    WriteLLMResult(resp, d.llm->ListHealth(req.context));
  });
  out["llmHealthEvents"] = WithLLM([](const AppDeps& d, ServerRequest& req, ServerResponse& resp) {
    WriteLLMResult(resp, d.llm->ListHealthEvents(req.context, IntQuery(req, "limit", 100)));
  });
  // llmTestChannel, llmProbeModel and llmClearCooldown need the gateway's probe and cool-down
  // operations; llmChannelStats, llmLogs and llmDashboard read the call log: not built yet.
}

}  // namespace mavrel::handlers::internal
