#include "sessions/RadiusDisconnectSender.h"

#include <mutex>

namespace qw {

namespace {

std::mutex senderMutex;
TDisconnectSender& Sender() {
  static TDisconnectSender sender;
  return sender;
}

}  // namespace

void SetRadiusDisconnectSender(TDisconnectSender sender) {
  std::lock_guard<std::mutex> lock(senderMutex);
  Sender() = std::move(sender);
}

TDisconnectSender RadiusDisconnectSender() {
  std::lock_guard<std::mutex> lock(senderMutex);
  return Sender();
}

}  // namespace qw
