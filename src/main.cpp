// ipsnare: a TCP trap that feeds peers' addresses into a shared git blacklist.
#include <span>

#include "app/check_option.hpp"
#include "app/options.hpp"
#include "app/startup.hpp"
#include "app/version.hpp"

int main(int argc, char** argv) {
  using namespace ipsnare::app;
  const Options options = readOptions(std::span(argv, argc));
  switch (options.action) {
    case Action::Run: runApplication();
    case Action::Check: return runCheckOption();
    case Action::Help:
    case Action::Version:
    case Action::Usage: break;
  }
  return answerInformationOption(options);
}
