// The ".env" loader: fills in variables the environment lacks.
#pragma once

namespace ipsnare::config {

// Reads ".env" in the working directory and sets every variable it defines
// that the environment does not already hold. Any fault: nothing is applied.
void loadEnvFile();

}  // namespace ipsnare::config
