// A blocking WebSocket client for tests: a raw socket, so tests can also send
// what a browser never would (unmasked frames, bad handshakes).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace Kestrane::Testing {

class WebSocketClient {
 public:
  struct Frame {
    uint8_t opcode = 0;
    bool fin = true;
    std::string payload;
  };

  ~WebSocketClient() { Disconnect(); }

  bool Connect(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }

  // Sends a handshake for `target`; answers the response's status (101 when
  // upgraded), -1 when the server said nothing.
  int Handshake(int port, const std::string& target, const std::string& origin = {},
                std::string host = {}, const std::string& key = "dGhlIHNhbXBsZSBub25jZQ==",
                std::string* response = nullptr) {
    if (host.empty()) host = "127.0.0.1:" + std::to_string(port);
    std::string r = "GET " + target + " HTTP/1.1\r\nHost: " + host +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                    "\r\nSec-WebSocket-Version: 13\r\n";
    if (!origin.empty()) r += "Origin: " + origin + "\r\n";
    r += "\r\n";
    return SendRawHandshake(r, response);
  }

  int SendRawHandshake(const std::string& request, std::string* response = nullptr) {
    if (!SendRaw(request)) return -1;
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!Read()) return -1;
    std::string head = buffer_.substr(0, end + 4);
    buffer_.erase(0, end + 4);
    if (response) *response = head;
    if (head.compare(0, 9, "HTTP/1.1 ") != 0) return -1;
    return std::stoi(head.substr(9, 3));
  }

  bool SendRaw(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  // A frame as a browser sends it: masked, unless `masked` is false.
  bool SendFrame(uint8_t opcode, const std::string& payload, bool fin = true, bool masked = true) {
    std::string f;
    f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    const uint8_t m = masked ? 0x80 : 0;
    if (payload.size() < 126) {
      f.push_back(static_cast<char>(m | payload.size()));
    } else if (payload.size() <= 0xFFFF) {
      f.push_back(static_cast<char>(m | 126));
      f.push_back(static_cast<char>(payload.size() >> 8));
      f.push_back(static_cast<char>(payload.size() & 0xFF));
    } else {
      f.push_back(static_cast<char>(m | 127));
      for (int s = 56; s >= 0; s -= 8)
        f.push_back(static_cast<char>((static_cast<uint64_t>(payload.size()) >> s) & 0xFF));
    }
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    if (masked) f.append(mask, 4);
    for (size_t i = 0; i < payload.size(); ++i)
      f.push_back(masked ? static_cast<char>(payload[i] ^ mask[i & 3]) : payload[i]);
    return SendRaw(f);
  }
  bool SendText(const std::string& text) { return SendFrame(1, text); }

  // The next frame from the server; false when the connection ended first.
  bool Receive(Frame* frame) {
    if (!Need(2)) return false;
    const uint8_t b0 = static_cast<uint8_t>(buffer_[0]), b1 = static_cast<uint8_t>(buffer_[1]);
    uint64_t len = b1 & 0x7F;
    size_t header = 2;
    if (len == 126) {
      if (!Need(4)) return false;
      len = (static_cast<uint8_t>(buffer_[2]) << 8) | static_cast<uint8_t>(buffer_[3]);
      header = 4;
    } else if (len == 127) {
      if (!Need(10)) return false;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<uint8_t>(buffer_[2 + i]);
      header = 10;
    }
    if (!Need(header + len)) return false;
    frame->fin = b0 & 0x80;
    frame->opcode = b0 & 0x0F;
    frame->payload = buffer_.substr(header, len);
    buffer_.erase(0, header + len);
    return true;
  }
  // The next text message, skipping pings; false when the connection ended.
  bool ReceiveText(std::string* text) {
    Frame f;
    while (Receive(&f)) {
      if (f.opcode == 1) {
        *text = f.payload;
        return true;
      }
      if (f.opcode == 8) return false;
    }
    return false;
  }
  // The close code the server sent, reading until its close frame; -1 if none.
  int ReceiveCloseCode() {
    Frame f;
    while (Receive(&f))
      if (f.opcode == 8)
        return f.payload.size() >= 2
                   ? (static_cast<uint8_t>(f.payload[0]) << 8) | static_cast<uint8_t>(f.payload[1])
                   : 1005;
    return -1;
  }

  // Ends the connection under a reader blocked on another thread.
  void Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

  void Disconnect() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool Read() {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  bool Need(size_t n) {
    while (buffer_.size() < n)
      if (!Read()) return false;
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
};

}  // namespace Kestrane::Testing
