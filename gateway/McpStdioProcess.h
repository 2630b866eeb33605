// One stdio MCP server as a child process: newline-delimited JSON-RPC on its pipes, requests matched
// to responses by id, everything else the child sends kept in a numbered queue for long polls.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <vector>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "gateway/GatewayConfig.h"
#include "gateway/GatewayLimits.h"
#include "gateway/GatewayLog.h"
#include "gateway/GatewayReplayBudget.h"
#include "gateway/JsonRpcIdScanner.h"
#include "runtime/ChildProcess.h"
#include "runtime/Event.h"
#include "runtime/JsonText.h"
#include "runtime/WakeFd.h"

namespace ostrakel {

class EStdioMcpProcess : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The id text with blanks and control characters trimmed at both ends.
std::string JsonRpcIdKey(const std::string& text);
// The key of a JSON-RPC "id" value. A whole-number double is written as an integer, so an id the
// gateway forwards as 1000.0 still matches the child's answer written as 1000; an integer beyond
// 64 bits keeps its exact digits.
std::string JsonRpcIdKeyOf(const TJson& id);

// One request waiting for its response. Shared by the caller waiting in SendRequest and the
// Pending_ table, from which a pipe reader completes it or another thread fails it.
class TPendingMcpCall {
 public:
  // Hands the response to the waiting caller; false when the call has already failed (the
  // response then reaches nobody).
  bool Complete(std::string response);
  // Records why no response will come, unless a response or an earlier reason already arrived.
  void Fail(const std::string& error);
  // True only when the call completed with a response within the time-out (>= 4294967295: no limit).
  bool WaitFor(uint64_t timeoutMs, std::string& response, std::string& error);

 private:
  TEvent Event_;  // set once an answer or a reason is there; never reset
  // Guards Response_ and ErrorText_. Taken inside the owner's PendingLock_ (Complete and Fail run
  // under it) and never while waiting; nothing else is locked while it is held, except Event_'s
  // own lock when the event is set.
  std::mutex Lock_;
  std::string Response_;
  std::string ErrorText_;
};

struct TQueuedMcpMessage {
  TQueuedMcpMessage(uint64_t sequence, std::shared_ptr<const std::string> text, std::string progressKey)
      : Sequence(sequence), Text(std::move(text)), ProgressKey(std::move(progressKey)) {}

  uint64_t Sequence = 0;
  // The data of its event. Held here until a long poll delivers it; from then on the replay budget
  // holds it in Kept, as long as it can (the message must be dropped there before it leaves).
  std::shared_ptr<const std::string> Text;
  TGatewayReplayBudget::TEntry Kept;
  // For a progress notification, the key of its progress token (the call it reports on); else empty.
  std::string ProgressKey;
};

enum TPipeReaderKind { prkStdout, prkStderr };

// Threads: HTTP connection threads (SendRequest, SendMessage, PollSse, IsRunning, FailPendingCall,
// Retire, EndPolls), the two pipe readers (HandlePipeLine, HandlePipeEnded) and whichever thread
// stops the session (Close). No lock is held while waiting for the child, except PollLock_ for a
// whole long poll.
//
// Lock order, outermost first (a lock may be taken while holding one to its left, never the
// other way round); the logger's lock is always the last:
//   PollLock_ -> QueueLock_ -> the replay budget's lock (shared by all sessions, innermost)
//   PollLock_ -> StateLock_
//   WriteLock_ -> StateLock_, then (released) PendingLock_ -> TPendingMcpCall::Lock_
//   PendingLock_ -> TPendingMcpCall::Lock_
// The session manager's and the session's locks come before all of these (retiring a session
// takes PendingLock_ and QueueLock_ under the manager's lock). QueueLock_ and StateLock_ are never
// held together; TChildProcess's own lock is taken with none of these held.
class TStdioMcpProcess {
 public:
  // replay keeps the delivered messages of every session within one budget; without one the
  // child has a budget of its own (TGatewayLimits::ReplayBytes).
  TStdioMcpProcess(const TGatewayConfig& config, TGatewayLogger& logger, std::string tag,
                   const TGatewayLimits& limits = {}, std::shared_ptr<TGatewayReplayBudget> replay = nullptr);
  ~TStdioMcpProcess();
  TStdioMcpProcess(const TStdioMcpProcess&) = delete;
  TStdioMcpProcess& operator=(const TStdioMcpProcess&) = delete;

