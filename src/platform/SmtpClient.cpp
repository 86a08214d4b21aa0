#include "platform/SmtpClient.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "platform/AsciiText.h"
#include "platform/Random.h"

namespace qw {

namespace {

void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Upload {
  const std::string& text;
  size_t sent = 0;
};

size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  size_t n = std::min(size * count, upload->text.size() - upload->sent);
  upload->text.copy(buffer, n, upload->sent);
  upload->sent += n;
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

bool IsIPv6(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool IsServerName(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  if (IsIPv6(host)) return true;
  for (char c : host)
    if (!ascii::IsAlnum(c) && c != '.' && c != '-') return false;
  return host.front() != '-' && host.front() != '.';
}

// The name we greet the server with (EHLO): this machine's, when it is a plain host name.
std::string OwnHostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  std::string name = buf;
  return IsServerName(name) && !IsIPv6(name) ? name : std::string();
}

std::string ServerUrl(const SmtpSettings& s) {
  std::string host = IsIPv6(s.server) ? "[" + s.server + "]" : s.server;
  return "smtp://" + host + ":" + std::to_string(s.port) + "/" + OwnHostName();
}

// An error text from a server must not carry the password back into a log.
std::string WithoutSecret(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
    text.replace(at, secret.size(), "*****");
  return text;
}

long Millis(std::chrono::milliseconds ms) {
  return static_cast<long>(std::max<std::chrono::milliseconds::rep>(ms.count(), 1));
}

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using Recipients = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

}  // namespace

void PrepareSmtpClient() {
  GlobalInitOnce();
}

TComposedMail ComposeMailNow(const TMailMessage& message) {
  std::string id = RandomText(24, "0123456789abcdefghijklmnopqrstuvwxyz");
  return ComposeMail(message, std::time(nullptr), id);
}

void SendSmtpMail(const SmtpSettings& settings, const TMailMessage& message, std::stop_token stop) {
  TComposedMail mail = ComposeMailNow(message);
  const std::string where = "SMTP " + settings.server + ":" + std::to_string(settings.port);
  if (!IsServerName(settings.server))
    throw ESmtpError("SMTP server \"" + settings.server + "\" is not a host name");
  if (settings.port < 1 || settings.port > 65535) throw ESmtpError(where + ": not a port number");

  GlobalInitOnce();
  CurlHandle curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw ESmtpError("SMTP client cannot start");
  CURL* c = curl.get();
  const std::string url = ServerUrl(settings);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   Millis(std::min(settings.connectTimeout, settings.timeout)));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, Millis(settings.timeout));
  curl_easy_setopt(c, CURLOPT_USE_SSL,
                   static_cast<long>(settings.requireTls ? CURLUSESSL_ALL : CURLUSESSL_TRY));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, settings.caFile.c_str());
  if (!settings.account.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, settings.account.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, settings.password.c_str());
  }

  const std::string from = "<" + mail.envelopeFrom + ">";
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
  Recipients rcpt(nullptr, curl_slist_free_all);
  for (const std::string& to : mail.envelopeTo) {
    curl_slist* grown = curl_slist_append(rcpt.get(), ("<" + to + ">").c_str());
    if (!grown) throw ESmtpError(where + ": out of memory");
    rcpt.release();
    rcpt.reset(grown);
  }
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());

  Upload upload{mail.text};
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, OnRead);
  curl_easy_setopt(c, CURLOPT_READDATA, &upload);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(mail.text.size()));
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &stop);
  char detail[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);

  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) return;
  if (rc == CURLE_ABORTED_BY_CALLBACK) throw ESmtpError(where + ": stopped");
  std::string reason = detail[0] ? detail : curl_easy_strerror(rc);
  long reply = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply);
  if (reply > 0) reason += " (server reply " + std::to_string(reply) + ")";
  throw ESmtpError(WithoutSecret(where + ": " + reason, settings.password));
}

}  // namespace qw
