#include "src/tools/multimodal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "src/base/crypto.h"
#include "src/base/files.h"
#include "src/base/utf8.h"
#include "src/tools/args.h"

namespace mavrel::tools {

namespace {

constexpr std::array<std::string_view, 4> kSources = {"file_path", "image_url", "video_url",
                                                      "file_id"};

constexpr std::array<std::string_view, 15> kHistoricalPhrases = {
    "之前",           "此前",           "先前",           "上一张",
    "上一个截图",     "刚才的图",       "刚才的截图",     "上次的图",
    "上次的截图",     "previous image", "previous screenshot", "last image",
    "last screenshot", "earlier image", "earlier screenshot"};

nlohmann::json MediaItemSchema() {
  nlohmann::json detail = {{"type", "string"}, {"enum", {"auto", "low", "high"}}};
  return {{"file_path", {{"type", "string"}, {"description", "本地媒体的完整文件路径"}}},
          {"image_url", {{"type", "string"}, {"description", "可由模型服务直接访问的图片 URL"}}},
          {"video_url", {{"type", "string"}, {"description", "可由模型服务直接访问的视频 URL"}}},
          {"file_id",
           {{"type", "string"}, {"description", "平台文件 ID；当前进程内实现要求先下载成 file_path"}}},
          {"detail", detail},
          {"image_detail", detail}};
}

ToolParameter ArrayOf(std::string name, nlohmann::json items, std::string description) {
  ToolParameter p = Param(std::move(name), "array", std::move(description));
  p.items = std::move(items);
  return p;
}

std::string Trimmed(const nlohmann::json& item, std::string_view key) {
  return std::string(utf8::TrimSpace(StrArg(item, key)));
}

// The last element of a slash-separated path, trailing slashes ignored ("/" and "" give "").
std::string LastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty() || path == "/") return "";
  const size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last == ".") return "";
  return std::string(last);
}

// Media parameters (a single object or an array of objects) appended to `out`.
Status MediaMaps(const Args& args, const char* key, std::vector<nlohmann::json>* out) {
  if (!args.is_object()) return OK();
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return OK();
  if (it->is_object()) {
    out->push_back(*it);
    return OK();
  }
  if (!it->is_array()) return Fail(Errorf("{} must be a media object or array of media objects", key));
  for (size_t i = 0; i < it->size(); ++i) {
    if (!(*it)[i].is_object()) return Fail(Errorf("{}[{}] must be a media object", key, i));
    out->push_back((*it)[i]);
  }
  return OK();
}

Status StringArray(const Args& args, const char* key, const char* member,
                   std::vector<nlohmann::json>* out) {
  if (!args.is_object()) return OK();
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return OK();
  if (!it->is_array()) return Fail(Errorf("{} must be an array of strings", key));
  for (size_t i = 0; i < it->size(); ++i) {
    const nlohmann::json& v = (*it)[i];
    if (!v.is_string()) return Fail(Errorf("{}[{}] must be a string", key, i));
    std::string s(utf8::TrimSpace(v.get<std::string>()));
    if (!s.empty()) out->push_back({{member, std::move(s)}});
  }
  return OK();
}

Result<std::string> ImageDetail(const nlohmann::json& item) {
  std::string d = Trimmed(item, "detail");
  if (d.empty()) d = Trimmed(item, "image_detail");
  d = utf8::ToLower(d);
  if (!d.empty() && d != "auto" && d != "low" && d != "high") {
    return Fail("image detail must be one of auto, low, high");
  }
  return d;
}

Result<RegularFile> ReadMediaFile(const Context& ctx, const std::string& path) {
  Result<RegularFile> r = ReadRegularFile(ctx, path, kMultimodalMaxFileBytes);
  if (r) return r;
  const FileReadFailure* f = r.error().As<FileReadFailure>();
  if (f != nullptr && f->kind == FileReadFailure::Kind::kOpen) {
    return Fail(Errorf("read file: open {}: {}", path, std::strerror(f->err)));
  }
  return Fail(Wrap(r.error(), "read file"));
}

