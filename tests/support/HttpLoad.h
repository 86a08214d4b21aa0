#pragma once

// Many HTTP clients at once on loopback, driven by one thread with poll: each connection
// comes from one of the given addresses, sends its request (all at once, or a part at once
// and then a byte per tick) and reads until the server closes; with `repeat` it then
// connects again. Bounded: it stops by itself after `limit`.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qw::test {

struct HttpLoadPlan {
  uint16_t port = 0;
  std::vector<std::string> addresses;  // where the connections come from, in turn
  size_t perAddress = 1;
  std::string request;
  // Bytes of the request sent at once; the rest goes a byte per tick.
  size_t atOnce = std::string::npos;
  std::chrono::milliseconds tick{500};
  bool repeat = false;  // after the server closed, connect again
  // Connections being made at once: more than the server's listen backlog would have their
  // handshakes dropped and tried again seconds later.
  size_t connectingAtOnce = 64;
  std::chrono::milliseconds limit{60000};
};

class HttpLoad {
 public:
  using Clock = std::chrono::steady_clock;

  explicit HttpLoad(HttpLoadPlan plan) : plan_(std::move(plan)) {
    for (const std::string& address : plan_.addresses)
      for (size_t i = 0; i < plan_.perAddress; ++i) slots_.push_back(Slot{address});
    thread_ = std::thread([this] { Run(); });
  }
  ~HttpLoad() { Stop(); }
  HttpLoad(const HttpLoad&) = delete;
  HttpLoad& operator=(const HttpLoad&) = delete;

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  size_t Connections() const { return slots_.size(); }
  // Connections the server has accepted or still may (not closed yet).
  size_t Open() const { return open_.load(); }
  // Connections the server closed, with an answer or without.
  size_t Closed() const { return closed_.load(); }
  // Answers whose status line came, and those with status 200.
  size_t Answers() const { return answers_.load(); }
  size_t Ok() const { return ok_.load(); }
  // Every connection has been made once (or refused).
  bool Started() const { return started_.load(); }
  // Connections whose handshake completed and that the server has not closed.
  size_t Connected() const { return connected_.load(); }
  // Every connection is in: handshaken (or closed), and none left for the server to accept.
  bool AllTaken() const {
    return Started() && Connected() + Closed() >= Connections() &&
           ConnectionsNotAccepted(plan_.port) == 0;
  }

