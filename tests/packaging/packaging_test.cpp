// The Debian package built from this tree (by the packaging_build step): its
// files and their modes, its control data, the binary it ships, its unit,
// and lintian's verdict; and the version text of a build without git.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "fixtures/test_process.hpp"

using ipsnare::fixtures::readFile;
using ipsnare::fixtures::runShell;
using ipsnare::fixtures::shellQuote;
using ipsnare::fixtures::splitLines;
using ipsnare::fixtures::TempDir;
using ipsnare::fixtures::writeFile;

namespace {

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Runs a shell command; its exit status, with stdout and stderr in `output`.
int run(const std::string& command, std::string& output) {
  output.clear();
  return runShell("(" + command + ") 2>&1", &output);
}

// The version text of the build the package was made from, as generated
// for its binary (read now, not compiled in: a partial build may have
// renewed the binary and the header after this test program was built).
std::string builtVersionText() {
  const std::string header = readFile(IPSNARE_BINARY_DIR "/generated/ipsnare_version.h");
  const std::string define = "#define IPSNARE_VERSION_TEXT \"";
  const auto start = header.find(define);
  if (start == std::string::npos) return "(no version in " + header + ")";
  const auto from = start + define.size();
  return header.substr(from, header.find('"', from) - from);
}

std::string packagePath() {
  std::string arch;
  EXPECT_EQ(run("dpkg --print-architecture", arch), 0) << arch;
  return std::string(IPSNARE_PACKAGE_DIR) + "/ipsnare_" + IPSNARE_PROJECT_VERSION + "_" +
         trimmed(arch) + ".deb";
}

// The package unpacked into a temporary folder.
class Unpacked : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string out;
    ASSERT_EQ(run("dpkg-deb -x " + shellQuote(packagePath()) + " " + shellQuote(dir_.path()), out),
              0)
        << out;
  }
  std::string path(const std::string& inPackage) const { return dir_.path() + inPackage; }

  // What systemd-analyze verify says of the unit, with ExecStart pointed at
  // the unpacked binary (followed by `args`) and the man pages of
  // Documentation= at the unpacked tree: unknown keys and bad values are
  // only warned about, so any output is a failure; empty when it passes.
  std::string verifiedWithUnpackedBinary(const std::string& name, const std::string& args) const {
    std::string unit = readFile(path("/lib/systemd/system/" + name));
    const std::string execStart = "\nExecStart=/usr/bin/ipsnare" + args + "\n";
    const auto at = unit.find(execStart);
    if (at == std::string::npos) return "no " + execStart + " in the unit";
    unit.replace(at, execStart.size(), "\nExecStart=" + path("/usr/bin/ipsnare") + args + "\n");
    TempDir units;
    writeFile(units / name, unit);
    std::string out;
    const int status = run("MANPATH=" + shellQuote(path("/usr/share/man")) +
                               " systemd-analyze verify " + shellQuote(units / name),
                           out);
    return status == 0 ? out : "status " + std::to_string(status) + ": " + out;
  }

  TempDir dir_;
};

}  // namespace

TEST(Package, ListsExactlyTheExpectedFilesWithTheirModes) {
  const std::map<std::string, std::string> expected = {
      {"./usr/bin/ipsnare", "-rwxr-xr-x"},
      {"./lib/systemd/system/ipsnare.service", "-rw-r--r--"},
      {"./lib/systemd/system/ipsnare-export.service", "-rw-r--r--"},
      {"./lib/systemd/system/ipsnare-export.timer", "-rw-r--r--"},
      {"./lib/systemd/system/ipsnare-merge.service", "-rw-r--r--"},
      {"./etc/ipsnare/ipsnare.env", "-rw-------"},
      {"./usr/share/man/man8/ipsnare.8.gz", "-rw-r--r--"},
      {"./usr/share/doc/ipsnare/README.md.gz", "-rw-r--r--"},
      {"./usr/share/doc/ipsnare/copyright", "-rw-r--r--"},
      {"./usr/share/doc/ipsnare/changelog.gz", "-rw-r--r--"},
      {"./usr/share/lintian/overrides/ipsnare", "-rw-r--r--"},
  };
  std::string listing;
  ASSERT_EQ(run("dpkg-deb -c " + shellQuote(packagePath()), listing), 0) << listing;

  std::set<std::string> seen;
  for (const std::string& line : splitLines(listing)) {
    std::istringstream fields(line);
    std::string mode, owner, size, date, time, path;
    fields >> mode >> owner >> size >> date >> time >> path;
    EXPECT_EQ(owner, "root/root") << line;
    if (mode.starts_with('d')) {
      EXPECT_EQ(mode, "drwxr-xr-x") << line;
      continue;
    }
    auto it = expected.find(path);
    if (it == expected.end()) {
      ADD_FAILURE() << "unexpected file in the package: " << line;
      continue;
    }
    EXPECT_EQ(mode, it->second) << line;
    seen.insert(path);
  }
  for (const auto& [path, mode] : expected) EXPECT_TRUE(seen.count(path)) << "missing " << path;
}

