// Band-local paths: the parts of a path that may paint on the clip's rows.
//
// Bands of a page each get every mark that meets them: a long path crossing
// the band would be stroked or converted whole, once per band. Subpaths that
// cannot paint on the clip's rows are dropped first: a subpath's stroke lies
// within its control points widened by the stroke padding. Columns never
// decide: what lies beside the clip on its rows adds edges to those rows,
// and the scan converter's rows of two edges come out otherwise without them.
#pragma once

struct VmContext;
struct PathObj;

// The parts of a stroke of p that may paint on the clip's rows, under the
// current stroke parameters (the padding and the dash from the graphics
// state): *out a new path of them, or null when p serves as it is
// (everything kept, glyph segments, too short); *none when nothing can
// paint. Subpaths are the runs of lines and curves up to a close or to the
// next moveto; moveto slots are kept. A subpath may also lose the segments
// that cannot reach the rows when the ones left meet end to end: its pieces
// then become open subpaths, whose caps fall where the segments dropped
// were, as far from the rows as they are. A dashed stroke keeps its
// subpaths whole: its dashes run on along the subpath. rows gets the clip's
// rows widened by the reach, for strokePathOutline, or (1, 0) without a clip.
int nearStrokeSubpaths(VmContext* ctx, PathObj* p, PathObj** out, bool* none, float rows[2]);
