// Selects the image every scenario of this program starts: the host-linked driver.
#include "integration/Scenario.h"

host::DriverKind ScenarioDriverKind() { return host::DriverKind::Linked; }
