// A bus server with real Python plug-in processes attached (tests/plugins/bus_peer.py), and
// helpers to make a plug-in call the host and to wait for a condition without asserting times.
#ifndef MAVREL_TESTS_HOST_BUS_FIXTURE_H_
#define MAVREL_TESTS_HOST_BUS_FIXTURE_H_

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/pluginbus/server.h"
#include "tests/plugins/bus_peer.h"

namespace mavrel::testhost {

using nlohmann::json;

class BusFixture : public ::testing::Test {
 protected:
  void SetUp() override { server_ = pluginbus::Server::New(); }
  void TearDown() override {
    for (auto& p : peers_) Stop(p);
    server_.reset();
  }

  // Starts a peer bound to `plugin_id` in `mode` asking for `caps`, attaches it and waits for
  // its handshake (unless the mode sends none).
  testplugins::BusPeer& Start(const std::string& plugin_id, const std::string& caps = "*",
                              const std::string& mode = "normal") {
    std::vector<std::string> args = {mode, "--id", plugin_id};
    if (!caps.empty()) args.insert(args.end(), {"--caps", caps});
    auto peer = testplugins::StartBusPeer(args, plugin_id);
    EXPECT_TRUE(peer) << peer.error().message();
    peers_.push_back(std::move(*peer));
    testplugins::BusPeer& p = peers_.back();
    server_->AttachConn(Context::Background(), p.conn);
    if (mode == "no-hello") return p;
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
    EXPECT_TRUE(p.conn->WaitHello(ctx));
    cancel();
    return p;
  }

  static void Stop(testplugins::BusPeer& p) {
    if (p.process == nullptr) return;
    (void)p.conn->Close();
    p.process->Kill();
    p.process->Wait();
    p.process.reset();
  }


 public:
  // Makes the plug-in send a REQUEST to the host; the host's answer envelope as JSON. The bound
  // leaves room for the storage tests' pages of many MiB on a loaded machine under sanitizers.
  static json HostCall(testplugins::BusPeer& p, const std::string& method, json params,
                       json meta = nullptr) {
    json req = {{"method", method}};
    if (!meta.is_null()) req["meta"] = std::move(meta);
    if (!params.is_null()) req["params"] = std::move(params);
    auto r = p.conn->Call(Context::Background(), "test.call_host", req, std::chrono::seconds(120));
    EXPECT_TRUE(r) << method << ": " << (r ? "" : r.error().message());
    if (!r || !r->result) return json();
    return r->result->value("answer", json());
  }
  // The result of a successful answer (a failed test and null otherwise).
  static json Ok(const json& answer) {
    EXPECT_EQ(answer.value("kind", ""), "RESPONSE") << answer.dump();
    return answer.value("result", json());
  }
  // "<code>|<message>" of an ERROR answer.
  static std::string Err(const json& answer) {
    if (answer.value("kind", "") != "ERROR") return "not an error: " + answer.dump();
    const json& e = answer["error"];
    return e.value("code", "") + "|" + e.value("message", "");
  }

  // The EVENTs the plug-in received so far.
  static std::vector<json> PeerEvents(testplugins::BusPeer& p) {
    auto r = p.conn->Call(Context::Background(), "test.events", json::object(),
                          std::chrono::seconds(30));
    if (!r || !r->result) return {};
    return r->result->at("events").get<std::vector<json>>();
  }

  // Polls `done` until it holds or `within` passes.
  static bool WaitFor(const std::function<bool()>& done,
                      std::chrono::seconds within = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }


 protected:
  std::unique_ptr<pluginbus::Server> server_;
  std::deque<testplugins::BusPeer> peers_;
};

}  // namespace mavrel::testhost

#endif  // MAVREL_TESTS_HOST_BUS_FIXTURE_H_
