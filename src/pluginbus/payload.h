// Decoding an envelope's loose params (or result) into a typed record.
//
// A record type T opts in with a free function found by argument-dependent lookup:
//
//   struct SendParams { std::string text; int64_t limit = 0; std::vector<std::string> tags; };
//   void DecodeFields(pluginbus::FieldReader& r, SendParams* p) {
//     r.Read("text", &p->text);
//     r.Read("limit", &p->limit);
//     r.Read("tags", &p->tags);
//   }
//   SendParams p;
//   MAVREL_RETURN_IF_ERROR(pluginbus::DecodeEnvelopePayload(env.params, &p));
//
// Rules: an absent payload (or JSON null) leaves the record untouched and succeeds, so absent
// params mean all defaults; a key missing or null keeps the field's value; a key is looked up
// exactly, then without regard to ASCII letter case; unknown keys are ignored; a value of the
// wrong JSON type, or a number with a fraction (or out of range) for an integer field, fails
// with "decode payload: <reason>". Thread-safe (pure).
#ifndef MAVREL_PLUGINBUS_PAYLOAD_H_
#define MAVREL_PLUGINBUS_PAYLOAD_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/error.h"

namespace mavrel::pluginbus {

class FieldReader {
 public:
  // `object` must outlive the reader. A payload that is not an object makes the first Read
  // (and status()) fail.
  explicit FieldReader(const nlohmann::json& object);

  void Read(std::string_view key, std::string* out);
  void Read(std::string_view key, bool* out);
  void Read(std::string_view key, int64_t* out);
  void Read(std::string_view key, int* out);
  void Read(std::string_view key, double* out);
  void Read(std::string_view key, std::vector<std::string>* out);
  void Read(std::string_view key, std::map<std::string, std::string>* out);
  // Any JSON value, taken as it is (null included when the key is present).
  void Read(std::string_view key, nlohmann::json* out);
  // Optional fields: set when the key is present and not null.
  void Read(std::string_view key, std::optional<std::string>* out);
  void Read(std::string_view key, std::optional<bool>* out);
  void Read(std::string_view key, std::optional<int64_t>* out);
  void Read(std::string_view key, std::optional<double>* out);

  // The value under `key` (exact, then case-insensitive), or nullptr when missing or null.
  const nlohmann::json* Find(std::string_view key) const;
  // Records a failure for a field (only the first failure is kept).
  void Fail(std::string_view key, std::string_view reason);

  // OK, or the first failure (without the "decode payload: " prefix).
  const Status& status() const { return status_; }

 private:
  const nlohmann::json& object_;
  Status status_;
};

// Decodes `payload` into `target` (see the file comment).
template <typename T>
Status DecodeEnvelopePayload(const std::optional<nlohmann::json>& payload, T* target) {
  if (!payload.has_value() || payload->is_null()) return OK();
  FieldReader reader(*payload);
  if (reader.status()) DecodeFields(reader, target);
  if (!reader.status()) return Fail(Wrap(reader.status().error(), "decode payload"));
  return OK();
}

}  // namespace mavrel::pluginbus

#endif  // MAVREL_PLUGINBUS_PAYLOAD_H_
