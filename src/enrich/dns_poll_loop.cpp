// The reverse-DNS batch's poll loop: starts what the callbacks made ready,
// waits on every channel's sockets at once, and keeps the budget's alive
// schedule and deadline.
#include "enrich/dns_poll_loop.hpp"

#include <poll.h>

#include <cerrno>
#include <chrono>

namespace ipsnare::enrich {

void drive(const ResolverChannels& channels, const std::vector<ares_channel>& live,
           std::vector<Lookup>& lookups, Progress& progress, std::span<ResolverQueue> queues,
           std::size_t window, budget::CycleBudget& budget) {
  budget.alive();
  std::vector<pollfd> fds;
  std::vector<std::size_t> owner;  // index into `live` of each pollfd
  std::vector<Lookup*> advancing;
  advancing.reserve(progress.waiting.capacity());
  // One per channel: the wait ares_timeout answers points into one of them.
  std::vector<timeval> buffers(live.size());
  for (;;) {
    // Hosts-file lookups settle at once, and so do the lookups of a resolver
    // that is given up: go round until only queries in flight are left.
    bool moved = true;
    while (moved) {
      moved = false;
      while (!progress.waiting.empty()) {
        moved = true;
        advancing.swap(progress.waiting);
        for (Lookup* lookup : advancing) {
          lookup->listed = false;
          advanceSystem(channels, *lookup);
        }
        advancing.clear();
      }
      for (auto& queue : queues) pump(queue, window);
    }
    if (progress.finished == lookups.size()) return;
    if (budget.expired()) {
      abandon(live, lookups, ARES_ETIMEOUT);
      return;
    }

    fds.clear();
    owner.clear();
    timeval* wait = nullptr;
    for (std::size_t c = 0; c < live.size(); ++c) {
      ares_socket_t socks[ARES_GETSOCK_MAXNUM];
      const int bits = ares_getsock(live[c], socks, ARES_GETSOCK_MAXNUM);
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short events = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
        if (events == 0) continue;
        fds.push_back(pollfd{socks[i], events, 0});
        owner.push_back(c);
      }
      wait = ares_timeout(live[c], wait, &buffers[c]);
    }
    if (fds.empty() && wait == nullptr) {
      // Nothing can finish what is left; should not happen.
      abandon(live, lookups, ARES_ECANCELLED);
      return;
    }
    auto limit = std::chrono::milliseconds::max();
    if (wait != nullptr) {
      // Round up so that a sub-millisecond remainder does not spin.
      limit = std::chrono::milliseconds(wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000);
    }
    // The budget shortens the wait to its next alive and its deadline.
    const int ready = ::poll(fds.data(), fds.size(), budget.pollTimeout(limit));
    budget.alive();
    if (ready < 0) {
      if (errno == EINTR) continue;
      abandon(live, lookups, ARES_ECANCELLED);
      return;
    }
    // Every channel is processed each round: that also runs its time-outs.
    for (std::size_t c = 0; c < live.size(); ++c) {
      bool any = false;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        const short got = fds[i].revents;
        if (owner[i] != c || got == 0) continue;
        any = true;
        const ares_socket_t readable =
            (got & (POLLIN | POLLERR | POLLHUP)) != 0 ? fds[i].fd : ARES_SOCKET_BAD;
        const ares_socket_t writable = (got & POLLOUT) != 0 ? fds[i].fd : ARES_SOCKET_BAD;
        ares_process_fd(live[c], readable, writable);
      }
      if (!any) ares_process_fd(live[c], ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }
  }
}

}  // namespace ipsnare::enrich
