// The tool server's MCP endpoint over HTTP: stateless, one JSON-RPC object per POST, answered with
// one JSON body; plus GET /health. Checks origin, path, method, bearer token, body size and content
// type, in that order, before the dispatcher sees the body.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "helvane/McpDispatcher.h"
#include "helvane/ServerConfig.h"
#include "helvane/ServerLog.h"
#include "helvane/ToolRegistry.h"
#include "runtime/Event.h"
#include "runtime/HttpServer.h"

// The threaded HTTP/1.1 server the application listens with.
class TMcpBindableHttpServer : public THttpServer {
 public:
  using THttpServer::THttpServer;
};

class TMcpServerApplication {
 public:
  explicit TMcpServerApplication(const TServerConfig& config);
  // Stops the server, then frees the server, the dispatcher, the registry and the logger.
  ~TMcpServerApplication();
  TMcpServerApplication(const TMcpServerApplication&) = delete;
  TMcpServerApplication& operator=(const TMcpServerApplication&) = delete;

  // Writes the start banner, listens and serves until Shutdown. Raises EHttpServer when the address
  // cannot be bound. Returns true when every request had ended in time after Shutdown; false when
  // some are still running (the caller must then not destroy the application).
  bool Run();
  // Stops accepting, tells every tool provider to end its background work (job process trees)
  // and makes Run return within about two seconds. Safe from another thread; once only.
  void Shutdown();

  void HandleRequest(THttpRequest& request, THttpResponse& response);

  TServerLogger& Logger() { return *logger_; }
  TToolRegistry& Registry() { return *registry_; }

 private:
  std::string RequestPath(const THttpRequest& request) const;
  std::string RequestOrigin(const THttpRequest& request) const;
  bool IsOriginAllowed(const std::string& origin) const;
  void ApplyCorsHeaders(const std::string& origin, THttpResponse& response) const;
  bool IsAuthorized(const THttpRequest& request) const;
  void WriteJsonResponse(THttpResponse& response, int status, const std::string& text) const;

  const TServerConfig& config_;
  std::unique_ptr<TServerLogger> logger_;
  std::unique_ptr<TToolRegistry> registry_;
  std::unique_ptr<TMcpDispatcher> dispatcher_;
  std::unique_ptr<TMcpBindableHttpServer> server_;
  // The number of the last request (NextRequestNumber).
  std::atomic<int64_t> requestCounter_;
  std::atomic<bool> shutdownStarted_{false};
  TEvent shutdownDone_;
};

// "REQ-%.8d": REQ-00000001, REQ-100000000.
std::string FormatRequestId(int64_t counter);

// The wall clock in microseconds since 1970.
int64_t ClockRequestNumber();
// The number of the next request after `last`: the clock in microseconds, or one more than `last`
// when requests came faster. Request ids name jobs and terminal sessions by default, and the log is
// kept across starts, so an id must never come back after a restart: counting in units no stream
// of requests can outrun keeps every id at the clock, which a later start begins above.
int64_t NextRequestNumber(std::atomic<int64_t>& last);
