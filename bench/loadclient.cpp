// Closed-loop load client for the Orvane server and, for comparison, Redis.
//
//   loadclient [options]
//     --port N         server port (default 11111); always 127.0.0.1
//     --conns N        connections, each with one request in flight (default 8)
//     --requests N     requests per connection (default 10000)
//     --seconds S      stop early after S seconds (default 60)
//     --mode M         get | put | mixed | redis-get | redis-set (default get)
//     --keys FILE      flat table whose first column lists existing keys
//     --check          fail unless every reply carries its own identifier
//     --idle N         hold N more connections open, idle, for the whole run
//                      (opened before the measured ones; they send nothing)
//     --interval-us N  wait N microseconds after each reply before a
//                      connection sends its next request (default 0: at once);
//                      for the server's processor time per request at a low rate
//
// Each connection sends a request, waits for its whole reply, then sends the
// next. One request per connection before the clock starts is not counted. Orvane replies have no terminator:
// a reply is complete when it holds the identifier, ";" and, for GET, at least the rest that one read gives;
// requests and replies here are small enough to travel in one segment.
// Prints one line: mode, connections, requests, errors, requests/s, p50, p99
// and the longest wait of a request (max).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int port = 11111;
  int conns = 8;
  long requests = 10000;
  double seconds = 60;
  std::string mode = "get";
  std::string keys;
  bool check = false;
  int idle = 0;
  long intervalUs = 0;
};

// Wait as the longest wait ppoll takes: its own type, whole seconds then
// the nanoseconds left.
template <typename TWait>
TWait PollWait(Clock::duration Wait, int (*)(pollfd*, nfds_t, const TWait*, const sigset_t*)) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(Wait);
  TWait w{};
  w.tv_sec = static_cast<decltype(w.tv_sec)>(whole.count());
  w.tv_nsec = static_cast<decltype(w.tv_nsec)>(std::chrono::nanoseconds(Wait - whole).count());
  return w;
}

struct Conn {
  int fd = -1;
  long sent = 0;
  long done = 0;
  std::string id;       // identifier of the request in flight
  std::string pending;  // bytes of the request not yet written
  std::string reply;    // bytes of the reply so far
  Clock::time_point start;
  Clock::time_point due;  // when the next request goes, with --interval-us
  bool waiting = false;   // the next request waits for due
};

int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

std::vector<std::string> ReadKeys(const std::string& file) {
  std::vector<std::string> keys;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (header) {
      header = false;
      continue;
    }
    keys.push_back(line.substr(0, line.find(';')));
  }
  if (keys.empty()) keys.push_back("123");
  return keys;
}

