/*
 * Turns a log call into one text or JSON line, hands it to a single process-wide sink, and reports
 * panics. Logger::Log checks the threshold, then joins time, level, message, the handler's
 * pre-rendered attributes and the call's own ones, and Emit writes the finished line under the
 * sink mutex. A handler is not changed once a Logger holds it: With and Configure build a new one,
 * so Log reads it without a lock. The default handler, the sink and the crash directory are
 * process state, each behind its own mutex.
 */
#include "src/logging/logging.h"

#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "src/base/gofmt.h"
#include "src/base/json.h"
#include "src/base/task.h"
#include "src/base/utf8.h"
#include "src/logging/crash_internal.h"

namespace mavrel::logging {

namespace internal {

// What a logger writes: its form, its threshold and the pre-rendered attributes added by With().
struct Handler {
  Format format = Format::kText;
  Level level = Level::kInfo;
  // Each attribute's key and its rendering, " k=v" (text) or ",\"k\":v" (JSON), in order.
  std::vector<std::pair<std::string, std::string>> attrs;
  // With rebuilds this from attrs, and Log appends it as it stands, so a logger's own attributes
  // are not formatted again for each record.
  std::string prefix;  // the renderings joined
};

}  // namespace internal

namespace {

using internal::Handler;

// Only ASCII letters are shifted, so the bytes of multi-byte UTF-8 characters pass through
// unchanged and the locale plays no part.
std::string AsciiTrimCase(std::string_view s, bool upper) {
  s = utf8::TrimSpace(s);
  std::string out(s);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The process default handler.
std::mutex g_default_mu;
// The caller must hold g_default_mu for as long as it uses the reference. The object is allocated
// and not deleted, so code that logs during static destruction still finds it.
std::shared_ptr<const Handler>& DefaultHandlerLocked() {
  static auto* h = new std::shared_ptr<const Handler>(std::make_shared<Handler>());
  return *h;
}

// Where records go. The mutex also keeps records of concurrent writers apart.
std::mutex g_sink_mu;
// The caller must hold g_sink_mu. An empty Sink stands for standard output.
Sink& SinkLocked() {
  static auto* s = new Sink();
  return *s;
}

// write may accept only part of the data: if it takes 200 of 500 bytes, the loop goes on with the
// remaining 300. An interrupted call is repeated; on another error the rest is dropped without a
// report.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void Emit(std::string_view record) {
  // Held until the whole record is out, even when WriteAll needs several writes. A sink runs under
  // this lock, which is not recursive, so it must not log or call TEST_SetSink.
  std::lock_guard lock(g_sink_mu);
  Sink& sink = SinkLocked();
  if (sink) {
    sink(record);
  } else {
    WriteAll(STDOUT_FILENO, record);
  }
}

// Whether a text-form key or value must be written quoted: empty, or holding a space, '"', '=',
// a control character, or a rune that is invalid, white space or not printable.
bool NeedsQuoting(std::string_view s) {
  // An empty value is written as k="" so that it stays visible as a value.
  if (s.empty()) return true;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7f) return true;
      ++i;
      continue;
    }
    utf8::Decoded d = utf8::DecodeRune(s.substr(i));
    // The size test tells an undecodable byte from a validly encoded error rune, which takes more
    // than one byte and is judged by the two other tests.
    if ((d.rune == utf8::kRuneError && d.size <= 1) || utf8::IsSpace(d.rune) ||
        !utf8::IsPrint(d.rune)) {
      return true;
    }
    i += static_cast<size_t>(d.size);
  }
  return false;
}

void AppendTextString(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += gofmt::Quote(s);
  } else {
    out += s;
  }
}

void AppendJSONString(std::string& out, std::string_view s) {
  // With HTML escaping off, a value such as <a&b> stays readable in the record.
  out += mavrel::json::Marshal(nlohmann::json(std::string(s)), mavrel::json::MarshalOptions{.escape_html = false});
}

