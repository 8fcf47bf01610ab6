// PLACEHOLDER until the loader lands.
#include "config/env_file.hpp"
namespace ipsnare::config {
void loadEnvFile() {}
}  // namespace ipsnare::config