  // Connections to the listener on this port that it has not accepted yet: those in its
  // accept queue, and those whose handshake the kernel has not finished on its side (a
  // full queue leaves them half-open, though the client counts them as made).
  static size_t ConnectionsNotAccepted(uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    size_t waiting = 0;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      if (local.size() < 5 || local.substr(local.size() - 5) != wanted) continue;
      if (state == "0A")  // listening: the receive queue is the accept queue
        waiting += std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
      else if (state == "03")  // SYN_RECV
        ++waiting;
    }
    return waiting;
  }

 private:
  enum class State { kIdle, kConnecting, kSending, kReading };
  struct Slot {
    std::string from;
    int fd = -1;
    State state = State::kIdle;
    size_t sent = 0;
    Clock::time_point nextByte{};
    Clock::time_point retryAt{};  // a connection that got no answer tries again a tick later
    bool made = false;            // connected (or tried) once
    std::string received;
  };

  void Run() {
    const Clock::time_point end = Clock::now() + plan_.limit;
    std::vector<pollfd> fds;
    std::vector<Slot*> polled;
    Clock::time_point lastCount{};
    size_t notAccepted = 0;
    while (!stop_ && Clock::now() < end) {
      fds.clear();
      polled.clear();
      Clock::time_point wake = Clock::now() + std::chrono::milliseconds(100);
      // New connections only while few wait for the server: handshakes in progress and
      // connections it has not accepted yet.
      size_t waiting = 0;
      for (const Slot& s : slots_) waiting += s.state == State::kConnecting;
      if (Clock::now() - lastCount >= std::chrono::milliseconds(10)) {
        notAccepted = ConnectionsNotAccepted(plan_.port);
        lastCount = Clock::now();
      }
      size_t room =
          plan_.connectingAtOnce - std::min(plan_.connectingAtOnce, waiting + notAccepted);
      bool allMade = true;
      for (Slot& s : slots_) {
        if (s.state == State::kIdle) {
          const bool due = !s.made || (plan_.repeat && Clock::now() >= s.retryAt);
          if (due && room > 0) {
            Connect(s);
            --room;
            ++notAccepted;  // counted as waiting until the next look
          }
          allMade = allMade && s.made;
          if (s.state == State::kIdle) continue;
        }
        short events = POLLIN;
        if (s.state == State::kConnecting) events = POLLOUT;
        if (s.state == State::kSending) {
          if (s.sent < std::min(plan_.atOnce, plan_.request.size()) || Clock::now() >= s.nextByte)
            events |= POLLOUT;
          else
            wake = std::min(wake, s.nextByte);
        }
        fds.push_back({s.fd, events, 0});
        polled.push_back(&s);
      }
      if (allMade) started_ = true;
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now());
      ::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(wait.count(), 0)));
      for (size_t i = 0; i < fds.size(); ++i)
        if (fds[i].revents) Handle(*polled[i], fds[i].revents);
    }
    for (Slot& s : slots_) Close(s, false);
  }

  void Connect(Slot& s) {
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, s.from.c_str(), &local.sin_addr);
    ::bind(s.fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(plan_.port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    s.sent = 0;
    s.received.clear();
    s.made = true;
    ++open_;
    int r = ::connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    s.state = r == 0 ? State::kSending : State::kConnecting;
    if (r == 0) ++connected_;
    if (r != 0 && errno != EINPROGRESS) Close(s, true);
  }

  void Handle(Slot& s, short revents) {
    if (s.state == State::kConnecting) {
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) return Close(s, true);
      s.state = State::kSending;
      ++connected_;
      return;
    }
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
      char chunk[16384];
      ssize_t n = ::recv(s.fd, chunk, sizeof chunk, 0);
      if (n > 0) {
        s.received.append(chunk, static_cast<size_t>(n));
        if (s.received.size() > 65536) s.received.erase(256);  // the status line stays
        return;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      return Close(s, true);
    }
    if (s.state == State::kSending && (revents & POLLOUT)) Send(s);
  }

  void Send(Slot& s) {
    const size_t atOnce = std::min(plan_.atOnce, plan_.request.size());
    size_t upTo = s.sent < atOnce ? atOnce : std::min(s.sent + 1, plan_.request.size());
    ssize_t n = ::send(s.fd, plan_.request.data() + s.sent, upTo - s.sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR) Close(s, true);
      return;
    }
    s.sent += static_cast<size_t>(n);
    if (s.sent >= atOnce) s.nextByte = Clock::now() + plan_.tick;
    if (s.sent == plan_.request.size()) s.state = State::kReading;
  }

  void Close(Slot& s, bool byServer) {
    if (s.fd < 0) return;
    ::close(s.fd);
    s.fd = -1;
    if (s.state != State::kConnecting) --connected_;
    s.state = State::kIdle;
    --open_;
    if (!byServer) return;
    ++closed_;
    if (s.received.rfind("HTTP/1.", 0) == 0) {
      ++answers_;
      if (s.received.size() >= 12 && s.received.compare(9, 3, "200") == 0) ++ok_;
    } else {
      s.retryAt = Clock::now() + plan_.tick;
    }
  }

  HttpLoadPlan plan_;
  std::vector<Slot> slots_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> started_{false};
  std::atomic<size_t> open_{0};
  std::atomic<size_t> connected_{0};
  std::atomic<size_t> closed_{0};
  std::atomic<size_t> answers_{0};
  std::atomic<size_t> ok_{0};
  std::thread thread_;
};

}  // namespace qw::test
