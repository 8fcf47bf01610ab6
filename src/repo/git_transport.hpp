// The sockets libgit2 talks to the remote over, with limits: libgit2 1.5
// has no time-out of its own, so a remote that accepts and then says
// nothing, or a connection that goes half-open in the middle of a pack,
// would hold the update task for ever. Every network operation of the git
// layer (clone, fetch, push, over HTTP or HTTPS) runs over these sockets.
#pragma once

#include <chrono>

#include "result/result.hpp"

namespace ipsnare::repo::git {

struct NetworkLimits {
  // Establishing the TCP connection.
  std::chrono::milliseconds connect{30'000};
  // No byte received (or no room to send) for this long fails the
  // operation: the stall limit.
  std::chrono::milliseconds stall{120'000};
};

// Registers the limited sockets with libgit2 for the whole process (the
// registry is libgit2's, process-wide); TLS runs on top of them. Call after
// initLibrary, before the first network operation; a later call replaces
// the limits.
Status useLimitedSockets(const NetworkLimits& limits);

// Called (from the thread running the git operation) whenever bytes move on
// one of these sockets: proof that a long clone or push is alive, for the
// service manager's watchdog. Process-wide like the sockets; set before the
// first network operation.
void onNetworkProgress(void (*hook)(void* context), void* context);

}  // namespace ipsnare::repo::git
