// Boot service calls made to fail: the Nth call of a named service answers a chosen status.
// A service that honours it asks TakeServiceFault right after Enter, before it does anything.
#include <string>
#include <vector>

#include "host/dxe/PlatformState.h"

namespace host {

void Platform::FailServiceCall(std::string_view Service, size_t Nth, EFI_STATUS Status) {
  if (Nth != 0) {
    state_->ServiceFaults.push_back({std::string(Service), Nth, Status});
  }
}

void Platform::ClearServiceFaults() { state_->ServiceFaults.clear(); }

bool Platform::State::TakeServiceFault(const char* Service, EFI_STATUS& Status) {
  bool Fails = false;
  for (ServiceFault& Fault : ServiceFaults) {
    if (Fault.Service == Service && --Fault.Remaining == 0) {
      Fails = true;
      Status = Fault.Status;
    }
  }
  std::erase_if(ServiceFaults, [](const ServiceFault& Fault) { return Fault.Remaining == 0; });
  return Fails;
}

}  // namespace host
