#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "CommonQuaywise/EnStringList.h"
#include "CommonQuaywise/LogBursts.h"
#include "CommonQuaywise/ServerLock.h"
#include "sessions/FailureThrottle.h"

namespace qw {

// A mobile number as the SMS services take it: every "+39" and a leading "0039" removed,
// then the blanks. refusal is empty when the number may be used, else the reply's text:
// with onlyItalian another international prefix ("+" or "00") is refused; what is left
// must be digits (a leading "+" allowed without onlyItalian), 3 to 20 of them.
struct TMobileNumber {
  std::string number;
  std::string refusal;
};
TMobileNumber CleanMobileNumber(std::string_view raw, bool onlyItalian);

// True when text holds a control character (below 0x20, or DEL): refused in any field of a
// registration or an SMS request.
bool HasControlCharacters(std::string_view text);

// Each SMS costs the shop money: sends are counted per requester (a client's address, a
// workstation) in an hour, per number in a day and of all in an hour, and refused once a
// limit is reached. A refusal is logged once per burst. Times on the program clock.
// Caller holds ServerLock.
class TSmsLimits {
 public:
  struct TSettings {
    int32_t perRequesterPerHour = 3;
    int32_t perNumberPerDay = 3;
    int32_t perHour = 30;
  };
  TSmsLimits();
  void SetSettings(const TSettings& settings);
  // True, counting the send, when one more SMS from requester to number is allowed.
  bool Take(const std::string& requester, const std::string& number);

 private:
  TFailureThrottle byRequester_;
  TFailureThrottle byNumber_;
  TFailureThrottle all_;
  TLogBursts log_;
};

// One registration by SMS on its way: the request, then what the checks prepared.
struct TSmsRegistration {
  TEnStringList values;   // the request's keys
  std::string requester;  // for the SMS limits and the recharge throttle
  // Filled by the checks.
  std::string number;  // where the SMS goes, and the new account's mobile phone
  std::string login;
  std::string password;
  std::string sender;
  std::string text;
  // Filled by the sending.
  bool sent = false;
  // "OK" or "ErrorMsg=" + text once the registration ended.
  std::string reply;
};

// Jobs that wait for a peer (an SMS service) on a thread of their own, one at a time, so
// that neither the engine nor the main thread waits. Bounded: a job that finds the queue
// full is refused. A job that needs ServerLock takes it through TakeServerLock, which
// gives up when the queue stops, so that stopping never waits for the lock's holder.
class TPeerJobs {
 public:
  using Job = std::function<void(std::stop_token)>;
  static constexpr size_t kCapacity = 32;

  TPeerJobs();
  // Waiting jobs are dropped, the running one asked to stop, the thread joined.
  ~TPeerJobs();
  TPeerJobs(const TPeerJobs&) = delete;
  TPeerJobs& operator=(const TPeerJobs&) = delete;

  // False (nothing queued) when the queue is full.
  bool Push(Job job);
  // Waits until no job waits or runs, at most timeoutMs; true when that happened.
  bool WaitIdle(int timeoutMs);

 private:
  void Work(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<Job> jobs_;  // guarded by mutex_
  bool busy_ = false;     // guarded by mutex_
  std::jthread worker_;   // last: started once the rest exists
};

// Takes ServerLock for hold, waiting while stop is not requested; false when it stopped.
bool TakeServerLock(ServerLockHold& hold, std::stop_token stop);

}  // namespace qw
