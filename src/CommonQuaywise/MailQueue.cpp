#include "CommonQuaywise/MailQueue.h"

#include <algorithm>
#include <atomic>
#include <exception>

#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/SecretText.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerLock.h"
#include "platform/AsciiText.h"

namespace qw {

namespace {

constexpr int32_t kMaxSeconds = 300;

std::chrono::milliseconds Seconds(int32_t seconds) {
  return std::chrono::seconds(std::clamp(seconds, 1, kMaxSeconds));
}

void LogNotSent(const std::string& recipients, const std::string& reason,
                const std::string& password) {
  LogQuietly("Mail to " + recipients + " not sent : " + WithoutSecrets(reason, {password}));
}

}  // namespace

SmtpSettings SmtpSettingsFromConfig(const TServerConfig& config, const std::string& host) {
  SmtpSettings s;
  std::string_view server = ascii::Trim(host);
  s.server = std::string(server.empty() ? ascii::Trim(config.SmtpServer) : server);
  s.port = config.SmtpPort;
  s.account = config.SmtpAccount;
  s.password = config.SmtpPassword;
  s.requireTls = config.SmtpRequireTLS;
  s.caFile = config.SmtpCAFile;
  s.connectTimeout = Seconds(config.SmtpConnectTimeout);
  s.timeout = Seconds(config.SmtpTimeout);
  return s;
}

TMailQueue::TMailQueue(Sender sender, size_t capacity)
    : sender_(std::move(sender)),
      capacity_(capacity),
      worker_([this](std::stop_token stop) { Work(stop); }) {
  // Before this queue is complete: the libraries' cleanup at exit is then set up before ours,
  // so it runs after our worker has ended (else the worker's TLS state would be leaked).
  PrepareSmtpClient();
}

TMailQueue::~TMailQueue() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    jobs_.clear();
  }
  worker_.request_stop();
  changed_.notify_all();
}

bool TMailQueue::Push(SmtpSettings settings, TMailMessage message) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || jobs_.size() >= capacity_) return false;
    jobs_.push_back({std::move(settings), std::move(message)});
  }
  changed_.notify_all();
  return true;
}

bool TMailQueue::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return jobs_.empty() && !busy_; });
}

size_t TMailQueue::Stop(std::chrono::milliseconds drain) {
  WaitIdle(drain);
  std::deque<TJob> left;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    left.swap(jobs_);
  }
  worker_.request_stop();
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
  for (const TJob& job : left)
    LogNotSent(job.message.recipients, "the server stopped first", job.settings.password);
  return left.size();
}

void TMailQueue::Work(std::stop_token stop) {
  for (;;) {
    TJob job;
    {
      std::unique_lock lock(mutex_);
      busy_ = false;
      changed_.notify_all();
      if (!changed_.wait(lock, stop, [this] { return !jobs_.empty(); })) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      busy_ = true;
    }
    SendOne(job, stop);
  }
}

void TMailQueue::SendOne(const TJob& job, std::stop_token stop) {
  try {
    sender_(job.settings, job.message, stop);
  } catch (const std::exception& e) {
    LogNotSent(job.message.recipients,
               stop.stop_requested() ? "the server stopped first" : e.what(),
               job.settings.password);
  }
}

namespace {
std::atomic<bool> mailQueueMade{false};
}  // namespace

TMailQueue& MailQueue() {
  static TMailQueue queue;
  mailQueueMade.store(true);
  return queue;
}

void StopMailQueue(std::chrono::milliseconds drain) {
  if (mailQueueMade.load()) MailQueue().Stop(drain);
}

void SendMail(const std::string& subject, const std::string& body, const std::string& recipients,
              const std::string& senderAddress, const std::string& smtpHost) {
  SmtpSettings settings;
  TMailMessage message{senderAddress, recipients, subject, body};
  try {
    {
      ServerLockGuard lock(ServerLock());
      settings = SmtpSettingsFromConfig(ServerConfig.Get(), smtpHost);
    }
    if (settings.server.empty()) throw EMailError("no SMTP server is set (SmtpServer)");
    // Checked here, so that a mail that cannot go is refused before it takes a place.
    ComposeMailNow(message);
  } catch (const std::exception& e) {
    LogNotSent(recipients, e.what(), settings.password);
    return;
  }
  if (!MailQueue().Push(settings, std::move(message)))
    LogNotSent(recipients, "too many mails are waiting", settings.password);
}

}  // namespace qw
