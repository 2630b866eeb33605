/*
 * Serves the gateway's MCP Streamable HTTP endpoint by bridging each session to a stdio child
 * process. HandleRequest screens every request in a fixed order (Origin, health endpoints, path,
 * preflight, bearer token) and then dispatches POST, GET and DELETE. A POST is checked by
 * CheckPost and bound to a session by OpenPostSession. It is then either forwarded one way, or
 * sent as a request whose reply ReplyToRequest writes as JSON or as one SSE event. A GET
 * long-polls the session's queued SSE events, and its afterSent hook marks them sent, so a POST
 * waiting in WaitProgressSent can send its result after its progress. Sessions are borrowed from
 * the session manager and given back through TSessionHold or an explicit release.
 */
#include "gateway/GatewayHttpServer.h"

#include <cstdio>

#include "common/McpProtocol.h"
#include "gateway/GatewayText.h"
#include "gateway/McpStdioProcess.h"
#include "runtime/HttpAccess.h"

namespace ostrakel {

namespace {

// Sent as MCP-Protocol-Version whenever no session is involved or the session has not negotiated a
// version yet.
const char* const kDefaultProtocolVersion = "2025-11-25";
// Used for the Allow header on OPTIONS and 405 answers, and as the allowed methods in CORS
// headers.
const char* const kAllowedMethods = "POST, GET, DELETE, OPTIONS";
// Error text given to a call that the client ended with notifications/cancelled.
const char* const kCancelledByClient = "Anfrage wurde vom Client abgebrochen";
// How long a call's result may wait for the progress notifications that the child sent before it
// to leave on a long poll (beyond it, only the rest of the pause a keepalive asked of the client).
// A client that does not poll costs each such call this much once.
constexpr uint64_t kProgressBeforeResultMs = 200;

// The key of the progress token a request asks its progress to be reported under; empty when none.
std::string ProgressKeyOf(const TJson& message) {
  // Walks params._meta.progressToken. Any missing or non-object level yields an empty key, so a
  // request without a token never waits for progress in HandlePost.
  auto params = message.find("params");
  if (params == message.end() || !params->is_object()) return "";
  auto meta = params->find("_meta");
  if (meta == params->end() || !meta->is_object()) return "";
  auto token = meta->find("progressToken");
  return token == meta->end() ? "" : JsonRpcIdKeyOf(*token);
}

// Drops the query string, so "/mcp?x=1" gives "/mcp"; a target without '?' is returned whole
// because find yields npos.
std::string RequestPath(const THttpRequest& request) {
  return request.target.substr(0, request.target.find('?'));
}

// A case-insensitive substring test, so an Accept of "Application/JSON, text/event-stream"
// contains both "application/json" and "text/event-stream".
bool HeaderContains(const THttpRequest& request, const std::string& name, const std::string& needle) {
  return AsciiLower(request.Header(name)).find(AsciiLower(needle)) != std::string::npos;
}

// The precision pads the number to eight digits, so request 42 becomes "GW-00000042".
std::string FormatRequestId(int32_t number) {
  char text[32];
  std::snprintf(text, sizeof text, "GW-%.8d", number);
  return text;
}

// Gives the session back however the handler ends.
struct TSessionHold {
  // Only a reference is held, so the manager must outlive the hold; a null Session, from a failed
  // acquire, releases nothing.
  TGatewaySessionManager& Manager;
  TGatewaySessionPtr Session;
  ~TSessionHold() {
    if (Session) Manager.ReleaseSession(std::move(Session));
  }
};

}  // namespace

// Checks the envelope, then sorts the message by which members are present. Method and id make a
// request, method alone a notification, and id with result or error a response. Anything else is
// invalid, including a message whose method is not a string. For example,
// {"jsonrpc":"2.0","method":"ping"} is a notification. Both outputs are cleared first, so an
// invalid message leaves them empty.
TJsonRpcMessageKind ClassifyMessage(const TJson& value, std::string& method, std::string& idKey) {
  method.clear();
  idKey.clear();
  if (!value.is_object()) return jmkInvalid;
  auto version = value.find("jsonrpc");
  // jsonrpc must be exactly the string "2.0"; a number, another string or a missing member makes
  // the message invalid.
  if (version == value.end() || !version->is_string() || version->get<std::string>() != "2.0") return jmkInvalid;
  auto methodIt = value.find("method");
  bool hasMethod = methodIt != value.end() && methodIt->is_string();
  if (hasMethod) method = methodIt->get<std::string>();
  auto id = value.find("id");
  // Any id value counts, null included; CheckPost rejects null request ids afterwards.
  bool hasId = id != value.end();
  if (hasId) idKey = JsonRpcIdKeyOf(*id);
  if (hasMethod && hasId) return jmkRequest;
  if (hasMethod) return jmkNotification;
  if (hasId && (value.contains("result") || value.contains("error"))) return jmkResponse;
  return jmkInvalid;
}

// True only for a request, not a notification, whose method is initialize.
bool IsInitializeRequest(const TJson& value) {
  std::string method, key;
  return ClassifyMessage(value, method, key) == jmkRequest && method == "initialize";
}

// Reads result.protocolVersion from the child's reply to initialize. An unparsable line, an error
// reply or an empty version string all return false with version left empty.
bool ExtractNegotiatedVersion(const std::string& responseLine, std::string& version) {
  version.clear();
  try {
    std::optional<TJson> value = ParseJsonText(responseLine);
    if (!value || !value->is_object()) return false;
    auto result = value->find("result");
    if (result == value->end() || !result->is_object()) return false;
    auto protocol = result->find("protocolVersion");
    if (protocol == result->end() || !protocol->is_string()) return false;
    version = protocol->get<std::string>();
  } catch (const std::exception&) {
    return false;
  }
  return !version.empty();
}

// --- TGatewayHttpApplication -------------------------------------------------------------------

TGatewayHttpApplication::TGatewayHttpApplication(const TGatewayConfig& config, TGatewayLogger& logger,
                                                 const TGatewayLimits& limits)
    : Config_(config), Logger_(logger) {
  // Sessions_ is built before Server_ because the server's handler reaches it through
  // HandleRequest; the destructor frees them in the opposite order.
  Sessions_ = std::make_unique<TGatewaySessionManager>(Config_, Logger_, limits);
  THttpServerOptions options;
  options.address = Config_.ListenHost;
  options.port = Config_.Port;
  // CheckPost treats the EHttpBodyTooLarge raised by a chunked body past this cap the same as a
  // declared Content-Length over the limit.
  options.maxChunkedBodyBytes = static_cast<uint64_t>(Config_.MaximumRequestBytes);
  options.logError = [this](const std::string& message) { Logger_.Error("HTTP server " + message); };
  Server_ = std::make_unique<THttpServer>(
      options, [this](THttpRequest& request, THttpResponse& response) { HandleRequest(request, response); });
}

TGatewayHttpApplication::~TGatewayHttpApplication() {
  // New connections stop first, so no new session can start while the existing children are being
  // closed.
  Server_->StopAccepting();
  // Children first: a request waiting for one, or a long poll, would otherwise hold the shutdown
  // for up to its whole time-out.
  Sessions_->CloseAll();
  Server_->Stop();
  Server_.reset();
  Sessions_.reset();
}

void TGatewayHttpApplication::Run() {
  std::string command;
  if (Config_.UsesShell()) {
    command = Config_.StdioCommand;
  } else {
    command = Config_.Executable + " ";
    for (const std::string& arg : Config_.Args) command += arg + "\n";
  }
  for (char& c : command) {
    if (c == '\n') c = ' ';
  }
  Logger_.Info("AMB MCP Gateway 0.1.2");
  Logger_.Info("Stateful Streamable HTTP: http://" + Config_.ListenHost + ":" + std::to_string(Config_.Port) +
               Config_.StreamableHttpPath);
  Logger_.Info("stdio child command: " + command);
  Logger_.Info("Session timeout: " + std::to_string(Config_.SessionTimeout) +
               " ms; request timeout: " + std::to_string(Config_.RequestTimeout) + " ms");
  // Only the literal IPv4 and IPv6 wildcard addresses trigger this warning; any other host,
  // including a routable one, does not.
  if (Config_.ListenHost == "0.0.0.0" || Config_.ListenHost == "::") {
    Logger_.Error("Gateway listens on all interfaces; use --authToken or a firewall.");
  }
  Logger_.Info("Press Ctrl+C to stop.");
  Server_->Run();
}

// Only stops new connections; sessions and their children are closed by the destructor.
void TGatewayHttpApplication::Stop() { Server_->StopAccepting(); }

// A request without an Origin passes, which is the case for non-browser clients. With CORS off,
// every Origin is refused. Otherwise the Origin must equal a configured entry ignoring case, or
// the list must hold "*".
bool TGatewayHttpApplication::IsOriginAllowed(const std::string& origin) const {
  if (origin.empty()) return true;
  if (!Config_.CorsEnabled) return false;
  for (const std::string& allowed : Config_.CorsOrigins) {
    if (allowed == "*" || AsciiEqualsIgnoreCase(allowed, origin)) return true;
  }
  return false;
}

// The request's Origin is echoed back, unless the list holds "*", which is then sent instead for
// any Origin. With no Origin and no "*", no CORS headers are set at all.
void TGatewayHttpApplication::ApplyCorsHeaders(const std::string& origin, THttpResponse& response) const {
  if (!Config_.CorsEnabled) return;
  std::string allowed = origin;
  for (const std::string& entry : Config_.CorsOrigins) {
    if (entry == "*") allowed = "*";
  }
  if (allowed.empty()) return;
  SetCorsHeaders(response, allowed, kAllowedMethods,
                 "Accept, Authorization, Content-Type, MCP-Protocol-Version, MCP-Session-Id, Last-Event-ID");
}

// The nosniff header is set last on every response written through this method.
void TGatewayHttpApplication::ApplyConfiguredHeaders(THttpResponse& response) const {
  for (const auto& [name, value] : Config_.Headers.Items()) response.SetHeader(name, value);
  response.SetHeader("X-Content-Type-Options", "nosniff");
}

// Without a session, or before the session has negotiated, the default version is reported; a
// session also adds its id.
void TGatewayHttpApplication::ApplyMcpHeaders(THttpResponse& response, TGatewaySession* session) const {
  std::string version;
  if (session != nullptr) {
    response.SetHeader("MCP-Session-Id", session->Id());
    version = session->ProtocolVersion();
  }
  response.SetHeader("MCP-Protocol-Version", version.empty() ? kDefaultProtocolVersion : version);
}

bool TGatewayHttpApplication::IsAuthorized(const THttpRequest& request) const {
  return IsBearerAuthorized(request, Config_.AuthToken);
}

bool TGatewayHttpApplication::IsHealthEndpoint(const std::string& path) const {
  for (const std::string& health : Config_.HealthEndpoints) {
    if (AsciiEqualsIgnoreCase(health, path)) return true;
  }
  return false;
}

void TGatewayHttpApplication::WriteEmpty(THttpResponse& response, int status) const {
  response.status = status;
  // The body is cleared in case a handler filled it before deciding on an empty answer.
  response.body.clear();
  ApplyConfiguredHeaders(response);
}

void TGatewayHttpApplication::WriteJson(THttpResponse& response, int status, std::string text,
                                        TGatewaySession* session) const {
  response.status = status;
  response.SetHeader("Content-Type", "application/json; charset=utf-8");
  response.body = std::move(text);
  ApplyMcpHeaders(response, session);
  ApplyConfiguredHeaders(response);
}

void TGatewayHttpApplication::WriteSse(THttpResponse& response, int status, std::string text,
                                       TGatewaySession* session) const {
  response.status = status;
  response.SetHeader("Content-Type", "text/event-stream; charset=utf-8");
  response.SetHeader("Cache-Control", "no-cache, no-transform");
  response.SetHeader("X-Accel-Buffering", "no");
  response.body = std::move(text);
  ApplyMcpHeaders(response, session);
  ApplyConfiguredHeaders(response);
}

// Passing a session adds its MCP-Session-Id and negotiated version. Callers pass nullptr where the
// client must not learn or keep a session id.
void TGatewayHttpApplication::WriteJsonRpcError(THttpResponse& response, int status, int code,
                                                const std::string& message, const TJson* id,
                                                TGatewaySession* session) const {
  WriteJson(response, status, JsonToText(NewJsonRpcError(id, code, message), TJsonSurrogates::Escape), session);
}

// Lenient unless StrictAccept is set: a missing header passes, and a session that has not
// negotiated yet accepts any header. Otherwise the trimmed header must equal the negotiated
// version exactly.
bool TGatewayHttpApplication::ValidateProtocolHeader(const THttpRequest& request, TGatewaySession& session,
                                                     std::string& error) const {
  std::string header = TrimBlanks(request.Header("MCP-Protocol-Version"));
  std::string version = session.ProtocolVersion();
  if (header.empty()) {
    if (!Config_.StrictAccept) return true;
    error = "MCP-Protocol-Version header is required after initialization";
    return false;
  }
  if (version.empty() || header == version) return true;
  error = "Unsupported MCP protocol version " + header + "; session negotiated " + version;
  return false;
}

void TGatewayHttpApplication::HandleRequest(THttpRequest& request, THttpResponse& response) {
  // Each request gets a log id that also goes back to the client in X-Request-Id, even on the
  // rejections below.
  const std::string requestId = FormatRequestId(++RequestCounter_);
  response.SetHeader("X-Request-Id", requestId);
  const std::string path = RequestPath(request);
  const std::string origin = NormalizedRequestOrigin(request);
  if (Logger_.DebugEnabled()) {
    Logger_.Debug(requestId + " " + LogSafeText(request.method) + " " + LogSafeText(request.target) + " from " +
                  request.peerAddress);
  }
  // The Origin check comes first, so even health checks and preflights from a refused Origin get
  // 403.
  if (!IsOriginAllowed(origin)) {
    Logger_.Error(requestId + " rejected Origin: " + LogSafeText(origin));
    WriteJsonRpcError(response, 403, -32000, "Origin not allowed", nullptr, nullptr);
    return;
  }
  ApplyCorsHeaders(origin, response);
  // Health endpoints are answered before the path and token checks, so they need no bearer token;
  // only GET returns "ok".
  if (IsHealthEndpoint(path)) {
    if (AsciiEqualsIgnoreCase(request.method, "GET")) {
      response.status = 200;
      response.SetHeader("Content-Type", "text/plain; charset=utf-8");
      response.body = "ok";
      ApplyConfiguredHeaders(response);
    } else {
      response.SetHeader("Allow", "GET");
      WriteEmpty(response, 405);
    }
    return;
  }
  if (path != Config_.StreamableHttpPath) {
    WriteJsonRpcError(response, 404, -32001, "Endpoint not found", nullptr, nullptr);
    return;
  }
  // A preflight is answered before authorization because browsers send OPTIONS without
  // credentials.
  if (AsciiEqualsIgnoreCase(request.method, "OPTIONS")) {
    response.SetHeader("Allow", kAllowedMethods);
    WriteEmpty(response, 204);
    return;
  }
  if (!IsAuthorized(request)) {
    response.SetHeader("WWW-Authenticate", "Bearer");
    WriteJsonRpcError(response, 401, -32000, "Unauthorized", nullptr, nullptr);
    return;
  }
  try {
    if (AsciiEqualsIgnoreCase(request.method, "POST")) {
      HandlePost(request, response, requestId);
    } else if (AsciiEqualsIgnoreCase(request.method, "GET")) {
      HandleGet(request, response, requestId);
    } else if (AsciiEqualsIgnoreCase(request.method, "DELETE")) {
      HandleDelete(request, response, requestId);
    } else {
      response.SetHeader("Allow", kAllowedMethods);
      WriteJsonRpcError(response, 405, -32000, "Method not allowed", nullptr, nullptr);
    }
  } catch (const EHttpConnection&) {
    throw;  // the client went away while sending its body: nothing to answer
  } catch (const std::exception& e) {
    Logger_.Error(requestId + " internal error: " + LogSafeText(e.what()));
    response.RemoveHeader("MCP-Session-Id");
    WriteJsonRpcError(response, 500, -32603, std::string("Gateway internal error: ") + e.what(), nullptr, nullptr);
  }
}

// What the checks of a POST found out about its message.
struct TGatewayHttpApplication::TPostedMessage {
  TJson Message;
  TJsonRpcMessageKind Kind = jmkInvalid;
  std::string Method;
  std::string IdKey;
  // Both are set from the Accept header; ReplyToRequest uses SSE only when the client accepts SSE
  // and not JSON.
  bool WantsJson = false;
  bool WantsSse = false;

