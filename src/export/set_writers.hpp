// The three forms an exported set is written in: a plain list of prefixes,
// a script for "nft -f" and one for "ipset restore". Each is built whole in
// memory, so that nothing is written before the export has succeeded.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "export/prefix.hpp"

namespace ipsnare::exporter {

// One prefix a line, every line ending in a line feed.
std::string writeCidrList(std::span<const Prefix> prefixes);

// Names the scripts give tables and sets: a letter, then letters, digits,
// "_" or "-", at most kMaxSetNameLength characters (ipset's limit of 31,
// less the temporary set's "-new").
inline constexpr std::size_t kMaxSetNameLength = 27;
bool isSetName(std::string_view name);

// Declares the table (family inet) and its interval set of IPv4 addresses
// where they do not exist yet, then flushes and fills the set: "nft -f"
// runs the file as one transaction, so the set is never seen empty or half
// filled, and a rule that refers to it stays.
std::string writeNftScript(std::span<const Prefix> prefixes, std::string_view table,
                           std::string_view set);

// The set's maximum size in the ipset script: the most prefixes an export
// can give, so that every load declares the set the same way.
std::size_t ipsetMaxElements();

// Fills a temporary set "<set>-new" and swaps it with the set (both made
// where missing), then destroys the temporary one: rules that refer to the
// set see the old content until the swap and the new one after it.
std::string writeIpsetScript(std::span<const Prefix> prefixes, std::string_view set);

}  // namespace ipsnare::exporter
