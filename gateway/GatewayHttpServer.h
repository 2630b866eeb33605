// The gateway's HTTP side: the MCP Streamable-HTTP endpoint with sessions (POST, long-poll GET,
// DELETE, OPTIONS) and optional health paths.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "gateway/GatewayConfig.h"
#include "gateway/GatewayLog.h"
#include "gateway/GatewaySession.h"
#include "runtime/HttpServer.h"
#include "runtime/JsonText.h"

namespace ostrakel {

enum TJsonRpcMessageKind { jmkInvalid, jmkRequest, jmkNotification, jmkResponse };

// Classifies one parsed JSON-RPC message; the method and the id key are returned when present.
TJsonRpcMessageKind ClassifyMessage(const TJson& value, std::string& method, std::string& idKey);
bool IsInitializeRequest(const TJson& value);
// The "result"."protocolVersion" of the child's initialize response; false when there is none.
bool ExtractNegotiatedVersion(const std::string& responseLine, std::string& version);

class TGatewayHttpApplication {
 public:
  TGatewayHttpApplication(const TGatewayConfig& config, TGatewayLogger& logger, const TGatewayLimits& limits = {});
  // Stops accepting, closes every session's child (which ends the requests waiting for one), waits
  // for the connections, then frees the sessions.
  ~TGatewayHttpApplication();
  TGatewayHttpApplication(const TGatewayHttpApplication&) = delete;
  TGatewayHttpApplication& operator=(const TGatewayHttpApplication&) = delete;

  // Writes the start lines and serves until the server stops; raises when it cannot listen.
  void Run();
  // Makes Run return; may be called from any thread (a signal handler's), also before Run.
  void Stop();
  void HandleRequest(THttpRequest& request, THttpResponse& response);

 private:
  // A POST in its steps: the checks of the request and its message, the session (created for an
  // initialize, else acquired and checked), the forwarding to the child and the reply. Each step
  // that answers the request itself returns false (or no session).
  struct TPostedMessage;
  void HandlePost(THttpRequest& request, THttpResponse& response, const std::string& requestId);
  bool CheckPost(THttpRequest& request, THttpResponse& response, TPostedMessage& posted);
  TGatewaySessionPtr OpenPostSession(THttpRequest& request, THttpResponse& response, const std::string& requestId,
                                     const TPostedMessage& posted, bool& isNew);
  void ForwardMessage(THttpResponse& response, const TPostedMessage& posted, TGatewaySession& session);
  bool ForwardRequest(THttpResponse& response, const std::string& requestId, const TPostedMessage& posted,
                      TGatewaySession& session, bool isNew, std::string& reply);
  void ReplyToRequest(THttpResponse& response, const std::string& requestId, const TPostedMessage& posted,
                      TGatewaySession& session, bool isNew, std::string reply);
  void HandleGet(THttpRequest& request, THttpResponse& response, const std::string& requestId);
  void HandleDelete(THttpRequest& request, THttpResponse& response, const std::string& requestId);
  // The session named by the request's MCP-Session-Id, acquired; nullptr after writing the 400 or
  // 404 reply when the header is missing or names no live session.
  TGatewaySessionPtr AcquireRequestSession(THttpRequest& request, THttpResponse& response);

  bool IsOriginAllowed(const std::string& origin) const;
  void ApplyCorsHeaders(const std::string& origin, THttpResponse& response) const;
  void ApplyConfiguredHeaders(THttpResponse& response) const;
  void ApplyMcpHeaders(THttpResponse& response, TGatewaySession* session) const;
  bool IsAuthorized(const THttpRequest& request) const;
  bool IsHealthEndpoint(const std::string& path) const;
  void WriteEmpty(THttpResponse& response, int status) const;
  // The text becomes the body (moved, not copied: a reply may run to megabytes).
  void WriteJson(THttpResponse& response, int status, std::string text, TGatewaySession* session) const;
  void WriteSse(THttpResponse& response, int status, std::string text, TGatewaySession* session) const;
  void WriteJsonRpcError(THttpResponse& response, int status, int code, const std::string& message,
                         const TJson* id, TGatewaySession* session) const;
  bool ValidateProtocolHeader(const THttpRequest& request, TGatewaySession& session, std::string& error) const;

  const TGatewayConfig& Config_;
  TGatewayLogger& Logger_;
  std::unique_ptr<TGatewaySessionManager> Sessions_;
  std::unique_ptr<THttpServer> Server_;
  std::atomic<int32_t> RequestCounter_{0};
};

}  // namespace ostrakel
