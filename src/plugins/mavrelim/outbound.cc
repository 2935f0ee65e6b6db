// Sending: one REST message per part of the agent's message, local files uploaded first.
#include <filesystem>
#include <utility>

#include "src/base/json.h"
#include "src/base/utf8.h"
#include "src/plugins/mavrelim/plugin.h"

namespace mavrel::plugins::mavrelim {

using namespace ::mavrel::utf8;  // NOLINT

using nlohmann::json;
namespace pc = perception;

namespace {

// A missing key reads as "", so callers need not tell an absent field from an empty one.
std::string MapText(const json& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : internal::StringValue(&*it);
}

// Blankness is judged on trimmed text, but the chosen string is returned with its spaces intact.
std::string FirstNonBlank(const std::string& a, const std::string& b) {
  if (!TrimSpace(a).empty()) return a;
  if (!TrimSpace(b).empty()) return b;
  return "";
}

// The MIME type registered for a file name's extension, "" when none is.
std::string MimeTypeForPath(const std::string& path) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".png", "image/png"},        {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},        {".webp", "image/webp"},      {".svg", "image/svg+xml"},
      {".pdf", "application/pdf"},  {".txt", "text/plain; charset=utf-8"},
      {".json", "application/json"}, {".zip", "application/zip"}, {".mp3", "audio/mpeg"},
      {".ogg", "audio/ogg"},        {".wav", "audio/wav"},        {".mp4", "video/mp4"},
      {".webm", "video/webm"},      {".html", "text/html; charset=utf-8"},
  };
  // Lowercased so that "A.PNG" matches ".png". A name without an extension gives "", which matches
  // no row.
  std::string ext = ToLower(std::filesystem::path(path).extension().string());
  for (const auto& [e, t] : kTypes) {
    if (ext == e) return t;
  }
  return "";
}

}  // namespace

namespace internal {
// The chat id wins over the user id, and a blank one counts as absent. An empty result means there
// is no target, and both SendMessage and SendTyping refuse it.
std::string TargetID(const pc::TransmissionTarget& target) {
  if (target.platform_chat_id && !TrimSpace(*target.platform_chat_id).empty()) {
    return std::string(TrimSpace(*target.platform_chat_id));
  }
  if (target.platform_user_id) return std::string(TrimSpace(*target.platform_user_id));
  return "";
}
}  // namespace internal

// Has three outcomes: a request to send, an empty optional for a part that maps to nothing and is
// skipped, or an error. It may upload a file on the way, so it is not a pure conversion.
Result<std::optional<imsdk::SendMessageRequest>> Plugin::RequestFromPart(
    const Context& ctx, IMClient& client, const pc::MessagePart& part,
    std::optional<uint64_t> reply_to) {
  std::vector<json> maps = pc::MessagePartsToMaps({part});
  if (maps.empty()) return std::optional<imsdk::SendMessageRequest>();
  const json& m = maps.front();
  std::string kind = ToLower(TrimSpace(MapText(m, "type")));
  imsdk::SendMessageRequest req;
  req.reply_to_id = reply_to;
  // A part without a type is treated as text. Type 6 is markdown and 1 plain text, the same
  // numbers IncomingPart reads.
  if (kind.empty() || kind == "text") {
    req.type = EqualFold(MapText(m, "format"), "markdown") ? 6 : 1;
    req.content = FirstNonBlank(MapText(m, "text"), MapText(m, "content"));
    if (TrimSpace(req.content).empty()) return Fail("text message part has no content");
    return std::optional(req);
  }
  static const std::map<std::string, int64_t> kMedia = {
      {"image", 2}, {"file", 3}, {"audio", 4}, {"voice", 4}, {"video", 5}};
  auto media = kMedia.find(kind);
  // An unknown kind is not dropped: its whole map is sent as JSON in a plain text message.
  if (media == kMedia.end()) {
    req.type = 1;
    req.content = ::mavrel::json::Marshal(m);
    return std::optional(req);
  }
  req.type = media->second;
  req.content = FirstNonBlank(MapText(m, "caption"), MapText(m, "text"));
  req.file_id = MapText(m, "file_id");
  req.media_url = MapText(m, "url");
  req.file_name = MapText(m, "file_name");
  // A missing field is passed as null, which Int64Value turns into 0; below, a size of 0 means not
  // given.
  auto num = [&](const char* key) {
    auto it = m.find(key);
    return internal::Int64Value(it == m.end() ? nullptr : &*it);
  };
  req.file_size = num("file_size");
  req.duration = num("duration");
  // Checked before the upload, so a part refused for this reason leaves no file on the server.
  if (!MapText(m, "base64").empty()) {
    return Fail("base64 media is not supported; provide file_path, file_id, or url");
  }
  std::string path(TrimSpace(MapText(m, "file_path")));
  // An existing file_id takes precedence, and then the local path is not uploaded.
  if (!path.empty() && req.file_id.empty()) {
    std::string mime = MapText(m, "mime_type");
    if (mime.empty()) mime = MimeTypeForPath(path);
    MAVREL_ASSIGN_OR_RETURN(imsdk::UploadedFile up, client.UploadFile(ctx, path, mime));
    req.file_id = up.file_id;
    // The upload only fills gaps; a name or non-zero size given by the part is kept.
    if (req.file_name.empty()) req.file_name = up.file_name;
    if (req.file_size == 0) req.file_size = up.size;
  }
  // Runs after the upload because that step may have supplied the file_id.
  if (req.file_id.empty() && req.media_url.empty()) {
    return Fail(Errorf("{} message part requires file_path, file_id, or url", kind));
  }
  return std::optional(req);
}

