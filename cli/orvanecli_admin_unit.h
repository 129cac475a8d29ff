// orvane-cli admin: the client of the server's admin socket (see
// app/ladmincommand_unit.h for the server's side). A command is one line;
// its reply is a status line ("OK ..." or "ERR ...") and detail lines, ended
// by the server closing the connection.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "cli/orvanecli_unit.h"

namespace orvane::cli {

// Where a server started in the current folder listens, and where the
// service's does.
inline constexpr const char* CONST_LOCAL_ADMIN_SOCKET = "./Data/.orvane-admin/socket";
inline constexpr const char* CONST_SERVICE_ADMIN_SOCKET = "/var/lib/orvane/Data/.orvane-admin/socket";

// The first of Candidates that is a socket; the last one when none is (so
// that the failure to connect names it).
std::string FindAdminSocket(const std::vector<std::string>& Candidates);

// Turns the words after "admin" into the command line sent: "status",
// "snapshot", "backup DIR" (DIR made absolute from the current folder; it
// must exist), "import articles", "import clients". False with a one-line
// reason in Error for anything else.
bool AdminCommandLine(const std::vector<std::string>& Words, std::string& Line, std::string& Error);

// Sends Line and a line feed on the Unix socket SocketPath and reads the
// whole reply (until the server closes). Timeout zero waits as long as the
// command runs (an import may take minutes); otherwise the whole exchange
// gets that long. Error says why for a status other than Reply; NoReply also
// when the reply is cut short.
TAskStatus AskAdmin(const std::string& SocketPath, const std::string& Line, std::chrono::milliseconds Timeout,
                    std::string& Reply, std::string& Error);

}  // namespace orvane::cli
