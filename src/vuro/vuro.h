// The edit language: document model, script syntax and canonical form, the
// statements, photo scenes and the treatment catalog.
#pragma once

#include "vuro/catalog.h"
#include "vuro/doc.h"
#include "vuro/layouts.h"
#include "vuro/scene.h"
#include "vuro/script.h"
#include "vuro/statements.h"
