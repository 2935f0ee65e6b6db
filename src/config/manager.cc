/*
 * Serves settings by key, layering a stored row over a default held in memory, over the caller's
 * fallback. The getters share one look-up that tries the cache, then reads and decodes the row,
 * remembers the outcome and hands the value to a conversion. Writes go to the store first and
 * update the cache after it succeeds. One shared mutex guards the defaults, the cache and a write
 * epoch, and it is released around store calls. A read notes the epoch before it goes to the
 * table, so a result overtaken by a write is not cached.
 */
#include "src/config/manager.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

#include "src/base/gofmt.h"
#include "src/base/json.h"
#include "src/secret/cipher.h"
#include "src/secret/vault.h"

namespace mavrel::config {

namespace {

// The result is a view into the caller's text, so that text must outlive it. A text of blanks
// alone comes back empty.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Only `s` is folded, so `lower` must already be in lower case.
bool EqualsLower(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // The cast matters because std::tolower is undefined for a negative char, which bytes above
    // 127 may be.
    if (std::tolower(static_cast<unsigned char>(s[i])) != lower[i]) return false;
  }
  return true;
}

// Leading blanks, then an optional sign; returns the rest and whether the sign was '-'.
std::string_view SkipBlanksAndSign(std::string_view s, bool* negative) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  *negative = false;
  // One sign at most is taken: "+-5" leaves "-5", which both scanners then refuse because it does
  // not start with a digit.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    *negative = s.front() == '-';
    s.remove_prefix(1);
  }
  return s;
}

// A text is scanned for a decimal integer; whatever follows the digits is ignored.
std::optional<int64_t> ScanInt(std::string_view s) {
  bool negative = false;
  s = SkipBlanksAndSign(s, &negative);
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  // Text without leading digits, such as "abc" or a lone "-", is no number rather than zero.
  if (n == 0) return std::nullopt;
  // Parse the magnitude as unsigned so that the most negative value still fits.
  uint64_t mag = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + n, mag);
  // More digits than 64 unsigned bits can hold end here, so an oversized number is refused instead
  // of wrapping.
  if (ec != std::errc()) return std::nullopt;
  if (negative) {
    // The negative side reaches one further than the positive: a magnitude of 2^63 is accepted
    // here and refused below.
    if (mag > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return std::nullopt;
    // Unsigned subtraction wraps without overflow: for "-5", 0 - 5 is 2^64 - 5, which converts to
    // -5. Negating a signed 2^63 would not be possible.
    return static_cast<int64_t>(0 - mag);
  }
  if (mag > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(mag);
}

// A text is scanned for a decimal floating-point number (digits, point, exponent); whatever
// follows is ignored. Infinities, NaN and hexadecimal forms are not accepted.
std::optional<double> ScanFloat(std::string_view s) {
  bool negative = false;
  s = SkipBlanksAndSign(s, &negative);
  if (s.empty()) return std::nullopt;
  // from_chars would itself accept "inf", "nan" and a further minus sign, so the first characters
  // are checked before it runs. ".5" passes, a lone "." does not.
  if (!(std::isdigit(static_cast<unsigned char>(s.front())) ||
        (s.front() == '.' && s.size() > 1 && std::isdigit(static_cast<unsigned char>(s[1]))))) {
    return std::nullopt;
  }
  double v = 0;
  // The longest valid prefix is read: "1.5e3ms" gives 1500. A number beyond the range of double,
  // such as "1e999", is an error and gives nothing.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc()) return std::nullopt;
  return negative ? -v : v;
}

// The first NaN or infinity inside `v`: such values have no JSON form.
std::optional<double> FirstNonFinite(const nlohmann::json& v) {
  if (v.is_number_float() && !std::isfinite(v.get<double>())) return v.get<double>();
  if (v.is_structured()) {
    // For an object this visits the member values. The search is depth first and stops at the
    // first hit, which WriteRow quotes in its error.
    for (const auto& e : v) {
      if (auto f = FirstNonFinite(e)) return f;
    }
  }
  return std::nullopt;
}

}  // namespace