  // Starts the child and its two pipe readers; raises EStdioMcpProcess when it cannot be started.
  void Start();
  bool IsRunning();
  bool AliveState(std::string& reason);
  pid_t Pid() const { return Process_.Pid(); }

  bool SendRequest(const std::string& text, const std::string& key, uint64_t timeoutMs,
                   std::string& response, std::string& error);
  bool SendMessage(const std::string& text, std::string& error);
  // Sleeps until the client of a long poll leaves (true), the descriptor becomes readable or the
  // time is up (negative: no limit).
  using TClientGoneWait = std::function<bool(int wakeFd, int64_t timeoutMs)>;
  // Long poll: the SSE text of the messages after the start point, a keepalive, or the error event.
  // lastSequence, when given, receives the newest sequence number in the text (0: no message);
  // the caller reports it to MarkSent once the text has reached its client. waitClientGone, when
  // given, is how the poll sleeps: once it says the client has gone the poll ends at once, takes
  // no message and returns false. A newer poll of the session ends the wait of an older one, which
  // then answers a keepalive and leaves the messages to the newer.
  bool PollSse(const std::string& lastEventId, uint64_t timeoutMs, std::string& sse,
               uint64_t* lastSequence = nullptr, const TClientGoneWait& waitClientGone = {});
  // The messages up to the sequence number have been written to a client.
  void MarkSent(uint64_t lastSequence);
  // Waits, up to maxWaitMs, until the progress notifications queued for the progress token's key
  // have been written to a client by a long poll, so that a call's result, sent after this, does
  // not overtake them (a client drops progress that comes after its call's result). Right after a
  // keepalive the rest of the pause it asked of the client is added (the client polls only then).
  // Returns at once when none waits, and when polls have ended. False when it gave up waiting.
  bool WaitProgressSent(const std::string& progressKey, uint64_t maxWaitMs);
  // Stops the child (process group: SIGTERM, then SIGKILL) and its readers; bounded in time. Runs
  // once: a call while another thread is stopping the child returns when that one has finished.
  void Close();
  // Whether Close has finished: the child and its readers are gone.
  bool IsClosed() const { return Closed_.IsSet(); }
  // The session is going away: a waiting long poll answers now, and later ones do not wait, so
  // that they give the session back and its child can be stopped.
  void EndPolls();
  // The session is retired: the calls waiting for the child fail now and later ones are refused
  // (nobody will ask for their answers), and long polls end as with EndPolls. Without this a
  // waiting call would hold the session, and so its child, until its time-out.
  void Retire();
  // Fails the call waiting under the key (the client cancelled it, so the child will not answer).
  void FailPendingCall(const std::string& key, const std::string& reason);

  // For the pipe readers.
  void HandlePipeLine(TPipeReaderKind kind, std::string line);
  void HandlePipeEnded(TPipeReaderKind kind);

