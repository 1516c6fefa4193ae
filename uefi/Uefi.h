// Everything a driver or host component needs to speak to the system table.
#pragma once
#include "DevicePath.h"
#include "Guids.h"
#include "ImageAuthentication.h"
#include "PiHob.h"
#include "SystemTable.h"
#include "UefiBaseType.h"
