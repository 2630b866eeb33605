/*
 * Runs the HTTP front end of the tool server. The constructor builds the logger, registry,
 * dispatcher and a threaded server whose handler is HandleRequest. Run logs the configuration and
 * serves until Shutdown, which stops accepting and tells the registry to end background work. Each
 * request takes a unique id from a shared atomic counter, then passes origin, path, method, token,
 * size and content-type checks before its body is parsed and dispatched. The destructor frees the
 * members in reverse order of dependency.
 */
#include "helvane/McpHttpServer.h"

#include <algorithm>
#include <time.h>

#include <cstdio>

#include "common/McpProtocol.h"
#include "runtime/HttpAccess.h"
#include "runtime/JsonText.h"

namespace {

// After a shutdown request, how long running requests may take to finish.
constexpr int64_t kShutdownWaitMs = 1500;

const char* TrueFalse(bool value) { return value ? "True" : "False"; }

std::string ErrorBody(const std::string& message) { return "{\"error\":\"" + message + "\"}"; }

}  // namespace

std::string FormatRequestId(int64_t counter) {
  char buf[32];
  // The precision pads to at least eight digits and grows beyond that: 42 gives "REQ-00000042".
  std::snprintf(buf, sizeof buf, "REQ-%.8lld", static_cast<long long>(counter));
  return buf;
}

int64_t ClockRequestNumber() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Seconds and nanoseconds become microseconds: tv_sec 1 with tv_nsec 500250000 gives 1500250.
  const int64_t us = static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  // Never zero or negative, so even a zeroed clock reading yields 1.
  return us > 0 ? us : 1;
}

int64_t NextRequestNumber(std::atomic<int64_t>& last) {
  int64_t seen = last.load();
  for (;;) {
    // Takes the larger of last+1 and the clock: with last at 999, two requests in clock
    // microsecond 1000 get 1000 and then 1001.
    const int64_t next = std::max(seen + 1, ClockRequestNumber());
    // On failure compare_exchange_weak reloads seen with the current value and the loop retries,
    // so racing threads never get the same number.
    if (last.compare_exchange_weak(seen, next)) return next;
  }
}

TMcpServerApplication::TMcpServerApplication(const TServerConfig& config)
    : config_(config),
      logger_(std::make_unique<TServerLogger>(config.logging.file, config.logging.maximum_file_bytes)),
      registry_(std::make_unique<TToolRegistry>(config, *logger_)),
      dispatcher_(std::make_unique<TMcpDispatcher>(*registry_)),
      requestCounter_(0) {
  THttpServerOptions options;
  options.address = config.server.address;
  options.port = config.server.port;
  // A chunked body is received up to the server's cap before the handler sees its length; a
  // configured limit above that cap must still be reachable by chunked bodies.
  options.maxChunkedBodyBytes = std::max<uint64_t>(options.maxChunkedBodyBytes, config.server.maximum_request_bytes);
  // The handler captures this, so the server must stop before the members it uses are freed.
  server_ = std::make_unique<TMcpBindableHttpServer>(
      options, [this](THttpRequest& request, THttpResponse& response) { HandleRequest(request, response); });
}

TMcpServerApplication::~TMcpServerApplication() {
  // Stopping first ends handler calls before the dispatcher, registry and logger are released.
  if (server_) server_->Stop();
  server_.reset();
  dispatcher_.reset();
  registry_.reset();
  logger_.reset();
}

