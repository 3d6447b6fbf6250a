#pragma once
// A whole request as the HTTP library reads it on a worker: its head from
// the connection's buffer, as the library is to read it, the body through the
// server's own hand, the reply into the connection's buffer; and the request
// as the server's checks and its handler see it.
#include <httplib.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "core/connections.h"

namespace zyt::core {

class ReqStream final : public httplib::Stream {
 public:
  // `head`: the head as the library is to read it, c.head unless given.
  explicit ReqStream(Conn& c, std::string_view head = {})
      : c_(c), head_(head.empty() ? std::string_view(c.head) : head) {}

  Conn& conn() { return c_; }
  bool aborted() const { return aborted_; }
  void abort() { aborted_ = true; }
  void closeAfterReply() { closing_ = true; }
  bool closing() const { return closing_; }

  bool is_readable() const override { return pos_ < head_.size(); }
  bool is_writable() const override { return !aborted_; }
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return c_.fd; }

 private:
  Conn& c_;
  std::string_view head_;
  size_t pos_ = 0;
  bool aborted_ = false, closing_ = false;
};

// The library refuses a target with a second "?", which a query may hold:
// the head with it spelled "%3F" for the library to read; empty when the
// head reads as it is.
std::string libraryHead(const Conn& c);

// The head as the body's limit is asked of it: values %-decoded, as the
// library reads them, but cookies as sent.
httplib::Request limitRequest(const Conn& c);

// With the request line and header parsed, before the handler: what the
// library made of the head that the handler is to see as it was sent.
void asSent(const Conn& c, httplib::Request& req);

}  // namespace zyt::core