llm::ContentPart ImagePart(std::string url, std::string detail) {
  return {.type = "image_url", .image_url = llm::ImageURLPart{std::move(url), std::move(detail)}};
}

llm::ContentPart VideoPart(std::string url) {
  return {.type = "video_url", .image_url = llm::ImageURLPart{std::move(url), ""}};
}

// The length of the data URL of `raw_bytes` bytes of type `mime`.
uint64_t DataURLBytes(std::string_view mime, uint64_t raw_bytes) {
  return std::string_view("data:;base64,").size() + mime.size() + (raw_bytes + 2) / 3 * 4;
}

Error MediaTooLarge(uint64_t need) {
  return Errorf(
      "the media of one call may take at most {} bytes ({} MiB) as sent to the model, base64 "
      "encoded; these take {} bytes: attach fewer or smaller files",
      kMultimodalMaxCallBytes, kMultimodalMaxCallBytes >> 20, need);
}

// What `item` will add to the request, by the size of its file now (0 when it has none, as for
// a path that cannot be read: reading it fails later with its own text).
uint64_t PlannedBytes(const nlohmann::json& item) {
  if (const std::string path = Trimmed(item, "file_path"); !path.empty()) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    const uint64_t raw = std::min<uint64_t>(static_cast<uint64_t>(st.st_size),
                                            static_cast<uint64_t>(kMultimodalMaxFileBytes));
    return DataURLBytes(GuessMIME(path), raw);
  }
  for (std::string_view key : {"image_url", "video_url"}) {
    if (std::string url = Trimmed(item, key); !url.empty()) return url.size();
  }
  return 0;
}

// The URL of a content part, or null.
const std::string* PartURL(const llm::ContentPart& part) {
  if (part.image_url) return &part.image_url->url;
  if (part.file_url) return &part.file_url->url;
  return nullptr;
}

// The data URL of `data`, encoded piece by piece into a string of its final size, so that no
// second copy of the encoded file is ever made.
std::string DataURL(std::string_view mime, std::string_view data) {
  constexpr size_t kPiece = size_t{3} << 20;  // a multiple of 3: no padding inside
  std::string url;
  url.reserve(DataURLBytes(mime, data.size()));
  url.append("data:").append(mime).append(";base64,");
  for (size_t at = 0; at < data.size(); at += kPiece) {
    url += crypto::Base64Encode(data.substr(at, kPiece));
  }
  return url;
}

// The part of `item`; `used` is what the items before it take. A file that does not fit in
// the call any more is refused before it is encoded. A private file is refused by its name
// and again by what was opened: a link swapped in after the first check names the same file.
Result<llm::ContentPart> BuildMediaPart(const Context& ctx, const nlohmann::json& item,
                                        uint64_t used, const PrivateFiles* private_files) {
  if (const std::string path = Trimmed(item, "file_path"); !path.empty()) {
    MAVREL_ASSIGN_OR_RETURN(std::string detail, ImageDetail(item));
    if (private_files != nullptr) {
      if (std::optional<std::string> refused = private_files->Refusal(path)) return Fail(*refused);
    }
    MAVREL_ASSIGN_OR_RETURN(RegularFile file, ReadMediaFile(ctx, path));
    if (private_files != nullptr) {
      if (std::optional<std::string> refused = private_files->Refusal(path, &file.st)) {
        return Fail(*refused);
      }
    }
    std::string data = std::move(file.bytes);
    const std::string mime = GuessMIME(path);
    if (const uint64_t need = used + DataURLBytes(mime, data.size());
        need > static_cast<uint64_t>(kMultimodalMaxCallBytes)) {
      return Fail(MediaTooLarge(need));
    }
    std::string url = DataURL(mime, data);
    std::string().swap(data);
    if (mime.starts_with("image/")) return ImagePart(std::move(url), std::move(detail));
    if (mime.starts_with("video/")) return VideoPart(std::move(url));
    return llm::ContentPart{.type = "file_url", .file_url = llm::FileURLPart{std::move(url)}};
  }
  if (std::string url = Trimmed(item, "image_url"); !url.empty()) {
    MAVREL_ASSIGN_OR_RETURN(std::string detail, ImageDetail(item));
    return ImagePart(std::move(url), std::move(detail));
  }
  if (std::string url = Trimmed(item, "video_url"); !url.empty()) return VideoPart(std::move(url));
  if (!Trimmed(item, "file_id").empty()) {
    return Fail("file_id requires a platform download tool first (not available in-process)");
  }
  return Fail("media must include file_path / image_url / video_url");
}

