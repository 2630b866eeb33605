// The run of one process job on its worker thread, as a pump of named steps:
//
//   Start                      configure and start the child, publish "started"
//   per pass:                  FeedInput -> Drain (stdout, stderr) -> CheckStopReasons ->
//                              Escalate -> PublishInterim, until the child and its pipes are done;
//                              between passes it sleeps until output, room for input, the child's
//                              end or a cancel arrives, or a time limit or an interim publish is
//                              due (10 ms steps only while a stop is under way)
//   Finish                     reap, drain the rest, publish the final state
//   Fail                       a failure anywhere: publish it as the final state
//
// The pump lives on the worker's stack and is touched by that thread only; what other threads see
// goes through the job (its published result, its cancel flag and its attached child).
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "helvane/process/InteractiveGuard.h"
#include "helvane/process/ManagedProcessJob.h"
#include "helvane/process/ProcessJobHost.h"
#include "helvane/process/ProcessJobRecords.h"
#include "runtime/ChildProcess.h"
#include "runtime/WakeFd.h"

class TProcessJobPump {
 public:
  // The host (the runner) gives the settings, the log and the console; it outlives the pump.
  TProcessJobPump(TProcessJobHost& host, TManagedProcessJob& job, const TProcessJobSpec& spec);
  ~TProcessJobPump();
  TProcessJobPump(const TProcessJobPump&) = delete;
  TProcessJobPump& operator=(const TProcessJobPump&) = delete;

  // Runs the job to its final published state; never raises.
  void Run();

 private:
  // One output stream of the child.
  struct TStream {
    const char* name;
    bool isStdout;
    TInteractiveGuardState guard;
    std::string capture;
    std::string mirrorPending;
    // The prompt-loop verdict of this stream: the detector fired on `prompt` at `since`; a loop is
    // confirmed only when the same prompt fires again, in full, in a later round that ends at least
    // kPromptLoopConfirmMs after the verdict. Each round must end within the prompt window of the
    // one before, else (silence, or other output that broke the streak) the verdict is cleared.
    bool verdict = false;
    std::string prompt;
    uint64_t since = 0;
    uint64_t roundStart = 0;
    bool rearm = false;      // the detector fired: a fresh one takes the stream's next chunk
    bool confirmed = false;
  };

  void Start();
  // Writes the next pieces of stdin the pipe takes; closes it once all is written or the child
  // refuses more (EPIPE).
  void FeedInput();
  void CloseInput(uint64_t now);
  // Reads what one pipe holds, at most 256 KiB a pass; closes the pipe at its end. Returns the bytes read.
  size_t Drain(TStream& s);
  // One chunk of one stream: detector, log file, console, capture. True when the stream's prompt
  // detector fired on it.
  bool TakeChunk(TStream& s, const char* data, size_t n);
  bool GuardChunk(TStream& s, const std::string& chunk, uint64_t now);
  // Clears verdicts whose next round did not come within the prompt window.
  void ExpireVerdicts(uint64_t now);
  // Picks the first stop reason that holds (cancel, total limit, idle limit, prompt loop) and sends
  // SIGTERM to the tree. Only while no stop is pending.
  void CheckStopReasons(uint64_t now);
  bool PromptLoopConfirmed(uint64_t now);
  // True while the child's standard input still holds bytes it has not read (being written, or
  // left in the pipe after we closed our end).
  bool InputUnread();
  // After a stop: SIGKILL once the grace has passed; false once the run is abandoned (the tree
  // survived SIGKILL for 2000 ms more), which ends the pump.
  bool Escalate(uint64_t now);
  void PublishInterim(uint64_t now, bool gotOutput);
  void WaitForActivity();
  // Milliseconds until a pass is due with no event: the total or idle limit, or an interim publish
  // of output already captured; -1 when none is.
  int NextLookMs(uint64_t now) const;
  bool ChildOrPipesBusy();
  // After a stop, once the child has ended: whether a descendant of the child is still alive.
  // "None" is the verdict only of a look begun after the child's end was seen; that look is
  // remembered (treeGoneSince_).
  bool TreeAlive();
  void Finish();
  void Fail(const std::exception& e);
  void FlushMirrors();
  void Log(const std::string& message);

  TProcessJobHost& host_;
  TManagedProcessJob& job_;
  const TProcessJobSpec& spec_;
  const std::string& id_;
  const bool prefixed_;

  TProcessRunResult result_;
  TStream out_;
  TStream err_;
  uint64_t capturedTotal_ = 0;  // every byte received on either stream, kept or not
  TChildProcess child_;
  // Readable once a cancel was requested, so the pump sleeps until something happens instead of
  // looking for a cancel every few milliseconds; Fd() is -1 when none could be made.
  const TWakeFd wake_;
  int pidFd_ = -1;             // readable once the child has ended; -1 where the kernel has none
  bool childEndSeen_ = false;

  uint64_t start_;
  uint64_t lastOutput_ = 0;  // output, or stdin the child took
  size_t stdinSent_ = 0;
  bool stdinOpen_ = true;
  bool stdinRefused_ = false;  // the child closed its input before it had it all (EPIPE)
  int inputProbe_ = -1;        // a reader of the stdin pipe once our end is closed (InputUnread)

  bool stopPending_ = false;
  bool forced_ = false;
  bool abandoned_ = false;
  uint64_t stopTick_ = 0;
  uint64_t treeGoneSince_ = 0;  // the earliest start of the look that found the stopped tree gone
  std::string stopReason_;

  uint64_t lastInterim_ = 0;
  bool unpublished_ = false;  // output captured since the last interim publish
};
