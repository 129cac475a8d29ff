// The command-line client's two pieces that do not depend on how it is run:
// the text conversion of what is sent and received, and one connection to the
// server that asks one request at a time and knows where its reply ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::cli {

// A character that Windows-1252 cannot hold, found in a text to send.
struct TUnrepresentable {
  std::string Character;   // the character as it was given (its UTF-8 bytes, or the bad bytes)
  char32_t CodePoint = 0;  // its code point; 0 for malformed UTF-8
  size_t Place = 0;        // its place in the text, in characters, from 1
};

// UTF-8 to Windows-1252, refusing instead of replacing: the first character
// that the code page cannot hold (or the first malformed UTF-8 sequence) is
// returned in Refused and the result is then empty.
std::string Utf8ToWindows1252Strict(std::string_view Utf8, std::optional<TUnrepresentable>& Refused);

// One line telling why Refused cannot be sent, naming the character and its
// place in What ("the path", "the message").
std::string DescribeRefusal(const TUnrepresentable& Refused, std::string_view What);

// Where the server would cut Path short: the place of its first ';' that
// starts it or that no backslash precedes, since the server splits a message
// into its fields at every such ';' and takes the third field as the path.
// Counted in characters from 1 (in bytes when Utf8 is false); nullopt when
// the path arrives whole.
std::optional<size_t> PathCutPlace(std::string_view Path, bool Utf8);

// Text as it may be shown on a terminal: every control character that a
// terminal acts on instead of showing it is written as an escape, so that a
// value cannot move the cursor, change colours, retitle the window or answer
// for the user. C0 but tab and line feed, and DEL, become \xHH; C1 becomes
// \u00HH in UTF-8 text (U+0080 to U+009F) and \xHH in raw bytes (0x80 to
// 0x9F). Everything else stays as it is.
std::string ForTerminal(std::string_view Text, bool Utf8);

// The outcome of one request.
enum class TAskStatus {
  Reply,         // Reply holds the whole reply
  NoReply,       // nothing, or no complete reply, came within the timeout
  NoConnection,  // no connection could be made, or the server closed it
};

// One TCP connection to the server, made on first use and made again after a
// request that got no complete reply.
//
// Where a reply ends: the protocol has no terminator and a reply may come in
// any number of pieces. Once the first bytes of a reply have come (so the
// server has read the request and written its whole reply as one write), the
// connection sends a marker request, a GET with an empty path and a random
// identifier of 32 hexadecimal digits, whose reply is exactly that
// identifier and ";". The server answers the messages of one connection in
// order, so the reply has ended when the bytes received end with the
// marker's reply; what comes before it is the reply, neither cut nor joined
// to the next. The marker is sent only after the request has been answered,
// so the two are never read by the server as one message. Cost: one more
// round trip and one more (empty, read-only) request per request, which the
// server's window logs like any other.
class TConnection {
 public:
  TConnection(std::string Host, uint16_t Port, std::chrono::milliseconds Timeout)
      : fHost(std::move(Host)), fPort(Port), fTimeout(Timeout) {}
  ~TConnection() { Close(); }
  TConnection(const TConnection&) = delete;
  TConnection& operator=(const TConnection&) = delete;

  // Sends Message as it is and waits for its whole reply. Making the
  // connection is given the timeout; then sending the request and receiving
  // its whole reply (the marker's included) are given one timeout together,
  // from the first byte sent, however the reply comes in pieces: a server
  // that trickles bytes cannot hold the client longer. Past it the status is
  // NoReply. Error receives a one-line reason for a status other than Reply.
  TAskStatus Ask(std::string_view Message, std::string& Reply, std::string& Error);

  // Connects now if not connected; false with a reason in Error.
  bool Connect(std::string& Error);
  void Close();
  std::string Address() const;

 private:
  std::string fHost;
  uint16_t fPort;
  std::chrono::milliseconds fTimeout;
  int fFd = -1;
};

}  // namespace orvane::cli