std::string Bulk(const std::string& s) { return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n"; }

// Whether a RESP reply is complete: +OK, -ERR, $-1 or a whole bulk string.
bool RespComplete(const std::string& r) {
  const size_t eol = r.find("\r\n");
  if (eol == std::string::npos) return false;
  if (r[0] != '$') return true;
  const long len = std::atol(r.c_str() + 1);
  return len < 0 || r.size() >= eol + 2 + static_cast<size_t>(len) + 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc || (i < argc && std::string(argv[i]) == "--check"); ++i) {
    const std::string a = argv[i];
    if (a == "--check") {
      o.check = true;
      continue;
    }
    const std::string v = argv[++i];
    if (a == "--port")
      o.port = std::atoi(v.c_str());
    else if (a == "--conns")
      o.conns = std::atoi(v.c_str());
    else if (a == "--requests")
      o.requests = std::atol(v.c_str());
    else if (a == "--seconds")
      o.seconds = std::atof(v.c_str());
    else if (a == "--mode")
      o.mode = v;
    else if (a == "--keys")
      o.keys = v;
    else if (a == "--idle")
      o.idle = std::atoi(v.c_str());
    else if (a == "--interval-us")
      o.intervalUs = std::atol(v.c_str());
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  const bool redis = o.mode.rfind("redis", 0) == 0;
  const std::vector<std::string> keys = ReadKeys(o.keys);
  std::mt19937_64 rng(42);

  // Thousands of idle connections need as many descriptors: the soft limit
  // goes up to the hard one, which the user may have to raise (ulimit -n).
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  if (o.idle > 0 &&
      (files.rlim_cur == RLIM_INFINITY
           ? false
           : static_cast<rlim_t>(o.idle) + static_cast<rlim_t>(o.conns) + 16 > files.rlim_cur)) {
    std::fprintf(stderr, "loadclient: %d idle connections need more open files than %lu (ulimit -n)\n",
                 o.idle, static_cast<unsigned long>(files.rlim_cur));
    return 2;
  }
  std::vector<int> idle;
  idle.reserve(o.idle);
  for (int i = 0; i < o.idle; ++i) idle.push_back(Connect(o.port));

  std::vector<Conn> conns(o.conns);
  for (Conn& c : conns) c.fd = Connect(o.port);
  std::vector<double> latencies;
  latencies.reserve(static_cast<size_t>(o.conns) * o.requests);
  long errors = 0;

  auto next = [&](int ci) {
    Conn& c = conns[ci];
    const std::string& key = keys[rng() % keys.size()];
    c.id = std::to_string(ci) + "-" + std::to_string(c.sent);
    c.reply.clear();
    if (o.mode == "redis-get") {
      c.pending = "*2\r\n" + Bulk("GET") + Bulk("article:" + key + ":designation");
    } else if (o.mode == "redis-set") {
      c.pending = "*3\r\n" + Bulk("SET") + Bulk("article:" + key + ":designation") + Bulk("V" + c.id);
    } else {
      std::string op = o.mode == "put" ? "PUT" : "GET";
      if (o.mode == "mixed") op = (const char*[]){"GET", "PUT", "DELETE"}[rng() % 3];
      std::string path = "articles.article-cip=" + key + ".designation";
      if (op == "PUT") path += "=V" + c.id;
      if (op == "DELETE") path = "articles.article-cip=" + key + ".poids";
      c.pending = c.id + ";" + op + ";" + path;
    }
    c.start = Clock::now();
    ++c.sent;
  };

  // One request per connection before the clock starts, each waited for: a
  // server handles its connections' events in order, so the measure starts
  // once it has taken the idle connections opened before, not while it still
  // accepts them.
  char warm[65536];
  for (int i = 0; i < o.conns; ++i) {
    Conn& c = conns[i];
    next(i);
    pollfd p{c.fd, POLLOUT, 0};
    while (!c.pending.empty() && poll(&p, 1, 60000) > 0) {
      const ssize_t n = write(c.fd, c.pending.data(), c.pending.size());
      if (n > 0) c.pending.erase(0, n);
    }
    p.events = POLLIN;
    bool complete = false;
    while (!complete && poll(&p, 1, 60000) > 0) {
      const ssize_t n = read(c.fd, warm, sizeof warm);
      if (n <= 0) {
        std::fprintf(stderr, "loadclient: connection %d closed before its first reply\n", i);
        return 1;
      }
      c.reply.append(warm, n);
      complete = redis ? RespComplete(c.reply) : c.reply.size() > c.id.size();
    }
    c.sent = 0;
  }

  const auto t0 = Clock::now();
  for (int i = 0; i < o.conns; ++i) next(i);
  int active = o.conns;
  std::vector<pollfd> fds(o.conns);
  char buf[65536];
  while (active > 0) {
    if (std::chrono::duration<double>(Clock::now() - t0).count() > o.seconds) break;
    // Connections whose wait is over send their next request; the poll
    // waits no longer than the first wait left.
    Clock::duration wait = std::chrono::seconds(1);
    const Clock::time_point now = Clock::now();
    for (int i = 0; i < o.conns; ++i) {
      Conn& c = conns[i];
      if (!c.waiting) continue;
      if (c.due <= now) {
        c.waiting = false;
        next(i);
      } else {
        wait = std::min<Clock::duration>(wait, c.due - now);
      }
    }
    for (int i = 0; i < o.conns; ++i) {
      fds[i].fd = conns[i].fd;
      fds[i].events = conns[i].fd < 0 || conns[i].waiting ? 0 : (conns[i].pending.empty() ? POLLIN : POLLOUT);
      fds[i].revents = 0;
    }
    const auto timeout = PollWait(wait, &ppoll);
    if (ppoll(fds.data(), fds.size(), &timeout, nullptr) < 0) break;
    for (int i = 0; i < o.conns; ++i) {
      Conn& c = conns[i];
      if (c.fd < 0 || !fds[i].revents) continue;
      if (!c.pending.empty()) {
        const ssize_t n = write(c.fd, c.pending.data(), c.pending.size());
        if (n > 0) c.pending.erase(0, n);
        continue;
      }
      const ssize_t n = read(c.fd, buf, sizeof buf);
      if (n <= 0) {
        close(c.fd);
        c.fd = -1;
        --active;
        ++errors;
        continue;
      }
      c.reply.append(buf, n);
      bool complete;
      if (redis) {
        complete = RespComplete(c.reply);
      } else {
        complete = c.reply.size() > c.id.size();
        if (o.check && c.reply.compare(0, c.id.size() + 1, c.id + ";") != 0) ++errors;
      }
      if (!complete) continue;
      latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - c.start).count());
      if (++c.done >= o.requests) {
        close(c.fd);
        c.fd = -1;
        --active;
        continue;
      }
      if (o.intervalUs > 0) {
        c.waiting = true;
        c.due = Clock::now() + std::chrono::microseconds(o.intervalUs);
        continue;
      }
      next(i);
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double p) {
    return latencies.empty() ? 0.0 : latencies[static_cast<size_t>(p * (latencies.size() - 1))];
  };
  for (int fd : idle) close(fd);
  std::printf(
      "mode=%s conns=%d idle=%d requests=%zu errors=%ld rps=%.0f p50_us=%.1f p99_us=%.1f max_us=%.1f\n",
      o.mode.c_str(), o.conns, o.idle, latencies.size(), errors, latencies.size() / secs, pct(0.50),
      pct(0.99), latencies.empty() ? 0.0 : latencies.back());
  return errors == 0 && latencies.size() == static_cast<size_t>(o.conns) * o.requests ? 0 : 1;
}