// Goes by the JSON kind and not by the numeric value: 3 is "integer" but 3.0 is "number". Null,
// lists and objects are all "json".
std::string InferType(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      return "boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer";
    case nlohmann::json::value_t::number_float:
      return "number";
    case nlohmann::json::value_t::string:
      return "string";
    default:
      return "json";
  }
}

// Turns 3.0 into 3 at any depth, while 2.5, 1e300 and unsigned values above the int64 maximum stay
// as they are. Stored settings thus compare equal however a whole number was written.
nlohmann::json NormalizeJSON(nlohmann::json v) {
  // The parser reads positive integers as unsigned; keep one integer kind where it fits.
  if (v.is_number_unsigned() &&
      v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return nlohmann::json(static_cast<int64_t>(v.get<uint64_t>()));
  }
  if (v.is_number_float()) {
    double f = v.get<double>();
    // 2^63 itself is outside int64; every double below it and at or above -2^63 fits.
    if (!std::isnan(f) && std::trunc(f) == f && f >= -9223372036854775808.0 &&
        f < 9223372036854775808.0) {
      return nlohmann::json(static_cast<int64_t>(f));
    }
    return v;
  }
  if (v.is_object() || v.is_array()) {
    for (auto& e : v) e = NormalizeJSON(std::move(e));
  }
  return v;
}

// Undoes the wrapping done by WriteRow: {"v": 5.0} gives 5, {"a": 1} gives the whole object, and
// the bare text hello gives the string "hello". Sealed text must be opened before it comes here.
nlohmann::json DecodeStoredValue(const StoredValue& column) {
  if (!column.has_value()) return nullptr;
  auto parsed = mavrel::json::Parse(*column);
  if (!parsed) return nlohmann::json(*column);
  nlohmann::json doc = std::move(*parsed);
  if (doc.is_object()) {
    auto it = doc.find("v");
    if (it != doc.end()) return NormalizeJSON(std::move(*it));
  }
  return NormalizeJSON(std::move(doc));
}

// Numbers are true when not zero, but text must be one of the listed words: the number 2 is true,
// while the text "2" gives the fallback. Blanks around the word and its case do not matter.
bool ToBool(const nlohmann::json& v, bool fallback) {
  switch (v.type()) {
    case nlohmann::json::value_t::boolean:
      return v.get<bool>();
    case nlohmann::json::value_t::number_integer:
      return v.get<int64_t>() != 0;
    case nlohmann::json::value_t::number_unsigned:
      return v.get<uint64_t>() != 0;
    case nlohmann::json::value_t::number_float:
      return v.get<double>() != 0;
    case nlohmann::json::value_t::string: {
      std::string_view s = TrimSpace(v.get_ref<const std::string&>());
      if (EqualsLower(s, "true") || s == "1" || EqualsLower(s, "yes")) return true;
      if (EqualsLower(s, "false") || s == "0" || EqualsLower(s, "no")) return false;
      return fallback;
    }
    default:
      return fallback;
  }
}

// Fractions are cut toward zero, so 2.9 gives 2 and -2.9 gives -2. Text keeps its leading digits:
// "3.7" gives 3 and "1e3" gives 1. Booleans, null, lists and objects give the fallback.
int64_t ToInt(const nlohmann::json& v, int64_t fallback) {
  switch (v.type()) {
    case nlohmann::json::value_t::number_integer:
      return v.get<int64_t>();
    case nlohmann::json::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return fallback;
      return static_cast<int64_t>(u);
    }
    case nlohmann::json::value_t::number_float: {
      double f = std::trunc(v.get<double>());
      // Out of range (or NaN) has no integer value; converting it would be undefined.
      if (!(f >= -9223372036854775808.0 && f < 9223372036854775808.0)) return fallback;
      return static_cast<int64_t>(f);
    }
    case nlohmann::json::value_t::string:
      return ScanInt(v.get_ref<const std::string&>()).value_or(fallback);
    default:
      return fallback;
  }
}

