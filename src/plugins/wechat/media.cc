// Replies and the encrypted media transfer through the platform's CDN.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "src/base/crypto.h"
#include "src/base/files.h"
#include "src/base/gofmt.h"
#include "src/base/utf8.h"
#include "src/base/uuid.h"
#include "src/plugins/wechat/internal.h"
#include "src/plugins/wechat/plugin.h"

namespace mavrel::plugins::wechat {

using nlohmann::json;
using nlohmann::ordered_json;
namespace pc = perception;

namespace {

// Cipher block size in bytes. DecodeMediaKey also tests the key length against it, which fits
// because an AES-128 key is one block long.
constexpr size_t kBlock = 16;

pc::SendResult Failure(std::string error) {
  pc::SendResult r;
  r.error = std::move(error);
  return r;
}

pc::SendResult Success() {
  pc::SendResult r;
  r.success = true;
  // Made here, not taken from the platform's answer, and different from the client_id that
  // SendMediaMessage puts in the request, so the two cannot be matched.
  r.platform_message_id = NewUUID();
  return r;
}

bool Blank(std::string_view s) { return utf8::TrimSpace(s).empty(); }

Error WrapErr(const char* context, const Error& cause) {
  return Error::Wrapped(fmt::format("{}: {}", context, cause.message()), cause);
}

int64_t UnixMillis(Clock* clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock->Now().time_since_epoch())
      .count();
}

ordered_json TextItem(const std::string& text) {
  return ordered_json{{"type", kItemText}, {"text_item", {{"text", text}}}};
}

ordered_json MediaRef(const UploadedFileInfo& info) {
  return ordered_json{{"encrypt_query_param", info.download_param},
                      {"aes_key", info.aes_key},
                      {"encrypt_type", 1}};
}

// Creates `dir`/`name` exclusively, without following a link; a taken name gets a counter
// before its extension ("a.jpg", "a-1.jpg", ...).
Result<std::string> CreateExclusive(const std::string& dir, const std::string& name,
                                    std::string_view data) {
  // Only the last extension is split off, so a second "a.tar.gz" becomes "a.tar-1.gz".
  std::filesystem::path p(name);
  std::string stem = p.stem().string(), ext = p.extension().string();
  for (int n = 0; n < 1000; ++n) {
    std::string candidate = n == 0 ? name : fmt::format("{}-{}{}", stem, n, ext);
    std::string path = internal::JoinPath(dir, candidate);
    // O_EXCL makes the existence test and the creation one step, so two downloads that want the
    // same name cannot share a file: the later one sees EEXIST and tries the next counter. Another
    // error ends the search at once. 0600 keeps the decrypted bytes to their owner.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Fail(Errorf("open {}: {}", path, std::strerror(errno)));
    }
    size_t off = 0;
    // write may take fewer bytes than offered, so the rest is offered again from off; an
    // interrupted call is simply repeated. Empty data skips the loop and leaves an empty file.
    while (off < data.size()) {
      ssize_t w = ::write(fd, data.data() + off, data.size() - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        // errno is copied first because close and unlink may change it. The half-written file is
        // removed so that no truncated medium stays in the directory.
        int e = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return Fail(Errorf("write {}: {}", path, std::strerror(e)));
      }
      off += static_cast<size_t>(w);
    }
    if (::close(fd) != 0) {
      int e = errno;
      ::unlink(path.c_str());
      return Fail(Errorf("close {}: {}", path, std::strerror(e)));
    }
    return path;
  }
  return Fail(Errorf("no free file name for {} in {}", name, dir));
}

}  // namespace

