// orvane-cli: the Orvane server's command-line client.
//
//   orvane-cli [options] get|put|delete PATH   one request, its result printed
//   orvane-cli [options] send 'ID;INSTR;PATH'  a message as it stands, its whole reply printed
//   orvane-cli escape VALUE                    VALUE escaped for a path
//   orvane-cli [--socket PATH] admin COMMAND   an admin command of the server's own user
//   orvane-cli [options]                       interactive on a terminal, else one request a line
//   orvane-cli --help | --version
//
// Exit status: 0 a reply, 1 no (complete) reply within the timeout, 2 no
// connection, 3 nothing sent (a wrong command line, a character that
// Windows-1252 cannot hold, or a path the server would cut at a ';'), 4 an
// admin command refused or failed. Each failure is one line on standard
// error.
#include <editline/readline.h>
#include <langinfo.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cli/orvanecli_admin_unit.h"
#include "cli/orvanecli_unit.h"
#include "common/lcodepage_unit.h"
#include "common/lrequest_unit.h"

namespace orvane::cli {
namespace {

inline constexpr int CONST_EXIT_REPLY = 0;
inline constexpr int CONST_EXIT_NO_REPLY = 1;
inline constexpr int CONST_EXIT_NO_CONNECTION = 2;
inline constexpr int CONST_EXIT_NOT_SENT = 3;
inline constexpr int CONST_EXIT_ADMIN_FAILED = 4;

constexpr const char* kUsage =
    "usage: orvane-cli [-H host] [-p port] [--timeout seconds] [--raw] [--ids] [command]\n"
    "       orvane-cli [--socket PATH] [--timeout seconds] admin COMMAND\n"
    "\n"
    "commands:\n"
    "  get PATH          read: prints the values the path selects\n"
    "  put PATH          change: prints the result of the PUT\n"
    "  delete PATH       remove: prints the (empty) result\n"
    "  send MESSAGE      sends 'ID;INSTR;PATH' as it stands and prints the whole reply\n"
    "  escape VALUE      prints VALUE with '.', '-' and '=' escaped for a path\n"
    "\n"
    "admin commands (the server's own user and root only, over its Unix socket):\n"
    "  admin status             the server's state\n"
    "  admin snapshot           writes the journal's new base (needs --journal)\n"
    "  admin backup DIR         writes the document into DIR with its .sha256 beside it\n"
    "  admin import articles    runs the articles import as its button does, and waits\n"
    "  admin import clients     runs the clients import as its button does, and waits\n"
    "The socket is ./Data/.orvane-admin/socket when there is one (a server started\n"
    "in this folder), else the service's /var/lib/orvane/Data/.orvane-admin/socket.\n"
    "An admin command waits as long as it runs unless --timeout is given.\n"
    "\n"
    "Without a command: an interactive prompt when standard input is a terminal\n"
    "(help, quit), else one command a line in and one reply a line out.\n"
    "\n"
    "options:\n"
    "  -H host           server (default 127.0.0.1)\n"
    "  -p port           port (default 11111)\n"
    "  --timeout S       seconds a request may take, its whole reply included (default 5)\n"
    "  --raw             send and print bytes as they are (no UTF-8 <-> Windows-1252)\n"
    "  --ids             keep each reply's 'ID;' (get, put and delete)\n"
    "  --socket PATH     the admin socket (admin commands)\n"
    "  --help            prints this text\n"
    "  --version         prints the version\n"
    "\n"
    "exit status: 0 reply, 1 no reply in time, 2 no connection, 3 nothing sent,\n"
    "4 an admin command refused or failed\n";

struct TOptions {
  std::string Host = "127.0.0.1";
  uint16_t Port = 11111;
  std::chrono::milliseconds Timeout{5000};
  bool TimeoutGiven = false;
  std::string Socket;  // the admin socket, when named
  bool Raw = false;
  bool Ids = false;
  std::vector<std::string> Command;  // the command word and its argument, if given
};

void Fail(const std::string& Line) { std::fprintf(stderr, "orvane-cli: %s\n", Line.c_str()); }

// The commands that take one argument, as the usage names them.
bool IsCommand(const std::string& Word) {
  return Word == "get" || Word == "put" || Word == "delete" || Word == "send" || Word == "escape";
}

void FailUnknownCommand(const std::string& Word) {
  Fail("unknown command " + Word + " (get, put, delete, send, escape, admin; orvane-cli --help)");
}

// Parses the command line; nullopt (with the reason printed) when it is wrong.
std::optional<TOptions> ParseArguments(int argc, char** argv) {
  TOptions o;
  int i = 1;
  const auto value = [&](const char* Name) -> const char* {
    if (i + 1 >= argc) {
      Fail(std::string(Name) + " needs a value");
      return nullptr;
    }
    return argv[++i];
  };
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(CONST_EXIT_REPLY);
    } else if (a == "--version") {
      std::printf("orvane-cli %s\n", ORVANE_VERSION);
      std::exit(CONST_EXIT_REPLY);
    } else if (a == "-H") {
      const char* v = value("-H");
      if (v == nullptr) return std::nullopt;
      o.Host = v;
    } else if (a == "-p") {
      const char* v = value("-p");
      if (v == nullptr) return std::nullopt;
      char* end = nullptr;
      const long port = std::strtol(v, &end, 10);
      if (*v == '\0' || *end != '\0' || port < 1 || port > 65535) {
        Fail(std::string("not a port: ") + v);
        return std::nullopt;
      }
      o.Port = static_cast<uint16_t>(port);
    } else if (a == "--timeout") {
      const char* v = value("--timeout");
      if (v == nullptr) return std::nullopt;
      char* end = nullptr;
      const double seconds = std::strtod(v, &end);
      if (*v == '\0' || *end != '\0' || !(seconds > 0) || seconds > 86400) {
        Fail(std::string("not a number of seconds: ") + v);
        return std::nullopt;
      }
      o.Timeout = std::chrono::milliseconds(std::lround(seconds * 1000));
      o.TimeoutGiven = true;
    } else if (a == "--socket") {
      const char* v = value("--socket");
      if (v == nullptr) return std::nullopt;
      o.Socket = v;
    } else if (a == "--raw") {
      o.Raw = true;
    } else if (a == "--ids") {
      o.Ids = true;
    } else if (a.size() > 1 && a[0] == '-') {
      Fail("unknown option " + a + " (orvane-cli --help)");
      return std::nullopt;
    } else {
      break;
    }
  }
  for (; i < argc; ++i) o.Command.emplace_back(argv[i]);
  return o;
}

