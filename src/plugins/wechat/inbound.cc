// Received messages into perceptions.
#include <fmt/format.h>

#include "src/base/gofmt.h"
#include "src/base/json.h"
#include "src/base/utf8.h"
#include "src/plugins/wechat/internal.h"
#include "src/plugins/wechat/plugin.h"

namespace mavrel::plugins::wechat {

using nlohmann::json;
namespace pc = perception;

namespace internal {

// Joins the trimmed text items with newlines and skips blank ones, so " hi ", "" and "you" give
// "hi\nyou" with no empty line between them.
std::string ExtractText(const WeixinMessage& message) {
  std::string out;
  bool first = true;
  for (const auto& item : message.item_list) {
    // Both the kind and the body are needed. The transcript of a voice item is not text in this
    // sense; AddMediaPart adds it.
    if (item.type != kItemText || !item.text_item) continue;
    std::string_view t = utf8::TrimSpace(item.text_item->text);
    if (t.empty()) continue;
    if (!first) out += "\n";
    out += t;
    first = false;
  }
  return out;
}

}  // namespace internal

namespace {

// Starts from the common payload and adds the optional fields when they have a value, so a missing
// key means "not known" rather than an empty one.
json VisiblePayload(const std::string& chat_id, const std::string& user_id,
                    const std::string& message_type, const std::string& uid,
                    const std::optional<pc::ChatContext>& chat, const pc::UnifiedMessage& content,
                    const json& raw, std::chrono::system_clock::time_point ts) {
  // The platform is this plug-in's own name, never a field of what was received.
  json p = pc::VisiblePayloadBase(kPlatform, user_id, chat_id, message_type, pc::PlainText(content),
                                  uid);
  p["content_parts"] = pc::MessagePartsToMaps(content.parts);
  if (chat) p["chat_context"] = pc::ChatContextToMap(chat);
  if (!raw.is_null()) p["raw_data"] = raw;
  // The epoch, the value of an unset time point, stands for no time.
  if (ts != std::chrono::system_clock::time_point{}) {
    p["timestamp"] = gofmt::FormatRFC3339Nano(ts, false);
  }
  return p;
}

}  // namespace

// Downloads the media of one item and appends the matching part. A failed download is logged and
// replaced by a short text, so the message still goes on and shows that something was sent. `ms`
// goes into the file names of kinds that have no name of their own here.
void Plugin::AddMediaPart(const Context& ctx, const WeixinItem& item, int64_t ms,
                          std::vector<pc::MessagePart>* parts) {
  // Static, because media_of returns a reference to it when an item has no media; a local object
  // created inside the lambda would be gone by then.
  static const WeixinCDNMedia kNoMedia;
  auto media_of = [](const std::optional<WeixinCDNMedia>& m) -> const WeixinCDNMedia& {
    return m ? *m : kNoMedia;
  };
  // Also used for the voice transcript, which is a plain text part like the failure notes.
  auto fail_text = [&](std::string text) {
    parts->push_back(pc::TextPart{.text = std::move(text), .format = "plain"});
  };
  switch (item.type) {
    case kItemFile: {
      // An item without its body adds nothing, not even a failure note; the other kinds do the
      // same.
      if (!item.file_item) return;
      const WeixinFileItem& f = *item.file_item;
      Result<std::string> path = DownloadFromCDN(ctx, media_of(f.media), f.file_name);
      if (!path) {
        log_.Warn("wechat.cdn_download_file", {{"err", path.error()}, {"file_name", f.file_name}});
        fail_text(fmt::format("[文件接收失败: {}]", f.file_name));
        return;
      }
      parts->push_back(pc::FilePart{.file_path = *path,
                                    .file_name = f.file_name,
                                    .mime_type = "application/octet-stream"});
      return;
    }
    case kItemImage: {
      if (!item.image_item) return;
      Result<std::string> path =
          DownloadFromCDN(ctx, media_of(item.image_item->media), fmt::format("wechat_img_{}.jpg", ms));
      if (!path) {
        log_.Warn("wechat.cdn_download_image", {{"err", path.error()}});
        fail_text("[图片接收失败]");
        return;
      }
      parts->push_back(pc::ImagePart{.file_path = *path, .mime_type = "image/jpeg"});
      return;
    }
    case kItemVoice: {
      if (!item.voice_item) return;
      Result<std::string> path = DownloadFromCDN(ctx, media_of(item.voice_item->media),
                                                 fmt::format("wechat_voice_{}.amr", ms));
      if (!path) {
        log_.Warn("wechat.cdn_download_voice", {{"err", path.error()}});
        fail_text("[语音接收失败]");
        return;
      }
      parts->push_back(pc::AudioPart{.file_path = *path, .mime_type = "audio/amr"});
      // A voice item can therefore give two parts, the audio and then its transcript.
      if (!item.voice_item->text.empty()) {
        fail_text(fmt::format("[语音转文字: {}]", item.voice_item->text));
      }
      return;
    }
    case kItemVideo: {
      if (!item.video_item) return;
      std::string name = fmt::format("wechat_video_{}.mp4", ms);
      Result<std::string> path = DownloadFromCDN(ctx, media_of(item.video_item->media), name);
      if (!path) {
        log_.Warn("wechat.cdn_download_video", {{"err", path.error()}});
        fail_text("[视频接收失败]");
        return;
      }
      // Video is passed on as a file, told apart by its MIME type.
      parts->push_back(pc::FilePart{.file_path = *path, .file_name = name, .mime_type = "video/mp4"});
      return;
    }
    // Text items end here too: HandleInbound has already added their text through ExtractText, and
    // a part here would repeat it.
    default:
      return;
  }
}

// Filters the message, records its context token, builds the parts, and emits the perception.
// Messages that are passed over return OK, so that the caller does not take them for failures.
Status Plugin::HandleInbound(const Context& ctx, pc::PerceptionManager* perception,
                             const WeixinMessage& m) {
  // The replies this plug-in sends carry message_type 2 and would be dropped here.
  if (m.message_type != 0 && m.message_type != 1) return OK();
  const std::string user_id(utf8::TrimSpace(m.from_user_id));
  if (user_id.empty()) return OK();
  const std::string group(utf8::TrimSpace(m.group_id));
  // In a group the chat is the group and the user stays the sender; in a private talk both ids are
  // the same.
  const std::string chat_id = group.empty() ? user_id : group;
  const std::string text = internal::ExtractText(m);
  // A message with items but no text goes on, since its media may still give parts.
  if (text.empty() && m.item_list.empty()) return OK();

  // Recorded before the message is emitted, so that an answer to it finds the token. The lock ends
  // with this block and is not held during the downloads below.
  if (std::string token(utf8::TrimSpace(m.context_token)); !token.empty()) {
    std::lock_guard<std::mutex> l(mu_);
    SetContextTokenLocked(chat_id, token);
    // Under the sender as well, so that a private reply to a group member has a token; in a
    // private talk this sets the same entry again.
    SetContextTokenLocked(user_id, token);
    (void)SaveStateLocked();
  }

  pc::UnifiedMessage content;
  // All text forms one leading part and the media follow in item order, whatever their order in
  // the message was.
  if (!text.empty()) content.parts.push_back(pc::TextPart{.text = text, .format = "plain"});
  for (const auto& item : m.item_list) AddMediaPart(ctx, item, m.create_time_ms, &content.parts);
  // Reached, for example, when the items are of unknown kinds; the perception then still has
  // something to show.
  if (content.parts.empty()) {
    content.parts.push_back(pc::TextPart{.text = "[unsupported wechat message]", .format = "plain"});
  }

  // A time of zero or below counts as missing and is replaced by the clock's.
  std::chrono::system_clock::time_point ts =
      m.create_time_ms >= 1
          ? std::chrono::system_clock::time_point(std::chrono::milliseconds(m.create_time_ms))
          : options_.clock->Now();
  const std::string message_type = "text";
  // The sender's own id is preferred and kept as received; trimming just decides whether it is
  // blank. The substitute is built from `content`, so this must come before the move below.
  std::string uid = !utf8::TrimSpace(m.client_id).empty()
                        ? m.client_id
                        : pc::BuildMessageUID(kPlatform, chat_id, user_id, message_type,
                                              std::nullopt, content, ts);
  json items = json::array();
  for (const auto& item : m.item_list) {
    items.push_back(mavrel::json::ToUnordered(ItemToJSON(item)));
  }
  // Holds the fields as they were received, untrimmed, beside the cleaned ids in the message
  // itself.
  json raw = {{"from_user_id", m.from_user_id},   {"to_user_id", m.to_user_id},
              {"message_type", m.message_type},   {"message_state", m.message_state},
              {"context_token", m.context_token}, {"client_id", m.client_id},
              {"group_id", m.group_id},           {"create_time_ms", m.create_time_ms},
              {"item_list", std::move(items)},
              {"raw_message", mavrel::json::ToUnordered(MessageToJSON(m))}};
  pc::ChatContext chat{.chat_id = chat_id,
                       .chat_type = group.empty() ? "private" : "group",
                       .is_group_chat = !group.empty()};

  pc::IncomingMessage msg;
  msg.platform = kPlatform;
  msg.platform_user_id = user_id;
  msg.platform_chat_id = chat_id;
  msg.message_type = message_type;
  msg.message_uid = uid;
  msg.chat_context = chat;
  msg.raw_data = raw;
  msg.timestamp = ts;
  // Moved from here on: the payload below has to read msg.content, not `content`.
  msg.content = std::move(content);
  msg.visible_payload =
      VisiblePayload(chat_id, user_id, message_type, uid, msg.chat_context, msg.content, raw, ts);
  // Checked last, so the context token has been recorded even when there is no hub to take the
  // message.
  if (perception == nullptr) return Fail("perception manager not ready");
  return perception->Emit(ctx, std::move(msg));
}

}  // namespace mavrel::plugins::wechat