TEST(Package, ControlDataNamesVersionLibrariesAndTheConffile) {
  const std::string deb = shellQuote(packagePath());
  std::string out;
  ASSERT_EQ(run("dpkg-deb -f " + deb + " Package Version", out), 0) << out;
  EXPECT_EQ(out, std::string("Package: ipsnare\nVersion: ") + IPSNARE_PROJECT_VERSION + "\n");

  // Computed from the binary's shared libraries, not written by hand.
  ASSERT_EQ(run("dpkg-deb -f " + deb + " Depends", out), 0) << out;
  for (const char* library :
       {"libc6 ", "git (>= 1:2.39)", "libcurl", "libmaxminddb", "libmicrohttpd"})
    EXPECT_NE(out.find(library), std::string::npos) << library << " not in " << out;

  // What HTTPS needs, which no library names.
  for (const char* package : {" ca-certificates"})
    EXPECT_NE((trimmed(out) + ",").find(std::string(package) + ","), std::string::npos)
        << package << " not in " << out;

  ASSERT_EQ(run("dpkg-deb -I " + deb + " conffiles", out), 0) << out;
  EXPECT_EQ(out, "/etc/ipsnare/ipsnare.env\n");
}

TEST_F(Unpacked, ShippedBinaryAnswersVersionAndHelp) {
  const std::string binary = shellQuote(path("/usr/bin/ipsnare"));
  const std::string version = builtVersionText();
  EXPECT_TRUE(version == IPSNARE_PROJECT_VERSION ||
              version.starts_with(IPSNARE_PROJECT_VERSION "+g"))
      << version;
  std::string out;
  ASSERT_EQ(run(binary + " --version", out), 0) << out;
  EXPECT_EQ(out, "ipsnare " + version + "\n");

  // The first option found answers; an unknown one is refused with the
  // usage on standard error and status 64, whatever comes with it.
  ASSERT_EQ(run(binary + " --version --help", out), 0) << out;
  EXPECT_EQ(out, "ipsnare " + version + "\n");
  ASSERT_EQ(run(binary + " -x --version 2>/dev/null", out), 64) << out;
  EXPECT_EQ(out, "");
  ASSERT_EQ(run(binary + " -x --version >/dev/null", out), 64) << out;
  EXPECT_EQ(out.rfind("ipsnare: unknown option -x\n\nUsage: ipsnare", 0), 0u) << out;

  ASSERT_EQ(run(binary + " --help", out), 0) << out;
  for (const char* text :
       {"LISTEN", "GIT_REPO", "GIT_USER", "GIT_PASS", "GIT_BRANCH", "REPO_FILE", "REPO_LOG_DIR",
        "--check", "78", "ipsnare(8)", "ipsnare export", "ipsnare merge", "GIT_INBOX"})
    EXPECT_NE(out.find(text), std::string::npos) << text << " not in:\n" << out;

  // An answer that cannot be written is no success.
  EXPECT_EQ(run(binary + " --version >/dev/full", out), 1) << out;
}

TEST_F(Unpacked, UnitPassesSystemdAnalyzeVerify) {
  const std::string unit = readFile(path("/lib/systemd/system/ipsnare.service"));
  for (const char* line : {"\nUMask=0077\n", "\nLimitCORE=0\n", "\nRestartPreventExitStatus=78\n"})
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  // Executable: the program, git and its helpers, the shell, this
  // architecture's libraries; nothing else under /usr/lib.
  std::string multiarch;
  ASSERT_EQ(run("dpkg-architecture -qDEB_HOST_MULTIARCH", multiarch), 0);
  while (!multiarch.empty() && multiarch.back() == '\n') multiarch.pop_back();
  EXPECT_NE(unit.find("\nExecPaths=/usr/bin/ipsnare /usr/bin/git /usr/lib/git-core /bin/sh "
                      "/usr/lib/" +
                      multiarch + "\n"),
            std::string::npos)
      << unit;
  EXPECT_EQ(verifiedWithUnpackedBinary("ipsnare.service", ""), "");
}

