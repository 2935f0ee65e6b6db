/*
 * Copies a frame field by field between the plain Frame value and its protobuf message, and looks
 * up header values in the plain form. Encoding fills a wire::Frame and serializes it. Decoding
 * refuses bad input in stages, by byte size, then by parse and required fields, then by header
 * count, and builds the result only after all three have passed.
 */
#include "src/plugins/feishu/frame.h"

#include <charconv>

#include "src/plugins/feishu/frame.pb.h"

namespace mavrel::plugins::feishu {

std::string Frame::Header(std::string_view key) const {
  for (const auto& [k, v] : headers) {
    if (k == key) return v;
  }
  return "";
}

int64_t Frame::HeaderInt(std::string_view key) const {
  for (const auto& [k, v] : headers) {
    if (k != key || v.empty()) continue;
    int64_t n = 0;
    const char* end = v.data() + v.size();
    // from_chars skips no blanks and takes no plus sign, and p must reach the end, so "3x", " 3"
    // and a number too large for int64_t are passed over and the search goes on.
    auto [p, ec] = std::from_chars(v.data(), end, n);
    if (ec == std::errc() && p == end) return n;
  }
  return 0;
}

Result<std::string> EncodeFrame(const Frame& frame) {
  wire::Frame pb;
  pb.set_seqid(frame.seq_id);
  pb.set_logid(frame.log_id);
  pb.set_service(frame.service);
  pb.set_method(frame.method);
  for (const auto& [k, v] : frame.headers) {
    wire::Header* h = pb.add_headers();
    h->set_key(k);
    h->set_value(v);
  }
  // Always present, even empty: peers expect the fields on the wire.
  pb.set_payload_encoding(frame.payload_encoding);
  pb.set_payload_type(frame.payload_type);
  // An absent payload writes no field at all, while an empty one writes a field of length zero;
  // DecodeFrame keeps the two apart through has_payload.
  if (frame.payload) pb.set_payload(*frame.payload);
  pb.set_logidnew(frame.log_id_new);
  std::string out;
  if (!pb.SerializeToString(&out)) return Fail("encode frame failed");
  return out;
}

Result<Frame> DecodeFrame(std::string_view data) {
  // This check must come before the parse, which takes its length as an int: the limit is 8388608
  // bytes, so the cast below loses nothing.
  if (data.size() > kMaxFrameBytes) {
    return Fail(Errorf("frame of {} bytes exceeds the limit of {}", data.size(), kMaxFrameBytes));
  }
  wire::Frame pb;
  // The partial parse and the check keep the library from logging every refused frame.
  if (!pb.ParsePartialFromArray(data.data(), static_cast<int>(data.size())) ||
      !pb.IsInitialized()) {
    return Fail("decode frame: malformed or missing required fields");
  }
  if (static_cast<size_t>(pb.headers_size()) > kMaxFrameHeaders) {
    return Fail(Errorf("decode frame: {} headers exceed the limit of {}", pb.headers_size(),
                       kMaxFrameHeaders));
  }
  Frame f;
  f.seq_id = pb.seqid();
  f.log_id = pb.logid();
  f.service = pb.service();
  f.method = pb.method();
  f.headers.reserve(pb.headers_size());
  for (const auto& h : pb.headers()) f.headers.emplace_back(h.key(), h.value());
  f.payload_encoding = pb.payload_encoding();
  f.payload_type = pb.payload_type();
  if (pb.has_payload()) f.payload = pb.payload();
  f.log_id_new = pb.logidnew();
  return f;
}

}  // namespace mavrel::plugins::feishu
