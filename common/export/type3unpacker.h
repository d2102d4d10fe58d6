// The Type 3 unpacker: every glyph run of a Type 3 font becomes a group (a
// transparency group when the run has an opacity mask, a blend mode other
// than Normal or an opacity below 1) holding, per glyph, the glyph
// procedure's content placed at the glyph and recoloured with the run's fill.
// A solid fill recolours the procedure's paths and runs with its colour; any
// other fill paints a rectangle per glyph through the procedure drawn in
// black as its opacity mask. A run without fill, or with a transformable
// fill and em size 0, is removed. Type 3 text inside a procedure is unpacked
// too. Recoloured procedures are kept per (procedure, colour), at most 500.
//
// Hostile content: a procedure met again while it is being recoloured (a
// glyph that draws itself, directly or through other Type 3 fonts), or
// procedures nested past the walk's nesting bound, is error 506.
//
// Threads: one walk at a time; the recoloured-procedure store has its own
// lock. Errors (place "transforms\\type3unpacker"): 15 an abort; 506 "An
// invalid Type 3 Glyph was encountered" for a procedure that paints with a
// brush other than solid, null, masked or an untiled image mask, and for
// the hostile cases above; 504 a container that cannot be made; 2 and 1
// inconsistencies; 16 empty arguments.
#pragma once

#include "transform.h"

namespace TulnOrvo {

class ITulnOrvo;

class IType3UnpackerTransform : public ITransform {
public:
    static KPL::shared_ptr<IType3UnpackerTransform> create(const KPL::shared_ptr<ITulnOrvo>& sdk,
                                                           const KPL::shared_ptr<IAbort>& abort);
};

}  // namespace TulnOrvo