// The merger's unit passes the same verification, reads its own settings
// file after the trap's, and is notified and watched like the trap.
TEST_F(Unpacked, MergeUnitPassesSystemdAnalyzeVerify) {
  const std::string unit = readFile(path("/lib/systemd/system/ipsnare-merge.service"));
  for (const char* line :
       {"\nType=notify\n", "\nWatchdogSec=2min\n", "\nRestartPreventExitStatus=78\n",
        "\nEnvironmentFile=-/etc/ipsnare/ipsnare.env\nEnvironmentFile=-/etc/ipsnare/merge.env\n",
        "\nUMask=0077\n", "\nLimitCORE=0\n"})
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  EXPECT_EQ(verifiedWithUnpackedBinary("ipsnare-merge.service", " merge"), "");
}

// The example export's unit and timer: they pass the same verification,
// the export runs without privileges and only the load of a script written
// whole runs with them, and the package enables neither.
TEST_F(Unpacked, ExportUnitAndTimerPassSystemdAnalyzeVerify) {
  const std::string unit = readFile(path("/lib/systemd/system/ipsnare-export.service"));
  for (const char* line : {"\nType=oneshot\n", "\nDynamicUser=yes\n",
                           "\nExecStart=/bin/sh -c 'exec /usr/bin/ipsnare export --to=nft "
                           ">%t/ipsnare-export/blacklist.nft'\n",
                           "\nExecStart=+/usr/sbin/nft -f %t/ipsnare-export/blacklist.nft\n"})
    EXPECT_NE(unit.find(line), std::string::npos) << line;

  TempDir units;
  for (const char* name : {"ipsnare-export.service", "ipsnare-export.timer"})
    writeFile(units / name, readFile(path(std::string("/lib/systemd/system/") + name)));
  std::string out;
  EXPECT_EQ(run("MANPATH=" + shellQuote(path("/usr/share/man")) + " systemd-analyze verify " +
                    shellQuote(units / "ipsnare-export.service") + " " +
                    shellQuote(units / "ipsnare-export.timer"),
                out),
            0)
      << out;
  EXPECT_EQ(out, "");

  // Installing enables nothing: no link in the package (see the list of
  // files), no enable in the scripts it runs.
  for (const char* script : {"postinst", "prerm", "postrm"})
    for (const std::string& line :
         splitLines(readFile(std::string(IPSNARE_SOURCE_DIR "/packaging/debian/") + script)))
      EXPECT_TRUE(line.starts_with("#") || line.find("enable") == std::string::npos)
          << script << ": " << line;
}

TEST(Package, LintianReportsNoError) {
  std::string out;
  EXPECT_EQ(run("lintian --fail-on error --display-info " + shellQuote(packagePath()), out), 0)
      << out;
  std::cout << out;
}

// The version text comes from git only when the source folder is the top of
// its own checkout: a tarball unpacked inside another repository, or with no
// repository at all, gets the plain project version.
TEST(VersionText, CommitOnlyFromTheSourcesOwnCheckout) {
  TempDir dir;
  std::string out;
  ASSERT_EQ(run("cd " + shellQuote(dir.path()) +
                    " && git init -q checkout && cd checkout && mkdir sub &&"
                    " git -c user.name=t -c user.email=t@example.org commit -q --allow-empty -m x"
                    " && git rev-parse --short HEAD",
                out),
            0)
      << out;
  const std::string commit = trimmed(out);
  ASSERT_EQ(run("mkdir " + shellQuote(dir / "plain"), out), 0) << out;

  const struct {
    std::string sourceDir;
    std::string text;
  } cases[] = {
      {dir / "checkout", "9.8.7+g" + commit},
      {dir / "checkout/sub", "9.8.7"},
      {dir / "plain", "9.8.7"},
  };
  for (const auto& c : cases) {
    const std::string header = dir / "version.h";
    ASSERT_EQ(run("cmake -DSOURCE_DIR=" + shellQuote(c.sourceDir) +
                      " -DVERSION=9.8.7 -DOUTPUT=" + shellQuote(header) + " -P " +
                      shellQuote(std::string(IPSNARE_SOURCE_DIR) + "/cmake/ipsnare_version.cmake"),
                  out),
              0)
        << out;
    EXPECT_NE(readFile(header).find("#define IPSNARE_VERSION_TEXT \"" + c.text + "\"\n"),
              std::string::npos)
        << c.sourceDir << ":\n"
        << readFile(header);
  }
}
