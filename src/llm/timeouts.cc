/*
 * Works out the four time limits of a model call in layers, then turns a total limit into a
 * context deadline. ResolveTimeout reads the settings, ModelTimeout lays the model's values over
 * them, and WithDefaultLimits fills what is left; one NamedLimits passed through all three tells a
 * deliberate 0 from a missing value. CallContext stores a ready-made time-out error beside each
 * deadline it sets, and NormalizeContextError later finds that error by comparing deadlines.
 */
#include "src/llm/timeouts.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "src/base/duration.h"
#include "src/base/json.h"
#include "src/llm/text_util.h"

namespace mavrel::llm {

std::optional<double> NonNegativeFloat(const nlohmann::json& v) {
  double d = 0;
  if (v.is_number_float()) {
    d = v.get<double>();
  } else if (v.is_number_integer()) {
    d = static_cast<double>(v.get<int64_t>());
  } else if (v.is_number_unsigned()) {
    d = static_cast<double>(v.get<uint64_t>());
  } else if (v.is_string()) {
    std::string t(TrimSpace(v.get_ref<const std::string&>()));
    if (t.empty()) return std::nullopt;
    // Accept what a float parser accepts as a whole: "45", "1.5e2", "+3", "inf".
    std::string s = t;
    // With the plus gone, the hex test below sees the digits first: "+0x10" becomes "0x10" and is
    // refused.
    if (!s.empty() && s[0] == '+') s.erase(0, 1);
    char* end = nullptr;
    errno = 0;
    d = std::strtod(s.c_str(), &end);
    // Nothing parsed, or something left over: "45s" stops at the "s" and is refused whole.
    if (end == s.c_str() || *end != '\0') return std::nullopt;
    if (s.size() > 1 && (s[0] == '0') && (s[1] == 'x' || s[1] == 'X')) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // NaN needs its own test, since NaN < 0 is false; strtod reads "nan" as a number. Infinity
  // passes.
  if (std::isnan(d) || d < 0) return std::nullopt;
  return d;
}

namespace {

// An unusable row gives the same empty result as no row, which lets the callers move on to their
// next key.
std::optional<double> StoredNumber(const SettingsReader& s, const std::string& key) {
  auto v = s.GetExplicit(key);
  if (!v) return std::nullopt;
  return NonNegativeFloat(*v);
}

// Reads through Get, so a registered default counts here, unlike in StoredNumber. A JSON number
// comes back unchecked, even a negative one; unusable text gives 0.
double SettingNumber(const SettingsReader& s, std::string_view key) {
  auto v = s.Get(key);
  if (!v) return 0;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) {
    auto n = NonNegativeFloat(*v);
    return n.value_or(0);
  }
  return 0;
}

}  // namespace

LLMTimeoutConfig WithDefaultLimits(const LLMTimeoutConfig& limits, const NamedLimits& named,
                                   const LLMTimeoutConfig& defaults) {
  LLMTimeoutConfig out = limits;
  auto fill = [](double& limit, bool was_named, double fallback) {
    // Written as !(limit > 0) so that NaN is replaced along with 0 and negatives. A named 0 stays,
    // as it means "no limit".
    if (!was_named && !(limit > 0)) limit = fallback;
  };
  fill(out.connect_timeout_seconds, named.connect, defaults.connect_timeout_seconds);
  fill(out.first_token_timeout_seconds, named.first_token, defaults.first_token_timeout_seconds);
  fill(out.read_idle_timeout_seconds, named.read_idle, defaults.read_idle_timeout_seconds);
  fill(out.total_timeout_seconds, named.total, defaults.total_timeout_seconds);
  return out;
}

LLMTimeoutConfig ResolveTimeout(const SettingsReader& settings, std::string_view purpose,
                                NamedLimits* named) {
  const std::array<std::string_view, 4> keys = {kConnectTimeoutKey, kFirstTokenTimeoutKey,
                                                kReadIdleTimeoutKey, kTotalTimeoutKey};
  std::array<double, 4> limits{};
  std::array<bool, 4> stored{};
  for (size_t i = 0; i < keys.size(); ++i) {
    std::string key(keys[i]);
    limits[i] = SettingNumber(settings, key);
    // A usable global row ends the search for this limit: with 60 stored globally and 120 for the
    // purpose, the result is 60.
    if (StoredNumber(settings, key)) {
      stored[i] = true;
      continue;
    }
    if (auto n = StoredNumber(settings, key + "." + std::string(purpose))) {
      limits[i] = *n;
      stored[i] = true;
    }
  }
  // Index 3 is the total limit. A stored 0 sets the flag too, so it keeps the legacy key from
  // being read.
  if (!stored[3]) {
    std::string legacy(kLegacyTimeoutKey);
    if (auto n = StoredNumber(settings, legacy)) {
      limits[3] = *n;
      stored[3] = true;
    } else if (auto m = StoredNumber(settings, legacy + "." + std::string(purpose))) {
      limits[3] = *m;
      stored[3] = true;
    }
  }
  if (named != nullptr) *named = NamedLimits{stored[0], stored[1], stored[2], stored[3]};
  return LLMTimeoutConfig{limits[0], limits[1], limits[2], limits[3]};
}

LLMTimeoutConfig ModelTimeout(const LLMTimeoutConfig& config, const ModelTimeoutSource& model,
                              NamedLimits* named) {
  nlohmann::json extra;
  if (!model.extra_json.empty()) {
    auto parsed = mavrel::json::Parse(model.extra_json);
    // Text that does not parse, or parses to something other than an object, leaves `extra` null,
    // and from_extra then finds nothing.
    if (parsed && parsed->is_object()) extra = std::move(*parsed);
  }
  auto from_extra = [&](std::initializer_list<const char*> names) -> std::optional<double> {
    if (!extra.is_object()) return std::nullopt;
    for (const char* n : names) {
      auto it = extra.find(n);
      if (it == extra.end()) continue;
      // An unusable value does not end the search: a total of -5 followed by a request time-out of
      // 8 gives 8.
      if (auto v = NonNegativeFloat(*it)) return v;
    }
    return std::nullopt;
  };
  // Starts from the caller's flags, so limits already named by the settings stay named when the
  // model is silent.
  NamedLimits own = named != nullptr ? *named : NamedLimits{};
  auto apply = [](double& limit, bool& was_named, const std::optional<double>& column,
                  const std::optional<double>& extra_value) {
    // A set column hides the extra key even when it is negative: column -1 with extra 9 picks -1,
    // which fails the test below, and the limit from `config` stays.
    std::optional<double> v = column ? column : extra_value;
    if (v && *v >= 0) {
      limit = *v;
      was_named = true;
    }
  };
  LLMTimeoutConfig out = config;
  apply(out.connect_timeout_seconds, own.connect, model.connect_timeout_seconds,
        from_extra({"connect_timeout_seconds"}));
  apply(out.first_token_timeout_seconds, own.first_token, model.first_token_timeout_seconds,
        from_extra({"first_token_timeout_seconds"}));
  apply(out.read_idle_timeout_seconds, own.read_idle, model.read_idle_timeout_seconds,
        from_extra({"read_idle_timeout_seconds"}));
  apply(out.total_timeout_seconds, own.total, model.total_timeout_seconds,
        from_extra({"total_timeout_seconds", "request_timeout_seconds"}));
  if (named != nullptr) *named = own;
  return out;
}

namespace {

// The deadlines that CallContext set on a context and its ancestors, each with its error.
struct TotalDeadlines {
  // Ancestors come first, because CallContext copies the parent's list and appends its own entry.
  std::vector<std::pair<Context::TimePoint, Error>> entries;
};
// Only the address serves as the context key; the value 0 is not read.
const int kTotalDeadlinesKey = 0;

}  // namespace

std::pair<Context, CancelFunc> CallContext(const Context& parent, std::chrono::nanoseconds limit) {
  if (limit.count() <= 0) return WithCancel(parent);
  TotalDeadlines deadlines;
  if (const std::any* v = parent.Value(&kTotalDeadlinesKey)) {
    if (const auto* d = std::any_cast<TotalDeadlines>(v)) deadlines = *d;
  }
  // The sum saturates, so a huge limit cannot wrap round to a deadline in the past.
  auto deadline = AddSaturating(std::chrono::steady_clock::now(), limit);
  deadlines.entries.emplace_back(deadline,
                                 NewTimeoutError(kPhaseTotal, limit, kDeadlineExceeded));
  // The list goes on before the deadline, so the returned context sits below it and can look it
  // up. The deadline recorded and the one set must be the same value, as NormalizeContextError
  // compares them for equality.
  Context valued = WithValue(parent, &kTotalDeadlinesKey, std::move(deadlines));
  return WithDeadline(valued, deadline);
}

std::optional<Error> NormalizeContextError(const Context& ctx, std::optional<Error> err) {
  if (!ctx.Done()) return err;
  std::optional<Error> cause = ctx.Cause();
  if (!cause) return err;
  // A phase time-out (first token, read idle) may wrap the deadline error it cancelled with;
  // its own phase wins.
  if (const LLMError* le = AsLLMError(*cause); le != nullptr && le->code == kCodeTimeout) {
    return cause;
  }
  if (Is(*cause, kDeadlineExceeded)) {
    // The deadline in force may belong to an ancestor: with 20ms outside and 10min inside, it
    // matches the outer entry, and the error names 20ms.
    auto deadline = ctx.Deadline();
    if (const std::any* v = ctx.Value(&kTotalDeadlinesKey); v != nullptr && deadline) {
      if (const auto* d = std::any_cast<TotalDeadlines>(v)) {
        for (const auto& [when, timeout_err] : d->entries) {
          if (when == *deadline) return timeout_err;
        }
      }
    }
    // The deadline was not set by CallContext, so the plain cause is the best answer there is.
    return cause;
  }
  if (Is(*cause, kCanceled)) return cause;
  return err;
}

}  // namespace mavrel::llm
