// The face engine module: OpenCV's cascade classifier behind the plain C
// table of engine_abi.h. Built as a shared object of its own and opened by
// package facedet on first use; nothing but that table is exported, and no
// exception leaves this file.
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/persistence.hpp>
#include <opencv2/objdetect.hpp>

#include "facedet/engine_abi.h"

struct vux_facedet_engine {
  cv::CascadeClassifier classifier;
  std::vector<vux_facedet_hit> hits;
};

namespace {

void setError(char* err, size_t cap, const char* text) {
  if (err == nullptr || cap == 0) return;
  std::snprintf(err, cap, "%s", text);
}

// The first line of an OpenCV error: its what() repeats file and function.
void setError(char* err, size_t cap, const std::exception& e) {
  const cv::Exception* cve = dynamic_cast<const cv::Exception*>(&e);
  setError(err, cap, cve != nullptr && !cve->err.empty() ? cve->err.c_str() : e.what());
}

vux_facedet_engine* engineOpen(const char* data, size_t len, char* err, size_t errcap) {
  try {
    // Frames are small (320 pixels wide) and come one at a time: OpenCV's
    // worker threads make a detection no faster at this size (measured in
    // bench/faces) and would stay in the process for its whole life.
    cv::setNumThreads(0);
    auto engine = new vux_facedet_engine();
    try {
      cv::FileStorage fs(std::string(data, len), cv::FileStorage::READ | cv::FileStorage::MEMORY);
      if (!fs.isOpened()) {
        setError(err, errcap, "the cascade data cannot be read");
        delete engine;
        return nullptr;
      }
      if (!engine->classifier.read(fs.getFirstTopLevelNode()) || engine->classifier.empty()) {
        setError(err, errcap, "the cascade data holds no usable cascade");
        delete engine;
        return nullptr;
      }
    } catch (...) {
      delete engine;
      throw;
    }
    return engine;
  } catch (const std::exception& e) {
    setError(err, errcap, e);
  } catch (...) {
    setError(err, errcap, "unknown failure");
  }
  return nullptr;
}

int engineDetect(vux_facedet_engine* engine, const uint8_t* pixels, int width, int height, int stride,
                 const vux_facedet_search* search, const vux_facedet_hit** hits, int* count, char* err,
                 size_t errcap) {
  try {
    if (engine == nullptr || pixels == nullptr || search == nullptr || hits == nullptr || count == nullptr ||
        width <= 0 || height <= 0 || stride < width) {
      setError(err, errcap, "bad arguments");
      return -1;
    }
    // A header over the caller's bytes: nothing is copied or written.
    const cv::Mat image(height, width, CV_8UC1, const_cast<uint8_t*>(pixels), static_cast<size_t>(stride));
    std::vector<cv::Rect> rects;
    std::vector<int> neighbours;
    // minNeighbors 1: the engine merges overlapping windows (its grouping
    // joins windows whose sides and corners agree within 20 %) and drops
    // windows that nothing else confirmed; the caller applies its own score
    // threshold to the counts.
    engine->classifier.detectMultiScale(image, rects, neighbours, search->scale_factor, 1, 0,
                                        cv::Size(search->min_size, search->min_size),
                                        cv::Size(search->max_size, search->max_size));
    engine->hits.clear();
    engine->hits.reserve(rects.size());
    for (size_t i = 0; i < rects.size(); i++) {
      const cv::Rect& r = rects[i];
      // The cascade is square; a side is taken as the mean of both in case.
      double size = (r.width + r.height) / 2.0;
      vux_facedet_hit h;
      h.row = r.y + r.height / 2.0;
      h.col = r.x + r.width / 2.0;
      h.size = size;
      h.score = i < neighbours.size() ? neighbours[i] : 0;
      engine->hits.push_back(h);
    }
    *hits = engine->hits.data();
    *count = static_cast<int>(engine->hits.size());
    return 0;
  } catch (const std::exception& e) {
    setError(err, errcap, e);
  } catch (...) {
    setError(err, errcap, "unknown failure");
  }
  return -1;
}

void engineClose(vux_facedet_engine* engine) { delete engine; }

const vux_facedet_api kAPI = {VUX_FACEDET_ABI_VERSION, engineOpen, engineDetect, engineClose};

}  // namespace

extern "C" __attribute__((visibility("default"))) const vux_facedet_api* vux_facedet_entry() { return &kAPI; }
