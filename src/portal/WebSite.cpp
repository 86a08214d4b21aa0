#include "portal/WebSite.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "CommonQuaywise/ErrorLog.h"

namespace qw {

bool TWebSite::OpenRoot() {
  try {
    root_ = std::make_unique<TWebRoot>(settings_.RootFolder, mimeTypes_);
  } catch (const std::system_error& e) {
    LogServerError(fmt::format("Access to \"{}\" failed\r\nReason: \"{}\"\r\n\r\nWebserver service "
                               "failed to start",
                               settings_.RootFolder, e.code().message()),
                   kLogError);
    return false;
  }
  if (!root_->LookupRootCache("")) {
    LogServerError(fmt::format("Access to \"{}/index.html\" failed\r\nReason: \"{}\"\r\n\r\n"
                               "Webserver service failed to start",
                               root_->Folder(), std::strerror(ENOENT)),
                   kLogError);
    root_.reset();
    return false;
  }
  return true;
}

bool TWebSite::Load() {
  if (!OpenRoot()) return false;
  mimeTypes_.Load(settings_.MimeTypesFile);
  cgiUserError_.clear();
  try {
    cgiUser_ = CgiIdentity(settings_.CgiUser);
  } catch (const std::exception& e) {
    cgiUserError_ = e.what();  // CGI programs are refused; files and pages are served
    LogServerError(std::string("Webserver: ") + e.what() + ", CGI programs will not run",
                   kLogError);
  }
  return true;
}

void TWebSite::SetPortalPages(std::shared_ptr<TPortalPages> pages) {
  std::lock_guard lock(portalLock_);
  portal_ = std::move(pages);
}

std::shared_ptr<TPortalPages> TWebSite::PortalPages() const {
  std::lock_guard lock(portalLock_);
  return portal_;
}

}  // namespace qw
