// One entry of the upload pool's result list, the element type of what
// `media upload` prints.
#pragma once

#include <string>

#include "base/json.h"

namespace vux::upload {

struct Result {
  std::string File;
  std::string MediaID;
  std::string Status;  // "ok" or "error"
  std::string Err;
  std::string Code;
  std::string Hint;
  bool Described = false;
};

VUX_JSON_RECORD(Result, json::Field("file", &Result::File), json::Field("mediaId", &Result::MediaID, json::kOmitEmpty),
                json::Field("status", &Result::Status), json::Field("error", &Result::Err, json::kOmitEmpty),
                json::Field("code", &Result::Code, json::kOmitEmpty), json::Field("hint", &Result::Hint, json::kOmitEmpty),
                json::Field("described", &Result::Described, json::kOmitEmpty));

}  // namespace vux::upload
