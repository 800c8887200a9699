// The image-edit runtime and the files its film and recipe commands share.
// One include for the command layer: runtime location, child environment
// and the motion protocol (runtime.h), film sources, the motion cache,
// report files, narration takes and film files (files.h), the inspection
// records (film.h).
#pragma once

#include "motionrt/film.h"
#include "motionrt/files.h"
#include "motionrt/runtime.h"
#include "motionrt/bridge.h"
#include "motionrt/imageedit.h"