// Integers beyond 2^53 may be rounded, since a double cannot hold each of them exactly.
double ToFloat(const nlohmann::json& v, double fallback) {
  switch (v.type()) {
    case nlohmann::json::value_t::number_integer:
      return static_cast<double>(v.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return static_cast<double>(v.get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return v.get<double>();
    case nlohmann::json::value_t::string:
      return ScanFloat(v.get_ref<const std::string&>()).value_or(fallback);
    default:
      return fallback;
  }
}

// A string is returned as it stands, without JSON quotes. Null gives the fallback, so a stored
// null reads like a missing text.
std::string ToStr(const nlohmann::json& v, std::string_view fallback) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return std::string(fallback);
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return gofmt::FormatFloatV(v.get<double>());
    default:
      // Objects and lists: their compact JSON text.
      return mavrel::json::Marshal(v);
  }
}

Manager::Manager(std::unique_ptr<Store> store, const secret::Cipher* cipher,
                 ManagerOptions options)
    : store_(std::move(store)),
      cipher_(cipher),
      clock_(options.clock != nullptr ? options.clock : Clock::Real()),
      log_(options.logger.has_value() ? *options.logger : logging::Component("config")) {}

// The lock is held for the whole table, so a copy taken by Defaults sees all of it or none. The
// cache needs no clearing: a cached absence holds no default, and LookUp fetches the default at
// the time of the read.
Status Manager::RegisterDefaults(const Context& ctx, std::string_view module,
                                 const DefaultMap& defaults) {
  {
    std::unique_lock lock(mu_);
    for (const auto& [key, def] : defaults) {
      ConfigDefault entry = def;
      if (entry.value_type.empty()) entry.value_type = InferType(entry.value);
      defaults_.insert_or_assign(key, std::move(entry));
    }
  }
  log_.Debug("config.defaults.registered", {{"module", module}, {"count", defaults.size()}});
  return OK();
}

// Order matters because a later registration replaces an earlier one. The first error ends the
// sequence and leaves the tables before it registered.
Status Manager::RegisterAllDefaults(const Context& ctx, std::string_view mavrel_dir,
                                    const BootstrapDefaults* bootstrap) {
  MAVREL_RETURN_IF_ERROR(RegisterDefaults(ctx, "brain", BrainDefaults()));
  MAVREL_RETURN_IF_ERROR(RegisterDefaults(ctx, "memory", MemoryDefaults()));
  MAVREL_RETURN_IF_ERROR(RegisterDefaults(ctx, "vector_store", VectorStoreDefaults()));
  MAVREL_RETURN_IF_ERROR(RegisterDefaults(ctx, "tools", ToolsDefaults(mavrel_dir)));
  MAVREL_RETURN_IF_ERROR(RegisterDefaults(ctx, "llm", LLMDefaults()));
  MAVREL_RETURN_IF_ERROR(RegisterDefaults(ctx, "spine", SpineDefaults()));
  MAVREL_RETURN_IF_ERROR(RegisterDefaults(ctx, "skill", SkillDefaults()));
  MAVREL_RETURN_IF_ERROR(RegisterDefaults(ctx, "hook", HookDefaults()));
  MAVREL_RETURN_IF_ERROR(RegisterDefaults(ctx, "mcp", MCPDefaults()));
  MAVREL_RETURN_IF_ERROR(RegisterDefaults(ctx, "applications", ApplicationDefaults()));
  // Derived values come last so that they win over the module tables for the same key.
  if (bootstrap != nullptr) {
    DefaultMap derived = BootstrapDerivedDefaults(*bootstrap);
    if (!derived.empty()) {
      MAVREL_RETURN_IF_ERROR(RegisterDefaults(ctx, "bootstrap", derived));
    }
  }
  return OK();
}

