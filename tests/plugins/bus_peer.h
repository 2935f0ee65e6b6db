// Starting the Python test plug-in (bus_peer.py, modes documented at its top) as a real child
// process with its standard streams as a bus connection. For tests only.
#ifndef MAVREL_TESTS_PLUGINS_BUS_PEER_H_
#define MAVREL_TESTS_PLUGINS_BUS_PEER_H_

#include <memory>
#include <string>
#include <vector>

#include "src/base/error.h"
#include "src/base/process.h"
#include "src/base/uuid.h"
#include "src/pluginbus/conn.h"
#include "src/pluginbus/stream.h"

namespace mavrel::testplugins {

// The absolute path of bus_peer.py.
inline std::string BusPeerScript() { return std::string(MAVREL_TEST_PLUGINS_DIR) + "/bus_peer.py"; }

struct BusPeer {
  std::unique_ptr<Process> process;
  std::shared_ptr<pluginbus::Conn> conn;  // over the child's stdin/stdout; not yet attached
};

// Starts `python3 bus_peer.py <args...>` with MAVREL_PLUGIN_ID=<plugin_id>, its standard error
// as `stderr_mode` says, and a connection "conn-<8 hex>" bound to `plugin_id`.
inline Result<BusPeer> StartBusPeer(const std::vector<std::string>& args,
                                    const std::string& plugin_id = "bus-peer",
                                    StdioMode stderr_mode = StdioMode::kNull) {
  SpawnOptions opts;
  opts.argv = {"python3", BusPeerScript()};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  std::vector<std::string> env = ScrubbedEnvironment();
  env.push_back("MAVREL_PLUGIN_ID=" + plugin_id);
  env.push_back("PYTHONUNBUFFERED=1");
  opts.env = env;
  opts.stdin_mode = StdioMode::kPipe;
  opts.stdout_mode = StdioMode::kPipe;
  opts.stderr_mode = stderr_mode;
  MAVREL_ASSIGN_OR_RETURN(auto proc, Process::Spawn(opts));
  MAVREL_ASSIGN_OR_RETURN(auto pipe, pluginbus::StdioPipe::Take(proc->stdin_pipe(),
                                                                proc->stdout_pipe()));
  auto conn = pluginbus::Conn::New("conn-" + NewUUID().substr(0, 8), std::move(pipe));
  conn->SetPluginID(plugin_id);
  return BusPeer{std::move(proc), std::move(conn)};
}

}  // namespace mavrel::testplugins

#endif  // MAVREL_TESTS_PLUGINS_BUS_PEER_H_
