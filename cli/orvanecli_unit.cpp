#include "cli/orvanecli_unit.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <unordered_map>
#include <vector>

#include "common/lcodepage_unit.h"
#include "common/lrequest_unit.h"

namespace orvane::cli {

namespace {

// The Windows-1252 byte of every code point the code page holds.
const std::unordered_map<char32_t, char>& CodePageBytes() {
  static const std::unordered_map<char32_t, char> bytes = [] {
    std::unordered_map<char32_t, char> m;
    for (int b = 0; b < 256; ++b)
      m.emplace(AnsiToCodePoint(static_cast<unsigned char>(b)), static_cast<char>(b));
    return m;
  }();
  return bytes;
}

// Decodes the UTF-8 sequence at Text[Pos]: its code point and length, or a
// length of 0 when it is malformed (overlong forms, surrogates and values
// past U+10FFFF included).
std::pair<char32_t, size_t> DecodeUtf8(std::string_view Text, size_t Pos) {
  size_t at = Pos;
  const char32_t cp = NextUtf8CodePoint(Text, at);
  if (cp == CONST_UTF8_INVALID) return {0, 0};
  return {cp, at - Pos};
}

// 32 random digits carry 128 bits, so a reply that happens to end with the same identifier is not
// a practical concern.
std::string HexIdentifier() {
  std::random_device device;
  std::string id;
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) id += kDigits[device() % 16];
  return id;
}

}  // namespace

std::string Utf8ToWindows1252Strict(std::string_view Utf8, std::optional<TUnrepresentable>& Refused) {
  Refused.reset();
  std::string out;
  out.reserve(Utf8.size());
  size_t place = 1;
  // pos counts bytes and place counts characters: in "éé€" the euro sign is at byte offset 4 but
  // is reported at place 3.
  for (size_t pos = 0; pos < Utf8.size(); ++place) {
    const auto [cp, length] = DecodeUtf8(Utf8, pos);
    if (length == 0) {
      // Only the first bad byte is kept, and code point 0 tells DescribeRefusal to print it in
      // hexadecimal instead of as a character.
      Refused = TUnrepresentable{std::string(Utf8.substr(pos, 1)), 0, place};
      return {};
    }
    const auto found = CodePageBytes().find(cp);
    if (found == CodePageBytes().end()) {
      Refused = TUnrepresentable{std::string(Utf8.substr(pos, length)), cp, place};
      return {};
    }
    out += found->second;
    pos += length;
  }
  return out;
}

std::string ForTerminal(std::string_view Text, bool Utf8) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(Text.size());
  for (size_t i = 0; i < Text.size(); ++i) {
    const auto c = static_cast<unsigned char>(Text[i]);
    if (Utf8 && c == 0xC2 && i + 1 < Text.size() && static_cast<unsigned char>(Text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(Text[i + 1]) <= 0x9F) {
      const auto cc = static_cast<unsigned char>(Text[++i]);
      out += "\\u00";
      out += kHex[cc >> 4];
      out += kHex[cc & 0xF];
    } else if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F || (!Utf8 && c >= 0x80 && c <= 0x9F)) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Looks at single bytes even in UTF-8, where no byte of a longer sequence can equal ';' or a
// backslash. For a\;b;c the first ';' is passed over because of its backslash and the result is 5,
// the place of the second.
std::optional<size_t> PathCutPlace(std::string_view Path, bool Utf8) {
  size_t place = 0;
  for (size_t i = 0; i < Path.size(); ++i) {
    const auto c = static_cast<unsigned char>(Path[i]);
    if (!Utf8 || (c & 0xC0) != 0x80) ++place;  // a UTF-8 continuation byte is no new character
    if (c == ';' && (i == 0 || Path[i - 1] != '\\')) return place;
  }
  return std::nullopt;
}

std::string DescribeRefusal(const TUnrepresentable& Refused, std::string_view What) {
  char text[160];
  if (Refused.CodePoint == 0) {
    std::snprintf(text, sizeof text, "byte 0x%02X at character %zu of %.*s is not UTF-8; nothing was sent",
                  static_cast<unsigned char>(Refused.Character[0]), Refused.Place,
                  static_cast<int>(What.size()), What.data());
    return text;
  }
  std::snprintf(text, sizeof text,
                "\"%s\" (U+%04X) at character %zu of %.*s has no Windows-1252 form; nothing was sent",
                Refused.Character.c_str(), static_cast<unsigned>(Refused.CodePoint), Refused.Place,
                static_cast<int>(What.size()), What.data());
  return text;
}

std::string TConnection::Address() const {
  // A host containing ':' is an IPv6 address and gets brackets to keep it apart from the port: ::1
  // becomes [::1]:11111.
  return (fHost.find(':') != std::string::npos ? "[" + fHost + "]" : fHost) + ":" + std::to_string(fPort);
}

void TConnection::Close() {
  if (fFd >= 0) ::close(fFd);
  // The reset makes a repeated Close harmless, the destructor's included; the number might by then
  // belong to another descriptor.
  fFd = -1;
}

bool TConnection::Connect(std::string& Error) {
  // An open descriptor counts as connected. If the server has closed it since, the send or receive
  // in Ask finds out.
  if (fFd >= 0) return true;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(fHost.c_str(), std::to_string(fPort).c_str(), &hints, &found);
  if (rc != 0) {
    Error = "cannot resolve " + fHost + ": " + ::gai_strerror(rc);
    return false;
  }
  // The server listens on IPv4 only: its IPv4 addresses are tried first.
  // A name such as localhost often gives ::1 first, where any local user may
  // listen on the server's port and would then take every request.
  std::vector<addrinfo*> addresses;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) addresses.push_back(a);
  std::stable_partition(addresses.begin(), addresses.end(),
                        [](const addrinfo* a) { return a->ai_family == AF_INET; });
  std::string reason = "no address";
  for (addrinfo* a : addresses) {
    // Non-blocking, so that connect returns at once and poll can bound the wait. SendAll and
    // ReceiveSome depend on this mode too.
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      reason = std::strerror(errno);
      ::close(fd);
      continue;
    }
    pollfd p{fd, POLLOUT, 0};
    int soerr = 0;
    socklen_t len = sizeof soerr;
    // The timeout applies to each address separately, so a name with several addresses can take
    // several timeouts.
    const int ready = ::poll(&p, 1, static_cast<int>(fTimeout.count()));
    if (ready <= 0) {
      reason = "no answer within the timeout";
    } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 || soerr != 0) {
      reason = std::strerror(soerr != 0 ? soerr : errno);
    } else {
      // Short requests such as the marker leave at once instead of being held back to be joined
      // with later data.
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fFd = fd;
      break;
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  if (fFd < 0) Error = "no connection to " + Address() + ": " + reason;
  return fFd >= 0;
}

