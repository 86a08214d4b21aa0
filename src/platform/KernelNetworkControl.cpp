#include "platform/KernelNetworkControl.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "platform/Process.h"
#include "platform/SystemError.h"
#include "platform/UniqueFd.h"

namespace qw {
namespace {

void Ethtool(const std::string& adapter, void* request, const char* what) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) ThrowSystemError("socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, adapter.c_str(), IFNAMSIZ - 1);
  ifr.ifr_data = static_cast<char*>(request);
  if (::ioctl(fd.Get(), SIOCETHTOOL, &ifr) != 0)
    ThrowSystemError(std::string("ioctl(SIOCETHTOOL ") + what + ", " + adapter + ")");
}

std::string RunNft(const std::string& script) {
  char path[] = "/tmp/qw-nft-XXXXXX";
  UniqueFd fd(::mkstemp(path));
  if (!fd.Valid()) ThrowSystemError("mkstemp");
  struct Remove {
    const char* p;
    ~Remove() { ::unlink(p); }
  } remove{path};
  if (::write(fd.Get(), script.data(), script.size()) != static_cast<ssize_t>(script.size()))
    ThrowSystemError("write(nft script)");
  ProcessOptions options;
  options.timeout = std::chrono::seconds(10);
  ProcessResult r = RunProcess({"nft", "-f", path}, options);
  if (!r.started) return "nft cannot be started: " + r.error;
  if (!r.exited || r.exitCode != 0)
    return "nft failed: " +
           (r.output.empty() ? std::string("exit status ") + std::to_string(r.exitCode) : r.output);
  return {};
}

}  // namespace

std::optional<bool> ReadIpForwarding(const std::string& path) {
  std::ifstream in(path);
  int value = -1;
  if (!(in >> value) || (value != 0 && value != 1)) return std::nullopt;
  return value == 1;
}

bool IsValidAdapterName(const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-' || c == '@' || c == ':';
    if (!ok) return false;
  }
  return true;
}

bool ReceiveOffloadOn(const std::string& adapterName) {
  ethtool_value value{ETHTOOL_GGRO, 0};
  Ethtool(adapterName, &value, "ETHTOOL_GGRO");
  return value.data != 0;
}

void DisableReceiveOffload(const std::string& adapterName) {
  if (!IsValidAdapterName(adapterName))
    throw std::invalid_argument("invalid adapter name '" + adapterName + "'");
  if (ReceiveOffloadOn(adapterName)) {
    ethtool_value off{ETHTOOL_SGRO, 0};
    Ethtool(adapterName, &off, "ETHTOOL_SGRO");
  }
  ethtool_value flags{ETHTOOL_GFLAGS, 0};
  Ethtool(adapterName, &flags, "ETHTOOL_GFLAGS");
  if (flags.data & ETH_FLAG_LRO) {
    ethtool_value set{ETHTOOL_SFLAGS, flags.data & ~static_cast<uint32_t>(ETH_FLAG_LRO)};
    Ethtool(adapterName, &set, "ETHTOOL_SFLAGS");
  }
}

std::string NftPortSet(const std::vector<uint16_t>& ports) {
  std::string text = "{ ";
  for (size_t i = 0; i < ports.size(); ++i) text += (i ? ", " : "") + std::to_string(ports[i]);
  return text + " }";
}

TNftTable::TNftTable(std::string name, const std::string& body) : name_(std::move(name)) {
  const bool valid =
      !name_.empty() && name_.size() <= 64 && std::all_of(name_.begin(), name_.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
      });
  if (!valid) throw std::invalid_argument("invalid table name '" + name_ + "'");
  // Declaring the table first makes the delete succeed whether or not it existed; one of
  // family ip is what earlier versions made, and may be left by a killed run.
  std::string script;
  for (const char* family : {"ip", "inet"})
    script += std::string("table ") + family + " " + name_ + " {}\ndelete table " + family + " " +
              name_ + "\n";
  script += "table inet " + name_ + " {\n" + body + "}\n";
  const std::string failure = RunNft(script);
  if (!failure.empty()) throw std::runtime_error(failure);
}

TNftTable::~TNftTable() {
  try {
    RunNft("delete table inet " + name_ + "\n");
  } catch (...) {
  }
}

}  // namespace qw
