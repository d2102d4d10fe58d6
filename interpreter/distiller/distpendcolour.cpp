// The colour and save entries the page-writing half calls when it writes a
// pending paint: the colours recorded with the paint, and the levels the
// interpreter restored away closed first. Kept apart from the painting
// procedures so that a test of that half alone can give its own.
#include "distpaint.h"
#include "graphics.h"

int distWriteFillColour(VmContext* ctx, DistContent* content, DistColour* colour) {
    if (colour) return distSetFillColour(ctx, content, colour);
    if (!(content->pendingColours & DIST_PENDING_FILL) || !content->colours) return 0;
    return distSetFillColour(ctx, content, &content->colours[DIST_COLOUR_PENDING_FILL]);
}

int distWriteStrokeColour(VmContext* ctx, DistContent* content, DistColour* colour) {
    if (colour) return distSetStrokeColour(ctx, content, colour);
    if (!(content->pendingColours & DIST_PENDING_STROKE) || !content->colours) return 0;
    return distSetStrokeColour(ctx, content, &content->colours[DIST_COLOUR_PENDING_STROKE]);
}

// A paint is written in the level it was asked for: levels restored since are closed first,
// unless the paint is being written before its own level's Q.
int distWritePendingSave(VmContext* ctx, DistContent* content) {
    if (content->holdLevels) return 0;
    if (int e = distSyncGState(ctx, content)) return e;
    // Written before a Q on the way: nothing is left to write.
    if (content->paintMode == 3) {
        if (content->pendingPath) pathRelease(ctx, content->pendingPath);
        if (content->pendingShape) shapeReleaseRef(ctx, content->pendingShape);
        content->pendingPath = nullptr;
        content->pendingShape = nullptr;
    }
    return 0;
}
