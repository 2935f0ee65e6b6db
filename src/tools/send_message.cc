/*
 * Turns the loose arguments of one tool call into a message with a single part, passes it to the
 * injected sender and turns the sender's answer into a tool result. Execute checks the destination
 * first, then the sender, and only then has BuildOutboundMessage choose a part type from
 * message_type. That builder leans on the small argument readers above it, which treat blank or
 * unreadable values as absent. Definition describes the same arguments to the model, so a new kind
 * or argument has to be added both there and in the builder. Nothing is kept between calls.
 */
#include "src/tools/send_message.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "src/base/utf8.h"
#include "src/tools/args.h"

namespace mavrel::tools {

namespace {

// Returns an owned copy, so the trimmed text stays valid after the argument it was cut from is
// gone.
std::string Trimmed(std::string_view s) { return std::string(utf8::TrimSpace(s)); }

// A coordinate without a JSON form (a text such as "inf" or "nan") goes out as 0.
double Coordinate(double value) { return std::isfinite(value) ? value : 0; }

}  // namespace

// The comparison runs on trimmed lower-case text, so " MarkdownV2 " becomes "markdown".
std::string NormalizeTextFormat(std::string_view text) {
  const std::string f = utf8::ToLower(utf8::TrimSpace(text));
  if (f == "html") return "html";
  if (f == "markdown" || f == "markdownv2" || f == "markdown_v2") return "markdown";
  // Blank and unknown names both end here. The markdown default is not applied in this function:
  // BuildOutboundMessage adds it as the last candidate before calling.
  return "plain";
}

// The views may point at temporaries of the calling expression, so the winner is copied out. Order
// is priority: {"  ", "text"} skips the blank and gives "text", which is how callers append a
// default.
std::string FirstNonEmptyToolArg(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    std::string_view t = utf8::TrimSpace(v);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

std::optional<double> NumberArg(const Args& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  // Integers count as numbers too, so 2 comes back as 2.0. A boolean is neither number nor string
  // and is treated as absent by the next check.
  if (it->is_number()) return it->get<double>();
  if (!it->is_string()) return std::nullopt;
  // strtod needs a terminated buffer, and `end` points into it, so the trimmed copy has to live
  // until the comparison below.
  const std::string s = Trimmed(it->get_ref<const std::string&>());
  if (s.empty()) return std::nullopt;
  // strtod sets errno on a range error but does not clear it on success; a stale ERANGE would
  // reject a good number.
  errno = 0;
  char* end = nullptr;
  const double d = std::strtod(s.c_str(), &end);
  // The whole text must be consumed: "1.5x" stops at the x and is refused, and "1e999" is refused
  // through ERANGE. "inf" and "nan" parse without an error and pass, which is why Coordinate
  // exists.
  if (end != s.c_str() + s.size() || errno == ERANGE) return std::nullopt;
  return d;
}

// Order and duplicates are kept. A value that is neither a list nor a text gives an empty list.
std::vector<std::string> StringSliceArg(const nlohmann::json& value) {
  std::vector<std::string> out;
  auto add = [&](std::string_view piece) {
    std::string_view t = utf8::TrimSpace(piece);
    if (!t.empty()) out.emplace_back(t);
  };
  if (value.is_array()) {
    // Elements that are not strings go through DefaultText, so the list [" x ", 2, ""] becomes "x"
    // and "2".
    for (const auto& e : value) add(e.is_string() ? e.get_ref<const std::string&>() : DefaultText(e));
  } else if (value.is_string()) {
    std::string_view s = value.get_ref<const std::string&>();
    size_t start = 0;
    while (true) {
      const size_t comma = s.find(',', start);
      // The piece after the last comma is added before the loop ends, so a text without a comma
      // gives one element. For "a," the second round starts at 2, the length of the text, which
      // substr accepts; the empty piece is then dropped.
      add(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return out;
}

// Metadata is filled before the kind is examined, so it applies to whichever part follows; on a
// failure the half-built message is simply discarded. Success means exactly one part.
Result<perception::UnifiedMessage> BuildOutboundMessage(const Args& args) {
  // Trimming and lower-casing let " Voice " match "voice" below. A missing or blank message_type
  // means text.
  const std::string kind =
      utf8::ToLower(FirstNonEmptyToolArg({StrArg(args, "message_type"), "text"}));
  // The text is left untrimmed on purpose of the check below: "  " is not empty and goes out as it
  // stands.
  const std::string text = StrArg(args, "text");
  // The first value that is not blank decides, even if it is unknown: format "rst" gives "plain"
  // and parse_mode is not consulted.
  const std::string format = NormalizeTextFormat(
      FirstNonEmptyToolArg({StrArg(args, "format"), StrArg(args, "parse_mode"), "markdown"}));

  // Metadata stays null until a member is set: an empty map is no map on the wire.
  perception::UnifiedMessage msg;
  // This follows parse_mode alone, whatever format says. With format "plain" and parse_mode "html"
  // the text part says "plain" while the metadata says "html".
  if (const std::string pm = StrArg(args, "parse_mode"); !pm.empty()) {
    msg.metadata["telegram_text_format"] = NormalizeTextFormat(pm);
  }
  if (const std::string reply = Trimmed(StrArg(args, "reply_to_id")); !reply.empty()) {
    msg.metadata["reply_to_id"] = reply;
  }
  // A missing number becomes 0, which optional_positive then drops, so absent, zero and negative
  // values all leave the member unset.
  const int64_t duration = OptionalIntArg(args, "duration").value_or(0);
  const int64_t size = OptionalIntArg(args, "file_size").value_or(0);
  const std::string url = StrArg(args, "media_url");
  const std::string path = StrArg(args, "file_path");
  const std::string file_id = StrArg(args, "file_id");
  // One of the three sources is enough for the media kinds; those given are passed on together,
  // without choosing between them.
  const bool no_media = url.empty() && path.empty() && file_id.empty();
  auto optional_positive = [](int64_t v) {
    return v >= 1 ? std::optional<int64_t>(v) : std::nullopt;
  };

  if (kind == "text") {
    if (text.empty()) return Fail("text 类型消息需要 text 参数");
    msg.parts.emplace_back(perception::TextPart{.text = text, .format = format});
  } else if (kind == "image") {
    if (no_media) return Fail("image 类型需要 media_url、file_path 或 file_id");
    msg.parts.emplace_back(
        perception::ImagePart{.url = url, .file_path = path, .file_id = file_id, .caption = text});
  } else if (kind == "audio" || kind == "voice") {
    // Voice and audio share one part type and differ only in is_voice_note. The error names the
    // kind that was asked for.
    if (no_media) return Fail(fmt::format("{} 类型需要 media_url、file_path 或 file_id", kind));
    msg.parts.emplace_back(perception::AudioPart{.url = url,
                                                 .file_path = path,
                                                 .file_id = file_id,
                                                 .duration = optional_positive(duration),
                                                 .caption = text,
                                                 .is_voice_note = kind == "voice"});
  } else if (kind == "video") {
    if (no_media) return Fail("video 类型需要 media_url、file_path 或 file_id");
    msg.parts.emplace_back(perception::VideoPart{.url = url,
                                                 .file_path = path,
                                                 .file_id = file_id,
                                                 .duration = optional_positive(duration),
                                                 .caption = text});
  } else if (kind == "file") {
    if (no_media) return Fail("file 类型需要 media_url、file_path 或 file_id");
    msg.parts.emplace_back(perception::FilePart{.url = url,
                                                .file_path = path,
                                                .file_id = file_id,
                                                .file_name = StrArg(args, "file_name"),
                                                .file_size = optional_positive(size),
                                                .caption = text});
  } else if (kind == "sticker") {
    // sticker_id has priority and file_id is the fallback. The text argument is not used for this
    // kind.
    std::string sticker = FirstNonEmptyToolArg({StrArg(args, "sticker_id"), file_id});
    if (sticker.empty()) return Fail("sticker 类型需要 sticker_id 或 file_id");
    msg.parts.emplace_back(perception::StickerPart{.file_id = std::move(sticker)});
  } else if (kind == "location") {
    const auto lat = NumberArg(args, "latitude");
    const auto lon = NumberArg(args, "longitude");
    // The test is for presence, not value, so a coordinate of 0 is accepted.
    if (!lat || !lon) return Fail("location 类型需要 latitude 和 longitude");
    msg.parts.emplace_back(
        perception::LocationPart{.latitude = Coordinate(*lat), .longitude = Coordinate(*lon)});
  } else if (kind == "contact") {
    perception::ContactPart c{.phone_number = StrArg(args, "contact_phone"),
                              .first_name = StrArg(args, "contact_first_name"),
                              .last_name = StrArg(args, "contact_last_name")};
    // Only the phone number and the first name are required; the last name may stay empty.
    if (c.phone_number.empty() || c.first_name.empty()) {
      return Fail("contact 类型需要 contact_phone 和 contact_first_name");
    }
    msg.parts.emplace_back(std::move(c));
  } else if (kind == "poll") {
    std::string question = StrArg(args, "poll_question");
    std::vector<std::string> options;
    if (args.is_object()) {
      // The raw JSON value is passed on instead of a text, because StringSliceArg treats a list
      // and a comma-separated text differently.
      if (auto it = args.find("poll_options"); it != args.end()) options = StringSliceArg(*it);
    }
    // The count is taken after blanks are dropped: " a ,, ,b" has two options and passes, while
    // ["a", ""] has one and fails.
    if (question.empty() || options.size() < 2) {
      return Fail("poll 类型需要 poll_question 和至少 2 个 poll_options");
    }
    msg.parts.emplace_back(
        perception::PollPart{.question = std::move(question), .options = std::move(options)});
  } else if (kind == "dice") {
    msg.parts.emplace_back(perception::DicePart{
        .emoji = FirstNonEmptyToolArg({StrArg(args, "dice_emoji"), "🎲"}), .value = 0});
  } else {
    // The kind is reported in its normalized form, so "GIF" appears as "gif".
    return Fail(fmt::format("不支持的 message_type: {}", kind));
  }
  return msg;
}

// Only platform is marked as required. The need for target or chat_id is checked in Execute, and
// the needs of each kind in BuildOutboundMessage, since neither is expressed by a required flag
// here.
ToolDefinition SendMessageTool::Definition() const {
  ToolParameter message_type = Param("message_type", "string", "消息类型");
  // These values must match the branches of BuildOutboundMessage; a kind listed only here would be
  // offered to the model and then refused.
  message_type.enum_values = {"text", "image", "audio", "voice", "video", "file",
                              "sticker", "location", "contact", "poll", "dice"};
  message_type.default_value = "text";
  ToolParameter format =
      Param("format", "string", "文本格式：plain|markdown|html|MarkdownV2|Markdown；默认 markdown");
  format.default_value = "markdown";
  ToolParameter poll_options =
      Param("poll_options", "array", "投票选项字符串数组（poll 必填，至少 2 项）");
  poll_options.items = {{"type", "string"}};
  return ToolDefinition{
      .name = "send_message",
      .description =
          "向用户/外部平台发送消息。回复 Telegram perception 时必须传 platform=\"telegram\"，"
          "并使用该 perception payload 中的 chat_id 作为 chat_id；不要猜测或编造 chat_id。"
          "支持文本、图片、音频/语音、视频、文件、贴纸、位置、联系人、投票、骰子。",
      .parameters =
          {
              Param("platform", "string", "目标平台（如 http-api / telegram）", true),
              Param("target", "string", "目标用户或会话 ID；非 Telegram 平台可用"),
              Param("chat_id", "string",
                    "Telegram chat ID；回复 Telegram perception 时从 perception payload.chat_id "
                    "原样复制"),
              message_type,
              Param("text", "string", "消息文本；非文本类型可作为 caption"),
              format,
              Param("parse_mode", "string", "兼容 Telegram 参数：plain|MarkdownV2|Markdown|html"),
              Param("media_url", "string", "媒体 URL（image/audio/voice/video/file 可用）"),
              Param("file_path", "string", "媒体本地路径（image/audio/voice/video/file 可用）"),
              Param("file_id", "string",
                    "平台 file_id（Telegram image/audio/voice/video/file/sticker 可用）"),
              Param("file_name", "string", "文件名（file 可用）"),
              Param("file_size", "integer", "文件大小（字节，file 可用）"),
              Param("duration", "integer", "时长（秒，audio/voice/video 可用）"),
              Param("reply_to_id", "string", "要回复的平台消息 ID"),
              Param("sticker_id", "string", "贴纸 file_id（等价于 file_id）"),
              Param("latitude", "number", "位置纬度（location 必填）"),
              Param("longitude", "number", "位置经度（location 必填）"),
              Param("contact_phone", "string", "联系人手机号（contact 必填）"),
              Param("contact_first_name", "string", "联系人名（contact 必填）"),
              Param("contact_last_name", "string", "联系人姓（contact 可选）"),
              Param("poll_question", "string", "投票问题（poll 必填）"),
              poll_options,
              Param("dice_emoji", "string", "骰子 emoji（dice 可选，默认 🎲）"),
          },
      .parallel_group = std::nullopt,
      .internal = false,
      .source = kSourceInProcess,
      .cleanup_supported = false};
}

Tool::Outcome SendMessageTool::Execute(const Context& ctx, const Args& args, const ToolContext&) {
  const std::string platform = StrArg(args, "platform");
  const std::string target_arg = Trimmed(StrArg(args, "target"));
  const std::string chat_arg = Trimmed(StrArg(args, "chat_id"));
  // Both destinations were trimmed above, so one made of spaces counts as missing. This check
  // comes before the sender check, so it decides the error when both would fail.
  if (platform.empty() || (target_arg.empty() && chat_arg.empty())) {
    return {.result = Failed("platform and target/chat_id are required")};
  }
  if (sender_ == nullptr) return {.result = Failed("transmission manager unavailable")};
  // The message is complete before the sender is called, so a bad argument never leads to a send.
  Result<perception::UnifiedMessage> msg = BuildOutboundMessage(args);
  if (!msg) return {.result = Failed(msg.error().message())};

  perception::TransmissionTarget target{.platform = platform};
  std::string destination;
  // chat_id decides the destination when both are given. `destination` only feeds the result text
  // and data; the sender routes by the target's own fields.
  if (!chat_arg.empty()) {
    destination = chat_arg;
    target.platform_chat_id = chat_arg;
    if (!target_arg.empty()) target.platform_user_id = target_arg;
  } else {
    destination = target_arg;
    target.platform_user_id = target_arg;
  }

  // The message is moved out here, so `msg` must not be read afterwards.
  Result<perception::SendResult> sent = sender_->Send(ctx, target, *std::move(msg));
  if (!sent) return {.result = Failed(sent.error().message())};
  // A call that came back without an error may still be a refusal, so success needs its own check.
  if (!sent->success) {
    std::string err = sent->error.value_or("");
    // Gives the model a reason even when the refusal carries no text.
    if (err.empty()) err = "send failed";
    return {.result = Failed(std::move(err))};
  }
  // The suffixes are added in a fixed order, for example "message sent to p:u (deduplicated)
  // (id=m1)".
  std::string output = fmt::format("message sent to {}:{}", platform, destination);
  if (sent->deduplicated) output += " (deduplicated)";
  if (sent->platform_message_id) output += fmt::format(" (id={})", *sent->platform_message_id);
  // The message id key is present even without an id, with null as its value. Both branches of the
  // conditional are JSON values because they need a common type.
  nlohmann::json data = {
      {"platform", platform},
      {"target", destination},
      {"platform_message_id",
       sent->platform_message_id ? nlohmann::json(*sent->platform_message_id) : nlohmann::json()},
      {"deduplicated", sent->deduplicated}};
  return {.result = Succeeded(std::move(output), std::move(data))};
}

}  // namespace mavrel::tools
