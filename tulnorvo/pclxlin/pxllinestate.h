// The line state of a PCL XL graphics state and the operators that set it
// (SetFillMode, SetLineCap, SetLineJoin, SetMiterLimit, SetPenWidth,
// SetLineDash), with the stroke thickness and dash scale PaintPath derives
// from it. The operators read their attributes from the list; the open-page
// check is the caller's, which owns the graphics-state stack.
#pragma once

#include <cstdint>

#include "kplvector.h"
#include "pxlattributes.h"
#include "pxlstream.h"

namespace TulnOrvo {

struct CPxlLineState {
    float penWidth = 1.0f;
    float miterLimit = 10.0f;
    int32_t lineCap = 0;   // DOM: 0 flat, 1 square, 2 round, 3 triangle
    int32_t lineJoin = 0;  // DOM: 0 miter, 1 bevel, 2 round
    bool noJoin = false;   // LineJoinStyle 3: the join follows the cap
    KPL::CKPLVector<double, 1> dashArray;
    int32_t dashOffset = 0;
};

// FillMode into a DOM fill rule (1 non-zero, 0 even-odd).
void setPxlFillMode(CPxlAttributeList& attributes, CPxlStream& stream, int32_t& fillRule);
void setPxlLineCap(CPxlAttributeList& attributes, CPxlStream& stream, CPxlLineState& state);
void setPxlLineJoin(CPxlAttributeList& attributes, CPxlStream& stream, CPxlLineState& state);
void setPxlMiterLimit(CPxlAttributeList& attributes, CPxlStream& stream, CPxlLineState& state);
void setPxlPenWidth(CPxlAttributeList& attributes, CPxlStream& stream, CPxlLineState& state);
void setPxlLineDash(CPxlAttributeList& attributes, CPxlStream& stream, CPxlLineState& state);
// While noJoin is set the join follows the cap.
void recalculateForNoJoin(CPxlStream& stream, CPxlLineState& state);

// The stroke of a pen width: widths below 1 stroke with thickness 1 (0 for
// exactly 0) and scale dashes by 1; others stroke with the width and scale
// dashes by it. Dash lengths and offset come out divided by that scale.
struct CPxlStroke {
    double thickness = 1;
    double dashOffset = 0;
    KPL::CKPLVector<double, 1> dashArray;
};
CPxlStroke pxlStrokeOf(const CPxlLineState& state);

}  // namespace TulnOrvo
