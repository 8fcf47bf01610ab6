// ipsnare: a TCP trap that feeds peers' addresses into a shared git blacklist.
#include <span>

#include "app/startup.hpp"
#include "log/log.hpp"

int main(int argc, char** argv) {
  ipsnare::log::endUncaughtExceptionsWithFatalRecord();
  return ipsnare::app::runProcess(std::span(argv, static_cast<std::size_t>(argc)));
}
