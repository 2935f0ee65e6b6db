/*
 * Converts between JSON values and the plug-in's plain record structs. Decoding runs through a few
 * small readers that look up a key, check its kind and store the value; the first error ends the
 * decoding and is returned in place of the record. Nested records go through ReadRecord, which
 * takes the decoder for the inner object as a parameter. Encoding goes the other way with ordered
 * objects, built up from media to item to message. Nothing here interprets status codes or item
 * types; that is left to the caller.
 */
#include "src/plugins/wechat/wire.h"

#include <fmt/format.h>

namespace mavrel::plugins::wechat {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Folds an absent key and an explicit null into one null result, which the readers take as "leave
// the default". The returned pointer refers into `o`, so it must not outlive it.
const json* Field(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return nullptr;
  return &*it;
}

// Names the kind found and the type wanted: a number under "text" gives "json: cannot unmarshal
// number into field text of type string".
Error KindError(const json& v, const char* key, const char* want) {
  return Errorf("json: cannot unmarshal {} into field {} of type {}", v.type_name(), key, want);
}

// Leaves `*out` untouched when the field is absent, null or of the wrong kind, so the default set
// in the struct survives.
Status ReadString(const json& o, const char* key, std::string* out) {
  const json* v = Field(o, key);
  if (v == nullptr) return OK();
  if (!v->is_string()) return Fail(KindError(*v, key, "string"));
  *out = v->get<std::string>();
  return OK();
}

// Accepts only integers that fit int64. As in ReadString, an absent or null field succeeds and
// keeps the default.
Status ReadInt(const json& o, const char* key, int64_t* out) {
  const json* v = Field(o, key);
  if (v == nullptr) return OK();
  if (v->is_number_integer()) {
    // The parser stores non-negative integers as unsigned, so the range must be checked before the
    // conversion: 9223372036854775807 passes, while 9223372036854775808 would wrap to a negative
    // number and is refused.
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return Fail(Errorf("json: number {} overflows field {} of type int64", v->dump(), key));
    }
    *out = v->get<int64_t>();
    return OK();
  }
  // A number written with a fraction or exponent is refused even when its value is whole, such as
  // 1.0. The message quotes the number itself, not just its kind.
  if (v->is_number_float()) {
    return Fail(Errorf("json: cannot unmarshal number {} into field {} of type int64", v->dump(),
                       key));
  }
  return Fail(KindError(*v, key, "int64"));
}

// Unlike the field readers, this refuses null as well, so a caller that tolerates null must test
// for it first.
Status RequireObject(const json& v, const char* what) {
  if (v.is_object()) return OK();
  return Fail(Errorf("json: cannot unmarshal {} into {}", v.type_name(), what));
}

// Decodes into a local record and moves it out only on success, so `*out` stays empty after a
// failure. Presence is kept apart from content: an absent or null key leaves the optional empty,
// while {} yields a record with default values.
template <typename T, typename F>
Status ReadRecord(const json& o, const char* key, std::optional<T>* out, F decode) {
  const json* v = Field(o, key);
  if (v == nullptr) return OK();
  MAVREL_RETURN_IF_ERROR(RequireObject(*v, key));
  T rec;
  MAVREL_RETURN_IF_ERROR(decode(*v, &rec));
  *out = std::move(rec);
  return OK();
}

// Has the signature ReadRecord expects of a decoder and relies on it having checked that `o` is an
// object.
Status DecodeMedia(const json& o, WeixinCDNMedia* m) {
  MAVREL_RETURN_IF_ERROR(ReadString(o, "encrypt_query_param", &m->encrypt_query_param));
  MAVREL_RETURN_IF_ERROR(ReadString(o, "aes_key", &m->aes_key));
  return ReadInt(o, "encrypt_type", &m->encrypt_type);
}