llm::ContentPart TextPart(std::string text) { return {.type = "text", .text = std::move(text)}; }

}  // namespace

std::string MultimodalPurpose(const nlohmann::json& setting) {
  std::string p = setting.is_string() ? setting.get<std::string>() : "";
  if (p.empty()) p = kDefaultMultimodalPurpose;
  return p;
}

std::string GuessMIME(std::string_view path) {
  std::string_view last = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  const size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(last.substr(dot));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kTypes = {{
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".mp4", "video/mp4"},
      {".mov", "video/quicktime"},
      {".webm", "video/webm"},
      {".pdf", "application/pdf"},
      {".txt", "text/plain"},
      {"", ""},
  }};
  for (const auto& [e, t] : kTypes) {
    if (!e.empty() && ext == e) return std::string(t);
  }
  return "application/octet-stream";
}

Result<std::vector<nlohmann::json>> MediaFromArgs(const Args& args) {
  std::vector<nlohmann::json> out;
  MAVREL_RETURN_IF_ERROR(MediaMaps(args, "media", &out));
  MAVREL_RETURN_IF_ERROR(MediaMaps(args, "media_list", &out));
  MAVREL_RETURN_IF_ERROR(StringArray(args, "image_urls", "image_url", &out));
  MAVREL_RETURN_IF_ERROR(StringArray(args, "image_file_paths", "file_path", &out));
  MAVREL_RETURN_IF_ERROR(StringArray(args, "video_urls", "video_url", &out));
  MAVREL_RETURN_IF_ERROR(StringArray(args, "video_file_paths", "file_path", &out));
  MAVREL_RETURN_IF_ERROR(StringArray(args, "document_file_paths", "file_path", &out));
  return out;
}

Result<MediaReference> DescribeMedia(const nlohmann::json& item, int n) {
  int present = 0;
  for (std::string_view key : kSources) present += Trimmed(item, key).empty() ? 0 : 1;
  if (present == 0) return Fail("must include exactly one of file_path / image_url / video_url / file_id");
  if (present > 1) {
    return Fail("must not include more than one of file_path / image_url / video_url / file_id");
  }
  MediaReference ref;
  if (const std::string path = Trimmed(item, "file_path"); !path.empty()) {
    std::string_view p = path;
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    const size_t slash = p.rfind('/');
    ref.name = std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
    const std::string mime = GuessMIME(path);
    ref.kind = mime.starts_with("image/") ? "图片" : mime.starts_with("video/") ? "视频" : "文档";
  } else {
    std::string value;
    if (value = Trimmed(item, "image_url"); !value.empty()) {
      ref.kind = "图片";
    } else if (value = Trimmed(item, "video_url"); !value.empty()) {
      ref.kind = "视频";
    } else {
      value = Trimmed(item, "file_id");
      ref.kind = "文件";
    }
    if (auto u = boost::urls::parse_uri_reference(value)) ref.name = LastElement(u->path());
  }
  if (ref.name.empty()) ref.name = fmt::format("media-{}", n);
  return ref;
}

Status ValidateHistoricalMediaReferences(std::string_view prompt,
                                         const std::vector<MediaReference>& refs) {
  const std::string lowered = utf8::ToLower(prompt);
  bool historical = false;
  for (std::string_view phrase : kHistoricalPhrases) {
    if (lowered.find(phrase) != std::string::npos) {
      historical = true;
      break;
    }
  }
  if (!historical) return OK();
  std::string missing;
  for (size_t i = 0; i < refs.size(); ++i) {
    const std::string number = fmt::format("#{}", i + 1);
    if (prompt.find(number) != std::string_view::npos &&
        prompt.find(refs[i].name) != std::string_view::npos) {
      continue;
    }
    if (!missing.empty()) missing += ", ";
    missing += fmt::format("{} #{} {}", refs[i].kind, i + 1, refs[i].name);
  }
  if (missing.empty()) return OK();
  return Fail(Errorf(
      "prompt contains a cross-call visual reference, but multimodal calls have no visual "
      "history; attach every required media item in this call and explicitly reference its "
      "number and filename (missing explicit references: {})",
      missing));
}