void AppendAttrText(std::string& out, std::string_view key, const Value& v) {
  out += ' ';
  AppendTextString(out, key);
  out += '=';
  // The value is rendered apart first because quoting depends on its complete text: an error "open
  // db: disk full" has spaces and so becomes err="open db: disk full".
  std::string text;
  v.AppendText(text);
  AppendTextString(out, text);
}

// The leading comma means this can only follow an earlier member of the object; in a record that
// is "msg" or another attribute.
void AppendAttrJSON(std::string& out, std::string_view key, const Value& v) {
  out += ',';
  AppendJSONString(out, key);
  out += ':';
  v.AppendJSON(out);
}

// The keys every record begins with.
bool IsRecordKey(std::string_view key) { return key == "time" || key == "level" || key == "msg"; }

// Whether the call's attribute `i` names a key the record already has: one of the record's own,
// one of the logger's, or an earlier one of the call. Readers of either form keep one value per
// key, so such a repeat is left out, and what the logger says of itself (its component, a
// plug-in's id) cannot be overwritten by what a call passes on.
bool Repeats(const Handler& h, std::span<const Attr> attrs, size_t i) {
  const std::string_view key = attrs[i].key;
  if (IsRecordKey(key)) return true;
  // Compares the raw keys, which is why the handler keeps them beside their renderings.
  for (const auto& [k, rendered] : h.attrs) {
    if (k == key) return true;
  }
  // The first of two equal keys wins: with plugin_id=p at 0 and plugin_id=spoof at 1, the second
  // finds j = 0 and is left out.
  for (size_t j = 0; j < i; ++j) {
    if (attrs[j].key == key) return true;
  }
  return false;
}

std::string LocalTimeNow() {
  return gofmt::FormatRFC3339Nano(std::chrono::system_clock::now(), /*utc=*/false);
}

// Lists at most 64 frames of the calling thread, innermost first, one per line.
std::string CurrentStack() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::string out;
  char** symbols = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    // backtrace_symbols returns null when it cannot allocate; the bare addresses are printed then.
    if (symbols != nullptr) {
      out += symbols[i];
    } else {
      out += fmt::format("{}", frames[i]);
    }
    out += '\n';
  }
  // The strings lie in the same block as the array, so one free releases them all; freeing null
  // does nothing.
  free(symbols);
  return out;
}

std::shared_mutex g_crash_mu;
std::string& CrashDirLocked() {
  static auto* d = new std::string();
  return *d;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // Reached only by a Level cast from a number that is none of the enumerators.
  return "INFO";
}

Level ParseLevel(std::string_view text) {
  std::string s = AsciiTrimCase(text, /*upper=*/true);
  if (s == "DEBUG") return Level::kDebug;
  if (s == "WARN" || s == "WARNING") return Level::kWarn;
  if (s == "ERROR") return Level::kError;
  return Level::kInfo;
}

Format ParseFormat(std::string_view text) {
  return AsciiTrimCase(text, /*upper=*/false) == "json" ? Format::kJSON : Format::kText;
}

// Only the string_view and the raw JSON pointer borrow from the caller, so these two are
// deep-copied. The other alternatives already own or share their data and are copied as they are.
Value Value::Own() const {
  Value out;
  if (const auto* sv = std::get_if<std::string_view>(&v_)) {
    out.v_ = std::string(*sv);
  } else if (const auto* jp = std::get_if<const nlohmann::json*>(&v_)) {
    out.v_ = std::make_shared<const nlohmann::json>(**jp);
  } else {
    out.v_ = v_;
  }
  return out;
}

