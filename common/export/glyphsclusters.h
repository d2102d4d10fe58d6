// The parsed, editable form of a glyph run's Unicode string and Indices text
// (the XPS Glyphs syntax): clusters of code points with the glyph entries
// that render them. Not guarded: one thread at a time.
#pragma once

#include <cstdint>

#include "kplrcobject.h"
#include "kplstring.h"
#include "kplvector.h"

namespace KPL {

// One glyph entry; each field may be absent. Advance and offsets as written
// (hundredths of an em).
struct CIndicesGlyph {
    bool hasIndex = false;
    uint16_t index = 0;
    bool hasAdvance = false;
    float advance = 0;
    bool hasUOffset = false;
    float uOffset = 0;
    bool hasVOffset = false;
    float vOffset = 0;
};

struct CGlyphsCluster {
    CKPLVector<uint32_t, 5> codePoints;
    CKPLVector<CIndicesGlyph, 2> glyphs;
    bool equals(const CGlyphsCluster& other, float tolerance) const;
};

class IGlyphsClusters : public virtual IRCObject {
public:
    virtual void clone(shared_ptr<IGlyphsClusters>& out) const = 0;
    // Errors 16 (an entry without index where one is needed), 2 (a cluster
    // without code points and not exactly one glyph), 19 (invalid code points).
    virtual void getUnicodeStringAndIndices(KPLString& unicodeString, KPLSysString& indices) const = 0;
    virtual void clear() = 0;
    virtual uint32_t getCount() const = 0;
    // Error 17 when the index is not below the count.
    virtual CGlyphsCluster& getCluster(uint32_t index) = 0;
    virtual void removeCluster(uint32_t index) = 0;
    // Before the cluster at index (at the end when index equals the count).
    virtual void insertCluster(uint32_t index, const CGlyphsCluster& cluster) = 0;
    virtual void appendCluster(const CGlyphsCluster& cluster) = 0;
    virtual CGlyphsCluster& appendNewCluster() = 0;
    // Error 16 for null or a negative tolerance.
    virtual bool equals(const shared_ptr<IGlyphsClusters>& other, float tolerance) const = 0;

    static void create(shared_ptr<IGlyphsClusters>& out);
    // Filled from the two strings: error 19 for invalid UTF-16, 508 for an
    // unusable cluster map (malformed cluster entries are warned about
    // and read as plain entries).
    static void create(shared_ptr<IGlyphsClusters>& out, const KPLString& unicodeString,
                       const KPLSysString& indices);
};

}  // namespace KPL
