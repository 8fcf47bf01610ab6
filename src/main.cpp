// ipsnare: a TCP trap that feeds peers' addresses into a shared git blacklist.
#include "app/startup.hpp"

int main() { ipsnare::app::runApplication(); }
