// Runs pastiche-cli as a user's shell would, for the command-line tests: its
// exit status and what reached standard output and standard error.
#pragma once

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "test_files.h"

namespace pastiche::testing {

struct TRun {
  int Status;
  std::string Out;
  std::string Err;
};

// arg as one word of the shell.
inline std::string Quoted(const std::string& arg) {
  std::string quoted = "'";
  for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// A fixture with a temporary folder for the files and the outputs of a run.
class TCliTest : public ::testing::Test {
protected:
  // Runs the tool with args, standard input empty.
  TRun Run(const std::vector<std::string>& args) {
    const std::string out = (Dir.Path / "stdout").string();
    // Appended, not "..." + string: GCC 12 warns wrongly of an overlap in
    // that (its bug 105329).
    std::string redirections(">");
    redirections += Quoted(out);
    redirections += " </dev/null";
    return RunShell(args, redirections);
  }

  // Runs the tool with args and the shell text redirections after them (which
  // may send standard output elsewhere: Out is then what reached the file
  // "stdout" of the folder, if anything). Status is the shell's: 128 + the
  // signal for a process ended by one. before is shell text run first in the
  // same shell.
  TRun RunShell(const std::vector<std::string>& args, const std::string& redirections, const std::string& before = "") {
    std::string command = before + Quoted(PASTICHE_CLI);
    for (const std::string& arg : args) {
      command += ' ';
      command += Quoted(arg);
    }
    const std::string out = (Dir.Path / "stdout").string();
    const std::string err = (Dir.Path / "stderr").string();
    std::filesystem::remove(out);
    command += " 2>" + Quoted(err) + " " + redirections;
    const std::string script = "bash -c " + Quoted(command + "; exit ${PIPESTATUS[0]}");
    const int raw = std::system(script.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadAll(out), ReadAll(err)};
  }

  TTempDir Dir;
};

}  // namespace pastiche::testing
