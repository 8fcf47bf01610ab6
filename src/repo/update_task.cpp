// PLACEHOLDER until the update task lands.
#include "repo/update_task.hpp"
#include <chrono>
#include <thread>
namespace ipsnare::repo {
void updateRunner() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
}  // namespace ipsnare::repo
