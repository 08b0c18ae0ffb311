// An HTTP CONNECT proxy on a loopback address for one test: it records each
// request, answers 200 and relays the tunnel to one port of the same
// address, whatever the request named. It may cut the tunnel once a given
// number of bytes went from the far end to the client.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "daemon_fixtures.h"
#include "test_util.h"

namespace daemon_fixtures {

class tunnel_proxy {
  public:
    // address: "127.0.0.1" or "::1"; cut: bytes to the client before both
    // ends are closed, -1 for never.
    tunnel_proxy(const std::string& address, int target_port, int64_t cut = -1)
        : address_(address), target_(target_port), cut_(cut) {
        listen_fd_ = test_util::listen_tcp(address_, &port_);
        if (listen_fd_ < 0) {
            ADD_FAILURE() << "the proxy cannot listen on " << address_ << ": " << strerror(errno);
            return;
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~tunnel_proxy() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listen_fd_ >= 0) close(listen_fd_);
    }
    int port() const { return port_; }
    // Bytes relayed from the far end to the client in the last tunnel.
    int64_t relayed() const { return relayed_; }
    // Every request line and header so far, each ending with "\n".
    std::string requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

  private:
    void serve() {
        while (!stop_) {
            pollfd p = {listen_fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            // The request and its headers end with an empty line.
            std::string request;
            while (request.find("\r\n\r\n") == std::string::npos) {
                auto line = read_line(client, 5000);
                if (!line) break;
                request += *line + "\n";
                if (*line == "\r" || line->empty()) break;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_ += request;
            }
            int far = test_util::connect_tcp(address_, target_);
            if (far >= 0 && send_all(client, "HTTP/1.0 200 Connection established\r\n\r\n"))
                relay(client, far);
            if (far >= 0) close(far);
            close(client);
        }
    }
    // Bytes both ways until one side closes, the cut is reached or the
    // test's own bound passes.
    void relay(int client, int far) {
        int64_t to_client = 0;
        const int64_t end = now_ms() + 30000;
        while (!stop_ && now_ms() < end) {
            pollfd p[2] = {{client, POLLIN, 0}, {far, POLLIN, 0}};
            if (poll(p, 2, 50) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buf[16384];
                ssize_t k = recv(p[i].fd, buf, sizeof buf, 0);
                if (k <= 0) return;
                if (i == 1 && cut_ >= 0) k = std::min<int64_t>(k, cut_ - to_client);
                if (k > 0 &&
                    !send_all(i == 0 ? far : client, std::string(buf, static_cast<size_t>(k))))
                    return;
                if (i == 1) to_client += k, relayed_ = to_client;
                if (i == 1 && cut_ >= 0 && to_client >= cut_) return;
            }
        }
    }

    std::string address_;
    int target_;
    int64_t cut_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> relayed_{0};
    std::mutex mutex_;
    std::string requests_;
};

}  // namespace daemon_fixtures