// Runs commands against one connection and prints their results.
class TClient {
 public:
  explicit TClient(const TOptions& Options)
      : fOptions(Options), fConnection(Options.Host, Options.Port, Options.Timeout) {}

  std::string Address() const { return fConnection.Address(); }

  // Runs the command Word with its argument; the result goes to standard
  // output followed by a line end, written as one line when OneLine is set.
  // Returns the exit status of the command.
  int Run(const std::string& Word, const std::string& Argument, bool OneLine) {
    if (Word == "escape") {
      Print(EscapeRequestChars(Argument), OneLine, true);
      return CONST_EXIT_REPLY;
    }
    std::string message;
    std::string id;
    if (Word == "send") {
      message = Argument;
    } else if (Word == "get" || Word == "put" || Word == "delete") {
      // The server would take only what comes before such a ';' as the path:
      // a PUT would store a cut value and answer as if all went well.
      if (const std::optional<size_t> cut = PathCutPlace(Argument, !fOptions.Raw)) {
        Fail("\";\" at character " + std::to_string(*cut) +
             " of the path would end it there (the server cuts a message at every ';' that no "
             "backslash precedes); nothing was sent");
        return CONST_EXIT_NOT_SENT;
      }
      id = std::to_string(++fLastId);
      message = id + ";" + (Word == "get" ? "GET" : Word == "put" ? "PUT" : "DELETE") + ";" + Argument;
    } else {
      FailUnknownCommand(Word);
      return CONST_EXIT_NOT_SENT;
    }
    std::string bytes = message;
    if (!fOptions.Raw) {
      std::optional<TUnrepresentable> refused;
      bytes = Utf8ToWindows1252Strict(message, refused);
      if (refused) {
        // The place is counted in what the user wrote, not in the identifier
        // put before it.
        if (!id.empty()) refused->Place -= id.size() + Word.size() + 2;
        Fail(DescribeRefusal(*refused, Word == "send" ? "the message" : "the path"));
        return CONST_EXIT_NOT_SENT;
      }
    }
    std::string reply;
    std::string error;
    switch (fConnection.Ask(bytes, reply, error)) {
      case TAskStatus::Reply: break;
      case TAskStatus::NoReply: Fail(error); return CONST_EXIT_NO_REPLY;
      case TAskStatus::NoConnection: Fail(error); return CONST_EXIT_NO_CONNECTION;
    }
    if (!id.empty() && !fOptions.Ids && reply.compare(0, id.size() + 1, id + ";") == 0)
      reply.erase(0, id.size() + 1);
    Print(fOptions.Raw ? reply : AnsiToUtf8(reply), OneLine, !fOptions.Raw);
    return CONST_EXIT_REPLY;
  }

