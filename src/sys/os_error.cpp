// System error texts through the thread-safe strerror_r.
#include "sys/os_error.hpp"

#include <netdb.h>

#include <cstring>

namespace ipsnare::sys {
namespace {

// glibc's GNU strerror_r may answer a static text instead of filling the
// buffer; the XSI one fills it and answers a status. Both are handled.
[[maybe_unused]] const char* pick(int status, const char* buffer) {
  return status == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* pick(const char* text, const char*) { return text; }

std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace

std::string errorText(int code) {
  char buffer[256] = {};
  return pick(::strerror_r(code, buffer, sizeof buffer), buffer);
}

std::string lowerErrorText(int code) { return lowerFirst(errorText(code)); }

std::string lowerResolverErrorText(int code) { return lowerFirst(::gai_strerror(code)); }

std::string callFailure(std::string_view call, std::string_view subject, int code) {
  std::string text(call);
  text += ' ';
  text += subject;
  text += ": ";
  text += errorText(code);
  return text;
}

}  // namespace ipsnare::sys
