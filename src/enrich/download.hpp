// downloadFile: one HTTP(S) GET streamed into a file.
#pragma once

#include <string>
#include <string_view>

#include "result/result.hpp"

namespace ipsnare::enrich {

// A mirror that stops answering must not hold the update cycle for ever.
struct DownloadLimits {
  long connectTimeoutMs = 30'000;
  long lowSpeedBytesPerSecond = 1024;
  long lowSpeedSeconds = 60;
};

// Creates (or truncates) `path` with mode 0666 and stores the body of `url`
// in it as it arrives. Any final status other than 2xx is an error naming the
// status, and the body of such a response is not stored.
Status downloadFile(std::string_view url, const std::string& path,
                    const DownloadLimits& limits = {});

}  // namespace ipsnare::enrich