// Keeps three outcomes apart: a row, no row, and a failure. An empty Read means failure, because
// that is the default kind. The caller must not hold the lock, so that a slow store does not block
// writers.
Manager::Read Manager::ReadDB(const Context& ctx, std::string_view key) {
  if (ctx.Done()) return {};
  auto row = store_->Load(ctx, key);
  if (!row) return {};
  if (!row->has_value()) return {.kind = Read::kNoRow};
  // A row whose column is NULL is still a row: it decodes to JSON null and hides the registered
  // default.
  const StoredValue& column = **row;
  if (column.has_value() && secret::Cipher::IsSealedDocument(*column)) {
    // Without a cipher a sealed row counts as a failed read, so its sealed text is not returned
    // and nothing is cached.
    if (cipher_ == nullptr) return {};
    auto plain = cipher_->OpenDocument(*column);
    if (!plain) {
      // A sealed value that does not open is not shown: it reads as no stored value.
      log_.Warn("config.secret.unreadable", {{"key", key}, {"error", plain.error()}});
      return {};
    }
    return {.kind = Read::kRow, .value = DecodeStoredValue(StoredValue(std::move(*plain)))};
  }
  return {.kind = Read::kRow, .value = DecodeStoredValue(column)};
}

// Without `read_epoch` the call records a write and advances the epoch; with it, the call records
// a read and may be refused. The entry expires 300 s from now, and at exactly 300 s it is already
// stale.
void Manager::CacheSet(std::string_view key, std::optional<nlohmann::json> value,
                       std::optional<uint64_t> read_epoch) {
  auto expires = clock_->SteadyNow() + kCacheTTL;
  std::unique_lock lock(mu_);
  if (read_epoch.has_value()) {
    // If a read began at epoch 7 and a Set has since made it 8, the result is dropped. The epoch
    // covers all keys, so a write to another key also drops it, at the cost of one more table
    // read.
    if (*read_epoch != write_epoch_) return;
  } else {
    ++write_epoch_;
  }
  auto it = cache_.find(key);
  // The old entry must go first: emplace does not replace an existing key, and an old absence
  // would leave its place in the list behind.
  if (it != cache_.end()) EraseLocked(it);
  // Tested after the epoch has moved and the old entry is gone, so a write to an uncached key
  // still takes effect on both.
  if (!Cacheable(key)) return;
  std::optional<std::list<std::string>::iterator> slot;
  if (!value.has_value() && !defaults_.contains(key)) {
    // With 256 absences held, the next one pushes out the front of the list. Age counts from
    // insertion, and a cache hit does not renew it.
    if (unregistered_absences_.size() >= kMaxUnregisteredAbsences) {
      auto oldest = cache_.find(unregistered_absences_.front());
      if (oldest != cache_.end()) EraseLocked(oldest);
    }
    // List iterators stay valid while other elements come and go, which lets the cache entry keep
    // this one for its own removal.
    slot = unregistered_absences_.insert(unregistered_absences_.end(), std::string(key));
  }
  cache_.emplace(std::string(key), CacheEntry{std::move(value), expires, slot});
}

void Manager::EraseLocked(CacheMap::iterator it) {
  // The list element goes first, because erasing the cache entry destroys the iterator that finds
  // it.
  if (it->second.absence_slot) unregistered_absences_.erase(*it->second.absence_slot);
  cache_.erase(it);
}

bool Manager::Cacheable(std::string_view key) {
  // Vault entries are written by the vault itself, next to this manager: they are never served
  // from memory, so a secret the vault stores is seen at the next look-up.
  return !key.starts_with(secret::kVaultKeyPrefix);
}

void Manager::CacheRead(std::string_view key, const Read& read, uint64_t epoch) {
  // A row and a certain absence of one are remembered alike. Every write of the runtime goes
  // through Set, Unset or Invalidate (the reset through InvalidateAll), which drop the entry at
  // once; a row written by hand or by another process is seen when the entry expires, as a
  // changed row is. A failed or cancelled read says nothing about the row and is not kept.
  if (read.kind == Read::kFailed || !Cacheable(key)) return;
  CacheSet(key, read.kind == Read::kRow ? std::optional<nlohmann::json>(read.value) : std::nullopt,
           epoch);
}

// Explicit reads always go to the table.
template <typename Fn>
auto Manager::LookUpStored(const Context& ctx, std::string_view key, Fn&& fn) {
  // The epoch must be taken before the table is read. Taken afterwards, it could match even though
  // a write had overtaken the value just read.
  uint64_t epoch = 0;
  {
    std::shared_lock lock(mu_);
    epoch = write_epoch_;
  }
  Read read = ReadDB(ctx, key);
  CacheRead(key, read, epoch);
  std::optional<nlohmann::json> stored;
  // A failed read and a missing row both reach `fn` as nullopt. The value is a local copy, so `fn`
  // runs here without the lock.
  if (read.kind == Read::kRow) stored = std::move(read.value);
  return fn(stored);
}