bool TMcpServerApplication::Run() {
  // snprintf cuts banner lines longer than the buffer instead of overflowing it.
  char line[512];
  std::snprintf(line, sizeof line, "Starting Quorvel MCP server on http://%s:%d%s", config_.server.address.c_str(),
                config_.server.port, config_.server.endpoint.c_str());
  logger_->Write(line);
  logger_->Write("Workspace: " + config_.filesystem.workspace_root);
  std::snprintf(line, sizeof line, "Modules filesystem=%s processes=%s terminal=%s desktop=%s",
                TrueFalse(config_.filesystem.enabled), TrueFalse(config_.processes.enabled),
                TrueFalse(config_.terminal.enabled), TrueFalse(config_.desktop.enabled));
  logger_->Write(line);
  if (config_.processes.enabled) {
    std::snprintf(line, sizeof line, "Process console mirror=%s mode=%s",
                  TrueFalse(config_.processes.mirror_output_to_console), config_.processes.console_output_mode.c_str());
    logger_->Write(line);
  }
  if (config_.terminal.enabled) {
    const auto& t = config_.terminal;
    std::snprintf(line, sizeof line, "Terminal console mirror output=%s input=%s mode=%s log_output=%s log_input=%s",
                  TrueFalse(t.mirror_output_to_console), TrueFalse(t.mirror_input_to_console),
                  t.console_output_mode.c_str(), TrueFalse(t.log_output), TrueFalse(t.log_input));
    logger_->Write(line);
    std::snprintf(line, sizeof line, "Terminal observation max_bytes=%d quiet_ms=%u default_wait_ms=%u scrollback_lines=%d",
                  t.maximum_observation_bytes, t.observation_quiet_ms, t.observation_default_wait_ms,
                  t.maximum_scrollback_lines);
    logger_->Write(line);
  }
  logger_->Write("Press Ctrl+C to stop.");

  server_->Listen();
  server_->Serve();
  // Serve returns after Shutdown began (let it finish telling the providers), or when accepting
  // failed for good, in which case nothing else is waited for.
  if (shutdownStarted_) shutdownDone_.Wait(-1);
  return server_->WaitForConnections(kShutdownWaitMs);
}

void TMcpServerApplication::Shutdown() {
  // exchange lets only the first caller proceed; later or concurrent calls return at once.
  if (shutdownStarted_.exchange(true)) return;
  server_->StopAccepting();
  registry_->Shutdown();
  // Set last, so Run's wait on shutdownDone_ ends only after the registry has finished its
  // shutdown.
  shutdownDone_.Set();
}

std::string TMcpServerApplication::RequestPath(const THttpRequest& request) const {
  // Drops the query string, so "/mcp?x=1" compares as "/mcp".
  return request.target.substr(0, request.target.find('?'));
}

std::string TMcpServerApplication::RequestOrigin(const THttpRequest& request) const {
  return NormalizedRequestOrigin(request);
}

bool TMcpServerApplication::IsOriginAllowed(const std::string& origin) const {
  // A request without an Origin header is allowed; one with it needs CORS enabled and the origin
  // listed, compared ignoring ASCII case.
  if (origin.empty()) return true;
  if (!config_.cors.enabled) return false;
  for (const auto& allowed : config_.cors.allowed_origins)
    if (AsciiEqualsIgnoreCase(allowed, origin)) return true;
  return false;
}

void TMcpServerApplication::ApplyCorsHeaders(const std::string& origin, THttpResponse& response) const {
  if (origin.empty()) return;
  SetCorsHeaders(response, origin, "GET, POST, OPTIONS",
                 "Accept, Authorization, Content-Type, MCP-Protocol-Version, MCP-Session-Id, Last-Event-ID, "
                 "MCP-Method, MCP-Name");
}

bool TMcpServerApplication::IsAuthorized(const THttpRequest& request) const {
  return IsBearerAuthorized(request, config_.authentication.bearer_token);
}

void TMcpServerApplication::WriteJsonResponse(THttpResponse& response, int status, const std::string& text) const {
  response.status = status;
  response.SetHeader("Content-Type", "application/json; charset=utf-8");
  response.SetHeader("MCP-Protocol-Version", "2025-11-25");
  response.SetHeader("X-Content-Type-Options", "nosniff");
  response.body = text;
}

