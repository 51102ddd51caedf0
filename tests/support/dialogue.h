// A run of dorvex that a test talks to: it waits for a cue on standard
// error, acts (swaps a root, mounts a disk), then answers the prompt, and
// may act again while the apply runs.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/harness.h"

namespace dorvex::test {

struct Dialogue {
  std::vector<std::string> args;
  // The program to run; the built dorvex by default.
  std::string program = DORVEX_BIN;
  // Standard input and error on a pseudo terminal instead of pipes (which
  // turns each "\n" shown into "\r\n").
  bool on_terminal = false;
  std::string cue = "Press Enter to to apply these actions.\n";
  // Runs once the cue was shown, before the answer is sent.
  std::function<void()> at_cue;
  std::string answer = "\n";
  // Runs right after the answer, while the apply goes on.
  std::function<void()> after_answer;
};

// The run's standard error (or terminal), status and signal; a run that
// never shows the cue is answered only by the end of its input.
RunResult converse(const Dialogue& dialogue);

}  // namespace dorvex::test