// Reads whichever sub-records are present without comparing them with `type`, so an item may carry
// a record that does not match its type, or none. A null list element fails here, because an item
// must be an object.
Status DecodeItem(const json& o, WeixinItem* item) {
  MAVREL_RETURN_IF_ERROR(RequireObject(o, "item"));
  MAVREL_RETURN_IF_ERROR(ReadInt(o, "type", &item->type));
  MAVREL_RETURN_IF_ERROR(ReadRecord(o, "text_item", &item->text_item,
                                    [](const json& v, WeixinTextItem* t) {
                                      return ReadString(v, "text", &t->text);
                                    }));
  MAVREL_RETURN_IF_ERROR(ReadRecord(o, "file_item", &item->file_item,
                                    [](const json& v, WeixinFileItem* f) -> Status {
                                      MAVREL_RETURN_IF_ERROR(ReadRecord(v, "media", &f->media, DecodeMedia));
                                      MAVREL_RETURN_IF_ERROR(ReadString(v, "file_name", &f->file_name));
                                      MAVREL_RETURN_IF_ERROR(ReadString(v, "md5", &f->md5));
                                      // The length travels as a string; a JSON number here fails
                                      // the whole item.
                                      return ReadString(v, "len", &f->len);
                                    }));
  MAVREL_RETURN_IF_ERROR(ReadRecord(o, "image_item", &item->image_item,
                                    [](const json& v, WeixinImageItem* i) -> Status {
                                      MAVREL_RETURN_IF_ERROR(ReadRecord(v, "media", &i->media, DecodeMedia));
                                      MAVREL_RETURN_IF_ERROR(ReadString(v, "aeskey", &i->aeskey));
                                      MAVREL_RETURN_IF_ERROR(ReadString(v, "url", &i->url));
                                      return ReadInt(v, "mid_size", &i->mid_size);
                                    }));
  MAVREL_RETURN_IF_ERROR(ReadRecord(o, "voice_item", &item->voice_item,
                                    [](const json& v, WeixinVoiceItem* i) -> Status {
                                      MAVREL_RETURN_IF_ERROR(ReadRecord(v, "media", &i->media, DecodeMedia));
                                      MAVREL_RETURN_IF_ERROR(ReadInt(v, "duration", &i->duration));
                                      MAVREL_RETURN_IF_ERROR(ReadInt(v, "voice_type", &i->voice_type));
                                      return ReadString(v, "text", &i->text);
                                    }));
  return ReadRecord(o, "video_item", &item->video_item,
                    [](const json& v, WeixinVideoItem* i) -> Status {
                      MAVREL_RETURN_IF_ERROR(ReadRecord(v, "media", &i->media, DecodeMedia));
                      MAVREL_RETURN_IF_ERROR(ReadRecord(v, "thumb_media", &i->thumb_media, DecodeMedia));
                      return ReadInt(v, "duration", &i->duration);
                    });
}

}  // namespace

// A null answer decodes to the zero record, as an empty object would.
Result<QRCodeResponse> DecodeQRCodeResponse(const json& v) {
  QRCodeResponse r;
  if (v.is_null()) return r;
  MAVREL_RETURN_IF_ERROR(RequireObject(v, "qrcode response"));
  MAVREL_RETURN_IF_ERROR(ReadInt(v, "ret", &r.ret));
  MAVREL_RETURN_IF_ERROR(ReadString(v, "qrcode", &r.qrcode));
  MAVREL_RETURN_IF_ERROR(ReadString(v, "qrcode_img_content", &r.qrcode_img_content));
  MAVREL_RETURN_IF_ERROR(ReadString(v, "errmsg", &r.errmsg));
  return r;
}

// A non-zero `ret` is not a decoding error. It is passed on with `errmsg`, and the caller has to
// check it.
Result<QRStatusResponse> DecodeQRStatusResponse(const json& v) {
  QRStatusResponse r;
  if (v.is_null()) return r;
  MAVREL_RETURN_IF_ERROR(RequireObject(v, "qrcode status response"));
  MAVREL_RETURN_IF_ERROR(ReadInt(v, "ret", &r.ret));
  MAVREL_RETURN_IF_ERROR(ReadString(v, "status", &r.status));
  MAVREL_RETURN_IF_ERROR(ReadString(v, "bot_token", &r.bot_token));
  MAVREL_RETURN_IF_ERROR(ReadString(v, "baseurl", &r.baseurl));
  MAVREL_RETURN_IF_ERROR(ReadString(v, "errmsg", &r.errmsg));
  return r;
}

Result<GetUpdatesResponse> DecodeGetUpdatesResponse(const json& v) {
  GetUpdatesResponse r;
  if (v.is_null()) return r;
  MAVREL_RETURN_IF_ERROR(RequireObject(v, "getupdates response"));
  MAVREL_RETURN_IF_ERROR(ReadInt(v, "ret", &r.ret));
  if (const json* msgs = Field(v, "msgs")) {
    // Only the outer kind is checked. The elements stay raw JSON, so one malformed message does
    // not cost the whole batch or the new `get_updates_buf`; a null or absent list leaves the
    // default empty array.
    if (!msgs->is_array()) return Fail(KindError(*msgs, "msgs", "[]message"));
    r.msgs = *msgs;
  }
  MAVREL_RETURN_IF_ERROR(ReadString(v, "get_updates_buf", &r.get_updates_buf));
  MAVREL_RETURN_IF_ERROR(ReadInt(v, "longpolling_timeout_ms", &r.longpolling_timeout_ms));
  MAVREL_RETURN_IF_ERROR(ReadInt(v, "errcode", &r.errcode));
  MAVREL_RETURN_IF_ERROR(ReadString(v, "errmsg", &r.errmsg));
  return r;
}

// Both `ret` and `errcode` are carried over as they came, so a successful decode does not mean
// that upload parameters were granted.
Result<GetUploadURLResponse> DecodeGetUploadURLResponse(const json& v) {
  GetUploadURLResponse r;
  if (v.is_null()) return r;
  MAVREL_RETURN_IF_ERROR(RequireObject(v, "getuploadurl response"));
  MAVREL_RETURN_IF_ERROR(ReadInt(v, "ret", &r.ret));
  MAVREL_RETURN_IF_ERROR(ReadInt(v, "errcode", &r.errcode));
  MAVREL_RETURN_IF_ERROR(ReadString(v, "errmsg", &r.errmsg));
  MAVREL_RETURN_IF_ERROR(ReadString(v, "upload_param", &r.upload_param));
  MAVREL_RETURN_IF_ERROR(ReadString(v, "thumb_upload_param", &r.thumb_upload_param));
  return r;
}