namespace internal {

// PKCS#7 adds 1 to 16 bytes, a whole block when the data already fills its last one: 16 bytes
// become 32 and none become 16. UploadFileToCDN announces that size before this runs.
Result<std::string> AesECBEncrypt(std::string_view key, std::string_view data) {
  Result<std::string> out = crypto::AesEcbEncrypt(key, data, crypto::Padding::kPKCS7);
  if (!out) return Fail(WrapErr("create AES cipher", out.error()));
  return out;
}

Result<std::string> AesECBDecrypt(std::string_view key, std::string_view data) {
  // ECB works on whole blocks, so a body that was cut short is refused here with its length.
  if (data.size() % kBlock != 0) {
    return Fail(Errorf("ciphertext length {} not multiple of block size {}", data.size(), kBlock));
  }
  Result<std::string> out = crypto::AesEcbDecrypt(key, data, crypto::Padding::kNone);
  if (!out) return Fail(WrapErr("create AES cipher", out.error()));
  // The padding is dropped only when its length byte is plausible; its bytes are not checked,
  // and data that does not look padded is kept whole.
  if (!out->empty()) {
    // The cast keeps bytes from 0x80 up positive, so they fail the range test. A last byte of 5 on
    // 32 bytes leaves 27; a last byte of 0 or 17 leaves all 32.
    size_t n = static_cast<unsigned char>(out->back());
    if (n >= 1 && n <= kBlock && n <= out->size()) out->resize(out->size() - n);
  }
  return out;
}

// Turns the key text of a message into 16 raw bytes. Base64 comes off first; if what is inside
// reads as hex, as with the keys UploadFileToCDN produces, that is decoded too, else the inside is
// the key itself. So 44 base64 characters give 32 hex digits and then 16 bytes, while 24 base64
// characters can give the 16 bytes directly.
Result<std::string> DecodeMediaKey(std::string_view aes_key) {
  Result<std::string> b64 = crypto::Base64Decode(aes_key);
  std::string text = b64 ? *b64 : std::string(aes_key);
  std::string key;
  if (Result<std::string> hex = crypto::HexDecode(text)) {
    key = *hex;
  } else {
    if (!b64) return Fail(WrapErr("decode AES key", b64.error()));
    key = *b64;
  }
  if (key.size() != kBlock) return Fail(Errorf("AES key length {}, expected 16", key.size()));
  return key;
}

}  // namespace internal

// ---- download ----

Result<std::string> Plugin::MediaDir() {
  // The directory is made on first use and its name kept, so later downloads share it. Holding mu_
  // across the creation stops two first downloads from making one each; callers must therefore not
  // hold mu_.
  std::lock_guard<std::mutex> l(mu_);
  if (!media_dir_.empty()) return media_dir_;
  const char* env = std::getenv("TMPDIR");
  std::string base = env != nullptr && *env != '\0' ? env : "/tmp";
  std::string tmpl = internal::JoinPath(base, "wechat-media-XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return Fail(Errorf("create media directory under {}: {}", base, std::strerror(errno)));
  }
  media_dir_ = tmpl;
  return media_dir_;
}

// Fetches one encrypted medium, recovers its key and plain bytes in memory, then writes them to a
// new file and returns that path. The file is created last, so a failed fetch, key or decryption
// leaves nothing on disk.
Result<std::string> Plugin::DownloadFromCDN(const Context& ctx, const WeixinCDNMedia& media,
                                            std::string_view file_name) {
  if (media.encrypt_query_param.empty()) return Fail("empty encrypt_query_param");
  if (download_client_ == nullptr) return Fail("create download request: no http client");
  HttpRequest req;
  req.method = "GET";
  req.url = options_.cdn_origin + "/c2c/download?encrypted_query_param=" +
            internal::QueryEscape(media.encrypt_query_param);
  Result<HttpResponse> resp = download_client_->Do(ctx, req);
  if (!resp) {
    Error e = resp.error();
    if (HttpErrorKindOf(e) == HttpErrorKind::kBodyTooLarge) {
      return Fail(Error::Wrapped(
          fmt::format("read CDN response: {} (limit {} bytes)", e.message(), kMaxMediaBytes), e));
    }
    return Fail(WrapErr("download from CDN", e));
  }
  if (resp->status != 200) return Fail(Errorf("CDN download http {}", resp->status));
  MAVREL_ASSIGN_OR_RETURN(std::string key, internal::DecodeMediaKey(media.aes_key));
  Result<std::string> plain = internal::AesECBDecrypt(key, resp->body);
  if (!plain) return Fail(WrapErr("decrypt CDN data", plain.error()));
  const int64_t ms = UnixMillis(options_.clock);
  // Only the last path component of the given name is used, so "../../x.txt" becomes "x.txt" and
  // cannot lead out of the media directory. A name that ends in a slash has an empty last
  // component and takes the generated name.
  std::string name = std::filesystem::path(std::string(file_name)).filename().string();
  if (name.empty() || name == "." || name == "..") name = fmt::format("wechat_file_{}", ms);
  Result<std::string> dir = MediaDir();
  if (!dir) return Fail(WrapErr("write file", dir.error()));
  // The time stamp keeps downloads apart, and CreateExclusive settles those within one
  // millisecond. A medium without a name repeats the stamp:
  // "wechat_1700000000000_wechat_file_1700000000000".
  Result<std::string> path =
      CreateExclusive(*dir, fmt::format("wechat_{}_{}", ms, name), *plain);
  if (!path) return Fail(WrapErr("write file", path.error()));
  log_.Info("wechat.cdn_download",
            {{"file", name}, {"size", static_cast<int64_t>(plain->size())}, {"path", *path}});
  return *path;
}

