#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "portal/BodyBudget.h"
#include "portal/CgiProcess.h"
#include "portal/HostNameCache.h"
#include "portal/MimeTypes.h"
#include "portal/PortalPages.h"
#include "portal/WebRoot.h"
#include "portal/WebServerSettings.h"

namespace qw {

// What the web server's connection threads share: the settings, the web folder with its
// MIME types and caches, the CGI programs' identity, the port, the portal's pages and the
// budget of the bytes request bodies may hold.
// Load and SetPort run before the first connection thread starts; while threads run only
// the portal (its own lock) and the caches (their own locks) change.
class TWebSite {
 public:
  explicit TWebSite(TWebServerSettings settings)
      : settings_(std::move(settings)), bodies_(settings_.MaxBodiesTotal, settings_.RefusalBurst) {}
  TWebSite(const TWebSite&) = delete;
  TWebSite& operator=(const TWebSite&) = delete;

  // Opens the web folder and its default document, reads the MIME types and finds the
  // CGI programs' user. False, with the reason logged, when the folder cannot be served;
  // an unknown CGI user is logged and only refuses CGI programs.
  bool Load();
  void SetPort(uint16_t port) { port_ = port; }

  const TWebServerSettings& Settings() const { return settings_; }
  uint16_t Port() const { return port_; }
  const TWebRoot& Root() const { return *root_; }
  THostNameCache& HostNames() { return hostNames_; }
  TBodyBudget& Bodies() { return bodies_; }
  const std::optional<TCgiIdentity>& CgiUser() const { return cgiUser_; }
  bool CgiUserKnown() const { return cgiUserError_.empty(); }
  const std::string& CgiUserError() const { return cgiUserError_; }

  // Any thread.
  void SetPortalPages(std::shared_ptr<TPortalPages> pages);
  std::shared_ptr<TPortalPages> PortalPages() const;

 private:
  bool OpenRoot();

  // Constant while connection threads run.
  const TWebServerSettings settings_;
  TMimeTypes mimeTypes_;
  std::unique_ptr<TWebRoot> root_;
  std::optional<TCgiIdentity> cgiUser_;
  std::string cgiUserError_;
  std::atomic<uint16_t> port_{0};
  // With locks of their own.
  THostNameCache hostNames_;
  TBodyBudget bodies_;
  mutable std::mutex portalLock_;
  std::shared_ptr<TPortalPages> portal_;
};

}  // namespace qw
