// The process logger and crash reports.
//
// One process logger writes structured records (time, level, message, attributes) to standard
// output, either as key=value text lines or as one JSON object per line. Process entry calls
// Configure() once; every component then takes its own logger with Component("name"), which adds
// the attribute component=<name>, and may derive further loggers with With().
//
//   logging::Logger log = logging::Component("config");
//   log.Info("db.ready", {{"path", p}, {"elapsed", dur}, {"err", error}});
//
// Each key appears once in a record: an attribute of a call that repeats one of the record's
// keys ("time", "level", "msg"), one of the logger's own or an earlier one of the same call is
// left out.
//
// Logger is a cheap, immutable, copyable handle and is safe for concurrent use. A record is
// written with one write(2) under a process-wide lock, so records never interleave. A record below
// the logger's level is dropped before anything is formatted.
//
// Attribute values passed to a logging call may refer to the caller's strings and JSON values
// (no copy is made): they must stay alive for the duration of the call, which a braced list of
// attributes in the call always does. With() copies what it is given.
#ifndef MAVREL_LOGGING_LOGGING_H_
#define MAVREL_LOGGING_LOGGING_H_

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/error.h"

namespace mavrel::logging {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };
enum class Format { kText, kJSON };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level level);
// Trimmed and upper-cased: "DEBUG"; "WARN"/"WARNING"; "ERROR"; anything else is INFO.
Level ParseLevel(std::string_view text);
// Trimmed and lower-cased: "json" gives JSON; anything else gives text.
Format ParseFormat(std::string_view text);

// One attribute value: text, integer, float, boolean, duration, error or JSON value.
class Value {
 public:
  Value() : v_(std::monostate{}) {}
  Value(const char* s) : v_(std::string_view(s == nullptr ? "" : s)) {}
  Value(std::string_view s) : v_(s) {}
  Value(const std::string& s) : v_(std::string_view(s)) {}
  Value(std::string&& s) : v_(std::move(s)) {}
  Value(bool b) : v_(b) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
  Value(T i) : v_(static_cast<int64_t>(i)) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
  Value(T u) : v_(static_cast<uint64_t>(u)) {}
  Value(double f) : v_(f) {}
  Value(float f) : v_(static_cast<double>(f)) {}
  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> d)
      : v_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  Value(const Error& e) : v_(e) {}
  Value(const nlohmann::json& j) : v_(&j) {}
  Value(nlohmann::json&& j) : v_(std::make_shared<const nlohmann::json>(std::move(j))) {}
  // A list of texts: "[a b c]" in the text form, an array in JSON.
  Value(const std::vector<std::string>& list)
      : v_(std::make_shared<const nlohmann::json>(list)) {}

  // A copy that owns every text and JSON value it refers to.
  Value Own() const;

  // Appends the value in the text form (unquoted) or as JSON.
  void AppendText(std::string& out) const;
  void AppendJSON(std::string& out) const;

 private:
  using JsonPtr = std::shared_ptr<const nlohmann::json>;
  std::variant<std::monostate, std::string_view, std::string, int64_t, uint64_t, double, bool,
               std::chrono::nanoseconds, Error, const nlohmann::json*, JsonPtr>
      v_;
};

struct Attr {
  std::string_view key;
  Value value;
};

namespace internal {
struct Handler;
}

class Logger {
 public:
  // A logger on the current process default (the same as Default()).
  Logger();

  bool Enabled(Level level) const;

  void Log(Level level, std::string_view msg, std::span<const Attr> attrs) const;
  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    if (Enabled(level)) Log(level, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kError, msg, attrs);
  }

  // A logger whose records carry this logger's attributes followed by key=value; a key this
  // logger already carries takes the new value in its place. "time", "level" and "msg" are the
  // record's own and are not added.
  Logger With(std::string_view key, const Value& value) const;

  Level level() const;
  Format format() const;

 private:
  explicit Logger(std::shared_ptr<const internal::Handler> h) : h_(std::move(h)) {}
  friend Logger Configure(std::string_view, std::string_view);
  friend Logger NewLogger(Format, Level);
  friend Logger Default();
  std::shared_ptr<const internal::Handler> h_;
};

// Builds a logger of the given form and threshold (see ParseFormat, ParseLevel) on standard
// output, makes it the process default and returns it. Called once, by process entry.
Logger Configure(std::string_view format, std::string_view level);
// A logger of the given form and threshold on the process sink; does not change the default.
Logger NewLogger(Format format, Level level);
// The current process default logger (text form at INFO until Configure is called).
Logger Default();
// Default().With("component", name).
Logger Component(std::string_view name);

// Sets the directory of the crash log "mavrel.crash.log"; empty switches the file off.
void SetCrashDir(std::string dir);
std::string CrashDir();

// Reports a caught panic: a report on standard error, one ERROR record "panic.recovered" with
// component and panic, and the report appended to the crash log (when a crash directory is set),
// followed by a blank line. `stack` is a trace of the failing thread; when empty, the trace of
// the calling thread is taken.
void ReportPanic(std::string_view component, std::string_view value, std::string_view stack = {});
// The same for a caught exception; a null exception_ptr reports nothing. Use in catch(...):
//   catch (...) { logging::ReportPanic("spine.eventbus", std::current_exception()); }
void ReportPanic(std::string_view component, std::exception_ptr error);

// Makes ReportPanic the handler of the base layer's task panics and installs the fatal signal
// handler (SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL): it writes the same report to standard
// error and the crash log with async-signal-safe calls only, then re-raises the signal with its
// default action. Idempotent. Call after SetCrashDir and Configure so that the signal handler
// knows the crash file and the record form (both are re-read by later calls of those two).
void InstallCrashHandlers();

// Replaces where records go (standard output by default); nullptr restores it. For tests.
using Sink = std::function<void(std::string_view record)>;
void TEST_SetSink(Sink sink);

}  // namespace mavrel::logging

#endif  // MAVREL_LOGGING_LOGGING_H_
