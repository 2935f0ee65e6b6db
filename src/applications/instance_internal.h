// The record of one open instance, shared by the manager's instance, bus and agent code. Every
// field but the once-set process handles is guarded by the manager's lock.
#ifndef MAVREL_APPLICATIONS_INSTANCE_INTERNAL_H_
#define MAVREL_APPLICATIONS_INSTANCE_INTERNAL_H_

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "src/applications/manifest.h"
#include "src/base/context.h"
#include "src/base/process.h"
#include "src/pluginbus/conn.h"

namespace mavrel::applications {

inline constexpr char kStatusOpening[] = "opening";
inline constexpr char kStatusOpen[] = "open";
inline constexpr char kStatusClosing[] = "closing";

struct Instance {
  Manifest manifest;
  int number = 0;
  std::string key;
  std::string chain_id;
  std::string status = kStatusOpening;
  std::map<std::string, std::string> tool_names;  // own name -> qualified name
  std::map<std::string, std::string> hook_ids;    // own id -> dispatcher spec id
  std::chrono::system_clock::time_point started_at{};
  std::chrono::system_clock::time_point last_used{};

  // Set once, under the manager's lock, when the process starts.
  std::shared_ptr<Process> proc;
  std::shared_ptr<pluginbus::Conn> conn;
  CancelFunc cancel;
  // Fired by the process waiter once the process has exited; `process_err` is written before.
  std::shared_ptr<std::promise<void>> done_promise;
  std::shared_future<void> done;
  std::string process_err;  // the exit status text; read only once `done` is ready
  bool clean_exit = false;
  // Ends the handshake wait of Open when the process exits first.
  CancelFunc hello_cancel;

  // The stop sequence runs once; a second caller waits for the first one's end.
  std::once_flag stop_once;
};

}  // namespace mavrel::applications

#endif  // MAVREL_APPLICATIONS_INSTANCE_INTERNAL_H_
