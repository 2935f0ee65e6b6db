// The bus envelope: one JSON object per frame with its kind, ids, subject, payload, flags and
// metadata; the error object of an ERROR; EnvelopeError, the failure a handler returns to give
// the peer a bus error code; and the envelope's exact JSON text form.
// All types are plain values; the functions are pure and thread-safe.
#ifndef MAVREL_PLUGINBUS_ENVELOPE_H_
#define MAVREL_PLUGINBUS_ENVELOPE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/error.h"

namespace mavrel::pluginbus {

// Envelope kinds (compared exactly). Any other kind is dropped on receipt.
inline constexpr std::string_view kKindRequest = "REQUEST";
inline constexpr std::string_view kKindResponse = "RESPONSE";
inline constexpr std::string_view kKindError = "ERROR";
inline constexpr std::string_view kKindEvent = "EVENT";
inline constexpr std::string_view kKindCancel = "CANCEL";
inline constexpr std::string_view kKindAck = "ACK";

// Error codes used on the bus.
inline constexpr std::string_view kCodeValidation = "VALIDATION_ERROR";
inline constexpr std::string_view kCodeUnauthorized = "UNAUTHORIZED";
inline constexpr std::string_view kCodeSubjectNotFound = "SUBJECT_NOT_FOUND";
inline constexpr std::string_view kCodePluginUnavailable = "PLUGIN_UNAVAILABLE";
inline constexpr std::string_view kCodeInternal = "INTERNAL";
inline constexpr std::string_view kCodeOverloaded = "OVERLOADED";

inline constexpr std::string_view kJSONRPCVersion = "2.0";
// Frame bodies hold between 1 and this many bytes, inclusive.
inline constexpr uint32_t kMaxFrameBytes = 16777216;

// A transport name that a peer gives in its handshake; recorded, never interpreted.
using Transport = std::string;

// Delivery hints; each is written only when true. This side sets only one_way (on the EVENTs
// that it sends itself) and acts on none.
struct Flags {
  bool one_way = false;
  bool needs_ack = false;
  bool compress = false;
  bool urgent = false;
  bool operator==(const Flags&) const = default;
};

// Envelope metadata; each key is written only when not empty.
struct Meta {
  std::string plugin_id;
  std::string trace_id;
  uint64_t seq = 0;
  std::string deadline;  // RFC 3339 date-time; checked on decoding, carried unchanged
  std::vector<std::string> caps;
  std::string idem_key;
  bool operator==(const Meta&) const = default;
};

// The "error" object of an ERROR envelope.
struct EnvelopeErrorPayload {
  std::string code;
  std::string message;
  bool retryable = false;                 // always written
  std::optional<nlohmann::json> details;  // written only when a non-empty object
  bool operator==(const EnvelopeErrorPayload&) const = default;
};

struct Envelope {
  std::string jsonrpc = std::string(kJSONRPCVersion);  // always written as "2.0"
  std::string id;
  std::string reply_to;
  std::string kind;
  std::string method;
  std::optional<nlohmann::json> result;  // absent != present; a JSON null counts as absent
  std::optional<EnvelopeErrorPayload> error;
  std::optional<nlohmann::json> params;  // as result
  Flags flags;
  Meta meta;
  bool operator==(const Envelope&) const = default;
};

// The in-process form of a bus failure. Carried as the payload of an Error (see
// NewEnvelopeError), so that it is found through wrapping with Error::As<EnvelopeError>().
struct EnvelopeError {
  std::string code;
  std::string message;
  bool retryable = false;
  // "<code>: <message>".
  std::string Text() const { return code + ": " + message; }
};

// An Error whose text is "<code>: <message>" and whose payload is the EnvelopeError.
Error NewEnvelopeError(std::string_view code, std::string_view message, bool retryable);

// The first EnvelopeError in the chain of `err`, or nullptr.
inline const EnvelopeError* AsEnvelopeError(const Error& err) { return err.As<EnvelopeError>(); }

// About how many bytes of memory the decoded envelope takes: its texts and every value of its
// payloads, with the per-value overhead of the JSON tree (which can be several times the JSON
// text's own size for many small values). For bounding what a peer makes the host hold.
size_t ApproxEnvelopeBytes(const Envelope& env);

// The envelope as compact JSON text, keys in the order jsonrpc, id, reply_to, kind, method,
// result, error, params, flags, meta; "jsonrpc" is always "2.0"; "flags" and "meta" are always
// written (as {} when empty). Fails with "encode envelope: <reason>" when a value cannot be
// encoded (a NaN or an infinity).
Result<std::string> EncodeEnvelope(const Envelope& env);
// EncodeEnvelope appended to `out` (which keeps what it held; on failure it may hold a part).
Status EncodeEnvelopeTo(const Envelope& env, std::string& out);

// Decodes one envelope from JSON text. A listed key holding another JSON type (a numeric "id",
// a negative or fractional "meta"."seq", a "meta"."deadline" that is not RFC 3339) fails; null
// counts as the empty value; unknown keys are ignored. Fails with "decode envelope: <reason>".
Result<Envelope> DecodeEnvelope(std::string_view text);
// DecodeEnvelope with the JSON bounded while it is read (json::ParseBounded: a refusal keeps its
// text and its cause, without the decode prefix); `*values` gets the count of values read.
Result<Envelope> DecodeEnvelopeBounded(std::string_view text, size_t max_values,
                                       size_t max_depth, size_t* values);

// Reads what an envelope says of itself without building its payloads: for envelopes that are
// answered or dropped by their subject alone, at the cost of a look over their text. It takes
// only the plain form (the texts of "jsonrpc", "id", "reply_to", "kind" and "method" without
// escapes, no "error"); for anything else, and for a text past the bounds, it gives up and the
// envelope is for DecodeEnvelopeBounded, whose verdict (an error included) stands. What it takes
// is also what DecodeEnvelope would read of it; the whole text is checked to be JSON first.
class EnvelopeHeadReader {
 public:
  EnvelopeHeadReader(std::string_view text, size_t max_values, size_t max_depth);
  ~EnvelopeHeadReader();
  EnvelopeHeadReader(const EnvelopeHeadReader&) = delete;
  EnvelopeHeadReader& operator=(const EnvelopeHeadReader&) = delete;

  // Reads the top level as far as "kind" and "method" (each empty when absent); false when it
  // gives up.
  bool ReadKindAndMethod(std::string_view* kind, std::string_view* method);
  // Reads the rest: the envelope with its texts, flags and metadata, its "params" and "result"
  // left out; nullopt when it gives up.
  std::optional<Envelope> Finish();
  // As Finish, with "params" and "result" as well: the whole envelope as DecodeEnvelopeBounded
  // reads it, `*values` (when given) getting its count of values.
  std::optional<Envelope> FinishWithPayloads(size_t* values);

 private:
  struct Scan;
  std::optional<Envelope> Read(bool payloads, size_t* values);
  std::unique_ptr<Scan> scan_;
};

}  // namespace mavrel::pluginbus

#endif  // MAVREL_PLUGINBUS_ENVELOPE_H_
