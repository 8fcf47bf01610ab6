// ipsnare: a TCP trap that feeds peers' addresses into a shared git blacklist.
#include <span>

#include "app/check_option.hpp"
#include "app/export_command.hpp"
#include "app/options.hpp"
#include "app/startup.hpp"
#include "app/version.hpp"
#include "log/log.hpp"

int main(int argc, char** argv) {
  using namespace ipsnare::app;
  ipsnare::log::endUncaughtExceptionsWithFatalRecord();
  const std::span<char* const> arguments(argv, argc);
  const Options options = readOptions(arguments);
  switch (options.action) {
    case Action::Run: runApplication();
    case Action::Check: return runCheckOption();
    case Action::Export: return runExportCommand(arguments.subspan(2));
    case Action::Help:
    case Action::Version:
    case Action::Usage: break;
  }
  return answerInformationOption(options);
}