template <typename Fn>
auto Manager::LookUpCached(const Context& ctx, std::string_view key, Fn&& fn) {
  auto now = clock_->SteadyNow();
  uint64_t epoch = 0;
  {
    std::shared_lock lock(mu_);
    auto it = cache_.find(key);
    if (it != cache_.end() && now < it->second.expires_at) {
      // On a hit `fn` runs under the read lock and gets a pointer into the cache. It must copy
      // what it keeps and must not call a method that takes the lock, as the mutex is not
      // recursive.
      return fn(it->second.value ? &*it->second.value : nullptr);
    }
    epoch = write_epoch_;
  }
  Read read = ReadDB(ctx, key);
  CacheRead(key, read, epoch);
  return fn(read.kind == Read::kRow ? &read.value : nullptr);
}

// Differs from LookUpCached in turning an absence into the registered default. A failed read ends
// in the default too, so the getters report no errors.
template <typename Fn>
auto Manager::LookUp(const Context& ctx, std::string_view key, Fn&& fn) {
  // Under the read lock: the registered default of the key, or nullptr.
  auto default_of = [this](std::string_view k) -> const nlohmann::json* {
    auto it = defaults_.find(k);
    return it != defaults_.end() ? &it->second.value : nullptr;
  };
  auto now = clock_->SteadyNow();
  uint64_t epoch = 0;
  {
    std::shared_lock lock(mu_);
    auto it = cache_.find(key);
    if (it != cache_.end() && now < it->second.expires_at) {
      return fn(it->second.value ? &*it->second.value : default_of(key));
    }
    epoch = write_epoch_;
  }
  Read read = ReadDB(ctx, key);
  CacheRead(key, read, epoch);
  // A stored null still gives a non-null pointer, so the registered default is not consulted; the
  // typed getters then return the caller's fallback.
  if (read.kind == Read::kRow) return fn(&read.value);
  // The lock is taken again because the pointer into the defaults must stay valid while `fn` uses
  // it.
  std::shared_lock lock(mu_);
  return fn(default_of(key));
}

nlohmann::json Manager::Get(const Context& ctx, std::string_view key,
                            const nlohmann::json& fallback) {
  return LookUp(ctx, key, [&](const nlohmann::json* v) { return v != nullptr ? *v : fallback; });
}

bool Manager::GetBool(const Context& ctx, std::string_view key, bool fallback) {
  return LookUp(ctx, key, [&](const nlohmann::json* v) {
    return v != nullptr ? ToBool(*v, fallback) : fallback;
  });
}

// The caller's fallback also serves a value that does not convert: a stored "abc" gives
// `fallback`, not the registered default.
int64_t Manager::GetInt(const Context& ctx, std::string_view key, int64_t fallback) {
  return LookUp(ctx, key, [&](const nlohmann::json* v) {
    return v != nullptr ? ToInt(*v, fallback) : fallback;
  });
}

double Manager::GetFloat(const Context& ctx, std::string_view key, double fallback) {
  return LookUp(ctx, key, [&](const nlohmann::json* v) {
    return v != nullptr ? ToFloat(*v, fallback) : fallback;
  });
}

std::string Manager::GetString(const Context& ctx, std::string_view key,
                               std::string_view fallback) {
  return LookUp(ctx, key, [&](const nlohmann::json* v) {
    return v != nullptr ? ToStr(*v, fallback) : std::string(fallback);
  });
}

std::optional<nlohmann::json> Manager::GetExplicitOK(const Context& ctx, std::string_view key) {
  return LookUpStored(ctx, key, [](const std::optional<nlohmann::json>& v) { return v; });
}

nlohmann::json Manager::GetExplicit(const Context& ctx, std::string_view key,
                                    const nlohmann::json& fallback) {
  return LookUpStored(ctx, key,
                      [&](const std::optional<nlohmann::json>& v) { return v ? *v : fallback; });
}

