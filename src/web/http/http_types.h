// HTTP request and response as handlers see them, and the handler type of the HTTP server.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/result.h"

namespace tolvane {

namespace asio = boost::asio;

struct HeaderField {
  std::string name;
  std::string value;
};

// A connection handed over by the HTTP server: the socket, bound to the connection's serial
// executor (socket.get_executor(): its event loop, or a strand of its own), and every byte
// the server had read past the request's header block, which the new owner must treat as the
// first bytes of the stream.
struct TakenConnection {
  asio::ip::tcp::socket socket;
  std::string leftover;
};

// One request, its header block parsed. Lives on the connection's task for as long as the
// handler runs; the handler must not keep references to it past its return.
class HttpRequest {
 public:
  // Splits the request target into path and query and percent-decodes the path. Fails on a
  // malformed percent-escape, or on a target that is neither "/...", "*", an absolute URL
  // nor (for CONNECT) an authority.
  static Result<HttpRequest> create(std::string method, std::string target, unsigned version,
                                    std::vector<HeaderField> fields);

  std::string_view method() const { return method_; }
  // The request target exactly as received.
  std::string_view target() const { return target_; }
  // The target's path, percent-decoded ("%2F" has become "/").
  std::string_view path() const { return path_; }
  // The query as received, without the "?"; hasQuery() tells "/a?" from "/a".
  std::string_view rawQuery() const { return rawQuery_; }
  bool hasQuery() const { return hasQuery_; }
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  unsigned version() const { return version_; }

  // The first value of a header field, its name matched without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
  // Every value of a header field, in the order received; empty when it is absent.
  std::vector<std::string_view> headerValues(std::string_view name) const;

  // The host of an absolute request target, else the first Host header value, else empty.
  std::string_view host() const;

  // Route variables, set by the router: the text a template variable matched; empty when unset.
  std::string_view var(std::string_view name) const;
  void setVar(std::string name, std::string value);

  // Hands the connection to the caller. From then on the HTTP server neither reads, writes
  // nor times the connection, and whatever the handler put into its response is discarded.
  // Fails when the request has no connection behind it or was taken over already.
  Result<TakenConnection> takeOver();
  bool takenOver() const { return takenOver_; }

  // Installed by the HTTP server: releases the socket and the bytes read ahead.
  using TakeOverHook = std::function<TakenConnection()>;
  void setTakeOverHook(TakeOverHook hook) { takeOverHook_ = std::move(hook); }

 private:
  HttpRequest() = default;

  std::string method_;
  std::string target_;
  std::string path_;
  std::string rawQuery_;
  bool hasQuery_ = false;
  std::string targetHost_;
  unsigned version_ = 11;
  std::vector<HeaderField> fields_;
  std::vector<std::pair<std::string, std::string>> vars_;
  TakeOverHook takeOverHook_;
  bool takenOver_ = false;
};

// The response under construction. The HTTP server adds Date and Content-Length, and a
// Content-Type sniffed from the body when the handler set none and the body is not empty.
class HttpResponse {
 public:
  // 0 until set; the server sends 200 for 0.
  unsigned status() const { return status_; }
  void setStatus(unsigned status) { status_ = status; }

  // Replaces every field of that name (compared without case) by one field.
  void setHeader(std::string_view name, std::string value);
  std::optional<std::string_view> header(std::string_view name) const;
  const std::vector<HeaderField>& headers() const { return headers_; }
  void setContentType(std::string type) { setHeader("Content-Type", std::move(type)); }

  void write(std::string_view bytes) { body_.append(bytes); }
  std::string& body() { return body_; }
  const std::string& body() const { return body_; }

 private:
  unsigned status_ = 0;
  std::vector<HeaderField> headers_;
  std::string body_;
};

// A request handler. It runs on the connection's executor; the requests of one connection are
// handled one after the other. Exceptions must not escape it: the server closes the
// connection without an answer when one does.
using Handler = std::function<asio::awaitable<void>(HttpRequest&, HttpResponse&)>;

}  // namespace tolvane