// ---- upload ----

Result<GetUploadURLResponse> Plugin::GetUploadURL(const Context& ctx, HttpClient& client,
                                                  const std::string& token, ordered_json body,
                                                  const RuntimeConfig& cfg) {
  body["base_info"] = internal::BaseInfo(cfg);
  GetUploadURLResponse resp;
  Status st = internal::APIPost(ctx, client, token, "ilink/bot/getuploadurl",
                                cfg, body, [&](const json& v) -> Status {
                                  MAVREL_ASSIGN_OR_RETURN(resp, DecodeGetUploadURLResponse(v));
                                  return OK();
                                });
  if (!st) return Fail(WrapErr("getuploadurl", st.error()));
  // HTTP success is not enough: the API reports its own failures in ret, with 0 for success.
  if (resp.ret != 0) {
    return Fail(Errorf("getuploadurl ret={} errmsg={}", resp.ret, resp.errmsg));
  }
  return resp;
}

// Uploads one local file in two steps: GetUploadURL announces sizes, digest and key and returns
// upload_param, then the encrypted bytes are posted to the CDN under that parameter. The CDN
// answers with a download parameter in a header, and that parameter together with the key is what
// a message needs to refer to the file.
Result<UploadedFileInfo> Plugin::UploadFileToCDN(const Context& ctx, const std::string& token,
                                                 const std::string& peer, int media_type,
                                                 const RuntimeConfig& cfg,
                                                 const std::string& path) {
  std::shared_ptr<HttpClient> client = TakeSnapshot().client;
  if (client == nullptr) return Fail("wechat http client not ready");
  // The path is the model's choice: only a regular file is read, within the cap and the call.
  Result<RegularFile> file = ReadRegularFile(ctx, path, kMaxMediaBytes);
  if (!file) {
    const FileReadFailure* f = file.error().As<FileReadFailure>();
    if (f != nullptr && f->kind == FileReadFailure::Kind::kTooLarge) {
      return Fail(WrapErr("read file", Errorf("{} is larger than {} bytes", path, kMaxMediaBytes)));
    }
    return Fail(WrapErr("read file", file.error()));
  }
  const std::string* data = &file->bytes;
  const std::string md5 = crypto::Md5Hex(*data);
  Result<std::string> filekey_raw = crypto::RandomBytes(16);
  if (!filekey_raw) return Fail(WrapErr("generate filekey", filekey_raw.error()));
  Result<std::string> key = crypto::RandomBytes(16);
  if (!key) return Fail(WrapErr("generate AES key", key.error()));
  const std::string filekey = crypto::HexEncode(*filekey_raw);
  const std::string key_hex = crypto::HexEncode(*key);
  const int64_t raw_size = static_cast<int64_t>(data->size());
  // rawsize and rawfilemd5 describe the plain bytes, filesize the encrypted ones. The formula goes
  // up to the next full block as PKCS#7 does: 15 gives 16, 16 gives 32, 0 gives 16. It must agree
  // with the padding in AesECBEncrypt.
  ordered_json body = {{"filekey", filekey},
                       {"media_type", media_type},
                       {"to_user_id", peer},
                       {"rawsize", raw_size},
                       {"rawfilemd5", md5},
                       {"filesize", (raw_size + 16) / 16 * 16},
                       {"no_need_thumb", true},
                       {"aeskey", key_hex}};
  MAVREL_ASSIGN_OR_RETURN(GetUploadURLResponse up, GetUploadURL(ctx, *client, token, body, cfg));
  if (up.upload_param.empty()) return Fail("getuploadurl returned empty upload_param");
  Result<std::string> enc = internal::AesECBEncrypt(*key, *data);
  if (!enc) return Fail(WrapErr("encrypt file", enc.error()));
  HttpRequest req;
  req.method = "POST";
  req.url = options_.cdn_origin + "/c2c/upload?encrypted_query_param=" +
            internal::QueryEscape(up.upload_param) + "&filekey=" + internal::QueryEscape(filekey);
  req.headers.Set("Content-Type", "application/octet-stream");
  req.body = *enc;
  Result<HttpResponse> resp = client->Do(ctx, req);
  if (!resp) return Fail(WrapErr("upload to CDN", resp.error()));
  if (resp->status >= 400) {
    std::string detail = resp->headers.Has("x-error-message")
                             ? resp->headers.GetOr("x-error-message")
                             : internal::CutBody(resp->body, 300);
    return Fail(Errorf("CDN upload http {}: {}", resp->status, detail));
  }
  // A message can refer to the stored file only through this value, so an upload without it counts
  // as failed whatever its status.
  std::string param = resp->headers.GetOr("x-encrypted-param");
  if (param.empty()) {
    return Fail(Errorf("CDN response missing x-encrypted-param header: {}",
                       internal::CutBody(resp->body, 200)));
  }
  UploadedFileInfo info;
  info.download_param = param;
  // The hex text, not the raw key, is encoded: 32 digits give 44 characters. DecodeMediaKey takes
  // both layers off again.
  info.aes_key = crypto::Base64Encode(key_hex);
  info.encrypted_size = static_cast<int64_t>(enc->size());
  info.md5 = md5;
  info.original_size = raw_size;
  info.file_name = std::filesystem::path(path).filename().string();
  return info;
}

