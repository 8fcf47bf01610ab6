// System error texts. The errno of a failed call is taken by the caller
// right after that call, before anything else runs (building a message may
// allocate, and allocation may touch errno), and handed over as a number.
#pragma once

#include <string>
#include <string_view>

namespace ipsnare::sys {

// strerror_r's text for the code ("No such file or directory"); safe from
// any thread.
std::string errorText(int code);

// The same with a lower-case first letter ("address already in use"), the
// form of the listener's messages.
std::string lowerErrorText(int code);

// gai_strerror's text for a getaddrinfo code with a lower-case first letter
// ("temporary failure in name resolution").
std::string lowerResolverErrorText(int code);

// "<call> <subject>: <text>", e.g. "open repo/list.txt: Permission denied".
std::string callFailure(std::string_view call, std::string_view subject, int code);

}  // namespace ipsnare::sys
