/*
 * Test helpers that talk raw HTTP/1.0 to a server on the loopback address, one connection per
 * request. post_bridge_text posts JSON to /__bridge with a token header and parses the reply. get
 * returns the status code and body. Each call writes the request and reads until the server
 * closes, then splits the head from the body at the first blank line. A failed connect comes back
 * as an "err" object or status 0.
 */
#pragma once
// One POST to a dev host's bridge endpoint over a plain loopback socket; answers the JSON body.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "base/json.h"

namespace velmora::testing {

// HTTP/1.0, so that the server answers whole and closes. The body is sent as given.
inline Json post_bridge_text(unsigned port, const std::string& token, const std::string& payload) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return Json{{"err", "<cannot connect to the dev host>"}};
  }
  std::string request = "POST /__bridge HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nX-Velmora-Token: " + token + "\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(payload.size()) + "\r\n\r\n" + payload;
  // send may write only part of the buffer, so the loop moves on by what was sent; a zero or
  // negative return stops it, and the reply is read anyway.
  for (std::size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string response;
  char buf[65536];
  // Reads until the peer closes or an error; with HTTP/1.0 the close marks the end of the body.
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    response.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto at = response.find("\r\n\r\n");
  if (at == std::string::npos) return Json{{"err", "<no HTTP response>"}};
  std::string head = response.substr(0, at), content = response.substr(at + 4);
  // A chunked reply is unwrapped: each chunk is a hex size line, the data and a CRLF, so
  // "5\r\nhello\r\n0\r\n\r\n" gives "hello". The size-0 chunk ends it, and so does a size line
  // with no CRLF.
  if (head.find("chunked") != std::string::npos) {
    std::string whole;
    std::size_t i = 0;
    while (i < content.size()) {
      auto eol = content.find("\r\n", i);
      if (eol == std::string::npos) break;
      std::size_t len = std::stoul(content.substr(i, eol - i), nullptr, 16);
      if (len == 0) break;
      whole += content.substr(eol + 2, len);
      i = eol + 2 + len + 2;
    }
    content = whole;
  }
  Json parsed = Json::parse(content, nullptr, false);
  // The error names the status line, which is the head up to its first CRLF.
  if (parsed.is_discarded()) return Json{{"err", "<not JSON: " + head.substr(0, head.find("\r\n")) + ">"}};
  return parsed;
}

// One GET with the given header lines ("Name: value\r\n" each); answers the status line's code
// and the body, or 0 when no answer came.
inline std::pair<int, std::string> get(unsigned port, const std::string& path, const std::string& headers = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {0, ""};
  }
  std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + headers + "\r\n";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string response;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) response.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // The code is read with atoi just after the first space, so "HTTP/1.0 404 Not Found" gives 404;
  // a reply with no space or no blank line counts as no answer.
  auto space = response.find(' ');
  auto at = response.find("\r\n\r\n");
  if (space == std::string::npos || at == std::string::npos) return {0, ""};
  return {std::atoi(response.c_str() + space + 1), response.substr(at + 4)};
}

inline Json post_bridge(unsigned port, const std::string& token, const Json& body) {
  return post_bridge_text(port, token, body.dump());
}

}  // namespace velmora::testing
