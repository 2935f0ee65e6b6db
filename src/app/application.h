// Application: the composition root of the runtime. One instance per process owns every
// service, builds them in named start-up phases under the lifecycle manager, and tears them
// down in reverse order. Not copyable; Run() is called once, on one thread.
#ifndef MAVREL_APP_APPLICATION_H_
#define MAVREL_APP_APPLICATION_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/config/bootstrap.h"
#include "src/plugins/runtime_plugin.h"

namespace mavrel::config {
class Manager;
}

namespace mavrel::app {

// The cause a signal watcher gives when it cancels Run's context on SIGINT or SIGTERM, so that
// the shutdown record names the signal.
struct OSSignal {
  int number = 0;
  std::string name;  // "interrupt", "terminated"
};
Error SignalError(int signal_number);

class Application {
 public:
  // Registers the start-up phases; opens nothing.
  static std::unique_ptr<Application> New(config::Bootstrap bootstrap);
  virtual ~Application() = default;

  // The whole life of the runtime: instance lock, start-up phases, wait for `ctx` to end,
  // shutdown steps in reverse order, lock released. Returns an error only when start-up fails.
  virtual Status Run(const Context& ctx) = 0;

  // The names of the registered start-up phases, in order.
  virtual std::vector<std::string> PhaseNames() const = 0;

  // Append an in-process messaging plug-in to the list every phase walks in order; null is
  // ignored. For the time before Run.
  virtual void SetHTTPAPIPlugin(std::shared_ptr<plugins::RuntimePTPlugin> plugin) = 0;
  virtual void RegisterRuntimePTPlugin(std::shared_ptr<plugins::RuntimePTPlugin> plugin) = 0;

  // A function that yields the application's settings manager whenever it is called (null
  // before the "config" phase), for plug-ins built before the manager exists.
  virtual std::function<config::Manager*()> ConfigPlaceholder() = 0;

  // Applies the setting `key`, just stored, to the running services; two changes run one
  // after the other. Once shutdown has begun it changes nothing and fails with "runtime is
  // shutting down".
  virtual Status ApplyConfigChange(const Context& ctx, std::string_view key) = 0;
};

}  // namespace mavrel::app

#endif  // MAVREL_APP_APPLICATION_H_
