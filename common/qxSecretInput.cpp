#include "common/qxSecretInput.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <iostream>

namespace ordex {

namespace {

// The controlling terminal with echo, line editing and signal keys off, as
// long as the object lives.
class TRawTerminal {
 public:
  TRawTerminal() : FFd(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    if (FFd < 0) return;
    if (::tcgetattr(FFd, &FOld) != 0) {
      ::close(FFd);
      FFd = -1;
      return;
    }
    termios Raw = FOld;
    Raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG);
    Raw.c_cc[VMIN] = 1;
    Raw.c_cc[VTIME] = 0;
    ::tcsetattr(FFd, TCSAFLUSH, &Raw);
  }
  ~TRawTerminal() {
    if (FFd < 0) return;
    ::tcsetattr(FFd, TCSAFLUSH, &FOld);
    ::close(FFd);
  }
  TRawTerminal(const TRawTerminal&) = delete;
  TRawTerminal& operator=(const TRawTerminal&) = delete;
  bool Open() const noexcept { return FFd >= 0; }
  void Write(const std::string& S) const {
    if (::write(FFd, S.data(), S.size()) < 0) {
      // Ignored: the prompt is a courtesy; reading goes on.
    }
  }
  // Reads one line without showing it; none when the user cancels (Ctrl-C, Ctrl-D).
  std::optional<std::string> ReadHidden() const {
    std::string Line;
    for (;;) {
      char C = 0;
      const ssize_t N = ::read(FFd, &C, 1);
      if (N <= 0) return std::nullopt;
      if (C == '\n' || C == '\r') return Line;
      if (C == 0x03 || (C == 0x04 && Line.empty())) return std::nullopt;
      if (C == 0x15) {  // Ctrl-U: start again
        Line.clear();
      } else if (C == 0x7f || C == 0x08) {  // erase one UTF-8 character
        while (!Line.empty() && (static_cast<unsigned char>(Line.back()) & 0xC0) == 0x80) Line.pop_back();
        if (!Line.empty()) Line.pop_back();
      } else {
        Line += C;
      }
    }
  }

 private:
  int FFd;
  termios FOld{};
};

}  // namespace

THiddenLine ReadHiddenLine(const std::string& Prompt) {
  const TRawTerminal Tty;
  if (!Tty.Open()) {
    std::string Line;
    if (!std::getline(std::cin, Line)) return {};
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    return {std::move(Line), false};
  }
  Tty.Write(Prompt);
  auto Line = Tty.ReadHidden();
  Tty.Write("\n");
  return {std::move(Line), true};
}

}  // namespace ordex
