#include "sessions/RadiusDisconnectSender.h"

namespace qw {

constinit THookSlot<TRadiusDisconnectSender> RadiusDisconnectSender;

}  // namespace qw
