// downloadFile: one HTTP(S) GET streamed into a file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "budget/cycle_budget.hpp"
#include "result/result.hpp"

namespace ipsnare::enrich {

// A mirror that stops answering, crawls or sends without end must not hold
// the update cycle or fill the disk. The GeoLite2 City archive is about
// 35 MB today: five minutes take it over any link of 1 Mbit/s or more, and
// 256 MiB leaves room for several times its growth.
struct DownloadLimits {
  long connectTimeoutMs = 30'000;
  long lowSpeedBytesPerSecond = 1024;
  long lowSpeedSeconds = 60;
  long totalTimeoutMs = 5 * 60'000;                 // the whole transfer, redirects included
  std::int64_t maxBytes = std::int64_t{256} << 20;  // the body, with or without Content-Length
};

// Creates (or truncates) `path` with mode 0666 and stores the body of `url`
// in it as it arrives. Any final status other than 2xx is an error naming the
// status, and the body of such a response is not stored. A transfer beyond
// a limit is cut and fails.
//
// The whole transfer, connect included, ends by the earlier of the cycle's
// deadline and its own total limit; while it waits it tells the budget it is
// alive at least every alivePeriod(). A budget already past its deadline
// fails the call before the file is touched.
Status downloadFile(std::string_view url, const std::string& path, const DownloadLimits& limits,
                    budget::CycleBudget& budget);

}  // namespace ipsnare::enrich
