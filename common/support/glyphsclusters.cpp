/*
 * Converts between a Unicode string with its matching indices string and a list of clusters that
 * pair code points with glyph entries. Parsing walks both strings side by side, reading an
 * optional "(n:m)" spec and then the glyph entries of each cluster; writing runs through the
 * clusters and rebuilds both strings. Code points are held as whole 32-bit values while a spec
 * counts UTF-16 units, so both directions count a value above 0xFFFF as two. The create function
 * that takes strings sets its result only after the parse has succeeded.
 */
#include "glyphsclusters.h"

#include <cmath>
#include <cstdlib>

#include "kplerror.h"
#include "kplnumbers.h"

namespace KPL {

namespace {

constexpr const char* kPlace = "common\\support\\glyphsclusters";
// The line an invalid Unicode string is reported at, whatever this file's layout.
constexpr int kInvalidUnicodeLine = 216;

// The difference is taken in double so that it is not rounded to float before the test. A NaN on
// either side gives false.
bool near(float a, float b, float tolerance) { return std::fabs(double(a) - double(b)) <= double(tolerance); }

class CGlyphsClusters : public IGlyphsClusters {
public:
    void clone(shared_ptr<IGlyphsClusters>& out) const override {
        shared_ptr<CGlyphsClusters> copy = makeObject<CGlyphsClusters>();
        copy->m_clusters = m_clusters;
        out = copy;
    }
    void getUnicodeStringAndIndices(KPLString& unicodeString, KPLSysString& indices) const override;
    void clear() override { m_clusters.clear(); }
    uint32_t getCount() const override { return m_clusters.size(); }
    CGlyphsCluster& getCluster(uint32_t index) override { return m_clusters[index]; }
    // An index equal to the count is refused here, although insertCluster accepts it as the
    // position after the last cluster.
    void removeCluster(uint32_t index) override {
        if (index >= m_clusters.size()) throwVectorAccessError();
        m_clusters.erase(index);
    }
    void insertCluster(uint32_t index, const CGlyphsCluster& cluster) override {
        if (index > m_clusters.size()) throwVectorAccessError();
        m_clusters.insert(index, cluster);
    }
    void appendCluster(const CGlyphsCluster& cluster) override { m_clusters.push_back(cluster); }
    CGlyphsCluster& appendNewCluster() override {
        m_clusters.push_back(CGlyphsCluster());
        return m_clusters.back();
    }
    bool equals(const shared_ptr<IGlyphsClusters>& other, float tolerance) const override {
        // Written as a negated >= so that a NaN tolerance is refused along with negative ones.
        if (!other || !(tolerance >= 0)) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        // Equal counts must be settled first, since the loop uses one index for both lists.
        if (other->getCount() != getCount()) return false;
        for (uint32_t i = 0; i < getCount(); ++i)
            if (!m_clusters[i].equals(other->getCluster(i), tolerance)) return false;
        return true;
    }