// ---- sending ----

Status Plugin::SendMediaMessage(const Context& ctx, const Snapshot& snap, const std::string& peer,
                                const std::string& context_token, ordered_json item) {
  // Sends one item, text or medium, as a message of its own. snap.client must not be null, which
  // SendMessage checks before it gets here. The base info goes both into msg and to the top level
  // of the request.
  ordered_json base = internal::BaseInfo(snap.cfg);
  ordered_json msg = {{"from_user_id", ""},
                      {"to_user_id", peer},
                      {"client_id", NewUUID()},
                      {"message_type", 2},
                      {"message_state", 2},
                      {"context_token", context_token},
                      {"item_list", ordered_json::array({std::move(item)})},
                      {"base_info", base}};
  ordered_json body = {{"msg", std::move(msg)}, {"base_info", base}};
  // The answer is copied out because the parsed value ends with the DoJSON call. It stays null
  // when the body is blank, as decode is then not called.
  json answer;
  MAVREL_RETURN_IF_ERROR(internal::APIPost(ctx, *snap.client, snap.token, "ilink/bot/sendmessage",
                                           snap.cfg, body, [&](const json& v) -> Status {
                                             answer = v;
                                             return OK();
                                           }));
  auto field = [&](const char* key) -> const json* {
    if (!answer.is_object()) return nullptr;
    auto it = answer.find(key);
    return it == answer.end() ? nullptr : &*it;
  };
  auto errmsg = [&] {
    const json* e = field("errmsg");
    return gofmt::FormatValue(e != nullptr ? *e : json());
  };
  // A missing or unreadable code is not a failure; only a number other than 0 is. AsInt also
  // accepts text, so "0" passes and "-14" fails.
  if (auto ret = internal::AsInt(field("ret")); ret && *ret != 0) {
    return Fail(Errorf("sendmessage ret={} errmsg={}", *ret, errmsg()));
  }
  if (auto code = internal::AsInt(field("errcode")); code && *code != 0) {
    return Fail(Errorf("sendmessage errcode={} errmsg={}", *code, errmsg()));
  }
  return OK();
}