std::optional<nlohmann::json> Manager::GetStoredOK(const Context& ctx, std::string_view key) {
  return LookUpCached(ctx, key, [](const nlohmann::json* v) {
    return v != nullptr ? std::optional<nlohmann::json>(*v) : std::nullopt;
  });
}

Status Manager::Set(const Context& ctx, std::string_view key, const nlohmann::json& value,
                    std::string_view module) {
  // IsSecret releases its read lock before WriteRow starts, which matters because WriteRow later
  // takes the same mutex for writing.
  return WriteRow(ctx, key, value, module, IsSecret(key));
}

Status Manager::SetSealed(const Context& ctx, std::string_view key, const nlohmann::json& value,
                          std::string_view module) {
  return WriteRow(ctx, key, value, module, true);
}

// Checks, seals and stores in that order, so a failure at any step returns before the cache is
// touched and readers keep the earlier value.
Status Manager::WriteRow(const Context& ctx, std::string_view key, const nlohmann::json& value,
                         std::string_view module, bool secret) {
  StoredRow row;
  row.key = std::string(key);
  row.value_type = InferType(value);
  if (auto bad = FirstNonFinite(value)) {
    return Fail(
        Errorf("marshal config value: json: unsupported value: {}", gofmt::FormatFloatV(*bad)));
  }
  nlohmann::json doc = nlohmann::json::object();
  // The wrapper keeps a value that itself has a "v" member intact: {"v": 1} is stored as {"v":
  // {"v": 1}} and decodes back to {"v": 1}.
  doc["v"] = value;
  std::string text = mavrel::json::Marshal(doc);
  row.module = std::string(module);
  row.is_secret = secret;
  if (row.is_secret) {
    // A secret is refused rather than stored in plain form when there is nothing to seal it with.
    if (cipher_ == nullptr) {
      return Fail(Errorf("save config {}: no cipher for secret values", key));
    }
    auto sealed = cipher_->SealDocument(text);
    if (!sealed) return Fail(Wrapf(sealed.error(), "save config {}", key));
    row.value = std::move(*sealed);
  } else {
    row.value = std::move(text);
  }
  row.updated_at = clock_->Now();
  if (ctx.Done()) return Fail(Wrapf(*ctx.Err(), "save config {}", key));
  auto st = store_->Upsert(ctx, row);
  if (!st) return Fail(Wrapf(st.error(), "save config {}", key));
  // Comes after the store has accepted the row. A reader that fetched the old row and cached it in
  // between is overwritten here, and one that finishes later fails the epoch test.
  CacheSet(key, value);
  return OK();
}

Status Manager::Unset(const Context& ctx, std::string_view key) {
  if (ctx.Done()) return Fail(Wrapf(*ctx.Err(), "delete config {}", key));
  auto st = store_->Delete(ctx, key);
  if (!st) return Fail(Wrapf(st.error(), "delete config {}", key));
  // Records the absence instead of just dropping the entry, so the next getter reaches the default
  // without a table read, unless the key is one that is not cached.
  CacheSet(key, std::nullopt);
  return OK();
}

void Manager::Invalidate(std::string_view key) {
  std::unique_lock lock(mu_);
  // Advanced even when nothing is cached, because a read under way may already hold the old row
  // and would otherwise store it.
  ++write_epoch_;
  auto it = cache_.find(key);
  if (it != cache_.end()) EraseLocked(it);
}

void Manager::InvalidateAll() {
  std::unique_lock lock(mu_);
  ++write_epoch_;
  // Both containers are cleared under one lock, since cache entries hold iterators into the list.
  cache_.clear();
  unregistered_absences_.clear();
}

DefaultMap Manager::Defaults() const {
  std::shared_lock lock(mu_);
  return defaults_;
}

