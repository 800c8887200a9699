// The image-edit runner of the image-edit runtime: one JSON request on
// standard input, one JSON reply on standard output.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"

namespace vux::motionrt {

struct imageEditItem {
  std::string input;
  std::string output;
  std::string resolved;
};
VUX_JSON_RECORD(imageEditItem, json::Field("input", &imageEditItem::input),
                json::Field("output", &imageEditItem::output),
                json::Field("resolved", &imageEditItem::resolved, json::kOmitEmpty));

// The generation exchange of `image-edit generate`.
struct imageEditGeneration {
  std::string brief;
  json::RawMessage response;  // the Gemini reply, raw
};
VUX_JSON_RECORD(imageEditGeneration, json::Field("brief", &imageEditGeneration::brief, json::kOmitEmpty),
                json::Field("response", &imageEditGeneration::response, json::kOmitEmpty));

struct imageEditRequest {
  std::vector<imageEditItem> items;
  int64_t concurrency = 0;
  bool qualitySet = false;
  std::optional<imageEditGeneration> generation;
  std::string mediaId;
  std::string remote;
  int64_t protocol = 1;
  std::string action;
  std::string recipe;
  std::string input;
  std::string output;
  std::string resolved;
  std::string bundle;
  std::string browser;
  std::string format;
  std::string mask;
  double quality = 0;
  int64_t timeout = 0;  // milliseconds per image
  bool overwrite = false;
  std::map<std::string, json::RawMessage> params;
  std::map<std::string, std::string> assets;
};
VUX_JSON_RECORD(imageEditRequest, json::Field("items", &imageEditRequest::items, json::kOmitEmpty),
                json::Field("concurrency", &imageEditRequest::concurrency, json::kOmitEmpty),
                json::Field("qualitySet", &imageEditRequest::qualitySet, json::kOmitEmpty),
                json::Field("generation", &imageEditRequest::generation, json::kOmitEmpty),
                json::Field("mediaId", &imageEditRequest::mediaId, json::kOmitEmpty),
                json::Field("remote", &imageEditRequest::remote, json::kOmitEmpty),
                json::Field("protocol", &imageEditRequest::protocol),
                json::Field("action", &imageEditRequest::action), json::Field("recipe", &imageEditRequest::recipe),
                json::Field("input", &imageEditRequest::input, json::kOmitEmpty),
                json::Field("output", &imageEditRequest::output, json::kOmitEmpty),
                json::Field("resolved", &imageEditRequest::resolved, json::kOmitEmpty),
                json::Field("bundle", &imageEditRequest::bundle, json::kOmitEmpty),
                json::Field("browser", &imageEditRequest::browser, json::kOmitEmpty),
                json::Field("format", &imageEditRequest::format, json::kOmitEmpty),
                json::Field("mask", &imageEditRequest::mask, json::kOmitEmpty),
                json::Field("quality", &imageEditRequest::quality, json::kOmitEmpty),
                json::Field("timeout", &imageEditRequest::timeout),
                json::Field("overwrite", &imageEditRequest::overwrite),
                json::Field("params", &imageEditRequest::params, json::kOmitEmpty),
                json::Field("assets", &imageEditRequest::assets, json::kOmitEmpty));

// Runs the image-edit runner once and returns the reply's `result`, raw. The
// run is allowed `timeout` milliseconds (a batch: that per wave of images,
// plus one); past it the child gets SIGINT and its process group is killed
// `grace` later.
json::RawMessage runImageEdit(const Context& ctx, const std::string& node, const std::string& runner,
                              const imageEditRequest& request,
                              std::chrono::steady_clock::duration grace = std::chrono::seconds(5));

// The member `name` of a JSON object text exactly as written there (white
// space and number forms kept); nullopt when text is not an object or has
// no such member.
std::optional<std::string> rawMember(std::string_view text, std::string_view name);

}  // namespace vux::motionrt