std::string ScopedMultimodalPrompt(std::string_view prompt,
                                   const std::vector<MediaReference>& refs) {
  std::string out =
      "重要：这是一次独立的多模态调用。你只能看到本条消息实际随附的媒体，看不到任何此前调用过但本次未随附的图片或文件。\n"
      "本次随附媒体清单（序号与下方媒体顺序一致）：\n";
  for (size_t i = 0; i < refs.size(); ++i) {
    out += fmt::format("- {} #{}：{}\n", refs[i].kind, i + 1, refs[i].name);
  }
  out += "\n分析要求：\n";
  out += utf8::TrimSpace(prompt);
  return out;
}

Result<std::vector<llm::ContentPart>> BuildMultimodalContent(
    const Context& ctx, std::string_view prompt, const std::vector<nlohmann::json>& items,
    const PrivateFiles* private_files) {
  std::vector<MediaReference> refs;
  for (size_t i = 0; i < items.size(); ++i) {
    Result<MediaReference> ref = DescribeMedia(items[i], static_cast<int>(i + 1));
    if (!ref) return Fail(Wrapf(ref.error(), "media #{}", i + 1));
    refs.push_back(std::move(*ref));
  }
  MAVREL_RETURN_IF_ERROR(ValidateHistoricalMediaReferences(prompt, refs));
  // Refused by the sizes first, before a byte is read.
  uint64_t planned = 0;
  for (const nlohmann::json& item : items) planned += PlannedBytes(item);
  if (planned > static_cast<uint64_t>(kMultimodalMaxCallBytes)) return Fail(MediaTooLarge(planned));
  std::vector<llm::ContentPart> media;
  uint64_t used = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    Result<llm::ContentPart> part = BuildMediaPart(ctx, items[i], used, private_files);
    if (!part) return Fail(Wrapf(part.error(), "media #{} ({})", i + 1, refs[i].name));
    if (const std::string* url = PartURL(*part)) used += url->size();
    if (used > static_cast<uint64_t>(kMultimodalMaxCallBytes)) {
      return Fail(Wrapf(MediaTooLarge(used), "media #{} ({})", i + 1, refs[i].name));
    }
    media.push_back(std::move(*part));
  }
  std::vector<llm::ContentPart> parts = {TextPart(ScopedMultimodalPrompt(prompt, refs))};
  for (size_t i = 0; i < items.size(); ++i) {
    parts.push_back(TextPart(
        fmt::format("以下是{} #{}（文件名：{}）：", refs[i].kind, i + 1, refs[i].name)));
    parts.push_back(std::move(media[i]));
  }
  return parts;
}