void Value::AppendText(std::string& out) const {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "<nil>";
        } else if constexpr (std::is_same_v<T, std::string_view> ||
                             std::is_same_v<T, std::string>) {
          out += v;
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          out += fmt::format("{}", v);
        } else if constexpr (std::is_same_v<T, double>) {
          out += gofmt::FormatFloat(v, 'g', -1);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          out += gofmt::FormatDuration(v);
        } else if constexpr (std::is_same_v<T, mavrel::Error>) {
          out += v.message();
        } else {
          // Both the borrowed pointer and the shared one arrive here, and *v reads either. A JSON
          // string goes out without its JSON quotes; an array such as ["a","b c"] becomes [a b c].
          const nlohmann::json& j = *v;
          if (j.is_string()) {
            out += j.template get_ref<const std::string&>();
          } else {
            out += gofmt::FormatValue(j);
          }
        }
      },
      v_);
}

void Value::AppendJSON(std::string& out) const {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, std::string_view> ||
                             std::is_same_v<T, std::string>) {
          AppendJSONString(out, v);
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          out += fmt::format("{}", v);
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no number for NaN or infinity, so these are written as strings and the record
          // stays parseable.
          if (std::isfinite(v)) {
            out += mavrel::json::Marshal(nlohmann::json(v));
          } else {
            AppendJSONString(out, gofmt::FormatFloat(v, 'g', -1));
          }
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          // JSON carries the plain count of nanoseconds: 1500ms is 1500000000 here but 1.5s in the
          // text form.
          out += fmt::format("{}", v.count());
        } else if constexpr (std::is_same_v<T, mavrel::Error>) {
          AppendJSONString(out, v.message());
        } else {
          out += mavrel::json::Marshal(*v, mavrel::json::MarshalOptions{.escape_html = false});
        }
      },
      v_);
}

// Default() uses the private handler constructor, so this does not recurse. The logger keeps the
// handler that is current now; a later Configure does not reach it.
Logger::Logger() : h_(Default().h_) {}

bool Logger::Enabled(Level level) const {
  // Levels compare by number: with a threshold of kWarn (4), kInfo (0) is dropped and kError (8)
  // passes.
  return static_cast<int>(level) >= static_cast<int>(h_->level);
}

Level Logger::level() const { return h_->level; }
Format Logger::format() const { return h_->format; }

void Logger::Log(Level level, std::string_view msg, std::span<const Attr> attrs) const {
  // Checked here too, because the span overload can be called directly.
  if (!Enabled(level)) return;
  std::string rec;
  rec.reserve(128 + h_->prefix.size());
  if (h_->format == Format::kJSON) {
    rec += "{\"time\":";
    AppendJSONString(rec, LocalTimeNow());
    rec += ",\"level\":\"";
    rec += LevelName(level);
    rec += "\",\"msg\":";
    AppendJSONString(rec, msg);
    // Each rendering in the prefix starts with its own separator, so an empty prefix needs no
    // special case.
    rec += h_->prefix;
    for (size_t i = 0; i < attrs.size(); ++i) {
      if (!Repeats(*h_, attrs, i)) AppendAttrJSON(rec, attrs[i].key, attrs[i].value);
    }
    rec += "}\n";
  } else {
    rec += "time=";
    rec += LocalTimeNow();
    rec += " level=";
    rec += LevelName(level);
    rec += " msg=";
    AppendTextString(rec, msg);
    rec += h_->prefix;
    for (size_t i = 0; i < attrs.size(); ++i) {
      if (!Repeats(*h_, attrs, i)) AppendAttrText(rec, attrs[i].key, attrs[i].value);
    }
    rec += '\n';
  }
  Emit(rec);
}

Logger Logger::With(std::string_view key, const Value& value) const {
  // Works on a copy, so loggers that share the original handler keep their attributes.
  auto h = std::make_shared<Handler>(*h_);
  // The record's own keys stay the record's.
  if (IsRecordKey(key)) return Logger(std::move(h));
  std::string rendered;
  if (h->format == Format::kJSON) {
    AppendAttrJSON(rendered, key, value);
  } else {
    AppendAttrText(rendered, key, value);
  }
  // A derived logger that names a key again names it more closely: its value takes the
  // place of the one before.
  auto same = std::ranges::find(h->attrs, key, &std::pair<std::string, std::string>::first);
  if (same != h->attrs.end()) {
    // Keeps the position: component=app chain=c1 followed by With("component", "x") gives
    // component=x chain=c1.
    same->second = std::move(rendered);
  } else {
    h->attrs.emplace_back(std::string(key), std::move(rendered));
  }
  // Joined anew from attrs, since the replaced rendering may lie in the middle and differ in
  // length.
  h->prefix.clear();
  for (const auto& [k, r] : h->attrs) h->prefix += r;
  return Logger(std::move(h));
}

