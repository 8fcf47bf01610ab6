// Result<T>: a value or an error, for failures a caller survives (a lookup,
// a download, a decode, a run of git). Failures that end the process are
// exceptions instead; see repo/fatal_error.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace ipsnare {

// The ways a failure can be told apart where a caller acts on the
// difference: which setting to name, whether trying again can help. They
// are the remote's ways of failing as the git layer reads them from git's
// own texts, and the update task is what acts on them. They are declared
// here, beside the error that carries them, so that one Result serves every
// room (no second result type for the git layer, no conversions between
// the two) and this header depends on no room. A failure nobody needs to
// tell apart keeps Other: its text is all there is.
enum class FailureKind : std::uint8_t {
  Other,
  AuthenticationRefused,  // the remote refused the credentials
  NoCredentials,          // the remote asked for credentials there were none for
  RepositoryNotFound,
  BranchNotFound,
  UnsupportedUrl,        // git has no transport for the URL's scheme
  Unreachable,           // no connection, a stalled transfer, or the deadline
  ServerError,           // the remote answered with a server error (HTTP 5xx)
  NonFastForward,        // a push refused because the branch moved
  HookDeclined,          // a push refused by a hook of the remote
  PlainHttpRedirect,     // an https remote redirected to plain http, not followed
  CertificateUntrusted,  // the remote's certificate is signed by no authority trusted here
  HostNameMismatch,      // the remote's certificate is for another host name
};

struct Error {
  Error() = default;
  explicit Error(std::string text) : message(std::move(text)) {}
  Error(FailureKind failureKind, std::string text) : kind(failureKind), message(std::move(text)) {}

  FailureKind kind = FailureKind::Other;
  std::string message;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // The error, for a caller that passes it on whole; error() is its text.
  const Error& failure() const { return std::get<1>(state_); }
  const std::string& error() const { return failure().message; }
  FailureKind kind() const { return failure().kind; }

 private:
  std::variant<T, Error> state_;
};

// Success or an error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  // On success, an empty error of kind Other.
  const Error& failure() const {
    static const Error none;
    return error_ ? *error_ : none;
  }
  const std::string& error() const { return failure().message; }
  FailureKind kind() const { return failure().kind; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Error fail(std::string message) { return Error{std::move(message)}; }
inline Error fail(FailureKind kind, std::string message) { return {kind, std::move(message)}; }

}  // namespace ipsnare
