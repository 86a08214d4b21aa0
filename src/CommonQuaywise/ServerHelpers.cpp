#include "CommonQuaywise/ServerHelpers.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "CommonQuaywise/AddressHelpers.h"
#include "CommonQuaywise/CommonUtils.h"
#include "CommonQuaywise/Folders.h"
#include "CommonQuaywise/HtmlText.h"
#include "CommonQuaywise/ServerFolders.h"
#include "CommonQuaywise/Translator.h"
#include "platform/FileRead.h"
#include "platform/FormatSettings.h"
#include "platform/KernelNetworkControl.h"
#include "platform/NetworkInfo.h"
#include "platform/Process.h"
#include "platform/Random.h"

namespace qw {

namespace {

std::string WithoutTrailingSeparator(std::string_view folder) {
  while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\'))
    folder.remove_suffix(1);
  return std::string(folder);
}

// YYYY_MM_DD_<long time with "/" and ":" as "_">.
std::string ArchiveStamp() {
  TDateTime now = Now();
  CivilDateTime c = DecodeDateTime(now);
  std::string time = FormatDateTime(FormatSettings().LongTimeFormat, now);
  for (char& ch : time)
    if (ch == '/' || ch == ':') ch = '_';
  return std::to_string(c.year) + "_" + ZeroPadInt(c.month, 2) + "_" + ZeroPadInt(c.day, 2) + "_" +
         time;
}

int DigitsValue(std::string_view digits) {
  int value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9')
      throw std::invalid_argument("'" + std::string(digits) + "' is not a valid integer value");
    value = value * 10 + (c - '0');
  }
  return value;
}

// A temporary file of ours (mode 0600), removed by the destructor.
class TTempFile {
 public:
  explicit TTempFile(const std::string& content) {
    std::string pattern = "/tmp/qw-nft-XXXXXX";
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) return;
    ::close(fd);
    path_ = pattern;
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
  }
  ~TTempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TTempFile(const TTempFile&) = delete;
  TTempFile& operator=(const TTempFile&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

std::string RandomAccessCode() {
  return RandomText(8, kAccessCodeCharacters);
}

std::string GetDocumentImageFileName(int64_t idCustomer, bool front) {
  return GetDocumentImagesFolder() + "/Document_" + std::to_string(idCustomer) + "_" +
         (front ? "Front" : "Back") + ".jpg";
}

std::string GetBackupFileName(std::string_view folder) {
  return WithoutTrailingSeparator(folder) + "/User_Archive_" + ArchiveStamp() + ".Zip";
}

std::string GetImagesBackupFileName(std::string_view folder) {
  return WithoutTrailingSeparator(folder) + "/Images_" + ArchiveStamp() + ".Zip";
}

TDateTime BackupFileDate(std::string_view fileName) {
  std::string_view rest = fileName;
  if (size_t at = rest.find("_20"); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string digits;
  for (char c : rest)
    if (c != '_') digits += c;
  if (digits.size() < 8) throw std::invalid_argument("no date in " + std::string(fileName));
  return EncodeDate(DigitsValue(digits.substr(0, 4)), DigitsValue(digits.substr(4, 2)),
                    DigitsValue(digits.substr(6, 2)));
}

std::string IPNetworkPrefix(std::string_view address) {
  size_t dot = std::string_view::npos;
  for (int i = 0; i < 3; ++i) {
    dot = address.find('.', dot == std::string_view::npos ? 0 : dot + 1);
    if (dot == std::string_view::npos) return std::string(address);
  }
  return std::string(address.substr(0, dot));
}

bool IsPrivateIPAddress(std::string_view address) {
  const std::optional<std::array<uint8_t, 4>> ip = ParseIPv4(address);
  if (!ip) return false;
  const std::array<uint8_t, 4>& o = *ip;
  return o[0] == 10 || (o[0] == 172 && o[1] >= 16 && o[1] <= 31) || (o[0] == 192 && o[1] == 168);
}

std::string LastPathComponent(std::string_view path) {
  size_t at = path.find_last_of("\\/");
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

std::string GetRemoteMacAddress(std::string_view computerName) {
  const std::string none = "00-00-00-00-00-00";
  std::string name = Trim(computerName);
  while (!name.empty() && name.front() == '\\') name.erase(0, 1);
  if (name.empty()) return none;
  std::string ip = ParseIPv4(name) ? name : ResolveHostIP(name);
  if (ip.empty()) return none;
  std::string mac = NeighbourMacAddress(ip);
  return mac.empty() ? none : mac;
}

std::string FirewallScript(bool enable, const TServerPorts& ports) {
  // Creating the table first makes the delete safe when it does not exist yet; the file
  // is one transaction, so the firewall is never half made.
  std::string script = std::string("table inet ") + kFirewallTable + " {}\n" +
                       "delete table inet " + kFirewallTable + "\n";
  if (!enable) return script;
  script += std::string("table inet ") + kFirewallTable +
            " {\n"
            "  chain input {\n"
            "    type filter hook input priority 0; policy drop;\n"
            "    ct state established,related accept\n"
            "    iif \"lo\" accept\n"
            "    meta l4proto { icmp, ipv6-icmp } accept\n";
  // The server's services and the administration ports, as the settings give them.
  if (!ports.Tcp.empty()) script += "    tcp dport " + NftPortSet(ports.Tcp) + " accept\n";
  if (!ports.Udp.empty()) script += "    udp dport " + NftPortSet(ports.Udp) + " accept\n";
  return script + "  }\n}\n";
}

bool SetWindowsFirewallMode(bool enable) {
  return SetWindowsFirewallMode(enable, ConfiguredServerPorts());
}

bool SetWindowsFirewallMode(bool enable, const TServerPorts& ports) {
  TTempFile script(FirewallScript(enable, ports));
  if (script.Path().empty()) return false;
  ProcessOptions options;
  options.timeout = std::chrono::seconds(10);
  ProcessResult r = RunProcess({"nft", "-f", script.Path()}, options);
  return r.exited && r.exitCode == 0;
}

std::string DurationText(TDateTime duration) {
  if (!(duration > 0)) return {};
  int64_t seconds = std::llround(duration * kSecondsPerDay);
  int64_t days = seconds / 86400, hours = seconds % 86400 / 3600, minutes = seconds % 3600 / 60;
  std::string text;
  auto part = [&](int64_t n, int32_t one, int32_t many) {
    if (n == 0) return;
    if (!text.empty()) text += ",";
    text += std::to_string(n) + " " + Translate(n == 1 ? one : many);
  };
  part(days, 94, 95);
  part(hours, 157, 233);
  part(minutes, 234, 235);
  return text;
}

std::string NormalizePhoneNumber(std::string_view number, std::string_view countryPrefix) {
  std::string n = RemoveSpaces(number);
  if (n.size() < 2) return n;
  if (n[0] == '+') n = "00" + n.substr(1);
  bool national = (n[0] >= '1' && n[0] <= '9') || (n[0] == '0' && n[1] >= '1' && n[1] <= '9');
  return national ? std::string(countryPrefix) + n : n;
}

std::string BuildTermsOfUsePage(const TTermsOfUseCustomer* customer) {
  std::string path = DataFile("TermsOfUse.htm");
  std::optional<std::string> text = TryReadWholeFile(path);
  if (!text) throw std::runtime_error("Cannot open file \"" + path + "\"");
  std::string page = std::move(*text);
  if (!customer) return page;
  const std::pair<const char*, const std::string*> fields[] = {
      {"%FIRSTNAME%", &customer->Name},   {"%LASTNAME%", &customer->LastName},
      {"%COUNTRY%", &customer->Country},  {"%ADDRESS%", &customer->Address},
      {"%CITY%", &customer->City},        {"%PROVINCE%", &customer->Province},
      {"%BORNDATE%", &customer->BornDate}};
  for (const auto& [placeholder, value] : fields) ReplaceAll(placeholder, HtmlEscape(*value), page);
  return page;
}

}  // namespace qw
