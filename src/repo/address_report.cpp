// Report lines of the commit message and the per-day log.
#include "repo/address_report.hpp"

#include <utility>

#include "log/log.hpp"
#include "log/outside_text.hpp"

namespace ipsnare::repo {

namespace {

using log::formatMessage;

// The fragments shared by both lines: host names, place, network, line feed.
// Values go in unchanged but for their control characters, which could
// otherwise start a forged report line.
std::string factsFragments(const AddressFacts& facts) {
  // Starts empty and gains a leading blank with each fragment, so callers join it to their own
  // text without a separator.
  std::string text;
  // Each name gets a fragment of its own: two names give " hostname='a' hostname='b'", and an
  // empty list gives none.
  for (const auto& name : facts.hostnames)
    text += formatMessage(" hostname='%s'", log::escapeControls(name));
  if (facts.hostnamesOmitted > 0)
    text += formatMessage(" hostnames_omitted='%d'", facts.hostnamesOmitted);
  if (facts.place)
    text += formatMessage(
        " country='%s' city='%s' postal='%s'", log::escapeControls(facts.place->country),
        log::escapeControls(facts.place->city), log::escapeControls(facts.place->postal));
  if (facts.network)
    text += formatMessage(" asn.id='%d' asn.name='%s'", facts.network->number,
                          log::escapeControls(facts.network->organization));
  // Added even when no lookup found anything, so both kinds of report line end in a line feed and
  // can be joined as they are.
  text += '\n';
  return text;
}

}  // namespace

std::vector<AddressFacts> lookupAddressFacts(const Enrichment& enrichment,
                                             std::span<const net::IpAddress> addresses,
                                             budget::CycleBudget& budget) {
  std::vector<AddressFacts> all(addresses.size());
  // An empty batch returns before a resolver set is made or a counter touched.
  if (addresses.empty()) return all;
  enrich::ReverseDns resolvers(enrichment.resolvers);
  // Results are matched by position: entry i of hostnames belongs to addresses[i] and to all[i].
  auto hostnames = resolvers.reverseDNS(addresses, budget);
  // May be null; the lookups and their warnings then run just the same, uncounted.
  metrics::Counters* const counters = enrichment.counters;
  if (counters) {
    using metrics::LookupSource;
    // The counts come by position, so the indexes and source names below must stay in the order in
    // which ReverseDns keeps its resolvers.
    const auto& failed = resolvers.failures();
    counters->lookupFailed(LookupSource::System, failed[0]);
    counters->lookupFailed(LookupSource::Cloudflare, failed[1]);
    counters->lookupFailed(LookupSource::Google, failed[2]);
    counters->lookupFailed(LookupSource::Yandex, failed[3]);
  }
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const net::IpAddress& address = addresses[i];
    AddressFacts& facts = all[i];
    facts.hostnames = std::move(hostnames[i].names);
    facts.hostnamesOmitted = hostnames[i].omitted;
    const std::string text = address.toString();
    // Neither a failed geo lookup nor a failed ASN lookup ends the loop: the address keeps
    // whatever else was found, and factsFragments leaves the missing part out.
    auto place = enrichment.databases.geoLookup(address, budget);
    if (place.ok()) {
      facts.place = std::move(place).value();
    } else {
      log::logFormatted(log::LogLevel::Warning, "Failed to lookup geo for %s: %s", text,
                        place.error());
      if (counters) counters->lookupFailed(metrics::LookupSource::City);
    }
    auto network = enrichment.databases.asnLookup(address, budget);
    if (network.ok()) {
      facts.network = std::move(network).value();
    } else {
      log::logFormatted(log::LogLevel::Warning, "Failed to lookup ASN for %s: %s", text,
                        network.error());
      if (counters) counters->lookupFailed(metrics::LookupSource::Asn);
    }
  }
  return all;
}

std::string commitReportLine(const trap::QueueAddr& record, const AddressFacts& facts) {
  return record.IP.toString() + factsFragments(facts);
}

std::string dayLogReportLine(const trap::QueueAddr& record, const AddressFacts& facts) {
  // Time, server and address come first, then the same fragments as in the commit line, so a
  // change to factsFragments changes both texts.
  return formatMessage("%s ", log::formatRfc3339Local(record.Time)) +
         formatMessage("server='%s' addr='%s'", record.Server, record.IP.toString()) +
         factsFragments(facts);
}

}  // namespace ipsnare::repo
