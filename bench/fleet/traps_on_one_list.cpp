// The shared set-up of the many-traps benchmarks.
#include "traps_on_one_list.hpp"

#include <cstdio>
#include <filesystem>

#include "fixtures/app_under_test.hpp"
#include "fixtures/test_namespace.hpp"

namespace ipsnare::bench {

namespace {
constexpr const char* kUser = "robot";
constexpr const char* kPassword = "Bench-Pa55";
}  // namespace

// Each failure prints its reason to stderr and yields nullptr. The peer and resolver step has to
// succeed before the responder is started.
std::unique_ptr<BenchNamespace> BenchNamespace::prepare(
    const char* program, const std::vector<std::string>& peerRanges) {
  if (!fixtures::inTestNamespace()) {
    std::fprintf(stderr, "needs a network namespace of its own: tests/netns-exec %s [flags]\n",
                 program);
    return nullptr;
  }
  // The constructor is private, so std::make_unique could not reach it. From here on an early
  // return destroys the object, and its destructor then calls releaseResolver even if no responder
  // was started.
  std::unique_ptr<BenchNamespace> prepared(new BenchNamespace);
  const std::string error =
      fixtures::preparePeersAndResolver(prepared->scratch_.path(), peerRanges);
  if (!error.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return nullptr;
  }
  try {
    prepared->resolver_ = std::make_unique<fixtures::DnsResponder>(
        "{\"query_log\": \"/dev/null\", \"servers\": [{\"host\": \"127.0.0.1\", "
        "\"port\": 53, \"records\": {}}]}",
        prepared->scratch_.path());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the resolver did not start: %s\n", e.what());
    return nullptr;
  }
  return prepared;
}

BenchNamespace::~BenchNamespace() {
  // Members are destroyed only after this body, so the explicit reset is what ends the responder
  // before releaseResolver runs. The scratch folder outlives both.
  resolver_.reset();
  fixtures::releaseResolver();
}

// remotes_ is built from tmp_, which works because tmp_ is declared first in the class.
TrapsOnOneList::TrapsOnOneList(int traps, const std::string& initialList)
    : traps_(traps), remotes_(tmp_ / "remotes") {
  std::filesystem::create_directories(remotes_);
  fixtures::createBareRepository(remotes_, "list", "main", {{"list.txt", initialList}});
  server_ = std::make_unique<fixtures::GitHttpServer>(remotes_, kUser, kPassword, tmp_.path());
  for (int t = 0; t < traps; ++t) std::filesystem::create_directories(workDir(t));
  // The slots hold null pointers until start(t) fills them, so process(t) and waitReady(t) need
  // that call first.
  notify_.resize(static_cast<std::size_t>(traps));
  processes_.resize(static_cast<std::size_t>(traps));
}

// stop() empties processes_ itself, not just its slots, so a later start(t) or process(t) throws
// std::out_of_range.
TrapsOnOneList::~TrapsOnOneList() { stop(); }

void TrapsOnOneList::start(int t, int pauseMs, const std::vector<std::string>& extraArgs,
                           bool inbox) {
  auto env = fixtures::underTestEnv(server_->url("list"), kUser, kPassword, "list.txt", port(t));
  if (inbox) env["GIT_INBOX"] = "traps/t" + std::to_string(t);
  auto& notify = notify_.at(static_cast<std::size_t>(t));
  // The socket is created before the process, so that it is there when the trap reports READY=1.
  // For t = 2 the trap gets port 3002 and, with inbox, traps/t2.
  notify = std::make_unique<fixtures::NotifySocket>(dir(t) + "/notify");
  env["NOTIFY_SOCKET"] = notify->path();
  processes_.at(static_cast<std::size_t>(t)) = std::make_unique<fixtures::TestProcess>(
      fixtures::underTestArgv(pauseMs, extraArgs), env, workDir(t), dir(t) + "/out", errPath(t));
}

void TrapsOnOneList::startMerger(int intervalMs, const std::vector<std::string>& extraArgs) {
  auto env = fixtures::underTestEnv(server_->url("list"), kUser, kPassword, "list.txt", 0);
  // The merger gets no LISTEN entry; the port 0 above is only a filler.
  env.erase("LISTEN");
  const std::string dir = tmp_ / "merger";
  std::filesystem::create_directories(dir + "/work");
  std::vector<std::string> args = extraArgs;
  // With intervalMs 500, args becomes --merge-interval-ms=500, then the extra flags, then the word
  // merge.
  args.insert(args.begin(), "--merge-interval-ms=" + std::to_string(intervalMs));
  args.push_back("merge");
  merger_ = std::make_unique<fixtures::TestProcess>(fixtures::underTestArgv(0, args), env,
                                                    dir + "/work", dir + "/out", mergerErrPath());
}

bool TrapsOnOneList::waitReady(int t, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto& notify = *notify_.at(static_cast<std::size_t>(t));
  // Waiting in short slices lets an ended trap be noticed well before the deadline. The deadline
  // is checked after a receive, so even a zero timeout looks once.
  while (notify.receive(std::chrono::milliseconds(100)).find("READY=1") == std::string::npos) {
    if (process(t).waitExit(std::chrono::milliseconds(0)).has_value()) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
  return true;
}

std::set<std::string> TrapsOnOneList::listed() const {
  // A set drops order and duplicates, so its size is the number of distinct lines.
  std::set<std::string> lines;
  for (const auto& line : fixtures::splitLines(fixtures::showFile(bare(), "main", "list.txt")))
    lines.insert(line);
  return lines;
}

}  // namespace ipsnare::bench
