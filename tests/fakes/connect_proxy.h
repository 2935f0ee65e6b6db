// A one-connection HTTP CONNECT proxy on 127.0.0.1 for tests of clients that dial through a
// proxy. Whatever host the CONNECT line names, it relays to that port on 127.0.0.1, so a client
// can be pointed at a name that only the proxy "resolves".
#ifndef MAVREL_TESTS_FAKES_CONNECT_PROXY_H_
#define MAVREL_TESTS_FAKES_CONNECT_PROXY_H_

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <fmt/format.h>

namespace mavrel::fakes {

// Answers `status` to the first CONNECT and, on 200, relays bytes both ways.
struct ConnectProxy {
  int lfd = -1;
  int port = 0;
  int status = 200;
  std::string request;  // the CONNECT request head as received
  std::jthread thread;

  bool Start() {
    lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(lfd, 4) != 0 ||
        ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return false;
    }
    port = ntohs(a.sin_port);
    thread = std::jthread([this] { Serve(); });
    return true;
  }
  ~ConnectProxy() {
    ::shutdown(lfd, SHUT_RDWR);
    ::close(lfd);
  }

  void Serve() {
    int c = ::accept(lfd, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof(buf));
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    std::string target = request.substr(8, request.find(' ', 8) - 8);
    int backend_port = std::stoi(target.substr(target.rfind(':') + 1));
    std::string answer = fmt::format("HTTP/1.1 {} X\r\n\r\n", status);
    (void)!::write(c, answer.data(), answer.size());
    if (status != 200) {
      ::close(c);
      return;
    }
    int b = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(backend_port));
    if (::connect(b, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      ::close(c);
      ::close(b);
      return;
    }
    pollfd fds[2] = {{c, POLLIN, 0}, {b, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, 5000) <= 0) break;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
        if (n <= 0 || ::write(fds[1 - i].fd, buf, static_cast<size_t>(n)) != n) done = true;
      }
      if (done) break;
    }
    ::close(c);
    ::close(b);
  }
};

}  // namespace mavrel::fakes

#endif  // MAVREL_TESTS_FAKES_CONNECT_PROXY_H_