 private:
  std::vector<std::string> LoadChildEnvironment() const;
  TChildSpec ConfigureProcess() const;
  void SetDead(const std::string& reason);
  void SignalPendingFailure(const std::string& reason);
  bool WriteJsonLine(const std::string& text, std::string& error);
  void DeliverResponse(const std::string& key, std::string line);
  void QueueUnsolicited(std::string line, const std::string& progressKey = "");
  // Appends the messages after the start point; false when there are none, or when the poll of
  // that generation has been taken over by a newer one.
  bool BuildSseAfter(uint64_t after, uint64_t generation, std::string& text, uint64_t& last);
  // What one pipe reader has read but not yet handed on. A line longer than the limit is not
  // kept: its bytes only go through the scanner until its end arrives.
  struct TReaderState {
    std::string Buffer;
    bool Dropping = false;
    size_t DroppedBytes = 0;
    TJsonRpcIdScanner Scanner;
    bool CallFailed = false;  // the caller of the dropped line was answered before its end
  };
  void ReaderLoop(TPipeReaderKind kind, int fd);
  void ConsumeChunk(TPipeReaderKind kind, TReaderState& state, std::string_view chunk);
  // Hands every complete line of the buffer on; the first line end is looked for from searchFrom.
  void ConsumeBuffer(TPipeReaderKind kind, TReaderState& state, bool final, size_t searchFrom = 0);
  void DropLongLine(TPipeReaderKind kind, TReaderState& state);
  // Fails the caller of a line past the limit as soon as the scanner knows its id.
  void FailCallOfLongLineEarly(TReaderState& state);
  // Fails the call that the scanned line answers; false when it names none.
  bool FailCallNamedBy(const TJsonRpcIdScanner& scanner, const std::string& reason);

  const TGatewayConfig& Config_;
  TGatewayLogger& Logger_;
  std::string Tag_;
  const TGatewayLimits Limits_;
  TChildProcess Process_;
  std::thread StdoutReader_;
  std::thread StderrReader_;
  int StopPipe_[2] = {-1, -1};
  std::atomic<bool> StopReaders_{false};
  std::atomic<int> ReadersRunning_{0};
  TEvent ReadersEnded_;

  // One writer at a time on the child's stdin; held for a whole line (a failed write marks the
  // child dead while holding it, which takes StateLock_ and then PendingLock_).
  std::mutex WriteLock_;
  // Guards Pending_ and CallsEnded_. A pending call's own lock is taken inside it.
  std::mutex PendingLock_;
  std::map<std::string, std::shared_ptr<TPendingMcpCall>> Pending_;  // keys compared exactly
  bool CallsEnded_ = false;  // set by Retire: new calls are refused
  // Guards Alive_, Closing_ and DeadReason_; held only to read or set them.
  std::mutex StateLock_;
  bool Alive_ = false;
  bool Closing_ = false;
  std::string DeadReason_;
  TEvent Closed_;  // set when Close has finished
  // Guards Queue_, QueueBytes_, the sequence numbers, PollGeneration_, PollPauseEndMs_ and
  // PollsEnded_. SentChanged_ is waited on with it (WaitProgressSent) and notified when
  // SentSequence_ or PollsEnded_ changes. PollWake_ is signalled after what it reflects has been
  // changed under it (a message queued, polls ended, a newer poll), and when the child ends; only
  // the poll holding PollLock_ clears it, before it looks at the queue.
  std::mutex QueueLock_;
  TWakeFd PollWake_;
  std::condition_variable SentChanged_;
  // Changed at its ends only, so that its messages never move (the replay budget links them).
  std::deque<TQueuedMcpMessage> Queue_;
  size_t QueueBytes_ = 0;  // the texts that Queue_ holds (not yet delivered) together
  const std::shared_ptr<TGatewayReplayBudget> Replay_;
  uint64_t LastSequence_ = 0;
  uint64_t LastDeliveredSequence_ = 0;  // newest message taken by a poll
  uint64_t SentSequence_ = 0;           // newest message whose poll reply was written to its client
  uint64_t PollGeneration_ = 0;         // counts the polls begun: the newest one may take messages
  uint64_t PollPauseEndMs_ = 0;         // when the pause that the last keepalive asked of the client ends
  bool PollsEnded_ = false;
  // One long poll at a time: held for a whole poll, waiting included, so concurrent polls of one
  // session run one after the other. The outermost lock of this object.
  std::mutex PollLock_;
};

}  // namespace ostrakel
