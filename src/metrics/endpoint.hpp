// The metrics endpoint: GET /metrics on one address, served by libmicrohttpd
// on a thread of its own. Each scrape reads the counters; nothing a listener
// or the update task waits on is held longer than a copy.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "result/result.hpp"

struct MHD_Daemon;

namespace ipsnare::metrics {

// Makes the body of one scrape.
using Scrape = std::function<std::string()>;

// How many connections the endpoint serves at once, how many of them one
// client address may hold, and how long an idle one is kept. A scraper
// needs one or two; no one address may hold the places a scraper from
// elsewhere needs, and nobody can hold a place by merely keeping a
// connection open: a scrape's request comes at once.
struct EndpointLimits {
  unsigned connections = 16;
  unsigned perAddress = 4;
  unsigned idleSeconds = 3;
};

class Endpoint {
 public:
  // Listens on `address` (host:port, as one LISTEN element) and serves. The
  // error reads like a listener's: "listen tcp 127.0.0.1:9464: bind:
  // address already in use".
  static Result<std::unique_ptr<Endpoint>> start(std::string_view address, Scrape scrape,
                                                 const EndpointLimits& limits = {});
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

 private:
  explicit Endpoint(Scrape scrape) : scrape_(std::move(scrape)) {}

  Scrape scrape_;
  MHD_Daemon* daemon_ = nullptr;
};

// The METRICS_LISTEN setting: empty opens nothing and answers nothing; an
// address that cannot listen is a warning ("Metrics endpoint not started:
// ...") and answers nothing; otherwise it logs "Serving metrics on addr
// %s".
std::unique_ptr<Endpoint> startEndpoint(std::string_view setting, Scrape scrape);

}  // namespace ipsnare::metrics