 private:
  // One line per result: in pipe mode a line end, a carriage return and a
  // backslash of the text are written \n, \r and \\ so that the reader can
  // split the output by lines. On a terminal, control characters are shown
  // as escapes (ForTerminal; Utf8: the text is UTF-8, not raw bytes).
  static void Print(const std::string& Text, bool OneLine, bool Utf8) {
    std::string out;
    if (OneLine) {
      for (char c : Text) {
        if (c == '\\')
          out += "\\\\";
        else if (c == '\n')
          out += "\\n";
        else if (c == '\r')
          out += "\\r";
        else
          out += c;
      }
    } else {
      out = Text;
    }
    if (::isatty(STDOUT_FILENO)) out = ForTerminal(out, Utf8);
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }

  const TOptions& fOptions;
  TConnection fConnection;
  unsigned long fLastId = 0;
};

// Splits a line of the interactive or pipe mode into its command word and
// its argument (everything after the first space, as it is).
std::pair<std::string, std::string> SplitLine(const std::string& Line) {
  const size_t space = Line.find(' ');
  if (space == std::string::npos) return {Line, {}};
  return {Line.substr(0, space), Line.substr(space + 1)};
}

std::string HistoryFile() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    const passwd* pw = ::getpwuid(::getuid());
    home = pw != nullptr ? pw->pw_dir : nullptr;
  }
  return home != nullptr ? std::string(home) + "/.orvane-cli_history" : std::string();
}

// The line editor reads, echoes and edits the characters of LC_CTYPE; in the
// "C" locale a program starts in, it drops every byte above 0x7F, so "Crème"
// typed at the prompt would be sent as "Crme". This client takes the
// terminal's text as UTF-8: the user's character type when it is UTF-8,
// else C.UTF-8. Must run before the line editor is first used.
void UseUtf8CharacterType() {
  const char* own = std::setlocale(LC_CTYPE, "");
  if (own != nullptr && std::strcmp(::nl_langinfo(CODESET), "UTF-8") == 0) return;
  std::setlocale(LC_CTYPE, "C.UTF-8");
}

