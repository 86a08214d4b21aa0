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

 private:
  enum class State { kIdle, kConnecting, kSending, kReading };
  struct Slot {
    std::string from;
    int fd = -1;
    State state = State::kIdle;
    size_t sent = 0;
    Clock::time_point nextByte{};
    Clock::time_point retryAt{};  // a connection that got no answer tries again a tick later
    std::string received;
  };

  void Run() {
    const Clock::time_point end = Clock::now() + plan_.limit;
    for (Slot& s : slots_) Connect(s);
    started_ = true;
    std::vector<pollfd> fds;
    std::vector<Slot*> polled;
    while (!stop_ && Clock::now() < end) {
      fds.clear();
      polled.clear();
      Clock::time_point wake = Clock::now() + std::chrono::milliseconds(100);
      for (Slot& s : slots_) {
        if (s.state == State::kIdle) {
          if (plan_.repeat && Clock::now() >= s.retryAt) Connect(s);
          continue;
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
    ++open_;
    int r = ::connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    s.state = r == 0 ? State::kSending : State::kConnecting;
    if (r != 0 && errno != EINPROGRESS) Close(s, true);
  }

  void Handle(Slot& s, short revents) {
    if (s.state == State::kConnecting) {
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) return Close(s, true);
      s.state = State::kSending;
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
  std::atomic<size_t> closed_{0};
  std::atomic<size_t> answers_{0};
  std::atomic<size_t> ok_{0};
  std::thread thread_;
};

}  // namespace qw::test
