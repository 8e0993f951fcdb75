// Small helpers for the model's tests: fixture files in a temporary folder.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace pastiche::testing {

// A temporary folder, removed with everything in it when the object goes.
class TTempDir {
public:
  TTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pastiche-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    Path = pattern;
  }
  ~TTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(Path, ignored);
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  // Writes bytes to a file of the folder and returns its full name.
  std::string Write(const std::string& name, std::string_view bytes) const {
    const std::string file = (Path / name).string();
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return file;
  }

  std::filesystem::path Path;
};

// text written to three files of dir, p1.txt to p3.txt, cut a third of the
// way in and 5 bytes after that, each cut moved on past the bytes that
// continue a UTF-8 character (where a file on its own would not be UTF-8):
// their full names, in order.
inline std::vector<std::string> WriteInThreeParts(const TTempDir& dir, const std::string& text) {
  const auto cut = [&](size_t at) {
    at = std::min(at, text.size());
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    return at;
  };
  const size_t first = cut(text.size() / 3), second = cut(first + 5);
  return {dir.Write("p1.txt", text.substr(0, first)), dir.Write("p2.txt", text.substr(first, second - first)),
          dir.Write("p3.txt", text.substr(second))};
}

// A Unix socket bound at path, a kind of file no reader can take; closed
// when the object goes. Fd is -1 where it could not be made.
class TBoundSocket {
public:
  explicit TBoundSocket(const std::string& path) {
    sockaddr_un address{};
    if (path.size() >= sizeof(address.sun_path)) return;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    Fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (Fd >= 0 && ::bind(Fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(Fd);
      Fd = -1;
    }
  }
  ~TBoundSocket() {
    if (Fd >= 0) ::close(Fd);
  }
  TBoundSocket(const TBoundSocket&) = delete;
  TBoundSocket& operator=(const TBoundSocket&) = delete;

  int Fd = -1;
};

// The bytes of a file, "" when it cannot be read.
inline std::string ReadAll(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace pastiche::testing
