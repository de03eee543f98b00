// Reading secrets (passwords) typed by the user without showing them.
#pragma once

#include <optional>
#include <string>

namespace ordex {

// One line read by ReadHiddenLine: the text (none when the user cancelled with
// Ctrl-C or Ctrl-D, or standard input ended) and where it came from.
struct THiddenLine {
  std::optional<std::string> Text;
  bool FromTerminal = false;
};

// Shows Prompt on the controlling terminal and reads one line there with echo
// off; without a terminal (a script) reads one line of standard input instead,
// without a prompt. A trailing CR is dropped.
THiddenLine ReadHiddenLine(const std::string& Prompt);

}  // namespace ordex
