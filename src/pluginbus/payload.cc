/*
 * Pulls typed fields out of a JSON object one key at a time. Each typed Read looks its key up
 * through Find, checks the JSON type and writes the output only on success, so a missing or null
 * key leaves the caller's default in place. The reader holds one status: the first failure is kept
 * and turns later Reads into no-ops, which lets a DecodeFields function list its Reads without
 * checking each one. Fields read before the failure stay written, so a record is only complete if
 * status() is OK at the end.
 */
#include "src/pluginbus/payload.h"

#include <cmath>
#include <limits>

namespace mavrel::pluginbus {

using nlohmann::json;

namespace {

std::string PayloadTypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

// Folds only A to Z, so bytes of non-ASCII characters must match exactly and the result does not
// depend on the locale.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// A payload of another type fails here, before any key is read; Find then returns nullptr and the
// Reads leave their outputs alone.
FieldReader::FieldReader(const json& object) : object_(object) {
  if (!object_.is_object()) {
    status_ = mavrel::Fail(Errorf("cannot unmarshal {} into an object", PayloadTypeName(object_)));
  }
}

const json* FieldReader::Find(std::string_view key) const {
  if (!object_.is_object()) return nullptr;
  const json* found = nullptr;
  // An exact match ends the search even if its value is null: with {"Limit": 5, "limit": null},
  // looking up "limit" yields nullptr, not 5.
  if (auto it = object_.find(key); it != object_.end()) {
    found = &*it;
  } else {
    // Several keys may differ only in case; the first in the object's iteration order wins.
    for (auto it2 = object_.begin(); it2 != object_.end(); ++it2) {
      if (EqualFold(it2.key(), key)) {
        found = &it2.value();
        break;
      }
    }
  }
  if (found == nullptr || found->is_null()) return nullptr;
  return found;
}

void FieldReader::Fail(std::string_view key, std::string_view reason) {
  // Keeping the first failure means the error names the field that actually stopped the decoding.
  if (!status_) return;
  status_ = mavrel::Fail(Errorf("field {}: {}", key, reason));
}

namespace {

std::string WrongType(const json& v, std::string_view want) {
  return fmt::format("cannot unmarshal {} into a value of type {}", PayloadTypeName(v), want);
}

// A whole number within the range of T, or nullopt.
template <typename T>
std::optional<T> WholeNumber(const json& v) {
  // Unsigned values are compared as uint64_t, because one above the int64_t maximum would turn
  // negative if read as signed and could slip past the range check.
  if (v.is_number_integer() || v.is_number_unsigned()) {
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
      return static_cast<T>(u);
    }
    int64_t i = v.get<int64_t>();
    if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        i > static_cast<int64_t>(std::numeric_limits<T>::max())) {
      return std::nullopt;
    }
    return static_cast<T>(i);
  }
  // Floating-point input counts when it is whole: 3.0 gives 3, 3.5 gives nullopt. Negating the
  // minimum gives the exclusive upper bound, so for int32_t 2147483647.0 passes and 2147483648.0
  // does not.
  double d = v.get<double>();
  if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
  // 2^63 is not representable as int64; compare in double against bounds that are.
  if (d < static_cast<double>(std::numeric_limits<T>::min()) ||
      d >= -static_cast<double>(std::numeric_limits<T>::min())) {
    return std::nullopt;
  }
  return static_cast<T>(d);
}

}  // namespace

void FieldReader::Read(std::string_view key, std::string* out) {
  const json* v = Find(key);
  if (v == nullptr || !status_) return;
  if (!v->is_string()) return Fail(key, WrongType(*v, "string"));
  *out = v->get<std::string>();
}

void FieldReader::Read(std::string_view key, bool* out) {
  const json* v = Find(key);
  if (v == nullptr || !status_) return;
  if (!v->is_boolean()) return Fail(key, WrongType(*v, "bool"));
  *out = v->get<bool>();
}

void FieldReader::Read(std::string_view key, int64_t* out) {
  const json* v = Find(key);
  if (v == nullptr || !status_) return;
  if (!v->is_number()) return Fail(key, WrongType(*v, "int64"));
  auto n = WholeNumber<int64_t>(*v);
  if (!n) return Fail(key, "cannot unmarshal number " + v->dump() + " into a value of type int64");
  *out = *n;
}

void FieldReader::Read(std::string_view key, int* out) {
  const json* v = Find(key);
  if (v == nullptr || !status_) return;
  if (!v->is_number()) return Fail(key, WrongType(*v, "int"));
  // The range is that of int32_t, whatever the width of int.
  auto n = WholeNumber<int32_t>(*v);
  if (!n) return Fail(key, "cannot unmarshal number " + v->dump() + " into a value of type int");
  *out = *n;
}

void FieldReader::Read(std::string_view key, double* out) {
  const json* v = Find(key);
  if (v == nullptr || !status_) return;
  if (!v->is_number()) return Fail(key, WrongType(*v, "float64"));
  *out = v->get<double>();
}

void FieldReader::Read(std::string_view key, std::vector<std::string>* out) {
  const json* v = Find(key);
  if (v == nullptr || !status_) return;
  if (!v->is_array()) return Fail(key, WrongType(*v, "[]string"));
  // Collected apart so that a bad element, as in ["a", 1], leaves the caller's list unchanged
  // instead of half filled.
  std::vector<std::string> items;
  for (const auto& item : *v) {
    if (!item.is_string()) return Fail(key, WrongType(item, "string"));
    items.push_back(item.get<std::string>());
  }
  *out = std::move(items);
}

void FieldReader::Read(std::string_view key, std::map<std::string, std::string>* out) {
  const json* v = Find(key);
  if (v == nullptr || !status_) return;
  if (!v->is_object()) return Fail(key, WrongType(*v, "map[string]string"));
  std::map<std::string, std::string> items;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it.value().is_string()) return Fail(key, WrongType(it.value(), "string"));
    items[it.key()] = it.value().get<std::string>();
  }
  *out = std::move(items);
}

void FieldReader::Read(std::string_view key, json* out) {
  if (!status_ || !object_.is_object()) return;
  // Find reports null as missing, so the exact key is taken directly to let a null value through.
  if (auto it = object_.find(key); it != object_.end()) {
    *out = *it;
    return;
  }
  if (const json* v = Find(key)) *out = *v;
}

void FieldReader::Read(std::string_view key, std::optional<std::string>* out) {
  // Without this check an absent key would set the optional to an empty string instead of leaving
  // it as it was.
  if (Find(key) == nullptr) return;
  std::string v;
  Read(key, &v);
  if (status_) *out = std::move(v);
}

void FieldReader::Read(std::string_view key, std::optional<bool>* out) {
  if (Find(key) == nullptr) return;
  bool v = false;
  Read(key, &v);
  if (status_) *out = v;
}

void FieldReader::Read(std::string_view key, std::optional<int64_t>* out) {
  if (Find(key) == nullptr) return;
  int64_t v = 0;
  Read(key, &v);
  // The status check keeps the placeholder 0 out of the field when this Read, or an earlier one,
  // has failed.
  if (status_) *out = v;
}

void FieldReader::Read(std::string_view key, std::optional<double>* out) {
  if (Find(key) == nullptr) return;
  double v = 0;
  Read(key, &v);
  if (status_) *out = v;
}

}  // namespace mavrel::pluginbus
