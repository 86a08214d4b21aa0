#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/SmtpClient.h"

namespace qw {

class TServerConfig;

// The SMTP settings of the configuration for a mail through host (empty: SmtpServer). The
// caller holds ServerLock. Time limits are kept within 1 to 300 s.
SmtpSettings SmtpSettingsFromConfig(const TServerConfig& config, const std::string& host);

// Mail waiting for its SMTP exchange, sent one at a time by a worker thread of its own, so
// that no exchange runs on the engine or main thread or while its thread holds ServerLock. Bounded:
// a mail that finds the queue full is refused. A mail that fails is logged at level 0 with its
// recipients and the reason (the password never shows) and is not tried again.
//
// Threads: Push, WaitIdle and Stop from any thread; the sender runs on the worker only.
// Nothing is logged while the queue's own mutex is held, so callers may hold ServerLock.
class TMailQueue {
 public:
  using Sender = std::function<void(const SmtpSettings&, const TMailMessage&, std::stop_token)>;
  static constexpr size_t kDefaultCapacity = 64;

  explicit TMailQueue(Sender sender = SendSmtpMail, size_t capacity = kDefaultCapacity);
  // Stop with no time to drain: an exchange in progress is cut short, waiting mail dropped.
  ~TMailQueue();
  TMailQueue(const TMailQueue&) = delete;
  TMailQueue& operator=(const TMailQueue&) = delete;

  // Queues the mail; false (nothing queued) when the queue is full or stopped.
  bool Push(SmtpSettings settings, TMailMessage message);
  // Waits until no mail waits or is being sent, at most timeout; true when that happened.
  bool WaitIdle(std::chrono::milliseconds timeout);
  // Lets waiting mail go for at most drain, then stops the worker (cutting an exchange in
  // progress short). Returns how many mails were left unsent; those are logged at level 0.
  // Later pushes are refused.
  size_t Stop(std::chrono::milliseconds drain);

 private:
  struct TJob {
    SmtpSettings settings;
    TMailMessage message;
  };

  void Work(std::stop_token stop);
  void SendOne(const TJob& job, std::stop_token stop);

  const Sender sender_;
  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<TJob> jobs_;  // guarded by mutex_
  bool busy_ = false;      // guarded by mutex_: the worker holds a job
  bool stopped_ = false;   // guarded by mutex_
  std::jthread worker_;    // last: started once the rest exists
};

// The program's mail queue, made at first use.
TMailQueue& MailQueue();
// The stop sequence's end of the program's queue: waiting mail gets at most drain to leave,
// each mail left (or cut short) is logged at level 0. Nothing when no mail was ever queued.
void StopMailQueue(std::chrono::milliseconds drain);

// Sends one e-mail: recipients is one or more addresses separated by "," or ";",
// senderAddress the From address, smtpHost the server (empty: the SmtpServer setting),
// with the port, account, TLS and time-outs of the configuration. Texts are Windows-1252.
// Reports nothing to the caller: the mail is checked (a line break or NUL in the subject or
// an address, a recipient that is not one address, no server set: nothing is sent and
// that is logged at level 0) and queued for MailQueue's worker. Never waits for the
// network; takes ServerLock briefly to read the settings.
void SendMail(const std::string& subject, const std::string& body, const std::string& recipients,
              const std::string& senderAddress, const std::string& smtpHost);

}  // namespace qw
