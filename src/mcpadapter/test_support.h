// Test helpers of the MCP package: the scripted server and the npm test peers.
#ifndef MAVREL_MCPADAPTER_TEST_SUPPORT_H_
#define MAVREL_MCPADAPTER_TEST_SUPPORT_H_

#include <filesystem>
#include <string>

#include "src/mcpadapter/client.h"

namespace mavrel::mcpadapter::testing {

// The scripted python server in `mode` (see testdata/scripted_server.py), under id "s".
inline ServerConfig ScriptedServer(const std::string& mode, const std::string& id = "s") {
  return ServerConfig{.id = id,
                      .command = {"/usr/bin/python3", "-S",
                                  std::string(MAVREL_MCP_TESTDATA) + "/scripted_server.py", mode}};
}

// The entry script of an npm test peer ("server-everything", "server-filesystem"); empty when
// scripts/install-deps.sh has not installed them.
inline std::string PeerScript(const std::string& package) {
  const std::string path =
      std::string(MAVREL_MCP_PEERS) + "/@modelcontextprotocol/" + package + "/dist/index.js";
  return std::filesystem::exists(path) ? path : std::string();
}

}  // namespace mavrel::mcpadapter::testing

#endif  // MAVREL_MCPADAPTER_TEST_SUPPORT_H_
