// The font processor: the OpenType fonts that glyph runs refer to merged
// (compatible fonts become one result font) and cut into subsets that hold
// only the glyphs the content uses. Fonts left alone by option (not
// embedded, restricted embedding, listed PostScript names) keep their runs.
//
// Two forms. The deferred processor keeps what it learns for its whole life,
// across every page it transforms: runs are rewritten at once to refer to
// result and subset fonts whose data is written only by finaliseFonts (the
// PDF output transforms a batch of pages, then finalises). The immediate
// processor owns a deferred one and finalises after every operation, so each
// result is complete when the call returns (the XPS output).
//
// A run whose clusters go to several fonts becomes a group of runs, one per
// stretch of clusters, placed one after the other; the group takes the run's
// transform, clip and transparency. A subset once finalised never takes
// another glyph: later clusters that need new glyphs open a new subset.
//
// Setters that change an option (and setFontsToIgnore always) drop everything
// collected so far, after writing the data of the fonts already handed to
// runs, which stay with them complete.
//
// Threads: the processor's font records are guarded by locks of their own
// (the source fonts; the result fonts, then one result font, then one
// subset), so one processor may serve several walks. The immediate processor
// takes no lock of its own.
// Errors (place "transforms\\fontprocessor"): 15 an abort; 16 an empty root
// object; 2 an inconsistency (among them a cluster of several code points
// whose glyph entry has no index, fewer placed glyphs than glyph entries);
// 17 a subset glyph past the whole font's glyph count; 504 no DOM font for
// a new subset; 99 "Internal Error: Transform uninitialized",
// "Internal Error: Uninitialized font processor result font" and
// "Internal Error: Uninitialized font processor subset font". A font the
// mergeable font model cannot read is left as it came (error 1 passes on).
#pragma once

#include "kplstring.h"
#include "kplvector.h"
#include "transform.h"

namespace TulnOrvo {

class ITulnOrvo;

class IFontProcessorDeferredTransform : public ITransform {
public:
    // Merge and subset on, nothing ignored. Error 16 without root object.
    static KPL::shared_ptr<IFontProcessorDeferredTransform> create(const KPL::shared_ptr<ITulnOrvo>& sdk,
                                                                   const KPL::shared_ptr<IAbort>& abort);

    // Writes the data of every result font and of every subset not yet
    // finalised into the DOM fonts handed to runs.
    virtual void finaliseFonts() = 0;
    virtual void setSubsetFonts(bool subset) = 0;
    virtual void setMergeFonts(bool merge) = 0;
    virtual void setIgnoreNonEmbeddedFonts(bool ignore) = 0;
    virtual void setIgnoreRestrictedFonts(bool ignore) = 0;
    // PostScript names matched whole, byte for byte.
    virtual void setFontsToIgnore(const KPL::CKPLVector<KPL::KPLSysString>& names) = 0;
    virtual bool getMergeFonts() const = 0;
    virtual bool getSubsetFonts() const = 0;
};

class IFontProcessorTransform : public ITransform {
public:
    // Error 16 without root object.
    static KPL::shared_ptr<IFontProcessorTransform> create(const KPL::shared_ptr<ITulnOrvo>& sdk,
                                                           const KPL::shared_ptr<IAbort>& abort);

    virtual void setSubsetFonts(bool subset) = 0;
    virtual void setMergeFonts(bool merge) = 0;
    virtual void setIgnoreNonEmbeddedFonts(bool ignore) = 0;
    virtual void setIgnoreRestrictedFonts(bool ignore) = 0;
    virtual void setFontsToIgnore(const KPL::CKPLVector<KPL::KPLSysString>& names) = 0;
    virtual bool getMergeFonts() const = 0;
    virtual bool getSubsetFonts() const = 0;
};

}  // namespace TulnOrvo
