// Sending, uploads, resource downloads and the download tool of the plug-in.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "src/base/crypto.h"
#include "src/base/files.h"
#include "src/base/json.h"
#include "src/base/utf8.h"
#include "src/plugins/feishu/outbound.h"
#include "src/plugins/feishu/plugin.h"

namespace mavrel::plugins::feishu {

using nlohmann::json;
namespace pc = perception;
namespace fs = std::filesystem;

namespace {

constexpr char kNotInitialized[] = "Feishu plugin not initialized";
// Far above what the platform takes for one image or file; the form is built in memory.
constexpr size_t kMaxUploadBytes = 64u << 20;

// Makes a whitespace-only argument count as absent, which is how the optional download arguments
// fall back to their defaults.
bool Blank(std::string_view s) { return utf8::TrimSpace(s).empty(); }

// Fills in the error alone. SendMessage sets success itself, on its one good path.
pc::SendResult Failure(std::string error) {
  pc::SendResult r;
  r.error = std::move(error);
  return r;
}

// Normalises by text only: the file need not exist and symbolic links are not followed.
// "a/./b/../c/" becomes "a/c", an empty path becomes "." and "/" stays as it is, thanks to the
// size check.
std::string CleanPath(const std::string& path) {
  std::string p = fs::path(path).lexically_normal().string();
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  return p.empty() ? "." : p;
}

// Prepares a value for a quoted header parameter. Line breaks are dropped because they would end
// the header line; a quote or backslash gets a backslash in front, so a"b.png is written as
// a\"b.png.
std::string FormQuote(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\r' || c == '\n') continue;
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// A multipart/form-data body: the text fields in order, then one file.
Result<std::string> MultipartBody(const std::vector<std::pair<std::string, std::string>>& fields,
                                  std::string_view file_field, std::string_view file_name,
                                  std::string_view bytes, std::string* content_type) {
  // 24 random bytes give a boundary of 48 hex digits. The file is not searched for it; the length
  // alone makes a clash with the content practically impossible. If this step fails, content_type
  // is left untouched.
  MAVREL_ASSIGN_OR_RETURN(std::string random, crypto::RandomBytes(24));
  std::string boundary = crypto::HexEncode(random);
  std::string body;
  // Names sit in a header and are quoted, while values are body text and go in unchanged. The
  // empty line between them ends the part's headers.
  for (const auto& [name, value] : fields) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + FormQuote(name) +
            "\"\r\n\r\n" + value + "\r\n";
  }
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + FormQuote(file_field) +
          "\"; filename=\"" + FormQuote(file_name) +
          "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  body.append(bytes);
  // The leading line break belongs to the delimiter and not to the file, so the receiver gets the
  // exact bytes back. The two dashes at the end close the form.
  body += "\r\n--" + boundary + "--\r\n";
  *content_type = "multipart/form-data; boundary=" + boundary;
  return body;
}

std::string Arg(const tools::Args& args, const char* key) {
  return ToString(Member(args, key));
}

}  // namespace

// Reports every failure as a SendResult with an error text, never as a failed Result. Parts go out
// in order as separate messages, and the first failing part ends the call; parts sent before it
// stay delivered even though the result is a failure.
Result<std::optional<pc::SendResult>> Plugin::SendMessage(const Context& ctx,
                                                          const pc::TransmissionTarget& target,
                                                          const pc::UnifiedMessage& message) {
  // The rest of the call reads the configuration and client from this snapshot, so all parts of
  // one message are sent with the same settings.
  Snapshot snap = TakeSnapshot();
  if (!snap.started || snap.client == nullptr) return Failure(kNotInitialized);
  std::string receive_id, receive_id_type;
  // A chat id wins over a user id, and an empty string counts as missing. Only the user id takes
  // its type from the configuration, since a chat id can be of one type only.
  if (target.platform_chat_id && !target.platform_chat_id->empty()) {
    receive_id = *target.platform_chat_id;
    receive_id_type = "chat_id";
  } else if (target.platform_user_id && !target.platform_user_id->empty()) {
    receive_id = *target.platform_user_id;
    receive_id_type = snap.cfg.default_receive_id_type;
  } else {
    return Failure("Missing platform_chat_id or platform_user_id");
  }
  // Checked before the token is fetched, so an empty message costs no request.
  if (message.parts.empty()) return Failure("消息中没有可发送的 part");
  auto token = TenantAccessToken(ctx, *snap.client, snap.cfg);
  if (!token) return Failure(token.error().message());
  // Holds the id of the last part that returned one. If an image returns "om_a" and a skipped
  // location follows with an empty id, the result still names "om_a".
  std::optional<std::string> latest;
  bool any_sent = false;
  for (const auto& part : message.parts) {
    bool sent = false;
    auto id = SendPart(ctx, *snap.client, *token, receive_id, receive_id_type, snap.cfg, message,
                       part, &sent);
    if (!id) return Failure(id.error().message());
    any_sent = any_sent || sent;
    if (!id->empty()) latest = *id;
  }
  // Parts of kinds Feishu is not sent (a location, a poll) would otherwise count as delivered.
  if (!any_sent) return Failure("消息中没有可发送的 part");
  pc::SendResult r;
  r.success = true;
  r.platform_message_id = latest;
  return r;
}

// Returns the platform's message id, or an empty string for a part kind that is not sent. The
// caller must pass sent as false, because it is only ever set to true here.
Result<std::string> Plugin::SendPart(const Context& ctx, HttpClient& client,
                                     const std::string& token, const std::string& receive_id,
                                     const std::string& receive_id_type, const RuntimeConfig& cfg,
                                     const pc::UnifiedMessage& message, const pc::MessagePart& part,
                                     bool* sent) {
  // Marks the part as sent before the request goes out. That does no harm when the request fails,
  // because SendMessage then returns without looking at the flag.
  auto send = [&](const std::string& type, const std::string& content) {
    *sent = true;
    return FeishuSendMessage(ctx, client, token, cfg, receive_id, receive_id_type, type, content);
  };
  // Common path of the four media kinds: find a key, uploading if necessary, then send a message
  // that refers to it.
  auto media = [&](const std::string& file_id, const std::string& path, bool image,
                   const char* file_type, const char* kind, const char* missing,
                   const char* msg_type) -> Result<std::string> {
    std::string key = file_id;
    // A key that is already known wins over a path, so a part with both is sent without an upload.
    if (key.empty() && !path.empty()) {
      auto uploaded = FeishuUpload(ctx, client, token, cfg, image, path, file_type);
      if (!uploaded) return Fail(Wrapf(uploaded.error(), "upload {} failed", kind));
      key = *uploaded;
    }
    if (key.empty()) return Fail(missing);
    const char* field = image ? "image_key" : "file_key";
    // The content is marshalled to a string here and placed as a string in the request body later,
    // which gives JSON nested in JSON: {"image_key":"k"} arrives as the text value of "content".
    return send(msg_type, mavrel::json::Marshal(json{{field, key}}));
  };
  if (auto* t = std::get_if<pc::TextPart>(&part)) {
    std::string text(utf8::TrimSpace(t->text));
    // Text that is only whitespace fails the whole send instead of being skipped like an
    // unsupported kind.
    if (text.empty()) return Fail("TextPart 需要 text");
    // The whole part list is passed along with this text, so the chosen message type can depend on
    // the other parts.
    auto [type, content] = FeishuOutboundTextPayload(message.parts, text);
    return send(type, content);
  }
  if (auto* p = std::get_if<pc::ImagePart>(&part)) {
    // The file type is empty because FeishuUpload does not use it for images.
    return media(p->file_id, p->file_path, true, "", "image",
                 "ImagePart 需要 file_id(image_key) 或 file_path", "image");
  }
  if (auto* p = std::get_if<pc::FilePart>(&part)) {
    return media(p->file_id, p->file_path, false, "stream", "file", "FilePart 需要 file_id 或 file_path",
                 "file");
  }
  if (auto* p = std::get_if<pc::AudioPart>(&part)) {
    // "opus" here and "mp4" below only label the upload; the file's bytes are not converted.
    return media(p->file_id, p->file_path, false, "opus", "audio",
                 "AudioPart 需要 file_id 或 file_path", "audio");
  }
  if (auto* p = std::get_if<pc::VideoPart>(&part)) {
    return media(p->file_id, p->file_path, false, "mp4", "video",
                 "VideoPart 需要 file_id 或 file_path", "video");
  }
  // Any other kind leaves sent untouched and is passed over. SendMessage turns this into a failure
  // only if no part at all was sent.
  return std::string();
}

// Sends one message and returns its id. Failures are looked for in turn: the transport, the HTTP
// status, the decoding, and then the "code" field, since the platform can refuse a request in the
// body of a successful HTTP reply.
Result<std::string> Plugin::FeishuSendMessage(const Context& ctx, HttpClient& client,
                                              const std::string& token, const RuntimeConfig& cfg,
                                              const std::string& receive_id,
                                              const std::string& receive_id_type,
                                              const std::string& msg_type,
                                              const std::string& content) {
  HttpRequest req{
      .method = "POST",
      .url = cfg.api_base + "/open-apis/im/v1/messages?receive_id_type=" +
             EscapePathSegment(receive_id_type),
      .headers = {{"Authorization", "Bearer " + token},
                  {"Content-Type", "application/json; charset=utf-8"}},
      .body = mavrel::json::Marshal(
          json{{"receive_id", receive_id}, {"msg_type", msg_type}, {"content", content}})};
  MAVREL_ASSIGN_OR_RETURN(HttpResponse resp, client.Do(ctx, req));
  // Tested before decoding, because an error page need not be JSON; its text is quoted in the
  // message instead.
  if (resp.status >= 400) {
    return Fail(Errorf("Feishu send returned HTTP {}: {}", resp.status, QuoteBody(resp.body)));
  }
  auto reply = DecodeReply(resp.body);
  if (!reply) return Fail(Wrap(reply.error(), "Feishu send decode failed"));
  if (int64_t code = ToInt(Member(*reply, "code"), 0); code != 0) {
    return Fail(Errorf("Feishu send failed code={} msg={}", code, ToString(Member(*reply, "msg"))));
  }
  return ToString(Member(ObjectMember(*reply, "data"), "message_id"));
}

// Uploads a local file and returns the key that SendPart puts into the message. Images and other
// files differ in endpoint, form fields and the name of the returned key.
Result<std::string> Plugin::FeishuUpload(const Context& ctx, HttpClient& client,
                                         const std::string& token, const RuntimeConfig& cfg,
                                         bool image, const std::string& raw_path,
                                         const std::string& file_type) {
  const char* what = image ? "upload image" : "upload file";
  // Dropping a trailing slash matters for the file name taken from this path below: "/tmp/a.png/"
  // would have an empty last component, while "/tmp/a.png" gives "a.png".
  std::string path = CleanPath(raw_path);
  // The message names the file: only a regular file within the cap is read, and a FIFO or a
  // device is refused at once instead of blocking the send.
  Result<RegularFile> file = ReadRegularFile(ctx, path, kMaxUploadBytes);
  if (!file) {
    const FileReadFailure* why = file.error().As<FileReadFailure>();
    // Only a failed open is reworded, to name the path and the system's reason; other read
    // failures are passed on as they are.
    if (why != nullptr && why->kind == FileReadFailure::Kind::kOpen) {
      return Fail(Errorf("open {}: {}", path, std::strerror(why->err)));
    }
    return Fail(file.error());
  }
  // These bytes and the form built from them both live until the request is over, so a file at the
  // 64 MiB cap needs at least 128 MiB.
  std::string bytes = std::move(file->bytes);
  std::string name = fs::path(path).filename().string();
  std::vector<std::pair<std::string, std::string>> fields;
  if (image) {
    fields = {{"image_type", "message"}};
  } else {
    fields = {{"file_type", file_type}, {"file_name", name}};
  }
  std::string content_type;
  MAVREL_ASSIGN_OR_RETURN(std::string body, MultipartBody(fields, image ? "image" : "file", name,
                                                          bytes, &content_type));
  HttpRequest req{.method = "POST",
                  .url = cfg.api_base + (image ? "/open-apis/im/v1/images" : "/open-apis/im/v1/files"),
                  .headers = {{"Authorization", "Bearer " + token}, {"Content-Type", content_type}},
                  .body = std::move(body)};
  MAVREL_ASSIGN_OR_RETURN(HttpResponse resp, client.Do(ctx, req));
  if (resp.status >= 400) {
    return Fail(Errorf("{} HTTP {}: {}", what, resp.status, QuoteBody(resp.body)));
  }
  MAVREL_ASSIGN_OR_RETURN(json reply, DecodeReply(resp.body));
  if (int64_t code = ToInt(Member(reply, "code"), 0); code != 0) {
    return Fail(Errorf("{} failed code={} msg={}", what, code, ToString(Member(reply, "msg"))));
  }
  return ToString(Member(ObjectMember(reply, "data"), image ? "image_key" : "file_key"));
}

std::optional<std::string> Plugin::PrivateFileRefusal(const std::string& path) {
  tools::Registry* registry = nullptr;
  {
    // The lock covers just the copy of the pointer. The registry is asked after it is released, so
    // its work never runs while mu_ is held. Without a registry there is no refusal.
    std::lock_guard<std::mutex> l(mu_);
    registry = tool_registry_;
  }
  return registry == nullptr ? std::nullopt : registry->PrivateFileRefusal(path);
}

// Fetches one resource of a message into a local file and returns the file's cleaned path. The
// directory is created if needed, and the target name appears only after the last byte has been
// written.
Result<std::string> Plugin::DownloadResource(const Context& ctx, const std::string& message_id,
                                             const std::string& file_key,
                                             const std::string& resource_type,
                                             const std::string& save_dir,
                                             const std::string& file_name) {
  Snapshot snap = TakeSnapshot();
  if (!snap.started || snap.client == nullptr) return Fail(kNotInitialized);
  MAVREL_ASSIGN_OR_RETURN(std::string token, TenantAccessToken(ctx, *snap.client, snap.cfg));
  std::string dir = !Blank(save_dir) ? save_dir : snap.cfg.download_dir;
  MAVREL_RETURN_IF_ERROR(MakeDirs(dir));
  std::string name = !Blank(file_name) ? file_name : file_key;
  std::string path = CleanPath((fs::path(dir) / name).string());
  // Judges the joined and cleaned path, which is the same string the rename uses later, and does
  // so before the temporary file is created.
  if (auto refusal = PrivateFileRefusal(path)) return Fail(*refusal);

  // The bytes go to a file beside the target that is renamed into place once complete, so a
  // transfer cut off midway never leaves a truncated file under the target's name.
  MAVREL_ASSIGN_OR_RETURN(std::string random, crypto::RandomBytes(6));
  // Staying in the target's directory keeps the rename within one file system, where it is atomic.
  // The 12 random hex digits keep two downloads of the same target from writing to one file.
  std::string temp = path + ".part-" + crypto::HexEncode(random);
  int fd = -1;
  int status = 0;
  std::string error_body;
  Status write_status = OK();
  // Resetting fd prevents a second close of a number that may have been reused meanwhile. The
  // result of the unlink is ignored, as the file may not have been created yet.
  auto cleanup = [&] {
    if (fd >= 0) ::close(fd);
    fd = -1;
    ::unlink(temp.c_str());
  };
  HttpRequest req{.method = "GET",
                  .url = snap.cfg.api_base + "/open-apis/im/v1/messages/" +
                         EscapePathSegment(message_id) + "/resources/" +
                         EscapePathSegment(file_key) + "?type=" + EscapePathSegment(resource_type),
                  .headers = {{"Authorization", "Bearer " + token}}};
  auto resp = snap.client->Stream(
      ctx, req,
      {.on_headers = [&](const HttpResponse& head) -> Status {
         status = head.status;
         // An error reply creates no file; its body is gathered by the chunk callback for the
         // message.
         if (status >= 400) return OK();
         fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
         if (fd < 0) return Fail(Errorf("open {}: {}", path, std::strerror(errno)));
         return OK();
       },
       .on_chunk = [&](std::string_view chunk) -> Status {
         if (status >= 400) {
           // Keeps a long error page from filling memory. One chunk adds at most 301 bytes and
           // nothing is added beyond 300, so the text never exceeds 601 bytes.
           if (error_body.size() <= 300) error_body.append(chunk.substr(0, 301));
           return OK();
         }
         while (!chunk.empty()) {
           // A write may take fewer bytes than offered. If 5000 of 8192 are accepted, the loop
           // goes on with the remaining 3192.
           ssize_t n = ::write(fd, chunk.data(), chunk.size());
           if (n < 0) {
             // An interrupted call has written nothing, so the same bytes are simply tried again.
             if (errno == EINTR) continue;
             // The message names the target and not the temporary file, which means nothing to the
             // caller.
             write_status = Fail(Errorf("write {}: {}", path, std::strerror(errno)));
             return write_status;
           }
           chunk.remove_prefix(static_cast<size_t>(n));
         }
         return OK();
       }});
  if (!resp) {
    cleanup();
    return Fail(resp.error());
  }
  if (status >= 400) {
    cleanup();
    return Fail(Errorf("download resource HTTP {}: {}", status, QuoteBody(error_body)));
  }
  if (fd < 0) {
    // An empty body: no chunk arrived, but the file exists.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return Fail(Errorf("open {}: {}", path, std::strerror(errno)));
  }
  // Some file systems report a failed write only on close, so the result is checked before the
  // file gets its final name.
  if (::close(fd) != 0) {
    // The descriptor counts as gone even after a failed close, so cleanup must not close it again.
    fd = -1;
    cleanup();
    return Fail(Errorf("write {}: {}", path, std::strerror(errno)));
  }
  fd = -1;
  // Replaces an existing file of that name in one step; a reader sees either the old content or
  // the complete new one.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // Saved first, because the unlink in cleanup may overwrite errno.
    int err = errno;
    cleanup();
    return Fail(Errorf("rename {}: {}", path, std::strerror(err)));
  }
  return path;
}

