#include "sessions/SessionTraffic.h"

namespace qw {

constinit THookSlot<TSessionTrafficMaker> SessionTrafficMaker;

std::unique_ptr<TSessionTraffic> MakeSessionTraffic() {
  const std::shared_ptr<TSessionTrafficMaker> maker = SessionTrafficMaker.Get();
  return maker ? maker->MakeSessionTraffic() : nullptr;
}

}  // namespace qw
