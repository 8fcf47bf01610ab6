// ipsnare: a TCP trap that feeds peers' addresses into a shared git blacklist.
#include <span>

#include "app/startup.hpp"
#include "app/version.hpp"

int main(int argc, char** argv) {
  if (auto status = ipsnare::app::answerInformationOption(std::span(argv, argc))) return *status;
  ipsnare::app::runApplication();
}
