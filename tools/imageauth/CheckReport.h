// The answer to "would this firmware admit this image, and why": one boot per worker, one
// FileAuthentication request per image, and an explanation put together only from what the
// boot recorded (the crypto service's questions and answers, the execution records and the
// signer statistics the driver published). Nothing here decides; it reads.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tools/imageauth/DriverBoot.h"

namespace tool {

struct CHECK_SETTINGS {
  BOOT_SETTINGS Boot;
  ORIGIN_CHOICE Origin = ORIGIN_CHOICE::Removable;
  std::vector<uint8_t> DevicePath;  // used instead of Origin when not empty
};

struct CHECK_IMAGE {
  std::string File;
  std::vector<uint8_t> Bytes;
};

// Checks every image in one boot of this process and returns one JSON object per image:
// verdict, status, reason, signatures, image digests, execution records, signer statistics.
std::vector<nlohmann::ordered_json> CheckImages(const CHECK_SETTINGS& Settings, const std::vector<CHECK_IMAGE>& Images);

// The same with Jobs worker processes (each its own boot), results in the images' order;
// Progress (may be empty) is called after each finished image with the count done.
std::vector<nlohmann::ordered_json> CheckImagesInWorkers(const CHECK_SETTINGS& Settings,
                                                         const std::vector<CHECK_IMAGE>& Images, unsigned Jobs,
                                                         const std::function<void(size_t)>& Progress);

// Readable lines for one result, two-space indented.
void PrintCheckResult(const nlohmann::ordered_json& Result, std::ostream& Out);

}  // namespace tool
