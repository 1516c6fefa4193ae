// Selects the image every scenario of this program starts: the real ImageAuthDxe.efi, mapped by the PE loader.
#include "integration/Scenario.h"

host::DriverKind ScenarioDriverKind() { return host::DriverKind::Efi; }
