/*
 * Lowers the session cap so that sessions, connections and the spare descriptors fit within the
 * process's descriptor limit.
 */
#include "gateway/GatewayLimits.h"

#include <algorithm>

namespace ostrakel {

TGatewayLimits FitToDescriptorLimit(TGatewayLimits limits, uint64_t descriptorLimit, int connections) {
  const uint64_t taken = static_cast<uint64_t>(std::max(connections, 0)) + kDescriptorsSpare;
  const uint64_t left = descriptorLimit > taken ? descriptorLimit - taken : 0;
  // With a limit of 1024 and 256 connections: 1024 - 288 = 736, and 736 / 6 = 122 sessions; a
  // limit below the taken count still leaves one.
  const uint64_t fit = std::max<uint64_t>(left / kDescriptorsPerSession, 1);
  if (fit < static_cast<uint64_t>(limits.Sessions)) limits.Sessions = static_cast<int>(fit);
  return limits;
}

}  // namespace ostrakel