    void init(const KPLString& unicodeString, const KPLSysString& indices);

private:
    CKPLVector<CGlyphsCluster, 30> m_clusters;
};

// A glyph entry: index, advance, u and v offsets; then past the next ";".
void readGlyphEntry(const char*& p, const char* end, CIndicesGlyph& g) {
    // Each pass handles one field. A comma where a value should start means the field is empty: it
    // is consumed and the flag stays unset. For "5,,3" the first pass reads index 5 and its comma,
    // the second eats the next comma, and the third reads 3 as the u offset.
    for (int field = 0; field < 4; ++field) {
        if (p < end && *p == ',') {
            ++p;
            continue;
        }
        // At ";" or the end the remaining passes change nothing, so trailing fields may simply be
        // left out.
        if (p >= end || *p == ';') continue;
        if (field == 0) {
            char* after = nullptr;
            const long v = std::strtol(p, &after, 10);
            if (after != p && after <= end) {
                g.hasIndex = true;
                g.index = uint16_t(v);
                p = after;
            } else {
                continue;
            }
        } else {
            const char* after = nullptr;
            const double v = kplStrtod(p, &after);
            if (!after || after == p || after > end) continue;
            p = after;
            (field == 1 ? g.hasAdvance : field == 2 ? g.hasUOffset : g.hasVOffset) = true;
            (field == 1 ? g.advance : field == 2 ? g.uOffset : g.vOffset) = float(v);
        }
        // Eats the separator behind a value, so that the next pass does not take it for an empty
        // field.
        if (p < end && *p == ',') ++p;
    }
    while (p < end && *p != ';') ++p;
    // Whatever stood before the ";" has been skipped by now, so an entry consumes at least one
    // character unless p was already at the end. The loop in init relies on this to finish.
    if (p < end) ++p;
}

// "(" n [":" m] ")"; false (nothing consumed) when malformed.
bool parseClusterSpec(const char*& p, const char* end, long& n, long& m) {
    // Expects p at "(" and works on a copy, so that init can read the same text again as a plain
    // entry after a failure. "(2:3)" gives n 2 and m 3, and "(2)" leaves m at 1. A zero count is
    // malformed, while a negative n passes here and is refused by init.
    const char* q = p + 1;
    char* after = nullptr;
    n = std::strtol(q, &after, 10);
    if (after == q || n == 0) return false;
    q = after;
    m = 1;
    if (q < end && *q == ':') {
        ++q;
        m = std::strtol(q, &after, 10);
        if (after == q || m == 0) return false;
        q = after;
    }
    if (q >= end || *q != ')') return false;
    p = q + 1;
    return true;
}

// Appends to the list without clearing it, so it is meant for a new object. Each pass makes one
// cluster until both inputs are used up: "AB" with "36;37" gives two clusters of one code point
// and one glyph each.
void CGlyphsClusters::init(const KPLString& unicodeString, const KPLSysString& indices) {
    U32String text;
    if (!convertKPLStringToU32String(unicodeString, text))
        throwKPLError(KPL_ERR_INVALID_UNICODE, kPlace, kInvalidUnicodeLine);
    const char* p = indices.c_str();
    const char* end = p + indices.size();
    size_t next = 0;
    while (p < end || next < text.size()) {
        CGlyphsCluster& cluster = appendNewCluster();
        if (p >= end) {
            // The indices ran out first: each code point left gets a cluster of its own without
            // glyphs.
            cluster.codePoints.push_back(uint32_t(text[next++]));
            continue;
        }
        if (*p == '(') {
            long n = 0, m = 1;
            if (parseClusterSpec(p, end, n, m)) {
                if (n < 1) {
                    reportWarningMessage("KPL::CGlyphsClusters::init", "Bad cluster spec - unit count is less than 1");
                    throwKPLError(KPL_ERR_INVALID_GLYPHS, kPlace, __LINE__);
                }
                if (next < text.size()) {
                    long units = 0;
                    // Counts UTF-16 units but takes whole code points. With n 1 and a code point
                    // above 0xFFFF, units goes from 0 to 2 and the loop ends, so a surrogate pair
                    // is never split between clusters.
                    while (units < n) {
                        if (next >= text.size()) {
                            reportWarningMessage("KPL::CGlyphsClusters::init", "Cluster is missing unicode code points!");
                            throwKPLError(KPL_ERR_INVALID_GLYPHS, kPlace, __LINE__);
                        }
                        units += text[next] > 0xFFFF ? 2 : 1;
                        cluster.codePoints.push_back(uint32_t(text[next++]));
                    }
                } else if (m != 1) {
                    // With the text used up, a spec for one glyph is still accepted and gives a
                    // cluster without code points; more glyphs would have nothing to belong to.
                    reportWarningMessage("KPL::CGlyphsClusters::init", "XPS cluster map has multiple glyphs and no unicode");
                    throwKPLError(KPL_ERR_INVALID_GLYPHS, kPlace, __LINE__);
                }
                // Glyph entries are bounded by the text that holds them.
                for (long g = 0; g < m; ++g) {
                    // The test for g > 0 lets a spec at the very end of the indices, such as
                    // "(1:1)", still yield one entry with no field set.
                    if (g > 0 && p >= end) break;
                    CIndicesGlyph entry;
                    readGlyphEntry(p, end, entry);
                    cluster.glyphs.push_back(entry);
                }
                continue;
            }
            reportWarningMessage("KPL::CGlyphsClusters::parseClusterSpec",
                                 "Failed during cluster map spec parsing, continuing anyway!");
        }
        // The plain form maps one glyph to one code point. A malformed spec also lands here with p
        // still at its "(", and if the text has run out the cluster keeps only its glyph.
        CIndicesGlyph entry;
        readGlyphEntry(p, end, entry);
        cluster.glyphs.push_back(entry);
        if (next < text.size()) cluster.codePoints.push_back(uint32_t(text[next++]));
    }
}

void appendNumber(KPLSysString& out, float v) {
    char buf[32];
    formatFixedDecimals(double(v), buf, 3);
    out += buf;
}

void writeEntry(KPLSysString& out, const CIndicesGlyph& g, bool needIndex) {
    if (g.hasIndex) {
        char buf[12];
        formatUnsignedDecimal(g.index, buf);
        out += buf;
    } else if (needIndex) {
        throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    }
    // Three decimals are written, so an offset below 0.0005 would come out as zero. It is treated
    // as absent, which lets its comma go too.
    const bool u = g.hasUOffset && std::fabs(g.uOffset) >= 0.0005f;
    const bool v = g.hasVOffset && std::fabs(g.vOffset) >= 0.0005f;
    // A field needs the commas of the empty fields before it, so each test also covers the later
    // ones. Index 5 with only a v offset gives "5,,," followed by that offset.
    if (g.hasAdvance || u || v) {
        out += ',';
        if (g.hasAdvance) appendNumber(out, g.advance);
    }
    if (u || v) {
        out += ',';
        if (u) appendNumber(out, g.uOffset);
    }
    if (v) {
        out += ',';
        appendNumber(out, g.vOffset);
    }
}

void CGlyphsClusters::getUnicodeStringAndIndices(KPLString& unicodeString, KPLSysString& indices) const {
    unicodeString.clear();
    indices.clear();
    U32String buffer;
    bool anyText = false;
    for (uint32_t i = 0; i < m_clusters.size(); ++i) {
        const CGlyphsCluster& c = m_clusters[i];
        if (i > 0) indices += ';';
        if (c.codePoints.size() > 0) {
            anyText = true;
            // The short form without a spec stands for one UTF-16 unit. A code point above 0xFFFF
            // that has a glyph therefore takes the long form, "(2:1)". Only the short form lets a
            // glyph go without an index.
            if (c.codePoints.size() == 1 && c.glyphs.size() <= 1 && (c.codePoints[0] <= 0xFFFF || c.glyphs.empty())) {
                buffer.push_back(char32_t(c.codePoints[0]));
                if (c.glyphs.size() == 1) writeEntry(indices, c.glyphs[0], false);
                continue;
            }
            // Counted in the same units that init expects: U+0041 and U+1F600 sharing one glyph
            // give 1 + 2, written as "(3:1)".
            uint32_t units = 0;
            for (uint32_t cp : c.codePoints) {
                buffer.push_back(char32_t(cp));
                units += cp > 0xFFFF ? 2 : 1;
            }
            char head[32];
            kplSnprintf(head, sizeof head, "(%u:%d)", units, int(c.glyphs.size()));
            indices += head;
            for (uint32_t g = 0; g < c.glyphs.size(); ++g) {
                if (g > 0) indices += ';';
                writeEntry(indices, c.glyphs[g], true);
            }
        } else {
            // Without text no spec can be written, so just a single glyph can be expressed.
            if (c.glyphs.size() != 1) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
            writeEntry(indices, c.glyphs[0], true);
            // A space stands in for the missing text and keeps later clusters in step with their
            // code points; reading the strings back gives this cluster that space. If no cluster
            // has text, the buffer is dropped and the string stays empty.
            buffer.push_back(U' ');
        }
    }
    if (anyText && !convertU32StringToKPLString(buffer, unicodeString))
        throwKPLError(KPL_ERR_INVALID_UNICODE, kPlace, __LINE__);
}

}  // namespace

// The sizes are compared first so that the loops can index both sides. Presence flags must agree
// even where a value is zero, and the tolerance applies to the advance and offsets, while code
// points and glyph indices must match exactly.
bool CGlyphsCluster::equals(const CGlyphsCluster& o, float tolerance) const {
    if (codePoints.size() != o.codePoints.size() || glyphs.size() != o.glyphs.size()) return false;
    for (uint32_t i = 0; i < codePoints.size(); ++i)
        if (codePoints[i] != o.codePoints[i]) return false;
    for (uint32_t i = 0; i < glyphs.size(); ++i) {
        const CIndicesGlyph &a = glyphs[i], &b = o.glyphs[i];
        if (a.hasIndex != b.hasIndex || a.hasAdvance != b.hasAdvance || a.hasUOffset != b.hasUOffset ||
            a.hasVOffset != b.hasVOffset)
            return false;
        if (a.hasIndex && a.index != b.index) return false;
        if (a.hasAdvance && !near(a.advance, b.advance, tolerance)) return false;
        if (a.hasUOffset && !near(a.uOffset, b.uOffset, tolerance)) return false;
        if (a.hasVOffset && !near(a.vOffset, b.vOffset, tolerance)) return false;
    }
    return true;
}

void IGlyphsClusters::create(shared_ptr<IGlyphsClusters>& out) { out = makeObject<CGlyphsClusters>(); }

void IGlyphsClusters::create(shared_ptr<IGlyphsClusters>& out, const KPLString& unicodeString,
                             const KPLSysString& indices) {
    shared_ptr<CGlyphsClusters> made = makeObject<CGlyphsClusters>();
    made->init(unicodeString, indices);
    out = made;
}

}  // namespace KPL