namespace {

// The declaration of `key` from the module tables, for a manager that has not registered it
// (a component's own tests): the declaration stays the one place of the default and bounds.
std::optional<ConfigDefault> DeclaredOf(std::string_view key) {
  // Built once, at the first call, and kept for the life of the process, so no destructor runs at
  // exit. Initialisation of a local static is thread-safe.
  static const DefaultMap* const kDeclared = [] {
    auto* all = new DefaultMap();
    for (DefaultMap table :
         {BrainDefaults(), MemoryDefaults(), VectorStoreDefaults(), ToolsDefaults(""),
          LLMDefaults(), SpineDefaults(), SkillDefaults(), HookDefaults(), MCPDefaults(),
          ApplicationDefaults()}) {
      // merge keeps the element already present, so for a key in two tables the earlier table
      // counts. It moves elements out of its argument, hence the loop's own copy of each table.
      all->merge(table);
    }
    return all;
  }();
  auto it = kDeclared->find(key);
  if (it == kDeclared->end()) return std::nullopt;
  return it->second;
}

}  // namespace

double Manager::GetDeclaredFloat(const Context& ctx, std::string_view key) {
  std::optional<ConfigDefault> def = DefaultOf(key);
  if (!def) def = DeclaredOf(key);
  if (!def) return 0;
  // A declared default that is not numeric counts as 0, and the bounds below still apply to it.
  const double fallback = ToFloat(def->value, 0);
  double v = GetFloat(ctx, key, fallback);
  // NaN must be replaced before the bounds are applied: each comparison with it is false, so it
  // would pass both.
  if (!std::isfinite(v)) v = fallback;
  if (def->rule.minimum && v < *def->rule.minimum) v = *def->rule.minimum;
  if (def->rule.maximum && v > *def->rule.maximum) v = *def->rule.maximum;
  return v;
}

// The declared default stands in when the stored value is missing or does not convert, and the
// result is then clamped. With a minimum of 1, a stored 0 reads as 1.
int64_t Manager::GetDeclaredInt(const Context& ctx, std::string_view key) {
  std::optional<ConfigDefault> def = DefaultOf(key);
  if (!def) def = DeclaredOf(key);
  if (!def) return 0;
  int64_t v = GetInt(ctx, key, ToInt(def->value, 0));
  // The bounds are whole numbers within int64 for every integer setting.
  if (def->rule.minimum && static_cast<double>(v) < *def->rule.minimum) {
    v = static_cast<int64_t>(*def->rule.minimum);
  }
  if (def->rule.maximum && static_cast<double>(v) > *def->rule.maximum) {
    v = static_cast<int64_t>(*def->rule.maximum);
  }
  return v;
}

std::optional<ConfigDefault> Manager::DefaultOf(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = defaults_.find(key);
  if (it == defaults_.end()) return std::nullopt;
  return it->second;
}

// Starts from the defaults and lays the rows over them, bypassing the cache. If the context is
// done or the listing fails, the defaults alone are returned, with no sign of the failure.
std::map<std::string, nlohmann::json> Manager::All(const Context& ctx) {
  std::map<std::string, nlohmann::json> out;
  {
    std::shared_lock lock(mu_);
    for (const auto& [key, def] : defaults_) out.emplace(key, def.value);
  }
  if (ctx.Done()) return out;
  auto rows = store_->List(ctx);
  if (!rows) return out;
  for (auto& [key, column] : *rows) {
    if (column.has_value() && secret::Cipher::IsSealedDocument(*column)) {
      // A sealed row that cannot be opened leaves the key's default in the result, or leaves the
      // key out when it has none.
      if (cipher_ == nullptr) continue;
      auto plain = cipher_->OpenDocument(*column);
      if (!plain) {  // a row that cannot be read is skipped
        log_.Warn("config.secret.unreadable", {{"key", key}, {"error", plain.error()}});
        continue;
      }
      out.insert_or_assign(key, DecodeStoredValue(StoredValue(std::move(*plain))));
    } else {
      out.insert_or_assign(key, DecodeStoredValue(column));
    }
  }
  return out;
}

// A key without a registered default counts as not secret, so Set stores it in plain form;
// SetSealed does not depend on this answer.
bool Manager::IsSecret(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = defaults_.find(key);
  return it != defaults_.end() && it->second.is_secret;
}

bool Manager::IsRegistered(std::string_view key) const {
  std::shared_lock lock(mu_);
  return defaults_.find(key) != defaults_.end();
}

}  // namespace mavrel::config
