#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace qw {

// This site's public IP address, found once per process and kept (PublicIPCache): first
// from the users web service, then from the IP-information page; "localhost" when neither
// answers, which is kept too. Callers hold ServerLock; the cache has its own lock besides.
std::string GetPublicIPAddress();

// The address as the users web service sees the caller, at ServerConfig's
// UsersWebServiceURL; empty when the setting or the transport is missing, on any failure,
// and when the answer is not an IP address.
std::string GetPublicIPFromService();
// The address read from the page at ServerConfig's PublicAddressPage; empty likewise.
std::string GetPublicIPFromWebPage();

// The address in an IP-information page: the text after the first "<H4>" (any case; the
// first three characters when there is none) up to the next "<", trimmed and upper-cased.
// Empty when that is not an IPv4 or IPv6 address.
std::string ParseIPInfoPage(std::string_view page);

// The network layers install the transports: an HTTP GET returning the body, and the web
// service's GetMyIpAddress at an endpoint. Either may raise; a missing one is skipped.
using HttpGetFn = std::function<std::string(const std::string& url)>;
using GetMyIpAddressFn = std::function<std::string(const std::string& endpoint)>;
void SetPublicAddressTransports(HttpGetFn httpGet, GetMyIpAddressFn getMyIpAddress);

// Tests: forget the cached address and the installed transports, and use this in place of
// the system's internet-connection check (nullptr: the system's).
void ResetPublicAddressForTests(std::function<bool()> internetConnected = nullptr);

}  // namespace qw