namespace {

// Ready means that the step succeeded: the descriptor can be used, all bytes were sent, or some
// bytes arrived.
enum class TWait { Ready, Timeout, Failed };

using TClock = std::chrono::steady_clock;

// Waits until Fd is ready for Events or Deadline has passed.
TWait WaitFor(int Fd, short Events, TClock::time_point Deadline) {
  pollfd p{Fd, Events, 0};
  int ready;
  do {
    // Rounded up, so that a wait never ends before its deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(Deadline - TClock::now());
    ready = ::poll(&p, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) return TWait::Timeout;
  return ready > 0 ? TWait::Ready : TWait::Failed;
}

// Writes all of Bytes before Deadline.
TWait SendAll(int Fd, std::string_view Bytes, TClock::time_point Deadline) {
  while (!Bytes.empty()) {
    const ssize_t n = ::send(Fd, Bytes.data(), Bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      Bytes.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      const TWait w = WaitFor(Fd, POLLOUT, Deadline);
      if (w != TWait::Ready) return w;
    } else {
      return TWait::Failed;
    }
  }
  return TWait::Ready;
}

// Appends what has arrived to Into, waiting until Deadline for something.
// Timeout once Deadline has passed, even while bytes keep coming: a server
// that sends without end, or a piece at a time, cannot hold the client past
// it. Failed on an error or the end of the stream.
TWait ReceiveSome(int Fd, std::string& Into, TClock::time_point Deadline) {
  for (;;) {
    if (TClock::now() >= Deadline) return TWait::Timeout;
    char buffer[65536];
    const ssize_t n = ::recv(Fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      Into.append(buffer, static_cast<size_t>(n));
      return TWait::Ready;
    }
    if (n == 0) return TWait::Failed;
    if (errno != EAGAIN && errno != EINTR) return TWait::Failed;
    const TWait w = WaitFor(Fd, POLLIN, Deadline);
    if (w != TWait::Ready) return w;
  }
}

}  // namespace

TAskStatus TConnection::Ask(std::string_view Message, std::string& Reply, std::string& Error) {
  Reply.clear();
  if (!Connect(Error)) return TAskStatus::NoConnection;
  char secondsText[32];
  std::snprintf(secondsText, sizeof secondsText, "%g s", static_cast<double>(fTimeout.count()) / 1000.0);
  const std::string seconds = secondsText;
  const auto lost = [&](const char* When) {
    Close();
    Error = std::string("the server at ") + Address() + " closed the connection " + When;
    return TAskStatus::NoConnection;
  };
  // One deadline for the whole exchange: the request sent, its reply and
  // the marker's received.
  const TClock::time_point deadline = TClock::now() + fTimeout;
  TWait w = SendAll(fFd, Message, deadline);
  if (w == TWait::Failed) return lost("before the request was sent");
  if (w == TWait::Timeout) {
    Close();
    Error = "the server at " + Address() + " took no request within " + seconds;
    return TAskStatus::NoReply;
  }
  std::string received;
  w = ReceiveSome(fFd, received, deadline);
  if (w == TWait::Failed) return lost("without a reply");
  if (w == TWait::Timeout) {
    // A late reply would be taken for the next one's: start afresh.
    Close();
    Error = "no reply from " + Address() + " within " + seconds +
            " (a report box open on the server, or a request it does not answer)";
    return TAskStatus::NoReply;
  }
  const std::string marker = HexIdentifier();
  const std::string markerReply = marker + ";";
  // The server's longest reply: the identifier (at most the whole request),
  // ";", a result within its budget, then the marker's reply. More than that
  // is no reply of the server's (another program holding its port, say) and
  // is not gathered without end.
  const size_t longest = Message.size() + 1 + CONST_MAX_RESULT_BYTES + markerReply.size();
  w = SendAll(fFd, marker + ";GET;", deadline);
  while (w == TWait::Ready && received.size() <= longest &&
         (received.size() < markerReply.size() ||
          received.compare(received.size() - markerReply.size(), markerReply.size(), markerReply) != 0))
    w = ReceiveSome(fFd, received, deadline);
  if (w == TWait::Ready && received.size() > longest) {
    Close();
    Error = "the reply from " + Address() + " goes on past " + std::to_string(longest) +
            " bytes, longer than any reply of the server; the connection was dropped";
    return TAskStatus::NoReply;
  }
  if (w == TWait::Failed) return lost("in the middle of a reply");
  if (w == TWait::Timeout) {
    Close();
    Error = "the reply from " + Address() + " was not complete within " + seconds;
    return TAskStatus::NoReply;
  }
  received.resize(received.size() - markerReply.size());
  Reply = std::move(received);
  return TAskStatus::Reply;
}

}  // namespace orvane::cli