ToolDefinition MultimodalAnalyzeTool::Definition() const {
  ToolParameter media = Param("media", "object",
                              "仅有一个媒体时使用。媒体描述必须且只能包含 file_path / image_url / "
                              "video_url / file_id 之一；本地文件应传完整路径；图片可选 "
                              "detail/image_detail: auto/low/high");
  media.properties = MediaItemSchema();
  const nlohmann::json strings = {{"type", "string"}};
  ToolParameter mode = Param("video_input_mode", "string", "视频输入模式");
  mode.enum_values = {"native_upload", "frame_extract"};
  mode.default_value = "native_upload";
  return ToolDefinition{
      .name = "multimodal_analyze",
      .description =
          "使用多模态模型分析图片/视频/文档(PDF等)。每次调用都是独立的：模型只能看到本次参数实际传入的媒体，"
          "绝对看不到此前调用中的图片或文件。凡是比较、复查、继续分析，都必须在本次调用中重新传入所需的全部媒体，"
          "不得用\"之前那张图\"等历史指代。prompt 必须按媒体类型、序号和文件名明确指代（如\"比较图片 #1 "
          "before.png 与图片 #2 after.png\"），并写清分析目标、约束和输出格式。单个媒体用 media，多个媒体优先用 "
          "media_list；也兼容 image_file_paths 等旧复数参数。视频支持 native_upload(默认) 或 frame_extract。",
      .parameters =
          {Param("prompt", "string",
                 "本次调用的完整分析提示词。必须用媒体类型 + 序号 + 文件名明确指出每个对象及其关系，例如：\"比较图片 "
                 "#1 before.png 与图片 #2 after.png\"；不要写\"之前的图\"\"刚才的截图\"等跨调用指代",
                 true),
           media,
           ArrayOf("media_list", {{"type", "object"}, {"properties", MediaItemSchema()}},
                   "多个媒体时优先使用。本次分析所需的全部媒体描述，数组顺序对应 prompt 中的 "
                   "#1、#2……；每项必须且只能包含 file_path / image_url / video_url / file_id "
                   "之一，不能省略此前调用过的媒体"),
           ArrayOf("image_urls", strings,
                   "兼容旧参数：本次调用所需的全部图片 URL，数组顺序对应 prompt 中的图片序号"),
           ArrayOf("image_file_paths", strings,
                   "兼容旧参数：本次调用所需的全部图片完整文件路径，数组顺序对应 prompt 中的图片序号"),
           ArrayOf("video_urls", strings,
                   "兼容旧参数：本次调用所需的全部视频 URL，数组顺序对应 prompt 中的视频序号"),
           ArrayOf("video_file_paths", strings,
                   "兼容旧参数：本次调用所需的全部视频完整文件路径，数组顺序对应 prompt 中的视频序号"),
           ArrayOf("document_file_paths", strings,
                   "兼容旧参数：本次调用所需的全部文档完整文件路径，数组顺序对应 prompt 中的文档序号"),
           mode, Param("max_video_frames", "integer", "frame_extract 模式最大抽帧数（默认 6）"),
           Param("response_format", "string", "兼容旧参数：text/json，当前透传给 prompt 约束")},
      .parallel_group = std::nullopt,
      .internal = false,
      .source = kSourceInProcess,
      .cleanup_supported = false};
}

Tool::Outcome MultimodalAnalyzeTool::Execute(const Context& ctx, const Args& args,
                                             const ToolContext& tc) {
  if (completer_ == nullptr) return {.result = Failed("llm manager unavailable")};
  const std::string prompt = StrArg(args, "prompt");
  if (prompt.empty()) return {.result = Failed("prompt is required")};
  Result<std::vector<nlohmann::json>> items = MediaFromArgs(args);
  if (!items) return {.result = Failed(items.error().message())};
  if (items->empty()) {
    return {.result = Failed(
                "at least one media item is required in this call; previous multimodal calls "
                "have no visual context")};
  }
  for (nlohmann::json& item : *items) {
    if (const std::string path = Trimmed(item, "file_path"); !path.empty()) {
      const std::string resolved = ResolveWorkdir(path, tc);
      item["file_path"] = resolved;
      if (private_ != nullptr) {
        if (std::optional<std::string> refused = private_->Refusal(resolved)) {
          return {.result = Failed(*refused)};
        }
      }
    }
  }
  Result<std::vector<llm::ContentPart>> parts =
      BuildMultimodalContent(ctx, prompt, *items, private_.get());
  if (!parts) return {.result = Failed(parts.error().message())};
  // Moved, never copied: the media are the bulk of the request.
  std::vector<llm::ModelMessage> messages(1);
  messages[0].role = "user";
  messages[0].content = std::move(*parts);
  Result<llm::ModelResponse> answer =
      completer_->Complete(ctx, purpose_, messages,
                           {llm::WithTemperature(0.3), llm::WithChainContext(tc.chain_id, tc.node_id)});
  if (!answer) {
    return {.result = Failed(
                fmt::format("multimodal purpose {} failed: {}", purpose_, answer.error().message()))};
  }
  return {.result = Succeeded(std::move(answer->content))};
}

}  // namespace mavrel::tools