  // The "id" member of Message, when it has one (looked up, so that no pointer into Message is
  // kept beside it).
  const TJson* Id() const {
    // Never null for a request, since ClassifyMessage classes a message as a request only when it
    // has an id.
    auto id = Message.find("id");
    return id != Message.end() ? &*id : nullptr;
  }
};

void TGatewayHttpApplication::HandlePost(THttpRequest& request, THttpResponse& response,
                                         const std::string& requestId) {
  // Each step writes its own error response before returning false or null, so HandlePost just
  // stops.
  TPostedMessage posted;
  if (!CheckPost(request, response, posted)) return;
  bool isNew = false;
  // The hold gives the session back when HandlePost returns, on every path below.
  TSessionHold hold{*Sessions_, OpenPostSession(request, response, requestId, posted, isNew)};
  if (!hold.Session) return;
  // Notifications and the client's responses get no answer from the child and are acknowledged
  // with 202.
  if (posted.Kind == jmkNotification || posted.Kind == jmkResponse) {
    ForwardMessage(response, posted, *hold.Session);
    return;
  }
  std::string reply;
  if (!ForwardRequest(response, requestId, posted, *hold.Session, isNew, reply)) return;
  // The progress the child reported before its result goes out first: a client drops progress
  // that comes after the result of its call.
  const std::string progressKey = ProgressKeyOf(posted.Message);
  // A new session is skipped, because its id has not reached the client yet, so no poll can carry
  // its progress. If the wait runs out, the result is sent anyway and only a debug line records
  // it.
  if (!isNew && !progressKey.empty() &&
      !hold.Session->Child().WaitProgressSent(progressKey, kProgressBeforeResultMs)) {
    Logger_.Debug(requestId + " result sent before the progress of its call was polled");
  }
  ReplyToRequest(response, requestId, posted, *hold.Session, isNew, std::move(reply));
}

// Checks run in order: size, Content-Type, Accept, JSON syntax, single object, then JSON-RPC
// shape. Each failure writes 413, 415, 406 or 400 and returns false; -32700 marks parse errors and
// -32600 invalid requests.
bool TGatewayHttpApplication::CheckPost(THttpRequest& request, THttpResponse& response, TPostedMessage& posted) {
  // A chunked body is received here, up to the limit.
  bool tooLarge;
  try {
    tooLarge = request.ContentLength() > static_cast<uint64_t>(Config_.MaximumRequestBytes);
  } catch (const EHttpBodyTooLarge&) {
    // Raised when a chunked body passes the cap set through maxChunkedBodyBytes in the
    // constructor.
    tooLarge = true;
  }
  if (tooLarge) {
    WriteJsonRpcError(response, 413, -32600, "Request body too large", nullptr, nullptr);
    return false;
  }
  if (!HeaderContains(request, "Content-Type", "application/json")) {
    WriteJsonRpcError(response, 415, -32600, "Content-Type must be application/json", nullptr, nullptr);
    return false;
  }
  posted.WantsJson = HeaderContains(request, "Accept", "application/json");
  posted.WantsSse = HeaderContains(request, "Accept", "text/event-stream");
  // Only StrictAccept requires both types; otherwise either type, or neither, is accepted, and the
  // reply form is chosen in ReplyToRequest.
  if (Config_.StrictAccept && !(posted.WantsJson && posted.WantsSse)) {
    WriteJsonRpcError(response, 406, -32600, "Accept must include application/json and text/event-stream",
                      nullptr, nullptr);
    return false;
  }
  std::optional<TJson> parsed;
  try {
    parsed = ParseJsonText(request.Body());
  } catch (const EJsonParse& e) {
    WriteJsonRpcError(response, 400, -32700, std::string("Parse error: ") + e.what(), nullptr, nullptr);
    return false;
  }
  // An empty optional means the text held no JSON value at all, as distinct from the malformed
  // JSON caught above.
  if (!parsed) {
    WriteJsonRpcError(response, 400, -32700, "Parse error: the request body holds no JSON value", nullptr,
                      nullptr);
    return false;
  }
  // JSON-RPC batches (arrays) and bare values are refused here.
  if (!parsed->is_object()) {
    WriteJsonRpcError(response, 400, -32600, "Only one JSON-RPC object per POST is supported", nullptr, nullptr);
    return false;
  }
  posted.Message = std::move(*parsed);
  posted.Kind = ClassifyMessage(posted.Message, posted.Method, posted.IdKey);
  if (posted.Kind == jmkInvalid) {
    WriteJsonRpcError(response, 400, -32600, "Invalid JSON-RPC message", nullptr, nullptr);
    return false;
  }
  // A request must have an id it can be answered under; a null one would only wait for its
  // time-out, since no answer names it.
  if (posted.Kind == jmkRequest && posted.Id()->is_null()) {
    WriteJsonRpcError(response, 400, -32600, "Invalid JSON-RPC message: a request id must not be null", nullptr,
                      nullptr);
    return false;
  }
  return true;
}

// Without an MCP-Session-Id, only initialize may start a session. With one, the session must
// exist, must not be initialized again and must pass the protocol header check. isNew tells the
// caller the session was just created.
TGatewaySessionPtr TGatewayHttpApplication::OpenPostSession(THttpRequest& request, THttpResponse& response,
                                                            const std::string& requestId,
                                                            const TPostedMessage& posted, bool& isNew) {
  isNew = false;
  const std::string sessionId = TrimBlanks(request.Header("MCP-Session-Id"));
  if (sessionId.empty()) {
    if (!IsInitializeRequest(posted.Message)) {
      WriteJsonRpcError(response, 400, -32000, "Bad Request: No valid session ID provided", nullptr, nullptr);
      return nullptr;
    }
    try {
      // A session limit gives 503 and any other failure, such as the child not starting, gives
      // 502; both echo the client's id.
      TGatewaySessionPtr session = Sessions_->CreateSession();
      isNew = true;
      return session;
    } catch (const EGatewaySessionLimit& e) {
      // Logged by the session manager, as a count.
      WriteJsonRpcError(response, 503, -32603, e.what(), posted.Id(), nullptr);
    } catch (const std::exception& e) {
      Logger_.Error(requestId + " child start failed: " + LogSafeText(e.what()));
      WriteJsonRpcError(response, 502, -32603, e.what(), posted.Id(), nullptr);
    }
    return nullptr;
  }
  // This session is not in a hold yet, so the error paths below release it themselves.
  TGatewaySessionPtr session = Sessions_->AcquireSession(sessionId);
  if (!session) {
    WriteJsonRpcError(response, 404, -32001, "Session not found or expired", nullptr, nullptr);
    return nullptr;
  }
  std::string error;
  if (posted.Method == "initialize") {
    WriteJsonRpcError(response, 400, -32600, "Session is already initialized", posted.Id(), session.get());
  } else if (!ValidateProtocolHeader(request, *session, error)) {
    WriteJsonRpcError(response, 400, -32600, error, posted.Id(), session.get());
  } else {
    return session;
  }
  Sessions_->ReleaseSession(std::move(session));
  return nullptr;
}

// Writes the message to the child and answers 202 Accepted without waiting for any output. A
// failed write gives 502 and retires the session.
void TGatewayHttpApplication::ForwardMessage(THttpResponse& response, const TPostedMessage& posted,
                                             TGatewaySession& session) {
  std::string error;
  if (!session.SendMessage(JsonToText(posted.Message, TJsonSurrogates::Escape), error)) {
    WriteJsonRpcError(response, 502, -32603, error, nullptr, &session);
    Sessions_->RetireSession(session.Id(), error);
    return;
  }
  if (posted.Kind == jmkNotification && posted.Method == "notifications/cancelled") {
    // The child will not answer a cancelled request, so the call waiting for it ends now
    // rather than at its time-out.
    auto params = posted.Message.find("params");
    // Only a params object with a requestId ends a call. Its key is built by JsonRpcIdKeyOf like
    // IdKey, so cancelling id 7 matches the pending call sent with id 7.
    if (params != posted.Message.end() && params->is_object()) {
      auto cancelled = params->find("requestId");
      if (cancelled != params->end()) session.FailPendingCall(JsonRpcIdKeyOf(*cancelled), kCancelledByClient);
    }
  }
  // WriteEmpty applies the configured headers, and the session's headers are added after it.
  WriteEmpty(response, 202);
  ApplyMcpHeaders(response, &session);
  ApplyConfiguredHeaders(response);
}

bool TGatewayHttpApplication::ForwardRequest(THttpResponse& response, const std::string& requestId,
                                             const TPostedMessage& posted, TGatewaySession& session, bool isNew,
                                             std::string& reply) {
  // The message is written anew, in the spaced form; lone surrogates pass unchanged.
  const std::string text = JsonToText(posted.Message, TJsonSurrogates::Escape);
  std::string error;
  // Waits up to RequestTimeout milliseconds for the child's reply to the call keyed by IdKey.
  if (session.SendRequest(text, posted.IdKey, static_cast<uint64_t>(Config_.RequestTimeout), reply, error)) {
    return true;
  }
  Logger_.Error(requestId + " session " + session.Id() + " request failed: " + LogSafeText(error));
  // An error text holding this marker maps to 504 Gateway Timeout; any other error maps to 502 Bad
  // Gateway.
  const int status = error.find("Zeitüberschreitung") != std::string::npos ? 504 : 502;
  // A session whose initialize failed is of no use to anyone: it is retired at once instead of
  // leaving its child running until the idle time-out, and its id is not handed out (a client
  // that kept it would send its next initialize to a session that no longer exists).
  WriteJsonRpcError(response, status, -32603, error, posted.Id(), isNew ? nullptr : &session);
  // An existing session whose child still runs survives a failed call, while a stopped child
  // retires it.
  if (isNew || !session.IsRunning()) Sessions_->RetireSession(session.Id(), error);
  return false;
}

// For a new session, the reply to initialize must carry protocolVersion, which is stored for later
// header checks and responses. Without it, the session is retired, but the child's reply still
// goes to the client with 200 and no session id.
void TGatewayHttpApplication::ReplyToRequest(THttpResponse& response, const std::string& requestId,
                                             const TPostedMessage& posted, TGatewaySession& session, bool isNew,
                                             std::string reply) {
  if (isNew) {
    std::string version;
    if (!ExtractNegotiatedVersion(reply, version)) {
      Sessions_->RetireSession(session.Id(), "initialize did not return a protocolVersion");
      WriteJson(response, 200, std::move(reply), nullptr);
      return;
    }
    session.SetProtocolVersion(version);
    Logger_.Info("Session " + session.Id() + " negotiated MCP " + LogSafeText(version));
  }
  // SSE is used only when the client accepts it and not JSON; a client naming both types, or
  // neither, gets plain JSON. The event id is "response-" plus the request id, such as
  // "response-GW-00000042".
  if (posted.WantsSse && !posted.WantsJson) {
    WriteSse(response, 200, "id: response-" + requestId + "\nevent: message\ndata: " + SseDataText(reply) + "\n\n",
             &session);
  } else {
    WriteJson(response, 200, std::move(reply), &session);
  }
}

// Shared by GET and DELETE: an empty id gives 400, and an unknown or expired one gives 404.
TGatewaySessionPtr TGatewayHttpApplication::AcquireRequestSession(THttpRequest& request, THttpResponse& response) {
  const std::string sessionId = TrimBlanks(request.Header("MCP-Session-Id"));
  if (sessionId.empty()) {
    WriteJsonRpcError(response, 400, -32000, "Invalid or missing session ID", nullptr, nullptr);
    return nullptr;
  }
  TGatewaySessionPtr session = Sessions_->AcquireSession(sessionId);
  if (!session) WriteJsonRpcError(response, 404, -32001, "Session not found or expired", nullptr, nullptr);
  return session;
}

void TGatewayHttpApplication::HandleGet(THttpRequest& request, THttpResponse& response,
                                        const std::string& requestId) {
  // Only StrictAccept demands text/event-stream here.
  if (Config_.StrictAccept && !HeaderContains(request, "Accept", "text/event-stream")) {
    WriteJsonRpcError(response, 406, -32600, "Accept must include text/event-stream", nullptr, nullptr);
    return;
  }
  TSessionHold hold{*Sessions_, AcquireRequestSession(request, response)};
  if (!hold.Session) return;
  std::string sse;
  uint64_t lastSequence = 0;
  // Resumes after Last-Event-ID and waits up to SsePollTimeout milliseconds, using the request's
  // wake descriptor to notice a client that disconnects. lastSequence stays 0 when there is
  // nothing to mark, and then no afterSent hook is set.
  if (!hold.Session->PollSse(request.Header("Last-Event-ID"), static_cast<uint64_t>(Config_.SsePollTimeout), sse,
                             &lastSequence, [&request](int wakeFd, int64_t timeoutMs) {
                               return request.WaitClientGone(wakeFd, timeoutMs);
                             })) {
    // Nobody is left to read an answer; the session counts as idle from now.
    Logger_.Debug(requestId + " SSE poll ended: the client has gone");
    WriteEmpty(response, 204);
    return;
  }
  const size_t bytes = sse.size();
  WriteSse(response, 200, std::move(sse), hold.Session.get());
  if (lastSequence != 0) {
    // Calls whose results wait for their progress learn when it has left.
    response.afterSent = [session = std::weak_ptr<TGatewaySession>(hold.Session), lastSequence](bool written) {
      auto held = session.lock();
      if (written && held) held->Child().MarkSent(lastSequence);
    };
  }
  Logger_.Debug(requestId + " SSE poll returned " + std::to_string(bytes) + " bytes");
}

void TGatewayHttpApplication::HandleDelete(THttpRequest& request, THttpResponse& response,
                                           const std::string& requestId) {
  TSessionHold hold{*Sessions_, AcquireRequestSession(request, response)};
  if (!hold.Session) return;
  // Retiring answers the session's waiting calls and polls at once. The DELETE itself answers
  // once the child has stopped, whichever request lets the session go last: a client that has its
  // 200 knows that the child is gone.
  Sessions_->RetireSession(hold.Session->Id(), "client DELETE");
  // Retiring wakes the session's waiters, and Close then stops the child before the 200 is
  // written.
  hold.Session->Child().Close();
  WriteEmpty(response, 200);
  // The deleted session's id is still reported in the headers, so the answer names the session it
  // ended.
  ApplyMcpHeaders(response, hold.Session.get());
  ApplyConfiguredHeaders(response);
  Logger_.Info(requestId + " session deleted: " + hold.Session->Id());
}

}  // namespace ostrakel
