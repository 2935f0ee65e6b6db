// The records the iLink bot API and its media CDN exchange with the WeChat plug-in, and their
// decoding from JSON and encoding back. Decoding is strict about kinds: a field of the wrong
// JSON kind fails the record (a null or absent field keeps its zero value), so a malformed
// answer is refused whole instead of being half read. Pure functions; thread-safe.
#ifndef MAVREL_PLUGINS_WECHAT_WIRE_H_
#define MAVREL_PLUGINS_WECHAT_WIRE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/error.h"

namespace mavrel::plugins::wechat {

struct QRCodeResponse {
  int64_t ret = 0;
  std::string qrcode;
  std::string qrcode_img_content;
  std::string errmsg;
};

struct QRStatusResponse {
  int64_t ret = 0;
  std::string status;
  std::string bot_token;
  std::string baseurl;
  std::string errmsg;
};

struct GetUpdatesResponse {
  int64_t ret = 0;
  nlohmann::json msgs = nlohmann::json::array();  // each decoded on its own
  std::string get_updates_buf;
  int64_t longpolling_timeout_ms = 0;
  int64_t errcode = 0;
  std::string errmsg;
};

struct GetUploadURLResponse {
  int64_t ret = 0;
  int64_t errcode = 0;
  std::string errmsg;
  std::string upload_param;
  std::string thumb_upload_param;
};

struct WeixinCDNMedia {
  std::string encrypt_query_param;
  std::string aes_key;
  int64_t encrypt_type = 0;
};

struct WeixinTextItem {
  std::string text;
};

struct WeixinFileItem {
  std::optional<WeixinCDNMedia> media;
  std::string file_name;
  std::string md5;
  std::string len;
};

struct WeixinImageItem {
  std::optional<WeixinCDNMedia> media;
  std::string aeskey;
  std::string url;
  int64_t mid_size = 0;
};

struct WeixinVoiceItem {
  std::optional<WeixinCDNMedia> media;
  int64_t duration = 0;
  int64_t voice_type = 0;
  std::string text;
};

struct WeixinVideoItem {
  std::optional<WeixinCDNMedia> media;
  std::optional<WeixinCDNMedia> thumb_media;
  int64_t duration = 0;
};

// Item type codes.
inline constexpr int64_t kItemText = 1;
inline constexpr int64_t kItemImage = 2;
inline constexpr int64_t kItemVoice = 3;
inline constexpr int64_t kItemFile = 4;
inline constexpr int64_t kItemVideo = 5;

struct WeixinItem {
  int64_t type = 0;
  std::optional<WeixinTextItem> text_item;
  std::optional<WeixinFileItem> file_item;
  std::optional<WeixinImageItem> image_item;
  std::optional<WeixinVoiceItem> voice_item;
  std::optional<WeixinVideoItem> video_item;
};

struct WeixinMessage {
  std::string from_user_id;
  std::string to_user_id;
  int64_t message_type = 0;
  int64_t message_state = 0;
  std::string context_token;
  std::string client_id;
  std::string group_id;
  int64_t create_time_ms = 0;
  std::vector<WeixinItem> item_list;
};

Result<QRCodeResponse> DecodeQRCodeResponse(const nlohmann::json& v);
Result<QRStatusResponse> DecodeQRStatusResponse(const nlohmann::json& v);
Result<GetUpdatesResponse> DecodeGetUpdatesResponse(const nlohmann::json& v);
Result<GetUploadURLResponse> DecodeGetUploadURLResponse(const nlohmann::json& v);
Result<WeixinMessage> DecodeWeixinMessage(const nlohmann::json& v);

// The record forms: every field under its key, sub-records only when present.
nlohmann::ordered_json QRCodeResponseToJSON(const QRCodeResponse& r);
nlohmann::ordered_json CDNMediaToJSON(const WeixinCDNMedia& m);
nlohmann::ordered_json ItemToJSON(const WeixinItem& item);
nlohmann::ordered_json MessageToJSON(const WeixinMessage& m);

}  // namespace mavrel::plugins::wechat

#endif  // MAVREL_PLUGINS_WECHAT_WIRE_H_