// The three parameters passed with true are required. The last two may be left out or blank, and
// DownloadResource then uses the configured directory and the file key.
tools::ToolDefinition DownloadFeishuFileTool::Definition() const {
  tools::ToolDefinition def;
  def.name = kDownloadToolName;
  def.description =
      "通过飞书 message_id 和 file_key 下载消息中的资源文件（图片、文件、音频、视频）到本地目录。";
  def.source = tools::kSourceInProcess;
  def.parameters = {
      tools::Param("message_id", "string", "飞书消息 ID（om_xxx）", true),
      tools::Param("file_key", "string", "资源文件 Key（image_key 或 file_key）", true),
      tools::Param("resource_type", "string", "资源类型：image 或 file", true),
      tools::Param("save_dir", "string", "保存目录（可选，默认插件 download_dir）"),
      tools::Param("file_name", "string", "保存文件名（可选，默认使用 file_key）"),
  };
  return def;
}

tools::Tool::Outcome DownloadFeishuFileTool::Execute(const Context& ctx, const tools::Args& args,
                                                     const tools::ToolContext& tc) {
  (void)tc;
  // The tool does not keep the plug-in alive between calls. The locked pointer does so for the
  // length of this download, and a plug-in already gone gives a failed outcome.
  std::shared_ptr<Plugin> plugin = plugin_.lock();
  if (plugin == nullptr) return {tools::Failed("feishu plugin unavailable"), std::nullopt};
  std::string file_key = Arg(args, "file_key");
  auto path = plugin->DownloadResource(ctx, Arg(args, "message_id"), file_key,
                                       Arg(args, "resource_type"), Arg(args, "save_dir"),
                                       Arg(args, "file_name"));
  // Errors reach the tool's caller as a failed outcome carrying the text, whichever step of the
  // download they came from.
  if (!path) return {tools::Failed(path.error().message()), std::nullopt};
  // The structured result repeats the file key beside the path, so the caller can tell which
  // resource was saved where.
  return {tools::Succeeded("文件已下载: " + *path, json{{"path", *path}, {"file_key", file_key}}),
          std::nullopt};
}

}  // namespace mavrel::plugins::feishu
