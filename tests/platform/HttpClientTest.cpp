#include "platform/HttpClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace qw {
namespace {

// Answers one connection on a loopback port with a fixed response, then closes.
class OneShotServer {
 public:
  explicit OneShotServer(std::string response) : response_(std::move(response)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[2048];
      std::string request;
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, n);
      }
      ::send(c, response_.data(), response_.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~OneShotServer() {
    thread_.join();
    ::close(fd_);
  }
  std::string Url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  std::string response_;
  int fd_;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST(HttpClient, ReturnsTheBodyOfASuccessfulAnswer) {
  const std::string body = "<H4>203.0.113.7</H4> rest.";
  OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_EQ(HttpGet(server.Url("/ip")), body);
}

TEST(HttpClient, RaisesOnAnErrorStatusAndOnAnOverlongBody) {
  {
    OneShotServer server(
        "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_THROW(HttpGet(server.Url()), EHttpError);
  }
  {
    OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n" +
                         std::string(100, 'x'));
    HttpGetOptions options;
    options.maxBody = 10;
    EXPECT_THROW(HttpGet(server.Url(), options), EHttpError);
  }
}

TEST(HttpClient, RefusesSchemesOtherThanHttp) {
  EXPECT_THROW(HttpGet("file:///etc/passwd"), EHttpError);
}

}  // namespace
}  // namespace qw
