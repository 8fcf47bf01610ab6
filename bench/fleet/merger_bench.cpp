// The merger's costs against the smart-HTTP test server (git http-backend):
//
// 1. One round at a list of --entries (1,000,000) entries adding a few
//    hundred addresses from --inboxes inboxes: the round's local work (the
//    merger's CPU and that of its git children, the server's left out) and
//    where its time goes, step by step, with the list's decode, merge,
//    encode and hashing timed apart.
// 2. The server's CPU (the test server and its http-backend children) per
//    inbox push and per merger round, with --refs inbox branches (1,000 and
//    10,000) made with git fast-import: the first round fetches them all,
//    the second after every one of them moved.
//
// Runs only inside a network namespace of its own:
//
//   tests/netns-exec build/bench/fleet/merger_bench [--entries=1000000]
//       [--inboxes=60] [--per-inbox=5] [--refs=1000,10000] [--pushes=10]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "blacklist/blacklist.hpp"
#include "enrich/geo.hpp"
#include "fixtures/git_remote.hpp"
#include "fixtures/proc_status.hpp"
#include "fixtures/test_namespace.hpp"
#include "fixtures/test_process.hpp"
#include "git/remote_access.hpp"
#include "inbox/inbox_records.hpp"
#include "inbox/inbox_writer.hpp"
#include "log/log.hpp"
#include "merger/merge_round.hpp"
#include "merger/merger_store.hpp"
#include "repo/startup_checks.hpp"
#include "traps_on_one_list.hpp"

namespace {

using namespace ipsnare;
using Clock = std::chrono::steady_clock;

constexpr const char* kUser = "robot";
constexpr const char* kPassword = "Merger-B3nch";

struct Options {
  std::size_t entries = 1'000'000;
  int inboxes = 60;
  int perInbox = 5;
  std::vector<int> refs{1000, 10000};
  int pushes = 10;
};

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    const std::string name = arg.substr(0, eq),
                      value = eq == std::string::npos ? "" : arg.substr(eq + 1);
    if (name == "--entries") {
      options.entries = std::stoull(value);
    } else if (name == "--inboxes") {
      options.inboxes = std::stoi(value);
    } else if (name == "--per-inbox") {
      options.perInbox = std::stoi(value);
    } else if (name == "--pushes") {
      options.pushes = std::stoi(value);
    } else if (name == "--refs") {
      options.refs.clear();
      std::stringstream list(value);
      for (std::string item; std::getline(list, item, ',');)
        options.refs.push_back(std::stoi(item));
    } else {
      std::fprintf(stderr, "unknown argument: %s\n", arg.c_str());
      std::exit(2);
    }
  }
  return options;
}

// CPU seconds of this process and the children it waited for.
double ownCpu() {
  double total = 0;
  for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    ::getrusage(who, &usage);
    total += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

std::string ipv4(std::uint32_t value) {
  return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 255) + "." +
         std::to_string((value >> 8) & 255) + "." + std::to_string(value & 255);
}

