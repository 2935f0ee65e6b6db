// A TCP relay on 127.0.0.1 in front of a server on another port of 127.0.0.1, for tests of a
// client whose server goes away: Cut() closes every relayed connection and refuses new ones
// (the client sees its server gone), Restore() lets connections through again.
#ifndef MAVREL_TESTS_FAKES_TCP_PROXY_H_
#define MAVREL_TESTS_FAKES_TCP_PROXY_H_

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <list>
#include <mutex>
#include <set>
#include <thread>

namespace mavrel::fakes {

class TcpProxy {
 public:
  explicit TcpProxy(int backend_port) : backend_port_(backend_port) {}
  ~TcpProxy() {
    stop_ = true;
    Cut();
    if (acceptor_.joinable()) acceptor_.join();
    std::list<std::thread> relays;
    {
      std::lock_guard l(mu_);
      relays.swap(relays_);
    }
    for (auto& t : relays) t.join();
    if (lfd_ >= 0) ::close(lfd_);
  }
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  // Listens on a free port of 127.0.0.1; false when it cannot.
  bool Start() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof(a);
    if (lfd_ < 0 || ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        ::listen(lfd_, 64) != 0 || ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return false;
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
    return true;
  }
  int port() const { return port_; }

  void Cut() {
    cut_ = true;
    std::lock_guard l(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  void Restore() { cut_ = false; }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
  }

  void Accept() {
    while (!stop_) {
      pollfd p{lfd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      if (cut_) {
        ::close(client);
        continue;
      }
      int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in b = Loopback(backend_port_);
      if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&b), sizeof(b)) != 0) {
        if (server >= 0) ::close(server);
        ::close(client);
        continue;
      }
      std::lock_guard l(mu_);
      open_.insert(client);
      open_.insert(server);
      relays_.emplace_back([this, client, server] { Relay(client, server); });
    }
  }

  // Copies bytes both ways until either side ends or the relay is cut.
  void Relay(int a, int b) {
    char buf[16384];
    while (!stop_) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 50) < 0) break;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (p[i].revents == 0) continue;
        const int from = i == 0 ? a : b;
        const int to = i == 0 ? b : a;
        ssize_t n = ::read(from, buf, sizeof(buf));
        if (n <= 0) {
          done = true;
          break;
        }
        for (ssize_t off = 0; off < n;) {
          ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
          if (w <= 0) {
            done = true;
            break;
          }
          off += w;
        }
      }
      if (done) break;
    }
    std::lock_guard l(mu_);
    open_.erase(a);
    open_.erase(b);
    ::close(a);
    ::close(b);
  }

  const int backend_port_;
  int lfd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> cut_{false};
  std::mutex mu_;
  std::set<int> open_;             // GUARDED_BY(mu_): the relayed sockets
  std::list<std::thread> relays_;  // GUARDED_BY(mu_)
  std::thread acceptor_;
};

}  // namespace mavrel::fakes

#endif  // MAVREL_TESTS_FAKES_TCP_PROXY_H_
