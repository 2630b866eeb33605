// Every failure that reaches the user: logged, then shown in a warning alert.
#include "launcher/platform/system_log.h"
#include "launcher/services/services.h"

namespace amb {

void Services::showError(const std::string& message) {
  systemLog("Ambrevo: " + message, !app_.frontEnd().alertsShowOnStandardError());
  app_.frontEnd().showAlert("Ambrevo", message);
}

}  // namespace amb
