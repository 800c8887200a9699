/* The plain C interface between package facedet and the face engine module
 * (libvux_facedet_cv.so, built from cv/engine_cv.cpp beside the executable).
 *
 * The module is opened with dlopen on the first face detection, so the
 * engine's libraries are never mapped by a command that finds no faces. No
 * C++ object, exception or allocation crosses this line: the executable and
 * the module may carry different C++ runtimes. */
#ifndef VUX_FACEDET_ENGINE_ABI_H
#define VUX_FACEDET_ENGINE_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Raised whenever a struct or a function below changes. */
#define VUX_FACEDET_ABI_VERSION 2

/* The one symbol the module exports: a function returning its table. */
#define VUX_FACEDET_ENTRY "vux_facedet_entry"

typedef struct vux_facedet_engine vux_facedet_engine;

/* One merged detection: centre row and column and the side of its square
 * window, in pixels, and its score: the number of raw windows merged. */
typedef struct vux_facedet_hit {
  double row;
  double col;
  double size;
  double score;
} vux_facedet_hit;

/* The search: smallest and largest window side in pixels, and the factor
 * between one window size and the next (above 1). */
typedef struct vux_facedet_search {
  int min_size;
  int max_size;
  double scale_factor;
} vux_facedet_search;

typedef struct vux_facedet_api {
  int abi_version; /* VUX_FACEDET_ABI_VERSION of the module's build */
  /* Unpacks cascade data (the XML text of a cascade, len bytes). NULL on
   * failure, with a NUL-terminated reason in err (errcap bytes). */
  vux_facedet_engine* (*open)(const char* data, size_t len, char* err, size_t errcap);
  /* Runs the cascade over a grayscale image of height rows of width bytes,
   * rows stride bytes apart. Returns 0 with the detections in *hits (owned
   * by the engine, valid until the next call on it) and their number in
   * *count, or -1 with a reason in err. Calls on one engine must not
   * overlap. */
  int (*detect)(vux_facedet_engine* engine, const uint8_t* pixels, int width, int height, int stride,
                const vux_facedet_search* search, const vux_facedet_hit** hits, int* count, char* err,
                size_t errcap);
  void (*close)(vux_facedet_engine* engine);
  /* The number of threads the engine's library may use for one search, for
   * the whole process: 0 or 1 runs every search on the calling thread (the
   * setting of every open). The answer of a search does not depend on it. */
  void (*set_threads)(int threads);
} vux_facedet_api;

typedef const vux_facedet_api* (*vux_facedet_entry_fn)(void);

#ifdef __cplusplus
}
#endif

#endif
