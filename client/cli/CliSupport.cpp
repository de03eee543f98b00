/*
 * Parses one subcommand's arguments against its option spec into a TArgs store, which then reads
 * values back as text, flags or non-negative numbers, and renders the command's help text.
 * TContext opens the server session only on first use, so the password is asked for only by
 * commands that reach the server. TOutput writes indented JSON or aligned text tables. The
 * password helpers take an environment variable first and fall back to a hidden terminal prompt.
 * TProgressBar redraws one stderr line while it is a terminal, and every usage mistake surfaces as
 * TUsageError.
 */
#include "client/cli/CliSupport.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "common/qxBase.h"
#include "common/qxSecretInput.h"

namespace ordex::cli {

using nlohmann::json;

// ---------------------------------------------------------------------------
// Arguments

std::string TArgs::Get(const std::string& Name, const std::string& Default) const {
  // A repeated option keeps its last value, so "--rows=10 --rows=20" reads as "20".
  const auto It = FValues.find(Name);
  return It == FValues.end() ? Default : It->second.back();
}

std::vector<std::string> TArgs::All(const std::string& Name) const {
  const auto It = FValues.find(Name);
  return It == FValues.end() ? std::vector<std::string>{} : It->second;
}

bool TArgs::Flag(const std::string& Name, bool Default) const {
  // A bare flag is stored with an empty value, which counts as set; "=1" and "=0" set it
  // explicitly, and any other text is a usage error.
  if (!Has(Name)) return Default;
  const std::string V = Get(Name);
  if (V.empty() || V == "1") return true;
  if (V == "0") return false;
  throw TUsageError("--" + Name + " takes 0 or 1, not \"" + V + "\"");
}

std::int64_t TArgs::Number(const std::string& Name, std::int64_t Default) const {
  if (!Has(Name)) return Default;
  const std::string V = Get(Name);
  std::int64_t N = 0;
  // At most 18 digits keeps N*10 within int64, since 10^18-1 is below 9.2*10^18. Any sign or other
  // non-digit rejects the value; "0042" reads as 42.
  bool Ok = !V.empty() && V.size() <= 18;
  for (const char C : V) {
    if (C < '0' || C > '9') Ok = false;
    else N = N * 10 + (C - '0');
  }
  if (!Ok) throw TUsageError("--" + Name + " needs a non-negative number, not \"" + V + "\"");
  return N;
}

// Tokens that do not look like options, and every token after a bare "--", become positionals.
// Long options take "--name=value" or "--name value". Short ones must stand alone as "-o value";
// they cannot be bundled or take an attached value.
TArgs ParseCommandArgs(const TCommandSpec& Spec, const std::vector<std::string>& Args) {
  TArgs Out;
  bool OptionsEnd = false;
  for (std::size_t I = 0; I < Args.size(); ++I) {
    const std::string& A = Args[I];
    // A lone "--" has size 2, so it is neither long nor short and reaches the positional branch,
    // where it ends the options. A lone "-" stays a positional.
    const bool Long = A.size() > 2 && A.rfind("--", 0) == 0;
    const bool Short = !Long && A.size() == 2 && A[0] == '-' && A[1] != '-';
    if (OptionsEnd || (!Long && !Short)) {
      if (A == "--") OptionsEnd = true;
      else Out.Positional.push_back(A);
      continue;
    }
    std::string Name, Value;
    bool HasValue = false;
    const TOptionSpec* Opt = nullptr;
    if (Long) {
      const std::size_t Eq = A.find('=');
      // The name is the text between "--" and the first "=": "--rows=20" gives "rows" and "20",
      // and "--rows=" gives an empty value that still counts as given.
      Name = A.substr(2, Eq == std::string::npos ? std::string::npos : Eq - 2);
      if (Eq != std::string::npos) {
        Value = A.substr(Eq + 1);
        HasValue = true;
      }
      for (const auto& O : Spec.Options)
        if (O.Name == Name) Opt = &O;
    } else {
      for (const auto& O : Spec.Options)
        if (O.Short == A[1]) Opt = &O;
    }
    if (!Opt) throw TUsageError("unknown option " + A + " for \"" + Spec.Name + "\"");
    // The next token is taken verbatim even when it starts with "-", so "--filter -x" passes "-x"
    // as the value.
    if (Opt->Kind == TOptionSpec::Value && !HasValue) {
      if (I + 1 >= Args.size()) throw TUsageError("option " + A + " needs a value");
      Value = Args[++I];
    } else if (Opt->Kind == TOptionSpec::Flag && HasValue && Value != "0" && Value != "1") {
      throw TUsageError("option --" + Opt->Name + " takes no value but 0 or 1");
    }
    // The value is stored under the long name, so Get("output") also finds a value given as -o.
    Out.Add(Opt->Name, Value);
  }
  if (Out.Positional.size() < Spec.MinArgs) throw TUsageError("\"" + Spec.Name + "\" needs more arguments");
  if (Out.Positional.size() > Spec.MaxArgs)
    throw TUsageError("too many arguments for \"" + Spec.Name + "\": " + Out.Positional[Spec.MaxArgs]);
  return Out;
}

std::string CommandHelp(const TCommandSpec& Spec) {
  std::ostringstream S;
  S << "Usage: ordex [global options] " << Spec.Name << (Spec.Synopsis.empty() ? "" : " ") << Spec.Synopsis << "\n\n"
    << Spec.Summary << "\n";
  if (!Spec.Details.empty()) S << "\n" << Spec.Details << "\n";
  if (!Spec.Options.empty()) {
    S << "\nOptions:\n";
    for (const auto& O : Spec.Options) {
      std::string Left = "  ";
      if (O.Short) Left += std::string("-") + O.Short + ", ";
      Left += "--" + O.Name;
      std::string Help = O.Help;
      if (O.Kind == TOptionSpec::Value) {
        // A value option's help starts with a metavariable followed by two blanks: "N  page
        // number" puts "--page N" on the left and "page number" on the right.
        const std::size_t Sp = Help.find("  ");
        if (Sp != std::string::npos) {
          Left += " " + Help.substr(0, Sp);
          Help = Help.substr(Sp + 2);
        }
      }
      // The left column is padded to 24 characters; a longer one pushes the help text further
      // right instead of wrapping.
      S << std::left << std::setw(24) << Left << " " << Help << "\n";
    }
  }
  S << "\nRun \"ordex --help\" for the global options and exit codes.\n";
  return S.str();
}

// ---------------------------------------------------------------------------
// Context

client::TOrdexSession& TContext::Session() {
  // The password is read and hashed only here. The digest is written into the stored connect
  // options, which are then used to build the session.
  if (!FSession) {
    auto& C = FOptions.Connect;
    const std::string Password = ReadPassword("Password for " + C.User + "@" + C.Host + ": ", "ORDEX_PASSWORD");
    C.PasswordMd5 = MD5Hex(Password);
    FSession = std::make_unique<client::TOrdexSession>(C);
  }
  return *FSession;
}

// After Close, the next Session() call builds a new session and reads the password again.
void TContext::Close() { FSession.reset(); }

// ---------------------------------------------------------------------------
// Output

namespace {

// Characters of a UTF-8 text (continuation bytes not counted).
std::size_t TextWidth(const std::string& S) {
  std::size_t N = 0;
  for (const unsigned char C : S)
    if ((C & 0xC0) != 0x80) ++N;
  return N;
}

}  // namespace

// Text that is invalid UTF-8 is replaced with U+FFFD instead of making dump throw.
void TOutput::Json(const json& J) { FOut << J.dump(2, ' ', false, json::error_handler_t::replace) << "\n"; }

void TOutput::Table(const std::vector<std::string>& Header, const std::vector<std::vector<std::string>>& Rows,
                    const std::vector<bool>& Right) {
  // The header fixes the column count: extra cells in a row are ignored and missing ones print
  // empty.
  std::vector<std::size_t> W(Header.size());
  for (std::size_t C = 0; C < Header.size(); ++C) W[C] = TextWidth(Header[C]);
  for (const auto& R : Rows)
    for (std::size_t C = 0; C < R.size() && C < W.size(); ++C) W[C] = std::max(W[C], TextWidth(R[C]));
  const auto Line = [&](const std::vector<std::string>& R) {
    std::string Out;
    for (std::size_t C = 0; C < W.size(); ++C) {
      const std::string Cell = C < R.size() ? R[C] : std::string();
      // Widths are maxima over every header and row cell, so the subtraction cannot underflow.
      const std::string Pad(W[C] - TextWidth(Cell), ' ');
      const bool AlignRight = C < Right.size() && Right[C];
      if (C > 0) Out += "  ";
      // The last column is not padded when left-aligned, so lines have no trailing blanks. Columns
      // without a Right entry align left.
      Out += AlignRight ? Pad + Cell : (C + 1 < W.size() ? Cell + Pad : Cell);
    }
    FOut << Out << "\n";
  };
  Line(Header);
  for (const auto& R : Rows) Line(R);
}

// ---------------------------------------------------------------------------
// Passwords

namespace {

std::string AskHidden(const std::string& Prompt) {
  const THiddenLine Line = ReadHiddenLine(Prompt);
  if (Line.Text) return *Line.Text;
  // FromTerminal separates a prompt the user aborted from a run with no terminal to prompt on.
  throw TUsageError(Line.FromTerminal ? "password entry cancelled"
                                      : "no password: set ORDEX_PASSWORD or run on a terminal");
}

}  // namespace

std::string ReadPassword(const std::string& Prompt, const char* EnvName) {
  // A set variable wins over the prompt, whatever it holds.
  if (const char* P = std::getenv(EnvName)) return P;
  return AskHidden(Prompt);
}

std::string ReadNewPassword(const std::string& Login, const char* EnvName) {
  std::string Password;
  if (const char* P = std::getenv(EnvName)) {
    Password = P;
  } else {
    Password = AskHidden("New password for " + Login + ": ");
    // Only a typed password is asked for twice; one from the environment is taken as it is.
    if (AskHidden("Repeat the new password: ") != Password) throw TUsageError("the two passwords differ");
  }
  // The server keeps the digest of the trimmed text: blanks alone are no password.
  if (Trim(Password).empty()) throw TUsageError("the new password is empty");
  return Password;
}

// ---------------------------------------------------------------------------
// Progress

TProgressBar::TProgressBar(std::string Label) : FLabel(std::move(Label)), FShown(::isatty(STDERR_FILENO) == 1) {}

TProgressBar::~TProgressBar() {
  // Ends the bar's line so later stderr output starts fresh; nothing is written if the bar never
  // drew.
  if (FDrawn) std::cerr << "\n" << std::flush;
}

void TProgressBar::Update(std::uint64_t Done, std::uint64_t Total) {
  if (!FShown) return;
  // A Total of 0 reads as 100%. Done=512 MiB of Total=2048 MiB gives 25.
  const int Percent = Total == 0 ? 100 : static_cast<int>(Done * 100 / Total);
  // Redrawing only on a percent change limits a transfer to about 101 redraws.
  if (Percent == FLastPercent) return;
  FLastPercent = Percent;
  constexpr int Width = 30;
  // Integer division: 25% fills 25*30/100 = 7 of the 30 cells.
  const int Filled = Percent * Width / 100;
  char Sizes[64];
  std::snprintf(Sizes, sizeof Sizes, "%.1f of %.1f MiB", static_cast<double>(Done) / 1048576.0,
                static_cast<double>(Total) / 1048576.0);
  // "\r" returns to the start of the line, so each draw overwrites the last.
  std::cerr << "\r" << FLabel << " [" << std::string(static_cast<std::size_t>(Filled), '#')
            << std::string(static_cast<std::size_t>(Width - Filled), '-') << "] " << std::setw(3) << Percent << "%  "
            << Sizes << std::flush;
  FDrawn = true;
}

// ---------------------------------------------------------------------------
// Text helpers

std::string FormatKiB(double KiB) {
  char Buf[64];
  // Three decimals: 1.5 becomes "1.500".
  std::snprintf(Buf, sizeof Buf, "%.3f", KiB);
  return Buf;
}

std::string FormatDate(const db::TValue& V) {
  if (V.IsNull()) return {};
  // Keeps only the first 16 characters of the value's text form; a null value gives "".
  return V.AsString().substr(0, 16);
}

std::string JoinNameExt(const std::string& Name, const std::string& Ext) {
  // A blank extension gives the trimmed name with no trailing dot; " report " with "pdf" gives
  // "report.pdf".
  return Trim(Ext).empty() ? Trim(Name) : Trim(Name) + "." + Trim(Ext);
}

}  // namespace ordex::cli
