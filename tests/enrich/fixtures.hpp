// Test fixtures for the enrichment tests: child processes (the DNS responder,
// the HTTP server, the MMDB writer), a scratch working directory, archives,
// and log capture.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/memory_file.hpp"

namespace ipsnare::enrich::test {

std::string fixturePath(const std::string& name);  // tests/enrich/NAME

// A child process; killed and reaped when the object goes.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // The first line the child wrote to its standard output (without "\n").
  std::string readLine();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// Runs a command to its end; returns its exit status (-1 when it did not exit).
int runCommand(const std::vector<std::string>& argv);

// A fresh folder that is the working directory while the object lives.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string previous_;
};

void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
bool fileExists(const std::string& path);
std::vector<std::string> readLines(const std::string& path);

// Captures the process log in a file while the object lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> lines() const;

 private:
  std::string path_;
  fixtures::CapturedLog sink_;
};

struct ArchiveMember {
  std::string name;
  std::string content;
  bool directory = false;
  std::string symlink{};   // a symbolic link to this target instead of content
  std::string hardlink{};  // a hard link to this earlier member instead of content
};
// Writes a tar archive, gzip-compressed unless `gzip` is false.
void writeArchive(const std::string& path, const std::vector<ArchiveMember>& members,
                  bool gzip = true);

// Writes an MMDB file with the real writer (write_mmdb.pl); `layout` is the
// JSON the script documents.
void writeMmdb(const std::string& path, const std::string& layout);
// Several at once (the writer's start-up is most of its time): path, layout.
void writeMmdbs(const std::vector<std::pair<std::string, std::string>>& files);

// Layouts of one record each, covering `network`.
std::string cityLayout(const std::string& network, const std::string& country,
                       const std::string& city, const std::string& postal);
std::string asnLayout(const std::string& network, unsigned number, const std::string& organisation);

// Bytes that neither gzip nor anything else can squeeze, the same for the
// same size.
std::string noise(std::size_t size);

// The HTTP download server on a free loopback port, serving `root`.
class HttpServer {
 public:
  explicit HttpServer(const std::string& root);
  std::string base() const;  // "http://127.0.0.1:PORT/"
  std::vector<std::string> requests() const;

 private:
  std::string log_;
  ChildProcess process_;
  int port_ = 0;
};

}  // namespace ipsnare::enrich::test