Logger NewLogger(Format format, Level level) {
  auto h = std::make_shared<Handler>();
  h->format = format;
  h->level = level;
  return Logger(std::move(h));
}

Logger Configure(std::string_view format, std::string_view level) {
  Logger log = NewLogger(ParseFormat(format), ParseLevel(level));
  {
    std::lock_guard lock(g_default_mu);
    DefaultHandlerLocked() = log.h_;
  }
  // The signal handler keeps its own copy of the form, so it has to be told of each change.
  internal::SetSignalRecordFormat(log.format());
  return log;
}

Logger Default() {
  std::shared_ptr<const Handler> h;
  {
    std::lock_guard lock(g_default_mu);
    // Copying the shared_ptr under the lock keeps this handler alive even if Configure replaces
    // the default right after.
    h = DefaultHandlerLocked();
  }
  return Logger(std::move(h));
}

Logger Component(std::string_view name) { return Default().With("component", name); }

void TEST_SetSink(Sink sink) {
  std::lock_guard lock(g_sink_mu);
  // Since Emit holds the same mutex while it runs a sink, the old sink is no longer running once
  // this returns.
  SinkLocked() = std::move(sink);
}

void SetCrashDir(std::string dir) {
  std::unique_lock lock(g_crash_mu);
  // Must come before the move below, which leaves dir without a usable value. Doing both under one
  // lock keeps the two copies of the directory in step when calls overlap.
  internal::SetSignalCrashDir(dir);
  CrashDirLocked() = std::move(dir);
}

std::string CrashDir() {
  std::shared_lock lock(g_crash_mu);
  return CrashDirLocked();
}

void ReportPanic(std::string_view component, std::string_view value, std::string_view stack) {
  std::string trace = stack.empty() ? CurrentStack() : std::string(stack);
  std::string report = fmt::format("=== mavrel panic ===\ntime={}\ncomponent={}\npanic={}\n\n{}\n",
                                   LocalTimeNow(), component, value, trace);
  // Standard error comes first, so the report is out before the logger and the crash file are
  // tried.
  WriteAll(STDERR_FILENO, report);
  Default().Error("panic.recovered", {{"component", component}, {"panic", value}});

  // CrashDir returns a copy, so its lock is already released while the file is written.
  std::string dir = CrashDir();
  if (dir.empty()) return;
  internal::AppendCrashReport(dir, report);
}

void ReportPanic(std::string_view component, std::exception_ptr error) {
  if (!error) return;
  std::string what;
  try {
    // Rethrowing is the way to learn the type behind an exception_ptr. Thrown values that are
    // neither a std::exception, a std::string nor a const char* get a fixed text.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (const std::string& s) {
    what = s;
  } catch (const char* s) {
    what = s == nullptr ? "" : s;
  } catch (...) {
    what = "unknown exception";
  }
  // No stack is passed on, so the trace shows where the exception is reported, not where it was
  // thrown.
  ReportPanic(component, what);
}

void InstallCrashHandlers() {
  static std::once_flag once;
  // Later calls do nothing, and a concurrent one waits until the first has finished installing.
  std::call_once(once, [] {
    mavrel::SetPanicHandler(
        [](std::string_view component, std::string_view what, std::string_view stack) {
          ReportPanic(component, what, stack);
        });
    internal::InstallFatalSignalHandlers();
  });
}

}  // namespace mavrel::logging
