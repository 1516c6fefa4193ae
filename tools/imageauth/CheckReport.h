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

// A result as the report prints it, made in the worker that checked the image, so that the
// process waiting for the workers only puts the texts in order.
using RESULT_RENDERER = std::function<std::string(const nlohmann::ordered_json& Result)>;

// One image's answer from a worker: its result (its rendered text and whether it was admitted
// when a renderer was given), or what reading it gave instead.
struct WORKER_ANSWER {
  nlohmann::ordered_json Result;
  std::string Rendered;
  bool Admitted = false;
  std::string Error;
  std::string Skipped;
};

// The same with Jobs worker processes (each its own boot), answers in the images' order; each
// worker takes the next image not yet taken, so one that started later or runs slower checks
// fewer. Progress (may be empty) is called after each finished image with the count done.
// A worker that ends without answering every image it took (a crash, a kill) throws
// std::runtime_error naming the first image left without an answer.
std::vector<WORKER_ANSWER> CheckImagesInWorkers(const CHECK_SETTINGS& Settings, const std::vector<CHECK_IMAGE>& Images,
                                                unsigned Jobs, const std::function<void(size_t)>& Progress,
                                                const IMAGE_READER& Reader = {}, const RESULT_RENDERER& Render = {});

// Which files each database variable of the settings was made of, in order: {"db": [{file,
// start, size}...], "dbx": [...], "dbt": [...]}.
nlohmann::ordered_json DatabasesJson(const BOOT_SETTINGS& Boot);

// Readable lines for one result, two-space indented.
void PrintCheckResult(const nlohmann::ordered_json& Result, std::ostream& Out);

// One entry of the "images" array of a report written with dump(2): the entry's own dump with
// every line after the first indented by the array's depth (4 spaces).
std::string ImageEntryJson(const nlohmann::ordered_json& Entry);
// Report.dump(2) with "images" holding Entries (each as ImageEntryJson gives it), without
// building the whole document; "images" must be Report's last member.
std::string ReportWithImages(const nlohmann::ordered_json& Report, const std::vector<std::string>& Entries);

}  // namespace tool
