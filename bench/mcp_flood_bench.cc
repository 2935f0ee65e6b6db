// MCP: a server that writes 4 KiB notifications without pause for 10 s while the runtime's
// client calls its echo tool twice a second. The figure is the CPU the client spends in that
// time per second of it, beside the CPU the flooding server itself spends in the same run.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "src/base/context.h"
#include "src/mcpadapter/client.h"

namespace mavrel::mcpadapter {
namespace {

double SelfCPUSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The user and system CPU of process `pid` so far, from /proc; 0 when it cannot be read.
double ProcessCPUSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 3 .. 13, then utime (14) and stime (15).
  for (int i = 3; i <= 13 && rest >> field; ++i) {
  }
  rest >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int Run() {
  ServerConfig cfg{.id = "flood",
                   .command = {"/usr/bin/python3", "-S",
                               std::string(MAVREL_MCP_TESTDATA) + "/scripted_server.py", "notes"}};
  auto client = Client::StartStdioClient(cfg);
  if (!client || !(*client)->Initialize(Context::Background()) ||
      !(*client)->ListTools(Context::Background())) {
    fmt::print("bench: mcp_notification_flood failed to start the server\n");
    return 1;
  }
  constexpr auto kFor = std::chrono::seconds(10);
  const double self0 = SelfCPUSeconds();
  const double server0 = ProcessCPUSeconds((*client)->pid());
  const auto start = std::chrono::steady_clock::now();
  int calls = 0, answered = 0;
  while (std::chrono::steady_clock::now() - start < kFor) {
    const std::string text = "call " + std::to_string(calls++);
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
    tools::ToolResult r = (*client)->CallTool(ctx, "echo", {{"text", text}});
    cancel();
    if (r.success && r.output.find(text) != std::string::npos) ++answered;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double self = (SelfCPUSeconds() - self0) / wall;
  const double server = (ProcessCPUSeconds((*client)->pid()) - server0) / wall;
  (*client)->Close();
  fmt::print("bench: mcp_flood_server_cpu {:.3f} cpu-s/s\n", server);
  fmt::print("bench: mcp_notification_flood_cpu {:.3f} cpu-s/s ratio {:.3f} vs mcp_flood_server_cpu\n",
             self, server > 0 ? self / server : 0.0);
  fmt::print("bench: mcp_notification_flood_calls_answered {} of {} calls\n", answered, calls);
  return answered == calls ? 0 : 1;
}

}  // namespace
}  // namespace mavrel::mcpadapter

int main() { return mavrel::mcpadapter::Run(); }
