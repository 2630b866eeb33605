/*
 * Implements request header lookup, one-shot body reading, the client-gone wait and response
 * header editing. Header lookups scan linearly and take the first name that matches ignoring ASCII
 * case. The body comes from a reader installed by SetBodySource. The first Body call, or
 * ContentLength on a chunked body, pulls it, and the reader is then dropped. SetBody places the
 * bytes directly instead.
 */
#include "runtime/HttpMessage.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "runtime/Tick.h"

namespace {

// The first header of that name, whatever its case, or null.
const std::string* FindHeader(const THttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (AsciiEqualsIgnoreCase(k, name)) return &v;
  return nullptr;
}

}  // namespace

std::string THttpRequest::Header(std::string_view name) const {
  const std::string* value = FindHeader(headers, name);
  return value ? *value : std::string();
}

bool THttpRequest::HasHeader(std::string_view name) const { return FindHeader(headers, name) != nullptr; }

// A chunked body's length is known only after reading, so this calls Body and can raise as Body
// does.
uint64_t THttpRequest::ContentLength() { return chunked_ ? Body().size() : contentLength_; }

const std::string& THttpRequest::Body() {
  if (!bodyReceived_) {
    // A body whose reading failed is not read again: the connection is out of step.
    if (bodyBroken_) throw EHttpConnection("the body could not be read");
    // The flag is raised before the reader runs and lowered only after it returns. If the reader
    // throws, the flag stays set, so the next call raises instead of reading from an unknown
    // stream position.
    bodyBroken_ = true;
    body_ = reader_ ? reader_(contentLength_) : std::string();
    bodyBroken_ = false;
    bodyReceived_ = true;
    reader_ = nullptr;
  }
  return body_;
}

void THttpRequest::SetBodySource(uint64_t contentLength, std::function<std::string(uint64_t)> reader, bool chunked) {
  // A declared length is dropped when chunked, so ContentLength cannot report one before the
  // chunks arrive.
  contentLength_ = chunked ? 0 : contentLength;
  chunked_ = chunked;
  bodyBroken_ = false;
  body_.clear();
  // A declared zero-length body counts as received at once, and its reader is never called.
  bodyReceived_ = !chunked && contentLength == 0;
  reader_ = std::move(reader);
}

void THttpRequest::SetBody(std::string body) {
  contentLength_ = body.size();
  chunked_ = false;
  body_ = std::move(body);
  bodyReceived_ = true;
  reader_ = nullptr;
}

bool THttpRequest::WaitClientGone(int wakeFd, int64_t timeoutMs) const {
  if (clientGone_) return clientGone_(wakeFd, timeoutMs);
  // With no wake descriptor and no time, there is nothing to wait for.
  if (wakeFd < 0 && timeoutMs == 0) return false;
  const uint64_t deadline = timeoutMs < 0 ? UINT64_MAX : TickMs() + static_cast<uint64_t>(timeoutMs);
  for (;;) {
    pollfd pfd{wakeFd, POLLIN, 0};
    const uint64_t now = TickMs();
    const int waitMs =
        deadline == UINT64_MAX ? -1 : now >= deadline ? 0 : static_cast<int>(std::min<uint64_t>(deadline - now, INT_MAX));
    // poll ignores a negative descriptor, so without wakeFd this just sleeps out the time. Any
    // result but an interrupt ends the wait with false; on EINTR the remaining time is recomputed
    // from the deadline.
    if (::poll(&pfd, 1, waitMs) >= 0 || errno != EINTR) return false;
  }
}

void THttpResponse::SetHeader(std::string_view name, std::string_view value) {
  bool placed = false;
  for (auto it = headers_.begin(); it != headers_.end();) {
    if (AsciiEqualsIgnoreCase(it->first, name)) {
      // Example: for [content-type: a, X: b, Content-Type: c], SetHeader("Content-Type", "v")
      // leaves [Content-Type: v, X: b].
      if (!placed) {
        it->first = std::string(name);
        it->second = std::string(value);
        placed = true;
        ++it;
      } else {
        it = headers_.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (!placed) headers_.emplace_back(std::string(name), std::string(value));
}

void THttpResponse::RemoveHeader(std::string_view name) {
  headers_.erase(std::remove_if(headers_.begin(), headers_.end(),
                                [&](const auto& h) { return AsciiEqualsIgnoreCase(h.first, name); }),
                 headers_.end());
}

std::string THttpResponse::Header(std::string_view name) const {
  const std::string* value = FindHeader(headers_, name);
  return value ? *value : std::string();
}

bool THttpResponse::HasHeader(std::string_view name) const { return FindHeader(headers_, name) != nullptr; }

const char* HttpReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    // Any status not listed above reads "Unknown".
    default: return "Unknown";
  }
}
