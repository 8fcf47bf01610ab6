// geoLookup and asnLookup over libmaxminddb. Each database is opened once and
// kept; a failed open is retried by the next call; the database type in the
// metadata decides which lookup a database serves.
#include "enrich/geo.hpp"

#include <maxminddb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "enrich/enrich.hpp"
#include "enrich/mmdb_file.hpp"
#include "enrich/provision.hpp"
#include "net/socket_address.hpp"

namespace ipsnare::enrich {

struct GeoDatabases::Database {
  MMDB_s mmdb{};
  bool open = false;
  DatabaseKind kind = DatabaseKind::Unknown;
  std::string type;
  Database() = default;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database() {
    if (open) MMDB_close(&mmdb);
  }
};

namespace {

using Database = GeoDatabases::Database;

// Opens a private snapshot of `path` into `handle`, so that a database
// file truncated or rewritten in place later can neither crash a lookup
// (SIGBUS on the vanished pages of a mapping) nor change its answers. A file
// that is a MaxMind DB of a type nobody serves still yields the handle: it is
// kept and fails every later lookup.
Status openDatabase(const std::string& path, std::int64_t maxBytes,
                    std::unique_ptr<Database>& handle) {
  auto snapshot = snapshotFile(path, maxBytes);
  if (!snapshot) return fail(snapshot.error());
  // The reader opens the snapshot again by this name and maps it; our
  // descriptor can go once it is open.
  const std::string name = "/proc/self/fd/" + std::to_string(snapshot->get());
  auto db = std::make_unique<Database>();
  int rc = MMDB_open(name.c_str(), MMDB_MODE_MMAP, &db->mmdb);
  // A failed MMDB_open has already freed what it allocated.
  if (rc != MMDB_SUCCESS) return fail(path + ": " + MMDB_strerror(rc));
  db->open = true;
  const char* type = db->mmdb.metadata.database_type;
  db->type = type != nullptr ? type : "";
  db->kind = kindOf(db->type);
  handle = std::move(db);
  if (handle->kind == DatabaseKind::Unknown) {
    return fail(path + ": unsupported database type '" + handle->type + "'");
  }
  return {};
}

Result<MMDB_lookup_result_s> search(Database& db, const net::IpAddress& address,
                                    DatabaseKind wanted, std::string_view what) {
  if (db.kind != wanted) {
    return fail(std::string(what) + " lookup is not served by a '" + db.type + "' database");
  }
  // Mapped IPv4 addresses are searched as IPv4: the IPv4 subtree is found
  // whether or not the file aliases ::ffff:0:0/96 to it.
  const net::SocketAddress socket = net::socketAddressOf(net::Endpoint{address, 0, 0});
  int mmdbError = MMDB_SUCCESS;
  MMDB_lookup_result_s result = MMDB_lookup_sockaddr(&db.mmdb, socket.get(), &mmdbError);
  if (mmdbError != MMDB_SUCCESS) return fail(MMDB_strerror(mmdbError));
  return result;
}

// Reads a value by path; no entry, no such key, or "names" without "en" all
// read as absent. A value of the wrong type means a broken database.
template <class... Path>
Result<std::optional<MMDB_entry_data_s>> readValue(MMDB_lookup_result_s& result,
                                                   const Path&... path) {
  if (!result.found_entry) return std::optional<MMDB_entry_data_s>{};
  MMDB_entry_data_s data{};
  int rc = MMDB_get_value(&result.entry, &data, path..., nullptr);
  if (rc == MMDB_LOOKUP_PATH_DOES_NOT_MATCH_DATA_ERROR) return std::optional<MMDB_entry_data_s>{};
  if (rc != MMDB_SUCCESS) return fail(MMDB_strerror(rc));
  if (!data.has_data) return std::optional<MMDB_entry_data_s>{};
  return std::optional<MMDB_entry_data_s>{data};
}

template <class... Path>
Status readText(MMDB_lookup_result_s& result, std::string& out, const Path&... path) {
  auto value = readValue(result, path...);
  if (!value) return fail(value.error());
  if (!value->has_value()) return {};
  const MMDB_entry_data_s& d = **value;
  if (d.type != MMDB_DATA_TYPE_UTF8_STRING) {
    std::string where;
    ((where += where.empty() ? "" : "/", where += path), ...);
    return fail("unexpected data type for " + where + " in the database");
  }
  out.assign(d.utf8_string, d.data_size);
  return {};
}

Status readNumber(MMDB_lookup_result_s& result, std::uint32_t& out, const char* key) {
  auto value = readValue(result, key);
  if (!value) return fail(value.error());
  if (!value->has_value()) return {};
  const MMDB_entry_data_s& d = **value;
  switch (d.type) {
    case MMDB_DATA_TYPE_UINT16: out = d.uint16; return {};
    case MMDB_DATA_TYPE_UINT32: out = d.uint32; return {};
    case MMDB_DATA_TYPE_UINT64:
      if (d.uint64 <= UINT32_MAX) {
        out = static_cast<std::uint32_t>(d.uint64);
        return {};
      }
      break;
    case MMDB_DATA_TYPE_INT32:
      if (d.int32 >= 0) {
        out = static_cast<std::uint32_t>(d.int32);
        return {};
      }
      break;
    default: break;
  }
  return fail(std::string("unexpected data type for ") + key + " in the database");
}

// Steps shared by both lookups: provision, open once, search.
Result<MMDB_lookup_result_s> prepare(std::string_view edition, const ProvisionSettings& settings,
                                     std::unique_ptr<Database>& handle,
                                     const net::IpAddress& address, DatabaseKind wanted,
                                     std::string_view what, budget::CycleBudget& budget) {
  if (auto st = ensureDatabase(edition, settings, budget); !st) return fail(st.error());
  if (!handle) {
    if (auto st = openDatabase(std::string(edition) + ".mmdb", settings.maxDatabaseBytes, handle);
        !st) {
      return fail(st.error());
    }
  }
  return search(*handle, address, wanted, what);
}

}  // namespace

GeoDatabases::GeoDatabases(ProvisionSettings settings) : settings_(std::move(settings)) {}
GeoDatabases::~GeoDatabases() = default;

Result<CityRecord> GeoDatabases::geoLookup(const net::IpAddress& address,
                                           budget::CycleBudget& budget) {
  std::lock_guard lock(geoMutex_);
  auto result =
      prepare(kCityEdition, settings_, cityReader_, address, DatabaseKind::City, "City", budget);
  if (!result) return fail(result.error());
  CityRecord record;
  if (auto st = readText(*result, record.country, "country", "names", "en"); !st) {
    return fail(st.error());
  }
  if (auto st = readText(*result, record.city, "city", "names", "en"); !st) {
    return fail(st.error());
  }
  if (auto st = readText(*result, record.postal, "postal", "code"); !st) return fail(st.error());
  return record;
}

Result<AsnRecord> GeoDatabases::asnLookup(const net::IpAddress& address,
                                          budget::CycleBudget& budget) {
  std::lock_guard lock(geoMutex_);
  auto result =
      prepare(kAsnEdition, settings_, asnReader_, address, DatabaseKind::Asn, "ASN", budget);
  if (!result) return fail(result.error());
  AsnRecord record;
  if (auto st = readNumber(*result, record.number, "autonomous_system_number"); !st) {
    return fail(st.error());
  }
  if (auto st = readText(*result, record.organization, "autonomous_system_organization"); !st) {
    return fail(st.error());
  }
  return record;
}

}  // namespace ipsnare::enrich
