/*
 * Counts nested operations, so that only the outermost destructor flushes a rendered grid.
 */
#include "screen/operation.h"

#include "screen/grid.h"
#include "screen/render.h"

namespace {
int depth = 0;
}  // namespace

ScreenOperation::ScreenOperation() { ++depth; }

ScreenOperation::~ScreenOperation() {
    if (--depth == 0 && grid_rendered()) render_flush();
}