// Sends the first file or image part that has a path: checks the file, sends the caption as a text
// message, uploads, then sends the item that refers to the upload.
pc::SendResult Plugin::SendMediaFromMessage(const Context& ctx, const Snapshot& snap,
                                            const std::string& peer,
                                            const std::string& context_token,
                                            const pc::UnifiedMessage& message) {
  enum class Kind { kFile, kImage };
  std::optional<Kind> kind;
  std::string path, name, caption;
  // Parts are taken in message order and the search stops at the first match, so an image followed
  // by a file sends the image only.
  for (const auto& part : message.parts) {
    if (auto* f = std::get_if<pc::FilePart>(&part); f != nullptr && !f->file_path.empty()) {
      kind = Kind::kFile, path = f->file_path, name = f->file_name, caption = f->caption;
      break;
    }
    if (auto* i = std::get_if<pc::ImagePart>(&part); i != nullptr && !i->file_path.empty()) {
      kind = Kind::kImage, path = i->file_path, caption = i->caption;
      break;
    }
  }
  if (!kind) return Failure("no media file path found");
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Failure(fmt::format("file not found: {}", path));
  // Refused before anything goes out: a device or FIFO would never be read to its end.
  if (!S_ISREG(st.st_mode)) return Failure(fmt::format("not a regular file: {}", path));
  // Only the chosen part travels, with its own caption; the message's text parts stay behind.
  // A caption that fails to go out does not hold the medium back.
  if (!caption.empty()) (void)SendMediaMessage(ctx, snap, peer, context_token, TextItem(caption));
  Status sent;
  if (*kind == Kind::kFile) {
    Result<UploadedFileInfo> up = UploadFileToCDN(ctx, snap.token, peer, 3, snap.cfg, path);
    if (!up) {
      sent = Fail(WrapErr("upload file", up.error()));
    } else {
      // len is sent as text and counts plain bytes, while the image item's mid_size is a number
      // and counts encrypted ones.
      ordered_json item = {
          {"type", kItemFile},
          {"file_item",
           {{"media", MediaRef(*up)},
            {"file_name", name.empty() ? up->file_name : name},
            {"md5", up->md5},
            {"len", std::to_string(up->original_size)}}}};
      sent = SendMediaMessage(ctx, snap, peer, context_token, std::move(item));
    }
  } else {
    Result<UploadedFileInfo> up = UploadFileToCDN(ctx, snap.token, peer, 1, snap.cfg, path);
    if (!up) {
      sent = Fail(WrapErr("upload image", up.error()));
    } else {
      ordered_json item = {
          {"type", kItemImage},
          {"image_item", {{"media", MediaRef(*up)}, {"mid_size", up->encrypted_size}}}};
      sent = SendMediaMessage(ctx, snap, peer, context_token, std::move(item));
    }
  }
  if (!sent) return Failure(Mask(sent.error().message()));
  return Success();
}

// Refusals too come back as a SendResult with success false, not as an Error. The checks run from
// the plug-in's state to the target to the context token, and nothing is sent until they have
// passed.
Result<std::optional<pc::SendResult>> Plugin::SendMessage(const Context& ctx,
                                                          const pc::TransmissionTarget& target,
                                                          const pc::UnifiedMessage& message) {
  Snapshot snap = TakeSnapshot();
  if (!snap.started || snap.token.empty() || snap.client == nullptr) {
    return Failure("WeChat bot not initialized / not logged in");
  }
  std::string peer;
  // The chat id has priority, and blank ids count as missing. The id is kept untrimmed, since
  // context_tokens_ is searched with the same string.
  if (target.platform_chat_id && !Blank(*target.platform_chat_id)) {
    peer = *target.platform_chat_id;
  } else if (target.platform_user_id && !Blank(*target.platform_user_id)) {
    peer = *target.platform_user_id;
  } else {
    return Failure("Missing chat_id or user_id");
  }
  const std::string text(utf8::TrimSpace(pc::PlainText(message)));
  std::string context_token;
  {
    // The lock covers only the lookup. Sending happens without it because UploadFileToCDN and Mask
    // take mu_ themselves.
    std::lock_guard<std::mutex> l(mu_);
    auto lookup = [&](const std::string& id) -> std::optional<std::string> {
      auto it = context_tokens_.find(id);
      if (it == context_tokens_.end() || Blank(it->second)) return std::nullopt;
      return it->second;
    };
    // When the target names both ids, the token may be recorded under the user id, so that is
    // tried second; the message still goes to peer.
    std::optional<std::string> t = lookup(peer);
    if (!t && target.platform_user_id) t = lookup(*target.platform_user_id);
    if (!t) return Failure("缺少 context_token：需要先收到该用户消息才能回复");
    context_token = *t;
  }
  // Media come first: a message with both text and a file sends only the file and its caption, and
  // empty text matters only when there is no medium.
  for (const auto& part : message.parts) {
    auto* f = std::get_if<pc::FilePart>(&part);
    auto* i = std::get_if<pc::ImagePart>(&part);
    if ((f != nullptr && !f->file_path.empty()) || (i != nullptr && !i->file_path.empty())) {
      return SendMediaFromMessage(ctx, snap, peer, context_token, message);
    }
  }
  if (text.empty()) return Failure("消息中没有可发送的文本");
  if (Status s = SendMediaMessage(ctx, snap, peer, context_token, TextItem(text)); !s) {
    return Failure(Mask(s.error().message()));
  }
  return Success();
}

}  // namespace mavrel::plugins::wechat
