// HTTP/1.1 over the Qt tests' loopback client: a request, and its reply read
// by its Content-Length.
#pragma once

#include <cstring>
#include <optional>
#include <string>

#include "tests/qt/qt_test_support.h"

namespace orvane::testing {

struct THttpReply {
  int Status = 0;  // 0: no whole reply came
  std::string Headers;
  std::string Body;
};

// The first whole reply of Received (status line, headers, a body of
// Content-Length bytes), removed from it; none while it is incomplete.
inline std::optional<THttpReply> TakeHttpReply(std::string& Received) {
  const size_t end = Received.find("\r\n\r\n");
  if (end == std::string::npos || Received.rfind("HTTP/1.1 ", 0) != 0) return std::nullopt;
  THttpReply r;
  r.Headers = Received.substr(0, end + 2);
  r.Status = std::stoi(r.Headers.substr(9, 3));
  size_t length = 0;
  for (const char* name : {"Content-Length: ", "content-length: "}) {
    const size_t at = r.Headers.find(name);
    if (at != std::string::npos) length = std::stoul(r.Headers.substr(at + std::strlen(name)));
  }
  if (Received.size() < end + 4 + length) return std::nullopt;
  r.Body = Received.substr(end + 4, length);
  Received.erase(0, end + 4 + length);
  return r;
}

// Sends one request on Client and waits for its reply.
inline THttpReply AskHttp(TTestClient& Client, const std::string& Method, const std::string& Path) {
  Client.Send(Method + " " + Path + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
  std::optional<THttpReply> reply;
  WaitUntil([&] { return (reply = TakeHttpReply(Client.received)).has_value(); });
  return reply.value_or(THttpReply{});
}

// One GET on a connection of its own.
inline THttpReply AskHttp(uint16_t Port, const std::string& Path) {
  TTestClient client(Port);
  return AskHttp(client, "GET", Path);
}

}  // namespace orvane::testing
