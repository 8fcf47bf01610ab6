// The built-in values of the whole process, made once at start-up and handed
// to each task. They are not settings: the product always runs with the
// defaults; the test build sets them from its command line.
#pragma once

#include "enrich/provision.hpp"
#include "enrich/reverse_dns.hpp"
#include "merger/merger_task.hpp"
#include "repo/update_task.hpp"
#include "trap/queue.hpp"

namespace ipsnare::app {

struct BuiltIns {
  trap::QueueLimits queue;
  trap::JournalOptions journal;
  repo::UpdateOptions update;
  enrich::ResolverSettings resolvers;
  enrich::ProvisionSettings databases;
  merger::MergerOptions merge;  // ipsnare merge's; its git limits are update.network
};

}  // namespace ipsnare::app
