#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "CommonQuaywise/ServerPorts.h"
#include "platform/DateTime.h"

namespace qw {

// Small operations of the server side that several engines share. The folder layout is
// in ServerFolders.h, host lists in HostList.h, the DNS servers in platform/NetworkInfo.h,
// the database tools in datastore/MySqlTools.h.

// The program's version in hundredths (4.29) and the oldest workstation clients it
// accepts: the Windows client, and every other one.
inline constexpr int32_t kProgramVersion = 429;
inline constexpr int32_t kMinWindowsClientVersion = 403;
inline constexpr int32_t kMinClientVersion = 402;

// The 30 characters of access codes: no I, J, O, W, Y and no 0, which read alike.
inline constexpr std::string_view kAccessCodeCharacters = "ABCDEFGHLMNPQRSTUVZXK123456789";
// 8 characters of that set, each drawn uniformly from the cryptographic generator.
std::string RandomAccessCode();

// Document images folder/Document_<id>_Front.jpg (or _Back.jpg).
std::string GetDocumentImageFileName(int64_t idCustomer, bool front);
// folder/User_Archive_YYYY_MM_DD_<time>.Zip and folder/Images_YYYY_MM_DD_<time>.Zip: the
// current date, and the time in the long time format with "/" and ":" turned into "_". A
// trailing separator of folder is not doubled.
std::string GetBackupFileName(std::string_view folder);
std::string GetImagesBackupFileName(std::string_view folder);
// The date in a backup file name: what follows the first "_20" (its "20" included),
// without "_", read as YYYYMMDD. Raises std::invalid_argument when it holds no such date.
TDateTime BackupFileDate(std::string_view fileName);

// The first three numbers of a dotted address, joined by dots ("192.168.1").
std::string IPNetworkPrefix(std::string_view address);
// An IPv4 literal of the private ranges 10/8, 172.16/12 or 192.168/16. Host names and
// the public 172 addresses outside 172.16-172.31 are not private.
bool IsPrivateIPAddress(std::string_view address);
// What follows the last "\" or "/"; the whole text when there is none.
std::string LastPathComponent(std::string_view path);

// The MAC address of a computer of the network, as six pairs of upper-case hexadecimal
// digits joined by "-", from the kernel's neighbour table after resolving its name (a
// leading "\\" is ignored); "00-00-00-00-00-00" when it cannot be found.
std::string GetRemoteMacAddress(std::string_view computerName);

// The host firewall: enabled, an nftables table of our own ("inet quaywise_firewall")
// drops unsolicited inbound traffic except loopback, ICMP and the ports given (the
// server's own services and the administration ports); disabled, that table is removed.
// No other table or rule is touched. nft runs without a shell; false when it could not be
// run or refused the change. The one-argument form takes the ports of the program's
// configuration (ServerListeningPorts).
inline constexpr const char* kFirewallTable = "quaywise_firewall";
bool SetWindowsFirewallMode(bool enable);
bool SetWindowsFirewallMode(bool enable, const TServerPorts& ports);
// The nft script of each mode (applied as one transaction).
std::string FirewallScript(bool enable, const TServerPorts& ports);

// "1 day,2 hours,5 minutes" from a duration in days, in the current language's texts;
// zero parts are left out, seconds dropped, and below a minute the text is empty.
std::string DurationText(TDateTime duration);

// A dialled number as the carriers want it: blanks removed; a leading "+" becomes "00";
// a national number (starting 1-9, or 0 and then 1-9) gets the country prefix in front.
// Numbers of fewer than two characters stay as they are.
std::string NormalizePhoneNumber(std::string_view number, std::string_view countryPrefix);

// The customer fields of the terms-of-use page (the Users columns as text, empty for
// null).
struct TTermsOfUseCustomer {
  std::string Name, LastName, Country, Address, City, Province, BornDate;
};
// TermsOfUse.htm of the data folder; with a customer, %FIRSTNAME%, %LASTNAME%,
// %COUNTRY%, %ADDRESS%, %CITY%, %PROVINCE% and %BORNDATE% (any case) replaced by the
// customer's fields escaped for HTML. Raises std::runtime_error when the file is missing.
std::string BuildTermsOfUsePage(const TTermsOfUseCustomer* customer);

}  // namespace qw
