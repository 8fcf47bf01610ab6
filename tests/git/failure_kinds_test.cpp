// git's own texts to failure kinds. Every text is one git 2.39.5 printed
// (LC_ALL=C, Debian's libcurl with GnuTLS) against the test suite's
// smart-HTTP server, only the port changed; the decoys carry the words the
// table once searched for ("not found", "ssl", "error: 404") where no
// verdict of git's stands.
#include "git/failure_kinds.hpp"

#include <gtest/gtest.h>

namespace ipsnare::git {
namespace {

// Pins how git's error text becomes a failure kind, a message and two flags. Sample texts go
// straight through readFailure for the kind and flags, and through classify, which also takes the
// step's name, the exit status and the secrets and builds the message. The short summaries of a
// refused push take a separate way, through pushRefusalKind. The cases share no state, so a new
// git wording needs just a new row in the table of the function that reads it.
struct KindCase {
  // Names the row in a failure's trace; no check depends on it.
  const char* what;
  const char* err;
  FailureKind kind;
};

// The rows fix which part of the text decides. In "push status line" the kind comes from the
// "[rejected]" line, as the "error: " line below it gives no reason. Among the decoys, "error:
// 404" inside a failed RPC is a ServerError and not RepositoryNotFound, words inside a quoted URL
// do not count, and lines starting with "remote: " alone give Other. Even a "fatal: " line ending
// in "not found" is Other unless its whole wording is a known one.
TEST(FailureKinds, EachKindFromGitsOwnLine) {
  const KindCase cases[] = {
      {"refused login",
       "remote: Unauthorized\nfatal: Authentication failed for "
       "'http://127.0.0.1:45683/list.git/'\n",
       FailureKind::AuthenticationRefused},
      {"no credentials",
       "fatal: could not read Username for 'http://127.0.0.1:45683': terminal prompts disabled\n",
       FailureKind::NoCredentials},
      {"repository not found",
       "fatal: repository 'http://127.0.0.1:45683/missing.git/' not found\n",
       FailureKind::RepositoryNotFound},
      {"local path", "fatal: repository '/tmp/gk/nothere' does not exist\n",
       FailureKind::RepositoryNotFound},
      {"local path, ls-remote",
       "fatal: '/tmp/gk/nothere' does not appear to be a git repository\nfatal: Could not read "
       "from remote repository.\n\nPlease make sure you have the correct access rights\nand the "
       "repository exists.\n",
       FailureKind::RepositoryNotFound},
      {"branch not found, fetch", "fatal: couldn't find remote ref refs/heads/nosuch\n",
       FailureKind::BranchNotFound},
      {"branch not found, clone", "fatal: Remote branch nosuch not found in upstream origin\n",
       FailureKind::BranchNotFound},
      {"refused port",
       "fatal: unable to access 'http://127.0.0.1:9/list.git/': Failed to connect to 127.0.0.1 "
       "port 9 after 0 ms: Couldn't connect to server\n",
       FailureKind::Unreachable},
      {"no route",
       "fatal: unable to access 'http://192.0.2.1/list.git/': Failed to connect to 192.0.2.1 port "
       "80 after 0 ms: Couldn't connect to server\n",
       FailureKind::Unreachable},
      {"unknown host",
       "fatal: unable to access 'http://git.example.invalid/list.git/': Could not resolve host: "
       "git.example.invalid\n",
       FailureKind::Unreachable},
      {"stalled",
       "fatal: unable to access 'http://127.0.0.1:41563/list.git/': Operation too slow. Less than "
       "1 bytes/sec transferred the last 2 seconds\n",
       FailureKind::Unreachable},
      {"stalled in the pack", "error: RPC failed; curl 28 Operation too slow\nfatal: early EOF\n",
       FailureKind::Unreachable},
      {"cut", "fatal: the remote end hung up unexpectedly\n", FailureKind::Unreachable},
      {"server error",
       "fatal: unable to access 'http://git.example.invalid/list.git/': The requested URL "
       "returned error: 500\n",
       FailureKind::ServerError},
      {"unsupported scheme",
       "git: 'remote-foo' is not a git command. See 'git --help'.\n\nThe most similar command "
       "is\n\tremote-ftp\n",
       FailureKind::UnsupportedUrl},
      {"transport not allowed", "fatal: transport 'ext' not allowed\n",
       FailureKind::UnsupportedUrl},
      {"untrusted certificate",
       "fatal: unable to access 'https://127.0.0.1:32983/list.git/': server certificate "
       "verification failed. CAfile: none CRLfile: none\n",
       FailureKind::CertificateUntrusted},
      {"untrusted with a bundle",
       "fatal: unable to access 'https://127.0.0.1:42409/list.git/': server certificate "
       "verification failed. CAfile: /etc/ssl/certs/ca-certificates.crt CRLfile: none\n",
       FailureKind::CertificateUntrusted},
      {"host name mismatch",
       "fatal: unable to access 'https://127.0.0.1:32787/list.git/': SSL: certificate subject "
       "name (other.example) does not match target host name '127.0.0.1'\n",
       FailureKind::HostNameMismatch},
      {"push status line",
       "To http://127.0.0.1:44553/list.git\n ! [rejected]        main -> main (fetch first)\n"
       "error: failed to push some refs to 'http://127.0.0.1:44553/list.git'\n",
       FailureKind::NonFastForward},
      // Decoys: the words are there, git's verdict is not.
      {"a 404 in the middle of a transfer",
       "error: RPC failed; HTTP 404 curl 22 The requested URL returned error: 404\nfatal: "
       "expected flush after ref listing\n",
       FailureKind::ServerError},
      {"\"ssl\" and \"not found\" in the URL",
       "fatal: unable to access 'https://h/ssl-not found/list.git/': Could not resolve host: h\n",
       FailureKind::Unreachable},
      {"a server's page", "remote: <h1>404 Not Found</h1>\nremote: SSL handshake failed\n",
       FailureKind::Other},
      {"git's own, unrelated", "fatal: bad object refs/heads/main: not found\n",
       FailureKind::Other},
      {"nothing", "", FailureKind::Other},
  };
  for (const KindCase& c : cases) {
    // Tells the rows apart when a check fails, since all of them run in this one loop.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(readFailure(c.err).kind, c.kind) << c.err;
    // The same text has to give the same kind by both ways, so classify may add a message but not
    // change the verdict. Neither the status 128 nor the empty secrets may sway it: the row with
    // empty text stays Other.
    EXPECT_EQ(classify("clone", c.err, 128, Secrets{}).kind, c.kind);
  }
}

// The message is the step's name, then git's reasons without their "fatal: " or "error: " prefix,
// joined by "; " in their order: the RPC row gives "RPC failed; curl 28 Operation too slow; early
// EOF" after "push: ". The "remote: " line is left out. The "ipsnare-credentials: " line replaces
// the whole message, step name included, though git's own line follows it. Where no line has such
// a prefix the last one is used, and empty text falls back to the exit status.
TEST(FailureKinds, TheMessageIsGitsReasonAndTheHelpersRefusalWins) {
  struct Case {
    const char* err;
    FailureKind kind;
    const char* message;
  } cases[] = {
      {"remote: Unauthorized\nfatal: Authentication failed for 'http://h/list.git/'\n",
       FailureKind::AuthenticationRefused, "push: Authentication failed for 'http://h/list.git/'"},
      {"ipsnare-credentials: none for http://other:81\nfatal: could not read Username for "
       "'http://other:81': terminal prompts disabled\n",
       FailureKind::NoCredentials, "authentication required by a host the credentials are not for"},
      {"error: RPC failed; curl 28 Operation too slow\nfatal: early EOF\n",
       FailureKind::Unreachable, "push: RPC failed; curl 28 Operation too slow; early EOF"},
      {"warning: something\nno prefix at the end\n", FailureKind::Other,
       "push: no prefix at the end"},
      {"", FailureKind::Other, "push: git exited with status 128"},
  };
  for (const auto& c : cases) {
    const Error error = classify("push", c.err, 128, Secrets{});
    EXPECT_EQ(error.kind, c.kind) << c.err;
    // Compares the whole text, so a change in the prefix, the separator or the order of reasons
    // shows up here.
    EXPECT_EQ(error.message, c.message) << c.err;
  }
}

// The status and stall flags the runner words its own texts by.
TEST(FailureKinds, StallAndRefusedRedirectAreToldApart) {
  const GitReading stalled = readFailure(
      "fatal: unable to access 'http://h/list.git/': Operation too slow. Less than 1 bytes/sec "
      "transferred the last 2 seconds\n");
  // The kind alone cannot tell a stall, as a refused port and an unknown host are Unreachable too;
  // the flag is what separates it from them.
  EXPECT_TRUE(stalled.stalled);
  EXPECT_FALSE(stalled.plainHttpRefused);
  // The URL is https while the refused protocol is "http", which is how a redirect down to plain
  // HTTP shows in the text.
  const GitReading redirected = readFailure(
      "fatal: unable to access 'https://127.0.0.1:35593/list.git/': Protocol \"http\" not "
      "supported or disabled in libcurl\n");
  EXPECT_TRUE(redirected.plainHttpRefused);
  // The kind is the same as for a transport that is not allowed, so the flag has to carry the
  // difference.
  EXPECT_EQ(redirected.kind, FailureKind::UnsupportedUrl);
  // Here "too slow" stands in the URL and as the host's name, while the reason is a failed lookup.
  // A search for the bare words would set the flag wrongly.
  EXPECT_FALSE(readFailure("fatal: unable to access 'http://too slow/': Could not resolve host: "
                           "too slow\n")
                   .stalled);
}

// The bracket and the reason count together: "(fetch first)" is NonFastForward after "[rejected]"
// but Other after "[remote rejected]". Both hook wordings give HookDeclined, and a remote refusal
// for another reason, such as "(failed to update ref)", stays Other.
TEST(FailureKinds, PushRefusalsByTheirPorcelainSummary) {
  struct Case {
    const char* summary;
    FailureKind kind;
  } cases[] = {
      {"[rejected] (fetch first)", FailureKind::NonFastForward},
      {"[rejected] (non-fast-forward)", FailureKind::NonFastForward},
      {"[remote rejected] (pre-receive hook declined)", FailureKind::HookDeclined},
      {"[remote rejected] (hook declined)", FailureKind::HookDeclined},
      {"[remote rejected] (failed to update ref)", FailureKind::Other},
      {"[remote rejected] (fetch first)", FailureKind::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(pushRefusalKind(c.summary), c.kind) << c.summary;
}

}  // namespace
}  // namespace ipsnare::git
