// Application: the composition root of the runtime. One instance per process owns every
// service, builds them in named start-up phases under the lifecycle manager, and tears them
// down in reverse order. Not copyable; Run() is called once.
#ifndef MAVREL_APP_APPLICATION_H_
#define MAVREL_APP_APPLICATION_H_

#include <memory>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/config/bootstrap.h"

namespace mavrel::app {

class Application {
 public:
  // Registers the start-up phases; opens nothing.
  static std::unique_ptr<Application> New(config::Bootstrap bootstrap);
  virtual ~Application() = default;

  // The whole life of the runtime: instance lock, start-up phases, wait for `ctx` to end or a
  // SIGINT/SIGTERM, shutdown steps in reverse order, lock released.
  virtual Status Run(const Context& ctx) = 0;
};

}  // namespace mavrel::app

#endif  // MAVREL_APP_APPLICATION_H_
