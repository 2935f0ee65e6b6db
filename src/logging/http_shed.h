// The log record of an HTTP listener that closed connections against its clients' will.
#ifndef MAVREL_LOGGING_HTTP_SHED_H_
#define MAVREL_LOGGING_HTTP_SHED_H_

#include <cstdint>
#include <functional>

#include "src/base/http_server.h"
#include "src/logging/logging.h"

namespace mavrel::logging {

// For HttpServerOptions::on_shed: one warning "http.connections_shed" per report, with the
// listener's address and the counts since the last one (the server limits how often).
inline std::function<void(const HttpShedReport&)> HttpShedLogger(Logger log) {
  return [log](const HttpShedReport& r) {
    log.Warn("http.connections_shed", {{"addr", r.address},
                                       {"shed", static_cast<int64_t>(r.shed)},
                                       {"timed_out", static_cast<int64_t>(r.timed_out)},
                                       {"accept_failed", static_cast<int64_t>(r.accept_failed)},
                                       {"streams_refused", static_cast<int64_t>(r.streams_refused)},
                                       {"open", static_cast<int64_t>(r.open)},
                                       {"limit", static_cast<int64_t>(r.limit)}});
  };
}

}  // namespace mavrel::logging

#endif  // MAVREL_LOGGING_HTTP_SHED_H_
