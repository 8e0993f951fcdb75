// The one exception type of the text model. Its message is exactly what the
// user sees; the window and the command-line tool show it unchanged.
#pragma once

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
class EOutOfMemory : public EModelError {
public:
  EOutOfMemory() : EModelError("Out of memory") {}
};

// A message as the program's error display shows it: a full stop is added
// when its last character comes after '.' in code order (a letter or a digit,
// say, but not '.', '!' or ')').
inline std::string AsDisplayed(std::string_view message) {
  std::string shown(message);
  if (!shown.empty() && static_cast<unsigned char>(shown.back()) > '.') shown += '.';
  return shown;
}

}  // namespace pastiche
