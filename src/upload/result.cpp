// The upload result record is header-only; this unit keeps the package a
// library of its own.
#include "upload/result.h"
