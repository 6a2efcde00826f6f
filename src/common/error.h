#pragma once

#include <stdexcept>
#include <string>

namespace ocrdesk {

// An error a user can meet. what() is the message shown to the user as it stands.
class Error : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Ends a handler without a word: the application object drops it silently.
class SilentAbort : public std::exception {
public:
  const char* what() const noexcept override { return "Operation aborted"; }
};

} // namespace ocrdesk