int Interactive(TClient& Client) {
  const std::string history = HistoryFile();
  UseUtf8CharacterType();
  ::using_history();
  ::stifle_history(1000);
  if (!history.empty()) ::read_history(history.c_str());
  const std::string prompt = "orvane " + Client.Address() + "> ";
  std::printf("orvane-cli for the Orvane server at %s (help for the commands, quit to leave).\n",
              Client.Address().c_str());
  for (;;) {
    char* raw = ::readline(prompt.c_str());
    if (raw == nullptr) break;
    const std::string line = raw;
    std::free(raw);
    if (line.find_first_not_of(' ') == std::string::npos) continue;
    ::add_history(line.c_str());
    if (!history.empty()) ::write_history(history.c_str());
    const auto [word, argument] = SplitLine(line);
    if (word == "quit" || word == "exit") break;
    if (word == "help") {
      std::fputs(kUsage, stdout);
      continue;
    }
    Client.Run(word, argument, false);
  }
  return CONST_EXIT_REPLY;
}

// One command a line in, one result a line out; stops at the first command
// that gets no reply (later replies could no longer be matched to their
// lines) and returns its status.
int Pipe(TClient& Client) {
  std::string line;
  unsigned long number = 0;
  while (std::getline(std::cin, line)) {
    ++number;
    // A line ended by CR LF (a file from Windows) ends before its CR: the CR
    // would otherwise go to the server at the end of the path, and a PUT
    // would store it in the value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const auto [word, argument] = SplitLine(line);
    const int status = Client.Run(word, argument, true);
    if (status != CONST_EXIT_REPLY) {
      Fail("stopped at line " + std::to_string(number));
      return status;
    }
  }
  return CONST_EXIT_REPLY;
}

// One admin command: its reply on standard output when it succeeded, its
// status line and details on standard error when it was refused or failed.
int Admin(const TOptions& Options, const std::vector<std::string>& Words) {
  std::string line;
  std::string error;
  if (!AdminCommandLine(Words, line, error)) {
    Fail(error);
    return CONST_EXIT_NOT_SENT;
  }
  const std::string socket = !Options.Socket.empty()
                                 ? Options.Socket
                                 : FindAdminSocket({CONST_LOCAL_ADMIN_SOCKET, CONST_SERVICE_ADMIN_SOCKET});
  std::string reply;
  const std::chrono::milliseconds timeout =
      Options.TimeoutGiven ? Options.Timeout : std::chrono::milliseconds(0);
  switch (AskAdmin(socket, line, timeout, reply, error)) {
    case TAskStatus::Reply: break;
    case TAskStatus::NoReply: Fail(error); return CONST_EXIT_NO_REPLY;
    case TAskStatus::NoConnection: Fail(error); return CONST_EXIT_NO_CONNECTION;
  }
  if (reply.compare(0, 3, "OK ") == 0) {
    const std::string shown = ::isatty(STDOUT_FILENO) ? ForTerminal(reply.substr(3), true) : reply.substr(3);
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    return CONST_EXIT_REPLY;
  }
  const std::string shown = ForTerminal(reply.substr(4), true);
  std::fprintf(stderr, "orvane-cli: admin: %s", shown.c_str());
  return CONST_EXIT_ADMIN_FAILED;
}

int Main(int argc, char** argv) {
  const std::optional<TOptions> options = ParseArguments(argc, argv);
  if (!options) return CONST_EXIT_NOT_SENT;
  const std::vector<std::string>& command = options->Command;
  if (!command.empty() && command[0] == "admin")
    return Admin(*options, std::vector<std::string>(command.begin() + 1, command.end()));
  TClient client(*options);
  if (command.empty()) return ::isatty(STDIN_FILENO) ? Interactive(client) : Pipe(client);
  // What the word is comes first: a word that is no command is wrong with any
  // number of arguments.
  if (!IsCommand(command[0])) {
    FailUnknownCommand(command[0]);
    return CONST_EXIT_NOT_SENT;
  }
  if (command.size() != 2) {
    Fail(command[0] + " takes one argument (quote it) (orvane-cli --help)");
    return CONST_EXIT_NOT_SENT;
  }
  return client.Run(command[0], command[1], false);
}

}  // namespace
}  // namespace orvane::cli

int main(int argc, char** argv) { return orvane::cli::Main(argc, argv); }
