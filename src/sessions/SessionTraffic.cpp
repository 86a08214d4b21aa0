#include "sessions/SessionTraffic.h"

#include <mutex>

namespace qw {

namespace {

std::mutex factoryMutex;
TSessionTrafficFactory& Factory() {
  static TSessionTrafficFactory factory;
  return factory;
}

}  // namespace

void SetSessionTrafficFactory(TSessionTrafficFactory factory) {
  std::lock_guard<std::mutex> lock(factoryMutex);
  Factory() = std::move(factory);
}

std::unique_ptr<TSessionTraffic> MakeSessionTraffic() {
  TSessionTrafficFactory factory;
  {
    std::lock_guard<std::mutex> lock(factoryMutex);
    factory = Factory();
  }
  return factory ? factory() : nullptr;
}

}  // namespace qw
