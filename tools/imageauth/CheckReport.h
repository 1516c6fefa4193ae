// The answer to "would this firmware admit this image, and why": one boot per worker, one
// FileAuthentication request per image, and an explanation put together only from what the
// boot recorded (the crypto service's questions and answers, the execution records and the
// signer statistics the driver published). Nothing here decides; it reads.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tools/imageauth/DriverBoot.h"
#include "tools/inputs/DatabaseInput.h"

namespace tool {

struct CHECK_SETTINGS {
  BOOT_SETTINGS Boot;
  ORIGIN_CHOICE Origin = ORIGIN_CHOICE::Removable;
  std::vector<uint8_t> DevicePath;  // used instead of Origin when not empty
};

struct CHECK_IMAGE {
  std::string File;
  INPUT_BYTES Bytes;
};

// The explanation of one request already made in a boot with these settings: the boot's crypto
// recorder still holds the request's calls, RecordsBefore is RecordCount before the request.
class RequestExplainer {
 public:
  explicit RequestExplainer(const BOOT_SETTINGS& Settings);
  ~RequestExplainer();
  size_t RecordCount(DriverBoot& Boot) const;
  nlohmann::ordered_json Explain(DriverBoot& Boot, const std::string& File, EFI_STATUS Status,
                                 const std::vector<uint8_t>& Path, size_t RecordsBefore) const;

 private:
  struct STATE;
  BOOT_SETTINGS settings_;
  std::unique_ptr<STATE> state_;
};

// Checks every image in one boot of this process and returns one JSON object per image:
// verdict, status, reason, signatures, image digests, execution records, signer statistics.
std::vector<nlohmann::ordered_json> CheckImages(const CHECK_SETTINGS& Settings, const std::vector<CHECK_IMAGE>& Images);

// What reading an image gave when it did not give its bytes: an input error's line, or why
// a folder's file is not an image. Both empty: the image was read.
struct IMAGE_READ {
  std::string Error;
  std::string Skipped;
};

// Reads Images[Index] in the worker that checks it, when the image comes without its bytes
// (may be empty: every image has its bytes).
using IMAGE_READER = std::function<IMAGE_READ(size_t Index, CHECK_IMAGE& Image)>;

// One image's answer from a worker: its result, or what reading it gave instead.
struct WORKER_ANSWER {
  nlohmann::ordered_json Result;
  std::string Error;
  std::string Skipped;
};

// The same with Jobs worker processes (each its own boot), answers in the images' order;
// Progress (may be empty) is called after each finished image with the count done.
std::vector<WORKER_ANSWER> CheckImagesInWorkers(const CHECK_SETTINGS& Settings, const std::vector<CHECK_IMAGE>& Images,
                                                unsigned Jobs, const std::function<void(size_t)>& Progress,
                                                const IMAGE_READER& Reader = {});

// Which files each database variable of the settings was made of, in order: {"db": [{file,
// start, size}...], "dbx": [...], "dbt": [...]}.
nlohmann::ordered_json DatabasesJson(const BOOT_SETTINGS& Boot);

// Readable lines for one result, two-space indented.
void PrintCheckResult(const nlohmann::ordered_json& Result, std::ostream& Out);

}  // namespace tool
