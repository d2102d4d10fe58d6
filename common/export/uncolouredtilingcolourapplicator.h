// The uncoloured tiling colour applicator: walked over the content of an
// uncoloured tiling pattern's cell (where the null brush stands for the
// pattern's colour), it puts one solid colour brush of the given colour, at
// opacity 1, in place of every null brush it meets, and with the overprint
// option marks the fills and strokes of paths and glyph runs that received
// it as overprinting. Everything else keeps its colours.
//
// The DOM's tiling pattern brush makes one through its class factory (the
// root object, which registers the class) for every coloured copy it is
// asked for, with the creation record below, and runs it once over a deep
// copy of the cell.
//
// Errors (place "transforms\\uncolouredtilingcolourapplicator"): 16 no
// colour, no path or glyph run; 15 an abort; 99 "Internal Error: bad state
// in color applicator transform" without its colour brush. The walk's own
// errors pass through.
#pragma once

#include "domcolor.h"
#include "kplobject.h"
#include "transform.h"

namespace TulnOrvo {

class ITulnOrvo;

class IUncolouredTilingColourApplicator : public ITransform {
public:
    // The class the root object's factory makes; its creator takes the
    // factory as the root object and init takes the record (the same steps
    // as create).
    static constexpr KPL::CClassID classID{0x4F52564F, 0x5846524D, 0x55544341, 0x00000001};
    class Data : public KPL::CClassParams {
    public:
        KPL::shared_ptr<KPL::IDOMColor> colour;
        bool overprint = false;
        KPL::shared_ptr<IAbort> abort;
    };

    static KPL::shared_ptr<IUncolouredTilingColourApplicator> create(const KPL::shared_ptr<ITulnOrvo>& root,
                                                                     const KPL::shared_ptr<KPL::IDOMColor>& colour,
                                                                     bool overprint,
                                                                     const KPL::shared_ptr<IAbort>& abort);
};

}  // namespace TulnOrvo