// Sends the parts in order, one request each. A bad target, missing client or unusable part is
// reported as a result with success=false, while a failed REST call returns an error. Either ends
// the loop, and parts already posted stay posted: if the second of three parts is blank text, the
// first has gone out and the third is never tried.
Result<std::optional<pc::SendResult>> Plugin::SendMessage(const Context& ctx,
                                                          const pc::TransmissionTarget& target,
                                                          const pc::UnifiedMessage& message) {
  auto refused = [](std::string text) {
    return std::optional(pc::SendResult{.success = false, .error = std::move(text)});
  };
  std::string conv = internal::TargetID(target);
  if (conv.empty()) return refused("mavrel-im target requires platform_chat_id");
  // Holding the shared pointer locally keeps the client alive until the last part is sent.
  std::shared_ptr<IMClient> client = Client();
  if (!client) return refused("mavrel-im client is not configured");
  std::optional<uint64_t> reply_to;
  if (message.metadata.is_object()) {
    if (auto it = message.metadata.find("reply_to_id"); it != message.metadata.end()) {
      int64_t v = internal::Int64Value(&*it);
      // Int64Value gives 0 for unusable values, so those mean no reply. The test also keeps a
      // negative number from wrapping into a huge id in the cast.
      if (v > 0) reply_to = static_cast<uint64_t>(v);
    }
  }
  bool sent = false;
  std::optional<std::string> last_id;
  for (const auto& part : message.parts) {
    auto req = RequestFromPart(ctx, *client, part, reply_to);
    if (!req) return refused(req.error().message());
    if (!*req) continue;
    auto stored = client->SendRestMessage(ctx, conv, **req);
    if (!stored) {
      return Fail(stored.error());
    }
    sent = true;
    // The last non-zero id is the one reported: stored ids 7, 0 and 9 give "9", and if all are 0
    // the send succeeds without an id.
    if (stored->id != 0) last_id = std::to_string(stored->id);
  }
  // Reached when the message has no parts or every one was skipped.
  if (!sent) return refused("mavrel-im message has no sendable parts");
  return std::optional(pc::SendResult{.success = true, .platform_message_id = last_id});
}

// Makes the same target and client checks as SendMessage, but reports them as errors, since a
// Status has no result object to carry a refusal.
Status Plugin::SendTyping(const Context& ctx, const pc::TransmissionTarget& target) {
  std::string conv = internal::TargetID(target);
  if (conv.empty()) return Fail("mavrel-im target requires platform_chat_id");
  std::shared_ptr<IMClient> client = Client();
  if (!client) return Fail("mavrel-im client is not configured");
  return client->SendTyping(ctx, conv);
}

}  // namespace mavrel::plugins::mavrelim