// Takes one element of the `msgs` array. Null is refused here, unlike in the answer decoders, and
// one bad item fails the whole message.
Result<WeixinMessage> DecodeWeixinMessage(const json& v) {
  WeixinMessage m;
  MAVREL_RETURN_IF_ERROR(RequireObject(v, "message"));
  MAVREL_RETURN_IF_ERROR(ReadString(v, "from_user_id", &m.from_user_id));
  MAVREL_RETURN_IF_ERROR(ReadString(v, "to_user_id", &m.to_user_id));
  MAVREL_RETURN_IF_ERROR(ReadInt(v, "message_type", &m.message_type));
  MAVREL_RETURN_IF_ERROR(ReadInt(v, "message_state", &m.message_state));
  MAVREL_RETURN_IF_ERROR(ReadString(v, "context_token", &m.context_token));
  MAVREL_RETURN_IF_ERROR(ReadString(v, "client_id", &m.client_id));
  MAVREL_RETURN_IF_ERROR(ReadString(v, "group_id", &m.group_id));
  MAVREL_RETURN_IF_ERROR(ReadInt(v, "create_time_ms", &m.create_time_ms));
  if (const json* items = Field(v, "item_list")) {
    if (!items->is_array()) return Fail(KindError(*items, "item_list", "[]item"));
    for (const json& e : *items) {
      WeixinItem item;
      MAVREL_RETURN_IF_ERROR(DecodeItem(e, &item));
      m.item_list.push_back(std::move(item));
    }
  }
  return m;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output.
ordered_json QRCodeResponseToJSON(const QRCodeResponse& r) {
  ordered_json o;
  o["ret"] = r.ret;
  o["qrcode"] = r.qrcode;
  o["qrcode_img_content"] = r.qrcode_img_content;
  o["errmsg"] = r.errmsg;
  return o;
}

// Writes its fields even when they are empty or zero; leaving out absent media is up to the
// caller.
ordered_json CDNMediaToJSON(const WeixinCDNMedia& m) {
  ordered_json o;
  o["encrypt_query_param"] = m.encrypt_query_param;
  o["aes_key"] = m.aes_key;
  o["encrypt_type"] = m.encrypt_type;
  return o;
}

// Chooses sub-records by presence, not by `type`, mirroring DecodeItem, so a decoded item encodes
// back with the same set of records.
ordered_json ItemToJSON(const WeixinItem& item) {
  ordered_json o;
  o["type"] = item.type;
  // The doubled braces build an object with one pair, {"text": ...}, not an array.
  if (item.text_item) o["text_item"] = ordered_json{{"text", item.text_item->text}};
  // Omits the key when the media is absent instead of writing null.
  auto media = [](ordered_json& dst, const char* key, const std::optional<WeixinCDNMedia>& m) {
    if (m) dst[key] = CDNMediaToJSON(*m);
  };
  if (item.file_item) {
    ordered_json f;
    media(f, "media", item.file_item->media);
    f["file_name"] = item.file_item->file_name;
    f["md5"] = item.file_item->md5;
    f["len"] = item.file_item->len;
    o["file_item"] = std::move(f);
  }
  if (item.image_item) {
    ordered_json i;
    media(i, "media", item.image_item->media);
    i["aeskey"] = item.image_item->aeskey;
    i["url"] = item.image_item->url;
    i["mid_size"] = item.image_item->mid_size;
    o["image_item"] = std::move(i);
  }
  if (item.voice_item) {
    ordered_json v;
    media(v, "media", item.voice_item->media);
    v["duration"] = item.voice_item->duration;
    v["voice_type"] = item.voice_item->voice_type;
    v["text"] = item.voice_item->text;
    o["voice_item"] = std::move(v);
  }
  if (item.video_item) {
    ordered_json v;
    media(v, "media", item.video_item->media);
    media(v, "thumb_media", item.video_item->thumb_media);
    v["duration"] = item.video_item->duration;
    o["video_item"] = std::move(v);
  }
  return o;
}

ordered_json MessageToJSON(const WeixinMessage& m) {
  ordered_json o;
  o["from_user_id"] = m.from_user_id;
  o["to_user_id"] = m.to_user_id;
  o["message_type"] = m.message_type;
  o["message_state"] = m.message_state;
  o["context_token"] = m.context_token;
  o["client_id"] = m.client_id;
  o["group_id"] = m.group_id;
  o["create_time_ms"] = m.create_time_ms;
  // Starts as an explicit array because a default-constructed value is null: a message without
  // items must give [] and not null.
  ordered_json items = ordered_json::array();
  for (const auto& item : m.item_list) items.push_back(ItemToJSON(item));
  o["item_list"] = std::move(items);
  return o;
}

}  // namespace mavrel::plugins::wechat
