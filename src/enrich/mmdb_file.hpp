// MaxMind DB files: which lookup a database serves, the type check of a
// freshly unpacked file, and the private snapshot a lookup reads, which no
// later change of the file on disk can reach.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "result/result.hpp"
#include "sys/unique_fd.hpp"

namespace ipsnare::enrich {

enum class DatabaseKind { City, Asn, Unknown };

// By the database type in the file's metadata, which is also the edition's
// name: City data from any City edition (GeoLite2-City, GeoIP2-City and its
// regional variants), ASN data only from the two ASN editions.
DatabaseKind kindOf(std::string_view databaseType);

// The database type recorded in the metadata of the MaxMind DB at `path`.
Result<std::string> databaseTypeOf(const std::string& path);

// A private copy of the file at `path`, opened for reading: an unlinked
// file (O_TMPFILE) in the same folder, so it costs disk and page cache
// rather than memory; where the folder cannot hold one (read-only, or a
// file system without O_TMPFILE), a sealed memfd. Truncating or rewriting
// the original afterwards changes nothing in the copy, and the copy cannot
// be reached by any path. Only a regular file of at most `maxBytes` bytes
// is copied.
Result<sys::UniqueFd> snapshotFile(const std::string& path, std::int64_t maxBytes);

}  // namespace ipsnare::enrich
