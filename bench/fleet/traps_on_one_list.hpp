// Benchmark set-up shared by the many-traps benchmarks: one bare repository
// whose branch main holds list.txt, served by the smart-HTTP test server
// with basic auth, and N traps (the application under test, the real
// binary) in folders of their own, trap t listening on :3000+t.
#pragma once

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fixtures/dns_responder.hpp"
#include "fixtures/git_remote.hpp"
#include "fixtures/notify_socket.hpp"
#include "fixtures/test_process.hpp"

namespace ipsnare::bench {

// What every fleet benchmark runs in: its own network namespace (refused
// otherwise, with the command line to use), the peer ranges on lo, and a
// resolver on 127.0.0.1:53 that answers at once that no name exists, as a
// resolver on the internet would within a round trip (a silent port would
// add its time-out to every update). Nothing when it cannot be had; the
// reason is printed.
class BenchNamespace {
 public:
  static std::unique_ptr<BenchNamespace> prepare(const char* program,
                                                 const std::vector<std::string>& peerRanges);
  ~BenchNamespace();
  const fixtures::TempDir& scratch() const { return scratch_; }

 private:
  BenchNamespace() = default;
  fixtures::TempDir scratch_;
  std::unique_ptr<fixtures::DnsResponder> resolver_;
};

class TrapsOnOneList {
 public:
  static constexpr int kFirstPort = 3000;

  explicit TrapsOnOneList(int traps, const std::string& initialList = "192.0.2.0/24");
  ~TrapsOnOneList();  // the traps first: a server that went would end a pushing trap
  TrapsOnOneList(const TrapsOnOneList&) = delete;
  TrapsOnOneList& operator=(const TrapsOnOneList&) = delete;

  int size() const { return traps_; }
  const fixtures::TempDir& tmp() const { return tmp_; }
  // The bare repository on the server's side.
  std::string bare() const { return remotes_ + "/list.git"; }
  // Trap t's folder: its working directory (made before it starts, so a
  // journal can be put there) and its output files.
  std::string workDir(int t) const { return dir(t) + "/work"; }
  std::string errPath(int t) const { return dir(t) + "/err"; }
  int port(int t) const { return kFirstPort + t; }

  // Starts trap t with the given pause between its looks at the queue and
  // further flags of the application under test; with `inbox` it pushes to
  // traps/t<t> instead of the list.
  void start(int t, int pauseMs, const std::vector<std::string>& extraArgs = {},
             bool inbox = false);
  // Starts the merger (ipsnare merge) with a round every `intervalMs`.
  void startMerger(int intervalMs, const std::vector<std::string>& extraArgs = {});
  std::string mergerErrPath() const { return tmp_ / "merger/err"; }
  fixtures::TestProcess* merger() { return merger_.get(); }
  // Waits for trap t's READY=1 (its clone is done); false after the
  // timeout or when the trap ended.
  bool waitReady(int t, std::chrono::milliseconds timeout);
  fixtures::TestProcess& process(int t) { return *processes_.at(static_cast<std::size_t>(t)); }
  // Kills every trap still running.
  void stop() {
    processes_.clear();
    merger_.reset();
  }

  // The lines of list.txt at the tip of main on the remote.
  std::set<std::string> listed() const;

 private:
  std::string dir(int t) const { return tmp_ / ("trap" + std::to_string(t)); }

  int traps_;
  fixtures::TempDir tmp_;
  std::string remotes_;
  std::unique_ptr<fixtures::GitHttpServer> server_;
  std::vector<std::unique_ptr<fixtures::NotifySocket>> notify_;
  std::vector<std::unique_ptr<fixtures::TestProcess>> processes_;
  std::unique_ptr<fixtures::TestProcess> merger_;
};

}  // namespace ipsnare::bench