void TMcpServerApplication::HandleRequest(THttpRequest& request, THttpResponse& response) {
  // The id is fixed and echoed in X-Request-Id before any check, so even rejected requests can be
  // matched with the log.
  const std::string requestId = FormatRequestId(NextRequestNumber(requestCounter_));
  response.SetHeader("X-Request-Id", requestId);
  logger_->Write(requestId + " " + request.method + " " + request.target + " from " + request.peerAddress);

  const std::string origin = RequestOrigin(request);
  // Checked before the path, so a disallowed origin gets 403 even on /health.
  if (!IsOriginAllowed(origin)) {
    logger_->Write(requestId + " rejected Origin: " + origin);
    WriteJsonResponse(response, 403, ErrorBody("Origin not allowed"));
    return;
  }
  // Applied before any later answer, so the 404, 405, 401 and 413 replies carry CORS headers too.
  ApplyCorsHeaders(origin, response);

  const std::string path = RequestPath(request);
  const std::string& method = request.method;
  // /health is answered before the authorization check, so it needs no bearer token.
  if (path == "/health") {
    if (AsciiEqualsIgnoreCase(method, "OPTIONS")) {
      response.status = 204;
      response.SetHeader("Allow", "GET, OPTIONS");
    } else if (!AsciiEqualsIgnoreCase(method, "GET")) {
      response.SetHeader("Allow", "GET, OPTIONS");
      WriteJsonResponse(response, 405, ErrorBody("Only HTTP GET is implemented for /health"));
    } else {
      WriteJsonResponse(response, 200, "{\"ok\":true,\"service\":\"Quorvel-Helvane\",\"version\":\"0.17.0-draft\"}");
    }
    return;
  }
  if (path != config_.server.endpoint) {
    WriteJsonResponse(response, 404, ErrorBody("Endpoint not found"));
    return;
  }
  // The preflight is answered before authorization, because browsers send OPTIONS without
  // credentials.
  if (AsciiEqualsIgnoreCase(method, "OPTIONS")) {
    response.status = 204;
    response.SetHeader("Allow", "POST, OPTIONS");
    return;
  }
  if (!AsciiEqualsIgnoreCase(method, "POST")) {
    response.SetHeader("Allow", "POST, OPTIONS");
    WriteJsonResponse(response, 405, ErrorBody("Only HTTP POST is implemented in this draft"));
    return;
  }
  if (!IsAuthorized(request)) {
    response.SetHeader("WWW-Authenticate", "Bearer");
    WriteJsonResponse(response, 401, ErrorBody("Unauthorized"));
    return;
  }
  // Decided from the declared length, before a byte of the body is read.
  if (request.ContentLength() > config_.server.maximum_request_bytes) {
    WriteJsonResponse(response, 413, ErrorBody("Request body too large"));
    return;
  }
  // A lowercased substring match, so "Application/JSON; charset=utf-8" passes.
  if (AsciiLower(request.Header("Content-Type")).find("application/json") == std::string::npos) {
    WriteJsonResponse(response, 415, ErrorBody("Content-Type must be application/json"));
    return;
  }

  const std::string& body = request.Body();
  std::optional<TJson> parsed;
  try {
    parsed = ParseJsonText(body);
  } catch (const EJsonParse& e) {
    // JSON-RPC errors go out with HTTP 200; only the transport checks above use other statuses.
    WriteJsonResponse(response, 200, JsonToText(NewJsonRpcError(nullptr, -32700, std::string("Parse error: ") + e.what())));
    return;
  }
  try {
    // A missing parse result or any non-object, such as a batch array, is refused with -32600.
    if (!parsed || !parsed->is_object()) {
      WriteJsonResponse(response, 200,
                        JsonToText(NewJsonRpcError(nullptr, -32600, "Only single JSON-RPC objects are supported")));
      return;
    }
    bool isNotification = false;
    std::optional<TJson> reply = dispatcher_->DispatchRequest(&*parsed, isNotification, requestId);
    // A notification gets 202 with no body.
    if (isNotification || !reply) {
      response.status = 202;
      return;
    }
    const std::string text = JsonToText(*reply);
    WriteJsonResponse(response, 200, text);
    logger_->Write(requestId + " response " + std::to_string(text.size()) + " bytes");
  } catch (const std::exception& e) {
    logger_->Write(requestId + " internal error: " + e.what());
    response.RemoveHeader("Content-Type");
    // The client sees only a generic -32603 message; the exception text goes to the log alone.
    WriteJsonResponse(response, 500, JsonToText(NewJsonRpcError(nullptr, -32603, "Internal error")));
  }
}
