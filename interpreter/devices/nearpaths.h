// Band-local paths: the parts of a path that may paint inside the clip.
//
// Bands of a page each get every mark that meets them: a long path crossing
// the band would be stroked or converted whole, once per band. Subpaths that
// cannot paint inside the clip are dropped first: a subpath's stroke lies
// within its control points widened by the stroke padding, and a closed
// subpath winds nothing on rows outside its own, whatever lies left or right.
#pragma once

struct VmContext;
struct PathObj;

struct NearBox {
    float x0, x1, y0, y1;
};

// The clip's bounds widened by a margin and (px, py), or false without a clip.
bool nearBox(VmContext* ctx, float px, float py, NearBox* box);

// The parts of p that may paint inside the box: *out a new path of them, or
// null when p serves as it is (everything kept, glyph segments, too short);
// *none when nothing can paint. Subpaths are the runs of lines and curves up
// to a close or to the next moveto; moveto slots are kept. With rowsOnly
// (fills) a subpath goes whole or stays whole. Otherwise (strokes) a subpath
// may also lose the segments that cannot reach the box when the ones left
// meet end to end: its pieces then become open subpaths, whose caps fall
// where the segments dropped were, as far from the box as they are. A dashed
// stroke (splitRuns false) keeps its subpaths whole: its dashes run on
// along the subpath.
int nearSubpaths(VmContext* ctx, PathObj* p, const NearBox& box, bool rowsOnly, bool splitRuns, PathObj** out,
                 bool* none);

// The near subpaths of a stroke of p under the current stroke parameters and
// clip (as nearSubpaths, the padding and the dash from the graphics state);
// rows gets the box's rows, for strokePathOutline, or (1, 0) without a clip.
int nearStrokeSubpaths(VmContext* ctx, PathObj* p, PathObj** out, bool* none, float rows[2]);
