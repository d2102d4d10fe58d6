// The notdef processor: glyph runs stop referring to glyph 0 (".notdef") of
// OpenType fonts while the page keeps what it shows. For every font whose
// glyph 0 draws something and that some run reaches through glyph 0 (an
// explicit index 0, or a character the font's cmap does not map), a copy of
// the font with one more glyph (a clone of glyph 0) is made, and every run
// in that font moves to the copy, its glyph-0 uses rewritten to the clone.
//
// Each page is walked twice: a collecting pass that finds the fonts, then a
// rewriting pass over the copies. Copies live as long as the processor and
// serve later pages; fonts that need none are looked at again on the next
// page.
//
// Threads: one walk at a time (the two passes share one flag); the font
// records have a lock of their own. Errors (place
// "transforms\\notdefprocessor"): 16 an empty root session, page, node or
// font; 15 an abort; 2 inconsistencies (no font library, a page content that
// is no fixed page); 99 "Failed to get replacement font" for a font the
// rewriting pass meets that the collecting pass did not, 99 "Failed to remap
// notdef!" when glyph 0 cannot be cloned. A font whose glyph 0 cannot be
// read (error 2402) gets no copy.
#pragma once

#include "transform.h"

namespace TulnOrvo {

class ITulnOrvo;

class INotdefProcessorTransform : public ITransform {
public:
    static KPL::shared_ptr<INotdefProcessorTransform> create(const KPL::shared_ptr<ITulnOrvo>& sdk,
                                                             const KPL::shared_ptr<IAbort>& abort);
};

}  // namespace TulnOrvo
