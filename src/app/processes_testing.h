// Test helper of the app package: whether a process the tests started still runs.
#ifndef MAVREL_APP_PROCESSES_TESTING_H_
#define MAVREL_APP_PROCESSES_TESTING_H_

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace mavrel::app::testing {

// Live processes whose command line holds `word` as one argument.
inline bool ProcessWithArgRuns(const std::string& word) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream in(e.path() / "cmdline");
    std::string arg;
    while (std::getline(in, arg, '\0')) {
      if (arg == word) return true;
    }
  }
  return false;
}

}  // namespace mavrel::app::testing

#endif  // MAVREL_APP_PROCESSES_TESTING_H_
