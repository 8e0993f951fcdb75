// The one exception type of the text model. Its message is exactly what the
// user sees; the window and the command-line tool show it unchanged.
#pragma once

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pastiche {

class EModelError : public std::runtime_error {
public:
  explicit EModelError(const std::string& message) : std::runtime_error(message) {}
};

// The model would pass its memory budget, or an allocation failed. The
// analysis that meets it drops what it built.
inline constexpr const char* OutOfMemoryMessage = "Out of memory";
class EOutOfMemory : public EModelError {
public:
  EOutOfMemory() : EModelError(OutOfMemoryMessage) {}
};

// Counts are 32-bit: an analysis stops with this message, keeping the
// windows recorded before, when the root's Total would pass the settings'
// MaxWindows (by default a file of about two thousand million tokens).
inline constexpr const char* TooManyWindowsMessage =
    "The file is too long to analyse: it holds more than 2147483647 runs of Depth tokens";

// The message of a file that cannot be opened or read, by its errno.
inline std::string FileErrorMessage(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
      return "File not found";
    case EACCES:
    case EPERM:
    case EISDIR:
    case ENXIO:  // a socket, or a terminal or device with nothing behind it
    case ENODEV:
    case EOPNOTSUPP:
      return "File access denied";
    default: {
      // The system's own words for it, as glibc gives them whatever the
      // locale.
      const char* words = ::strerrordesc_np(error);
      return "I/O error " + std::to_string(error) + (words != nullptr ? std::string(": ") + words : std::string());
    }
  }
}

// The message of a failure that reaches the window's handlers or the
// command-line tool: an allocation refused anywhere (the model, generation's
// text, the window's own copies of it) is "Out of memory", like the model's
// own budget; any other failure gives its own message. The one place where
// std::bad_alloc becomes the user's message.
// The message is short enough to need no memory of its own.
inline std::string FailureMessage(const std::exception& error) {
  if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) return OutOfMemoryMessage;
  return error.what();
}

// A message as the program's error display shows it: a full stop is added
// when its last character comes after '.' in code order (a letter or a digit,
// say, but not '.', '!' or ')').
inline std::string AsDisplayed(std::string_view message) {
  std::string shown(message);
  if (!shown.empty() && static_cast<unsigned char>(shown.back()) > '.') shown += '.';
  return shown;
}

}  // namespace pastiche
