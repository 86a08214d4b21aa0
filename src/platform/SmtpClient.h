#pragma once

#include <chrono>
#include <stdexcept>
#include <stop_token>
#include <string>

#include "platform/MailMessage.h"

namespace qw {

// A mail that did not leave: no connection, a refusal of the server, TLS or authentication
// failing, a time-out. Its text names the server and the reason, never the password.
class ESmtpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SmtpSettings {
  std::string server;  // host name or IP address
  int port = 25;
  std::string account;  // empty: no authentication
  std::string password;
  // STARTTLS is used whenever the server offers it; with requireTls a server that does not
  // offer it gets nothing. The server's certificate is verified either way (against caFile
  // when set, else the system's authorities): a server that fails it gets nothing.
  bool requireTls = false;
  std::string caFile;
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds timeout{60000};  // the whole exchange
};

// Sends one mail over SMTP (libcurl), blocking the calling thread for the exchange; the
// account authenticates with what the server offers. The message is checked and built
// first (ComposeMail): EMailError for a message that cannot go, and nothing is sent.
// ESmtpError for every failure of the exchange. A stop request cuts the exchange short
// (ESmtpError). Safe from any thread; call it without ServerLock.
void SendSmtpMail(const SmtpSettings& settings, const TMailMessage& message,
                  std::stop_token stop = {});

// Readies the client's libraries for the process (the first send does it too). An owner of
// a sending thread that lives until the process ends calls it before starting the thread,
// so that the libraries' own end-of-process cleanup runs after that thread has ended.
void PrepareSmtpClient();

// The wire form that SendSmtpMail would send now (tests).
TComposedMail ComposeMailNow(const TMailMessage& message);

}  // namespace qw