// Inbox branches traps/s<i>, each one commit on its previous tip (none the
// first time) holding a records file of `perInbox` new addresses, made with
// one run of git fast-import in the bare repository.
void makeInboxes(const std::string& bare, int count, int perInbox, std::uint32_t& next,
                 bool onTop) {
  std::string stream;
  const long long now = static_cast<long long>(std::time(nullptr));
  for (int i = 0; i < count; ++i) {
    std::string records(inbox::kRecordsHeader);
    for (int k = 0; k < perInbox; ++k)
      records += std::to_string(now * 1'000'000'000LL + k) + " " + ipv4(next++) + " :2222\n";
    const std::string ref = "refs/heads/traps/s" + std::to_string(i);
    stream += "commit " + ref + "\ncommitter Trap <t@t> " + std::to_string(now) +
              " +0000\ndata 8\nrecords\n";
    if (onTop) stream += "from " + ref + "^0\n";
    stream += "deleteall\nM 100644 inline records\ndata " + std::to_string(records.size()) + "\n" +
              records + "\n";
  }
  const std::string file = bare + "/import.stream";
  fixtures::writeFile(file, stream);
  if (fixtures::runShell("git --git-dir=" + fixtures::shellQuote(bare) + " fast-import --quiet < " +
                         fixtures::shellQuote(file)) != 0) {
    std::fprintf(stderr, "fast-import failed\n");
    std::exit(1);
  }
  std::filesystem::remove(file);
}

struct Remote {
  fixtures::TempDir tmp;
  std::string remotes = tmp / "remotes";
  std::unique_ptr<fixtures::GitHttpServer> server;
  std::string bare() const { return remotes + "/list.git"; }

  explicit Remote(const std::string& list) {
    std::filesystem::create_directories(remotes);
    fixtures::createBareRepository(remotes, "list", "main", {{"list.txt", list}});
    server = std::make_unique<fixtures::GitHttpServer>(remotes, kUser, kPassword, tmp.path());
  }
};

// A merger's store in a folder of its own, its list checked as at start-up.
struct Merger {
  fixtures::TempDir dir;
  git::Secrets secrets;
  repo::UpdateSettings settings;
  std::unique_ptr<git::GitRunner> runner;
  std::unique_ptr<merger::MergerStore> store;

  explicit Merger(const Remote& remote) {
    settings.url = remote.server->url("list");
    settings.remote = git::remoteAccess(settings.url, kUser, kPassword);
    settings.branch = "main";
    settings.repoFile = "list.txt";
    settings.logDir = "logs";
    secrets = settings.secrets();
    runner = std::make_unique<git::GitRunner>(settings.remote, dir / "store.git",
                                              git::NetworkLimits{}, secrets, -1);
    store = std::make_unique<merger::MergerStore>(*runner, "main");
    budget::CycleBudget budget = budget::CycleBudget::unbounded();
    if (!store->create(budget, settings.url)) std::exit(1);
    for (const auto& finding : repo::checkBranchAndList(store->engine(), settings, budget))
      if (finding.verdict != repo::RemoteFinding::Verdict::Ok) {
        std::fprintf(stderr, "%s\n", finding.text.c_str());
        std::exit(1);
      }
  }
};

// Every resolver on loopback, where the bench's responder answers.
enrich::ResolverSettings loopbackResolvers() {
  enrich::ResolverSettings resolvers;
  resolvers.publicServers = {"127.0.0.1", "127.0.0.1", "127.0.0.1"};
  return resolvers;
}

struct Timed {
  double wall = 0, cpu = 0;
};

Timed timed(const std::function<void()>& work) {
  const auto start = Clock::now();
  const double cpu = ownCpu();
  work();
  return {std::chrono::duration<double>(Clock::now() - start).count(), ownCpu() - cpu};
}

void printStep(const char* step, const Timed& t) {
  std::printf("  %-44s %7.3f s wall %7.3f s CPU\n", step, t.wall, t.cpu);
}

// Part 1: a round at a large list, step by step, then whole.
void roundAtALargeList(const Options& options, enrich::GeoDatabases& databases) {
  std::string list;
  list.reserve(options.entries * 14);
  for (std::size_t i = 0; i < options.entries; ++i)
    list += ipv4(0x0B000000u + static_cast<std::uint32_t>(i)) + "\n";
  Remote remote(list);
  std::uint32_t next = 0xC6120000u + 256;  // 198.18.1.0
  makeInboxes(remote.bare(), options.inboxes, options.perInbox, next, false);
  const int adding = options.inboxes * options.perInbox;
  std::printf("Round at a list of %zu entries, %d inboxes adding %d addresses:\n", options.entries,
              options.inboxes, adding);

  Merger merger(remote);
  const repo::Enrichment enrichment{loopbackResolvers(), databases, nullptr};
  const merger::ListContext context{merger.store->engine(), merger.settings, enrichment,
                                    std::chrono::seconds(60)};
  budget::CycleBudget budget = budget::CycleBudget::unbounded();

  // The steps of runRound, one by one.
  merger::RemoteState state;
  merger::ReadBookkeeping bookkeeping;
  merger::RoundRead read;
  std::vector<trap::QueueAddr> records;
  merger::ListMerge merged;
  git::ObjectId written;
  Timed total;
  const auto step = [&](const char* name, const std::function<void()>& work) {
    const Timed t = timed(work);
    printStep(name, t);
    total.wall += t.wall;
    total.cpu += t.cpu;
  };
  step("list the remote's branches (ls-remote)",
       [&] { state = *merger.store->listRemote(budget); });
  step("fetch what moved (one fetch)", [&] { (void)merger.store->fetchMoved(budget, state); });
  step("read the bookkeeping",
       [&] { bookkeeping = *merger.store->readBookkeeping(budget, state.bookkeeping); });
  step("read the inboxes (walk, sizes, files, times)", [&] {
    read = *merger::readInboxes(merger.store->objects(), budget,
                                merger.store->inboxTips(state, bookkeeping.inboxes), {});
    for (const auto& inbox : read.inboxes)
      records.insert(records.end(), inbox.records.begin(), inbox.records.end());
  });
  step("merge into the list, lookups, commit", [&] {
    auto result = merger::mergeIntoList(context, budget, state.list, records);
    if (!result) {
      std::fprintf(stderr, "%s\n", result.error().c_str());
      std::exit(1);
    }
    merged = *result;
  });
  step("write the bookkeeping", [&] {
    merger::Bookkeeping after = bookkeeping.inboxes;
    for (const auto& inbox : read.inboxes) after[inbox.name] = {inbox.readUpTo, inbox.commits, 1};
    written = *merger.store->writeBookkeeping(budget, after);
  });
  step("push list and bookkeeping (atomic, leases)", [&] {
    const auto pushed =
        merger.store->push(budget, {{"refs/heads/ipsnare-merged/main", written, state.bookkeeping},
                                    {"refs/heads/main", merged.commit, state.list}});
    if (pushed.outcome != git::RefPushResult::Outcome::Pushed) {
      std::fprintf(stderr, "push: %s\n", pushed.error.message.c_str());
      std::exit(1);
    }
  });
  std::printf("  %-44s %7.3f s wall %7.3f s CPU (%zu addresses added)\n", "the round's steps",
              total.wall, total.cpu, merged.added);

  // Inside the list's step: the list's own work, in this process.
  const std::string content = fixtures::showFile(remote.bare(), "main~1", "list.txt") + "\n";
  blacklist::structuredBlacklist entries;
  printStep("  of which: decode the list",
            timed([&] { entries = *blacklist::decodeBlacklist("list.txt", content); }));
  printStep("  of which: index and merge", timed([&] {
              blacklist::BlacklistIndex index(entries);
              for (const auto& record : records)
                if (!*blacklist::isListed(index, record.IP)) {
                  index.append(record.IP.toString());
                  entries.push_back(record.IP.toString());
                }
            }));
  std::string bytes;
  printStep("  of which: encode the list",
            timed([&] { bytes = *blacklist::encodeBlacklist("list.txt", entries); }));
  printStep("  of which: hash and store the list (hash-object)",
            timed([&] { (void)merger.store->engine().writeBlob(budget, bytes); }));

  // The same round as the merger runs it, on the next records.
  makeInboxes(remote.bare(), options.inboxes, options.perInbox, next, true);
  merger::RoundReport report;
  const Timed whole = timed([&] {
    report = merger::runRound(*merger.store, context, budget, {}, nullptr,
                              std::chrono::system_clock::now());
  });
  std::printf("  %-44s %7.3f s wall %7.3f s CPU (%zu addresses added)\n",
              "runRound, the next round whole", whole.wall, whole.cpu, report.added);
}

// Part 2: the server's CPU per inbox push and per merger round.
void serverCosts(const Options& options, enrich::GeoDatabases& databases, int refs) {
  Remote remote("192.0.2.0/24\n");
  std::uint32_t next = 0xC6120000u + 256;
  makeInboxes(remote.bare(), refs, 1, next, false);
  if (fixtures::runShell("git --git-dir=" + fixtures::shellQuote(remote.bare()) +
                         " pack-refs --all") != 0)
    std::exit(1);
  const pid_t server = remote.server->pid();
  std::printf("Server CPU with %d inbox branches:\n", refs);

  // A trap's pushes to its inbox (the receive-pack advertisement names every
  // branch).
  {
    fixtures::TempDir dir;
    git::Secrets secrets;
    const git::GitRunner runner(git::remoteAccess(remote.server->url("list"), kUser, kPassword),
                                dir / "store.git", git::NetworkLimits{}, secrets, -1);
    inbox::InboxWriter writer(runner, "traps/bench");
    budget::CycleBudget budget = budget::CycleBudget::unbounded();
    if (!writer.open(budget, remote.server->url("list"))) std::exit(1);
    const double before = fixtures::procCpuSeconds(server);
    for (int i = 0; i < options.pushes; ++i) {
      trap::QueueAddr record{net::IpAddress::fromV4(next++), std::chrono::system_clock::now(),
                             ":2222"};
      const auto sent = writer.send(budget, inbox::recordsFiles({record}).files);
      if (sent.outcome != inbox::SendResult::Outcome::Landed) std::exit(1);
    }
    std::printf("  per inbox push: %.3f s\n",
                (fixtures::procCpuSeconds(server) - before) / options.pushes);
  }

  // The merger's rounds: the first fetches every inbox, the second after
  // every inbox moved.
  Merger merger(remote);
  const repo::Enrichment enrichment{loopbackResolvers(), databases, nullptr};
  const merger::ListContext context{merger.store->engine(), merger.settings, enrichment,
                                    std::chrono::seconds(60)};
  merger::RoundOptions round;
  round.read.commitsPerInbox = 10;
  for (const bool moved : {false, true}) {
    if (moved) makeInboxes(remote.bare(), refs, 1, next, true);
    budget::CycleBudget budget = budget::CycleBudget::unbounded();
    const double before = fixtures::procCpuSeconds(server);
    merger::RoundReport report;
    const Timed local = timed([&] {
      report = merger::runRound(*merger.store, context, budget, round, nullptr,
                                std::chrono::system_clock::now());
    });
    std::printf(
        "  merger round, %s: server %.3f s CPU; merger %.3f s wall, %.3f s CPU; %zu added\n",
        moved ? "every inbox moved since the last" : "first (every inbox new)",
        fixtures::procCpuSeconds(server) - before, local.wall, local.cpu, report.added);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);
  // The databases' mirror refuses at once (no GeoLite2 file in the bench):
  // the lookups cost what they cost a trap whose resolvers are near.
  const auto benchNamespace = bench::BenchNamespace::prepare(argv[0], {});
  if (!benchNamespace) return 2;
  log::setLogLevel(log::LogLevel::Error);
  enrich::ProvisionSettings provision;
  provision.mirrorBase = "http://127.0.0.1:9/";
  enrich::GeoDatabases databases(provision);
  roundAtALargeList(options, databases);
  for (const int refs : options.refs) serverCosts(options, databases, refs);
  return 0;
}
