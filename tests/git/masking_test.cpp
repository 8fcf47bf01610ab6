// Masking the remote's password in what the trap prints: where it stands as
// a password, in every form git or a server can echo it in, and nowhere
// else; whole when a long line is cut, in the server's progress and in
// git's own lines alike.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "fixtures/test_process.hpp"
#include "git/progress_writer.hpp"
#include "git/redact.hpp"
#include "git/remote_access.hpp"
#include "git/runner.hpp"

namespace ipsnare::git {
namespace {

Secrets secretsFor(const std::string& url, const std::string& user, const std::string& password) {
  Secrets secrets;
  secrets.addRemote(remoteAccess(url, user, password), url);
  return secrets;
}

struct MaskCase {
  const char* context;
  std::string in;
  std::string out;
};

void expectMasks(const Secrets& secrets, const std::vector<MaskCase>& cases) {
  for (const MaskCase& c : cases) EXPECT_EQ(secrets.redact(c.in), c.out) << c.context;
}

// A password that is also a word: only where it stands as the password.
TEST(Masking, APasswordThatIsAWordIsMaskedOnlyWhereItStandsAsOne) {
  const Secrets secrets = secretsFor("http://host/lablist.git", "robot", "lab");
  expectMasks(
      secrets,
      {
          {"other text holding it", "GIT_REPO 'http://host/lablist.git'",
           "GIT_REPO 'http://host/lablist.git'"},
          {"a word", "remote: the lab is closed", "remote: the lab is closed"},
          {"a URL's user-info", "fatal: unable to access 'http://robot:lab@host/lablist.git/'",
           "fatal: unable to access 'http://robot:xxxxx@host/lablist.git/'"},
          {"another user's URL", "see http://admin:lab@host/", "see http://admin:xxxxx@host/"},
          {"the login echoed", "remote: login robot:lab refused",
           "remote: login robot:xxxxx refused"},
          {"a Basic header", "remote: Authorization: Basic cm9ib3Q6bGFi",
           "remote: Authorization: Basic xxxxx"},
          {"git's credential line", "password=lab", "password=xxxxx"},
          {"a prompt's echo", "remote: Password: lab", "remote: Password: xxxxx"},
          {"the user alone", "remote: user robot", "remote: user robot"},
      });
}

TEST(Masking, EncodedFormsOfThePassword) {
  const Secrets secrets = secretsFor("https://host/list.git", "robot", "p@ss w/rd");
  expectMasks(secrets,
              {
                  {"as sent", "remote: bad robot:p@ss w/rd", "remote: bad robot:xxxxx"},
                  {"percent-encoded in a URL", "https://robot:p%40ss%20w%2Frd@host/list.git",
                   "https://robot:xxxxx@host/list.git"},
                  {"lower-case hex", "https://robot:p%40ss%20w%2frd@host/list.git",
                   "https://robot:xxxxx@host/list.git"},
                  {"percent-encoded after its key", "remote: password=p%40ss%20w%2Frd",
                   "remote: password=xxxxx"},
                  {"base64 of the login", "Basic cm9ib3Q6cEBzcyB3L3Jk", "Basic xxxxx"},
                  {"base64 of the login, padded", "Basic cm9ib3Q6cEBzcyB3L3Jk==", "Basic xxxxx=="},
                  {"base64 of the password", "token cEBzcyB3L3Jk", "token xxxxx"},
              });
}

// GIT_REPO's own user-info, however it spells the password: the URL as the
// trap shows it and in git's texts.
TEST(Masking, UrlPasswordsWithAndWithoutSecrets) {
  const std::string url = "https://u:p@ss@host:8080/r";
  const Secrets secrets = secretsFor(url, "", "");
  expectMasks(secrets, {
                           {"an ambiguous URL", url, "https://xxxxx@host:8080/r"},
                           {"in running text", "cloning " + url + " failed",
                            "cloning https://xxxxx@host:8080/r failed"},
                       });
  expectMasks(Secrets{},
              {
                  {"a sure password", "http://u:pw@host/repo.git", "http://u:xxxxx@host/repo.git"},
                  {"a user alone", "http://u@host/r", "http://u@host/r"},
                  {"no user-info", "http://host/r", "http://host/r"},
                  {"does not parse", "malformed URL 'http://u:pw@[::1/repo.git'",
                   "malformed URL 'http://xxxxx@[::1/repo.git'"},
                  {"empty", "", ""},
              });
  EXPECT_EQ(redactUrlPassword("http://u:hunter2@h/x"), "http://u:xxxxx@h/x");
  EXPECT_EQ(urlPassword("http://u:p%40ss@h/x"), "p%40ss");
  EXPECT_TRUE(urlUserInfoIsAmbiguous(url));
  EXPECT_FALSE(urlUserInfoIsAmbiguous("http://u:p%40ss@h/x"));
}

// A text given out in pieces keeps every form whole: what could still
// become one stays behind, and a form across the cut goes out masked.
TEST(Masking, TheFrontOfATextNeverEndsInsideASecret) {
  const Secrets secrets = secretsFor("http://h/x.git", "robot", "Ab1Cd2Ef3Gh");
  // The start of the login at the end: it stays, with what came before
  // given out as it was.
  std::string text = std::string(40, 'x') + " robot:Ab1Cd";
  std::string front = secrets.redactFront(text);
  EXPECT_EQ(front + text, std::string(40, 'x') + " robot:Ab1Cd");
  EXPECT_NE(text.find(" robot:Ab1Cd"), std::string::npos) << text;
  EXPECT_FALSE(front.empty());
  // The whole login across the point where the cut would be: out, masked.
  text = std::string(10, 'x') + "robot:Ab1Cd2Ef3Gh" + std::string(10, 'y');
  EXPECT_EQ(secrets.redactFront(text), std::string(10, 'x') + "robot:xxxxx");
  EXPECT_EQ(text, std::string(10, 'y'));
  // Shorter than any form: nothing can go yet.
  text = "short";
  EXPECT_EQ(secrets.redactFront(text), "");
  EXPECT_EQ(text, "short");
}

TEST(ProgressWriter, RedactsSecretsSplitAcrossCallbacks) {
  const Secrets secrets = secretsFor("http://h/x.git", "robot", "hunter2");
  fixtures::TempDir dir;
  const std::string path = dir / "out";
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ProgressWriter writer(fd, secrets);
    for (std::string_view chunk :
         {"Counting objects: 1\r", "remote says robot:hun", "ter2 ok\n", "\x1b]0;title\x07tail"})
      ProgressWriter::callback(chunk.data(), static_cast<int>(chunk.size()), &writer);
    writer.flush();
    ::close(fd);
  }
  EXPECT_EQ(fixtures::readFile(path),
            "Counting objects: 1\rremote says robot:xxxxx ok\n\\x1b]0;title\\x07tail");
}

// Lines longer than git's line cut (4,096 bytes) and the progress writer's
// (64 KiB), each with the login across the cut, from a real git child: the
// server's lines reach standard output, git's the failure text, and no
// piece of the password either.
TEST(ProgressWriter, LongLinesAreMaskedBeforeTheyAreCut) {
  const std::string password = "Ab1Cd2Ef3Gh";
  const std::string url = "http://127.0.0.1:9/list.git";
  const RemoteAccess remote = remoteAccess(url, "robot", password);
  Secrets secrets;
  secrets.addRemote(remote, url);
  fixtures::TempDir dir;
  const std::string progressPath = dir / "progress";
  const int fd = ::open(progressPath.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  const GitRunner runner(remote, dir.path(), NetworkLimits{}, secrets, fd);
  // The password starts 6 bytes before each cut: "remote: " or "fatal: ",
  // zeros, " robot:", then the password.
  const auto line = [&](const char* prefix, std::size_t cut) {
    const std::size_t zeros = cut - 6 - std::string(prefix).size() - 7;
    return "printf '" + std::string(prefix) + "%0" + std::to_string(zeros) + "d robot:" + password +
           " end\\n' 0 >&2";
  };
  Step step;
  step.name = "probe";
  step.inRepository = false;
  step.showServerText = true;
  step.args = {"-c",
               "alias.probe=!" + line("remote: ", 4096) + "; " + line("remote: ", 65536) + "; " +
                   line("fatal: ", 4096),
               "probe"};
  auto budget = budget::CycleBudget::unbounded();
  const auto ran = runner.run(budget, step);
  ::close(fd);
  ASSERT_TRUE(ran.ok()) << ran.error();
  const std::string progress = fixtures::readFile(progressPath);
  for (const std::string& text : {progress, ran->err}) {
    for (const char* piece : {"Ab1", "Cd2", "Ef3", "3Gh"})
      EXPECT_EQ(text.find(piece), std::string::npos) << piece;
  }
  // Each line whole where it belongs: two of the server's, one of git's.
  // Masked, a line is its cut less 6 bytes, "xxxxx" and " end\n".
  EXPECT_EQ(progress.size(), (4096u + 4) + (65536u + 4)) << progress.substr(0, 100);
  EXPECT_EQ(progress.find("fatal: "), std::string::npos);
  EXPECT_EQ(ran->err.rfind("fatal: 0000", 0), 0u) << ran->err.substr(0, 100);
  EXPECT_NE(ran->err.find(" robot:xxxxx end\n"), std::string::npos);
  EXPECT_EQ(ran->err.find("remote: "), std::string::npos);
}

}  // namespace
}  // namespace ipsnare::git
