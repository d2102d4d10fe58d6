// The TrueType table package: generated tables over the source package, the
// glyph collection of TrueType sources and the TrueType font writer.
#include <algorithm>
#include <cstring>

#include <cmath>

#include "dompath.h"
#include "domstroker.h"
#include "domfonttruetype.h"
#include "fontlibrary.h"
#include "kplerror.h"

namespace KPL {

namespace {

// Plays two parts: as an end argument it means up to the end of the table, and as a return value
// it means failure. Callers must therefore compare a result with kAll before using it as a byte
// count.
constexpr uint32_t kAll = 0xFFFFFFFF;
constexpr uint32_t kHeadTag = Font::makeTag("head");

// Rounds up to a multiple of four, so 10 gives 12 and 12 stays 12. The sum is formed in 64 bits so
// that adding 3 cannot wrap before the low bits are masked off.
uint32_t roundUp4(uint64_t n) { return uint32_t((n + 3) & ~uint64_t(3)); }

// The format must hold exactly one %s, which receives the printable tag name. The temporary string
// behind c_str() lives until the call returns.
void warnTag(const char* fn, const char* format, uint32_t tag) {
    reportWarning(fn, format, Font::tagName(tag).c_str());
}

uint16_t be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
    // The shift runs 24, 16, 8, 0, so the most significant byte goes first, matching be32.
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}

// The byte range [start, start + count) of a table of that length and the
// zero padding after it; false when the range leaves the table and its padding.
bool rangeOf(uint32_t length, bool pad, uint32_t start, uint32_t end, uint32_t& count, uint32_t& padding) {
    padding = pad ? roundUp4(length) - length : 0;
    // Signed 64-bit arithmetic lets a start beyond the end show up as a negative n, which the last
    // test rejects, instead of wrapping to a huge count.
    int64_t n;
    if (end == kAll) {
        n = int64_t(length) - int64_t(start);
    } else {
        n = int64_t(end) - int64_t(start);
        if (n <= int64_t(length)) {
            // The request is no longer than the table itself, so it asks for no padding, even when
            // pad is set.
            padding = 0;
        } else if (n > int64_t(length) + padding) {
            return false;
        } else {
            // The part of the request beyond the table length becomes padding, and n shrinks to
            // the real bytes so that nothing is read past the table.
            padding = uint32_t(n - length);
            n = length;
        }
    }
    if (n < 0 || uint64_t(start) + uint64_t(n) > length) return false;
    count = uint32_t(n);
    return true;
}

}  // namespace

// --- OpenTypeTable -------------------------------------------------------------

OpenTypeTable::OpenTypeTable(std::unique_ptr<Font::TTTable> table) : m_table(std::move(table)) {
    m_record.tag = m_table->getTag();
    m_record.checkSum = m_table->getChecksum();
    const int32_t size = m_table->getSize();
    // A negative size is recorded as an empty table rather than being converted to a huge unsigned
    // length.
    m_record.length = size > 0 ? uint32_t(size) : 0;
}

// Returns the number of bytes stored, padding included, or kAll. The tag serves just for the
// warnings here, since the table is already fixed by the owner. A null buffer fails even for an
// empty range.
uint32_t OpenTypeTable::TableOutput::copyTableFromPos(uint8_t* buffer, uint32_t bufferSize, uint32_t tag, bool pad,
                                                       uint32_t start, uint32_t end) {
    static const char* fn = "KPL::OpenTypeTable::TableOutput::copyTableFromPos";
    const COpenTypeFontPackage::TableRecord& rec = m_owner->m_record;
    uint32_t count = 0, padding = 0;
    if (!rangeOf(rec.length, pad, start, end, count, padding)) {
        warnTag(fn, "Requested table copy size was greater than table size, signature was %s\n", tag);
        return kAll;
    }
    // The sum is widened to 64 bits so that count plus padding cannot wrap and slip under
    // bufferSize.
    if (!buffer || uint64_t(count) + padding > bufferSize) {
        warnTag(fn, "Buffer size for font table too small, signature was %s\n", tag);
        return kAll;
    }
    const uint8_t* bytes = m_owner->m_table->pack(0);
    // Missing packed bytes are an error when there is something to copy; an empty range may still
    // succeed and return 0.
    if (!bytes && count) return kAll;
    if (count) std::memcpy(buffer, bytes + start, count);
    if (padding) std::memset(buffer + count, 0, padding);
    return count + padding;
}

// Stream counterpart of copyTableFromPos with the same range rules and return value. A failed
// write can leave part of the table in the stream, because bytes and padding go out in two
// separate writes.
uint32_t OpenTypeTable::TableOutput::writeTableFromPos(const shared_ptr<IOutputStream>& stream, uint32_t tag, bool pad,
                                                        uint32_t start, uint32_t end) {
    static const char* fn = "KPL::OpenTypeTable::TableOutput::writeTableFromPos";
    const COpenTypeFontPackage::TableRecord& rec = m_owner->m_record;
    uint32_t count = 0, padding = 0;
    if (!rangeOf(rec.length, pad, start, end, count, padding)) {
        warnTag(fn, "Requested table write size was greater than table size, signature was %s\n", tag);
        return kAll;
    }
    const uint8_t* bytes = m_owner->m_table->pack(0);
    // Four zeros are enough, since rangeOf yields at most three bytes of padding.
    static const uint8_t zeros[4] = {};
    if (!stream || (count && (!bytes || !stream->completeWrite(bytes + start, count))) ||
        (padding && !stream->completeWrite(zeros, padding))) {
        warnTag(fn, "Could not write font table, signature was %s\n", tag);
        return kAll;
    }
    return count + padding;
}

// --- OpenTypeTableContainer ------------------------------------------------------

bool OpenTypeTableContainer::add(std::unique_ptr<Font::TTTable> table) {
    if (!table) return false;
    // The tag has to be read before the pointer is moved into the new OpenTypeTable.
    const uint32_t tag = table->getTag();
    if (m_tables.count(tag)) return true;
    m_tables.emplace(tag, std::make_unique<OpenTypeTable>(std::move(table)));
    return true;
}

// The container keeps ownership of the returned table; null means that no generated table has this
// tag.
OpenTypeTable* OpenTypeTableContainer::find(uint32_t tag) const {
    auto it = m_tables.find(tag);
    return it == m_tables.end() ? nullptr : it->second.get();
}

uint32_t OpenTypeTableContainer::TableOutput::copyTableFromPos(uint8_t* buffer, uint32_t bufferSize, uint32_t tag,
                                                                bool pad, uint32_t start, uint32_t end) {
    OpenTypeTable* table = m_owner->find(tag);
    // A tag that is not in the container fails without a warning; the warning below covers
    // failures inside a table that was found.
    if (!table) return kAll;
    const uint32_t n = table->output().copyTableFromPos(buffer, bufferSize, tag, pad, start, end);
    if (n == kAll)
        reportWarningMessage("KPL::OpenTypeTableContainer::TableOutput::copyTableFromPos",
                             "OpenTypeTables::copyTableFromPos: Could not write font to stream\n");
    return n;
}

uint32_t OpenTypeTableContainer::TableOutput::writeTableFromPos(const shared_ptr<IOutputStream>& stream, uint32_t tag,
                                                                 bool pad, uint32_t start, uint32_t end) {
    OpenTypeTable* table = m_owner->find(tag);
    if (!table) return kAll;
    const uint32_t n = table->output().writeTableFromPos(stream, tag, pad, start, end);
    if (n == kAll)
        reportWarningMessage("KPL::OpenTypeTableContainer::TableOutput::writeTableFromPos",
                             "OpenTypeTables::writeTableFromPos: Could not write font to stream\n");
    return n;
}

// --- CCustomisableOpenTypeFontPackage -----------------------------------------------

const COpenTypeFontPackage::TableRecord* CCustomisableOpenTypeFontPackage::findTableRecord(uint32_t tag) const {
    if (OpenTypeTable* table = m_container.find(tag)) return &table->record();
    return m_source ? m_source->getTableEntry(tag) : nullptr;
}

uint32_t CCustomisableOpenTypeFontPackage::TableOutput::copyTableFromPos(uint8_t* buffer, uint32_t bufferSize,
                                                                          uint32_t tag, bool pad, uint32_t start,
                                                                          uint32_t end) {
    // The source package has to be valid even when the requested table is a generated one.
    if (!m_owner->isSourceValid()) return kAll;
    if (m_owner->m_container.has(tag))
        return m_owner->m_container.output().copyTableFromPos(buffer, bufferSize, tag, pad, start, end);
    if (!m_owner->m_source->hasTable(tag)) return kAll;
    return m_owner->m_source->output().copyTableFromPos(buffer, bufferSize, tag, pad, start, end);
}

uint32_t CCustomisableOpenTypeFontPackage::TableOutput::writeTableFromPos(const shared_ptr<IOutputStream>& stream,
                                                                           uint32_t tag, bool pad, uint32_t start,
                                                                           uint32_t end) {
    if (!m_owner->isSourceValid()) return kAll;
    if (m_owner->m_container.has(tag))
        return m_owner->m_container.output().writeTableFromPos(stream, tag, pad, start, end);
    if (!m_owner->m_source->hasTable(tag)) return kAll;
    return m_owner->m_source->output().writeTableFromPos(stream, tag, pad, start, end);
}

// --- TrueTypeGlyphCollection ---------------------------------------------------------

bool TrueTypeGlyphCollection::fail(const char* message, const char* fn) {
    reportWarningMessage(fn ? fn : "KPL::TrueTypeGlyphCollection::collectGlyphsFromTrueTypeFont", message);
    m_records.clear();
    m_metrics.clear();
    m_error = true;
    m_glyphs.clear();
    m_glyf.clear();
    m_total = 0;
    return false;
}

// Copies the glyf table into m_glyf and records one entry per glyph that points into this copy,
// optionally cutting out the instructions of simple glyphs in place. m_glyf must not be resized
// afterwards, or the entries would dangle. A second call after success does nothing, even with a
// different stripInstructions.
bool TrueTypeGlyphCollection::collectGlyphsFromTrueTypeFont(CCustomisableOpenTypeFontPackage& package,
                                                            bool stripInstructions) {
    if (m_error) return false;
    if (m_collected) return true;
    const shared_ptr<COpenTypeFontPackage>& source = package.sourcePackage();
    if (!package.isSourceValid()) return fail("CFontTrueTypeGlyphAccessor: font package is not valid\n");
    uint32_t count = 0;
    if (!glyphCountOf(package, count)) return fail("CFontTrueTypeGlyphAccessor: Could not load maxp table\n");
    (void)source;

    // Loads a whole table through the package output, so generated tables take precedence. With
    // rounded set, the vector also holds the zero padding up to a multiple of four. A missing,
    // empty or incompletely copied table gives false.
    auto copy = [&](uint32_t tag, bool rounded, std::vector<uint8_t>& out) {
        const COpenTypeFontPackage::TableRecord* rec = package.findTableRecord(tag);
        if (!rec) return false;
        const uint32_t size = rounded ? roundUp4(rec->length) : rec->length;
        out.assign(size, 0);
        if (size == 0) return false;
        return package.output().copyTableFromPos(out.data(), size, tag, rounded, 0, kAll) == size;
    };
    std::vector<uint8_t> head;
    // The fixed offsets read below, 12 for the magic number and 50 for the loca format, lie inside
    // the 54 bytes demanded here.
    if (!copy(kHeadTag, false, head) || head.size() < 54)
        return fail("CFontTrueTypeGlyphAccessor: Could not load head table\n");
    if (be32(head.data() + 12) != Font::TTHeadTable::kMagic)
        return fail(
            "CFontTrueTypeGlyphAccessor: Opentype font glyphs session: opentype head table is not valid\n");
    // Just the value 1 selects 32-bit offsets; other values are read as the short form.
    const bool longOffsets = int16_t(be16(head.data() + 50)) == 1;
    std::vector<uint8_t> loca;
    if (!copy(Font::makeTag("loca"), true, loca)) return fail("CFontTrueTypeGlyphAccessor: Could not load loca table\n");
    if (!copy(Font::makeTag("glyf"), true, m_glyf)) return fail("CFontTrueTypeGlyphAccessor: Could not load glyf table\n");
    // The loca copy must hold count + 1 offsets.
    if (uint64_t(count + 1) * (longOffsets ? 4 : 2) > loca.size())
        return fail("CFontTrueTypeGlyphAccessor: Could not load loca table\n");
    // Short entries store half the byte offset, so a stored 18 means byte 36; long entries store
    // the byte offset itself. The size test above makes the read at i + 1 valid for the last
    // glyph.
    auto offset = [&](uint32_t i) -> uint64_t {
        return longOffsets ? be32(loca.data() + 4 * i) : uint64_t(be16(loca.data() + 2 * i)) * 2;
    };
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t start = offset(i), next = offset(i + 1);
        // Equal offsets mark a glyph without an outline, and a decreasing pair is treated the same
        // way. The glyph still gets an entry, with default contents.
        if (next <= start) {
            m_glyphs[uint16_t(i)] = Entry{};
            continue;
        }
        // Since start is below next here, checking next alone keeps both ends inside m_glyf. The
        // second limit is needed because Entry stores the length as a signed 32-bit value.
        if (next > m_glyf.size() || next - start > uint64_t(INT32_MAX))
            return fail("CFontTrueTypeGlyphAccessor: Could not load glyf table\n");
        uint8_t* glyph = m_glyf.data() + start;
        uint32_t length = uint32_t(next - start);
        const int16_t contours = length > 2 ? int16_t(be16(glyph)) : 0;
        // Composite glyphs have a negative contour count and are left as they are. In a simple
        // glyph, a 10-byte header and two bytes per contour come before the instruction length, so
        // two contours put that field at byte 14 and the instructions at byte 16.
        if (stripInstructions && contours > 0) {
            const uint64_t field = 10 + 2 * uint64_t(contours);
            if (field + 2 <= length) {
                const uint32_t n = be16(glyph + field);
                put16(glyph + field, 0);
                const uint64_t after = field + 2 + n;
                if (n != 0 && after <= length) {
                    // A length that, rounded up, would leave the glyph's extent cannot be written.
                    const uint32_t stripped = roundUp4(length - n);
                    if (stripped > length) return fail("CFontTrueTypeGlyphAccessor: Could not load glyf table\n");
                    // Closes the gap left by the instructions. With length 40, field 14 and n 6,
                    // the 18 bytes from 22 move down to 16, the last 6 bytes are zeroed and the
                    // length becomes 34 rounded up to 36. The regions can overlap, hence memmove,
                    // and the zeroing keeps stale bytes out of the rounded tail.
                    std::memmove(glyph + field + 2, glyph + after, size_t(length - after));
                    std::memset(glyph + length - n, 0, n);
                    length = stripped;
                }
            }
        }
        m_glyphs[uint16_t(i)] = Entry{glyph, int32_t(length)};
        // The total counts rounded lengths because generateGlyfsTable places glyphs on four-byte
        // boundaries and demands an exact match with this sum.
        m_total += roundUp4(length);
    }
    m_collected = true;
    return true;
}

// Reads the count from the maxp table of the source package, not from a generated one. The source
// pointer is dereferenced unchecked, so callers test isSourceValid first. On false, count is
// unchanged.
bool TrueTypeGlyphCollection::glyphCountOf(CCustomisableOpenTypeFontPackage& package, uint32_t& count) {
    std::unique_ptr<Font::TTTable> table = package.sourcePackage()->makeTable(Font::kKindMaxp, false, 0);
    auto* maxp = dynamic_cast<Font::TTMaxpTable*>(table.get());
    if (!maxp) return false;
    count = maxp->numGlyphs;
    return true;
}

// Width and height are distances between extreme points, so a first point gives a box of size zero
// that must no longer count as empty. Adding (4, 50) to such a box at (10, 20) gives x 4, y 20,
// width 6 and height 30.
void TrueTypeGlyphCollection::Box::add(int32_t px, int32_t py) {
    if (isEmpty()) {
        x = px, y = py, width = 0, height = 0;
        return;
    }
    // The far edges must be computed before x and y move, as they are derived from the old origin.
    const int32_t x1 = std::max(x + width, px), y1 = std::max(y + height, py);
    x = std::min(x, px), y = std::min(y, py);
    width = x1 - x, height = y1 - y;
}

// Adding two opposite corners is enough to cover the other box; an empty one contributes nothing
// and must not pull in its placeholder coordinates.
void TrueTypeGlyphCollection::Box::unite(const Box& o) {
    if (o.isEmpty()) return;
    add(o.x, o.y);
    add(o.x + o.width, o.y + o.height);
}

namespace {

constexpr const char* kCFFFn = "KPL::TrueTypeGlyphCollection::collectGlyphsFromCFFFont";
constexpr const char* kCharStringsFn = "KPL::TrueTypeGlyphCollection::collectGlyphsFromCFFCharStringsTable";

// Em units onto the 1024 grid, halves away from zero below it.
int64_t toGrid(double v) {
    const double s = 1024.0 * v;
    return int64_t(s >= 0 ? std::floor(s + 0.5) : std::floor(s - 0.5));
}

bool fitsInt16(int64_t v) { return v >= -32768 && v <= 32767; }

}  // namespace

// Builds TrueType glyph records from CFF outlines in three dependent steps: glyph count, metrics,
// outlines. The metrics array is sized by the count, and the outline step overwrites side bearings
// in it, so the order matters. A failure in any step goes through fail and discards the partial
// result.
bool TrueTypeGlyphCollection::collectGlyphsFromCFFFont(CCustomisableOpenTypeFontPackage& package,
                                                       const shared_ptr<IDOMFontSource>& fontSource,
                                                       IKPLClassFactory* factory) {
    if (m_error) return false;
    if (m_collected) return true;
    if (!package.isSourceValid() || !glyphCountOf(package, m_count))
        return fail("Could not get glyph count\n", kCFFFn);
    shared_ptr<IFontLibrary> library;
    // A missing font source or factory leaves library null and ends in the same failure as an
    // unsuccessful create.
    if (package.isSourceValid() && fontSource && factory) library = IFontLibrary::create(factory);
    if (!library) {
        reportWarningMessage("KPL::TrueTypeGlyphCollection::getFontLibrary", "Cast failed!?");
        return fail("Could not get Font Library\n", kCFFFn);
    }
    if (!collectFontMetrics(*library, fontSource, true)) return fail("Could not get CFF font metrics\n", kCFFFn);
    if (!collectGlyphsFromCFFCharStringsTable(*library, fontSource, factory))
        return fail("Could not get glyphs from CFF font\n", kCFFFn);
    m_collected = true;
    return true;
}

bool TrueTypeGlyphCollection::collectFontMetrics(IFontLibrary& library, const shared_ptr<IDOMFontSource>& fontSource,
                                                 bool scaleTo1024) {
    const uint32_t fontUnits = library.getUnitsPerEm(fontSource, 0);
    // Zero units per em would make the ratio below a division by zero.
    if (fontUnits == 0) return false;
    m_unitsPerEm = scaleTo1024 ? 1024 : int32_t(fontUnits);
    RectTmpl<int32_t> box;
    library.getFontBBox(box, fontSource, 0);
    // toGrid multiplies by 1024. When scaling, the ratio first turns font units into em fractions,
    // so 500 in a 1000-unit font becomes 0.5 and then 512. Otherwise 1/1024 cancels that factor
    // and the values stay in font units.
    const double ratio = scaleTo1024 ? 1.0 / double(fontUnits) : 1.0 / 1024.0;
    m_box = Box{};
    if (box.width >= 0 && box.height >= 0) {
        m_box.x = int32_t(toGrid(box.x * ratio));
        m_box.y = int32_t(toGrid(box.y * ratio));
        // The far edge is converted as a position and the origin subtracted, so x plus width lands
        // exactly on the converted edge instead of adding up two roundings.
        m_box.width = int32_t(toGrid((box.x + box.width) * ratio)) - m_box.x;
        m_box.height = int32_t(toGrid((box.y + box.height) * ratio)) - m_box.y;
    }
    m_metrics.assign(m_count, Metric{});
    for (uint32_t g = 0; g < m_count; ++g) {
        IDOMGlyph::Data record;
        library.getGlyphMetrics(fontSource, 0, uint16_t(g), record);
        // The library's advance is scaled as a fraction of the em: 0.6 on a 1024 em gives 614.4,
        // stored as 614.
        const double advance = double(m_unitsPerEm) * record.advance;
        const double lsb = record.bounds.isEmpty() ? 0.0 : double(m_unitsPerEm) * record.bounds.x;
        // Clamping comes before the cast because converting an out-of-range double to a 16-bit
        // integer is undefined. The side bearing set below is provisional: convertGlyph replaces
        // it for glyphs that have contours.
        m_metrics[g].advance = int16_t(std::clamp(std::trunc(advance), -32768.0, 32767.0));
        m_metrics[g].lsb = int16_t(std::clamp(std::trunc(lsb), -32768.0, 32767.0));
    }
    return true;
}

// Converts the glyphs one by one and gives up at the first that fails, leaving the cleanup to the
// caller. Afterwards the font box is rebuilt from the finished records, since the converted
// outlines may differ from the box the library reported.
bool TrueTypeGlyphCollection::collectGlyphsFromCFFCharStringsTable(IFontLibrary& library,
                                                                   const shared_ptr<IDOMFontSource>& fontSource,
                                                                   IKPLClassFactory* factory) {
    Box all;
    for (uint32_t g = 0; g < m_count; ++g) {
        try {
            shared_ptr<IDOMPathNode> path;
            library.getGlyphOutline(path, fontSource, 0, uint16_t(g));
            if (!path) {
                reportWarningMessage(kCharStringsFn, "Could not get path for glyph outline from glyph!");
                return false;
            }
            // The library's node is shared: convert a local reference to its geometry.
            shared_ptr<IDOMPathGeometry> geometry = path->getGeometry();
            if (!geometry) {
                reportWarningMessage(kCharStringsFn, "Could not get geometry for glyph outline!");
                return false;
            }
            if (!convertCubicSegmentsToQuadratic(factory, geometry) || !geometry) {
                reportWarningMessage(kCharStringsFn, "Could not convert cubic path segments to quads!");
                return false;
            }
            if (!convertGlyph(uint16_t(g), geometry)) return false;
        } catch (const IKPLError& e) {
            // Panic errors must reach the caller; other library errors just count as a failed
            // glyph.
            if (isPanic(e)) throw;
            return false;
        }
    }
    for (const auto& [g, entry] : m_glyphs) {
        (void)g;
        if (entry.length >= 10) {
            const uint8_t* p = entry.data;
            // Reads the box back from the record's header: bytes 0 and 1 are the contour count,
            // followed by xMin, yMin, xMax and yMax as written by convertGlyph.
            const int16_t x0 = int16_t(be16(p + 2)), y0 = int16_t(be16(p + 4)), x1 = int16_t(be16(p + 6)),
                          y1 = int16_t(be16(p + 8));
            // A record with no contours and a zero box is skipped, as it would otherwise stretch
            // the font box to the origin.
            if (be16(p) != 0 || x0 || y0 || x1 || y1) {
                Box b;
                b.add(x0, y0);
                b.add(x1, y1);
                all.unite(b);
            }
        }
    }
    // If no glyph contributed, the box from collectFontMetrics stays in place.
    if (!all.isEmpty()) m_box = all;
    return true;
}

// Flattens the figures into one point list with contour end indices, checks the format's limits,
// then encodes an uncompressed simple glyph. The geometry must already be free of cubic segments,
// because other types than lines and quadratics are refused.
bool TrueTypeGlyphCollection::convertGlyph(uint16_t glyph, const shared_ptr<IDOMPathGeometry>& geometry) {
    struct Point {
        int64_t x, y;
        bool on;
    };
    if (geometry->getNumFigures() == 0) {
        // A glyph without figures gets an entry but no bytes, so its loca offsets will be equal.
        m_glyphs[glyph] = Entry{};
        return true;
    }
    std::vector<Point> points;
    std::vector<uint32_t> ends;
    const DOMFigureVector figures = geometry->getFigures();
    for (const shared_ptr<IDOMPathFigure>& figure : figures) {
        if (!figure) {
            reportWarningMessage(kCharStringsFn, "Failed to retrieve figure that I was assured would be there!");
            return false;
        }
        const DOMSegmentVector& segments = figure->getSegments();
        if (segments.empty()) {
            reportWarningMessage(kCharStringsFn, "Empty!");
            continue;
        }
        const PointTmpl<double>& start = figure->getStartPoint();
        // The start point is not part of the segments' own point lists, so it is added here as the
        // contour's first on-curve point.
        points.push_back({toGrid(start.x), toGrid(start.y), true});
        for (const shared_ptr<IDOMPathSegment>& segment : segments) {
            if (!segment) {
                reportWarningMessage(kCharStringsFn, "Failed to retrieve segment that I was assured would be there!");
                return false;
            }
            if (auto* line = dynamic_cast<IDOMPolyLineSegment*>(segment.get())) {
                for (const auto& p : line->getPoints()) points.push_back({toGrid(p.x), toGrid(p.y), true});
            } else if (auto* quad = dynamic_cast<IDOMPolyQuadraticBezierSegment*>(segment.get())) {
                // Quadratic points come in pairs of control point and end point, so the flag
                // alternates off, on, off, on and restarts for each segment.
                bool on = false;
                for (const auto& p : quad->getPoints()) {
                    points.push_back({toGrid(p.x), toGrid(p.y), on});
                    on = !on;
                }
            } else {
                reportWarningMessage(kCharStringsFn, "Unsupported segment for converting to truetype!");
                return false;
            }
            // Stops gathering early on an oversized outline; the breaks out of both loops lead to
            // the limit test below, which rejects the glyph.
            if (points.size() > 65535) break;
        }
        // Stores the index of the contour's last point, not a count: two contours of three points
        // each give 2 and 5.
        ends.push_back(uint32_t(points.size() - 1));
        if (points.size() > 65535 || ends.size() > 32767) break;
    }
    // A TrueType glyph holds at most 65535 points and 32767 contours, and 16-bit deltas.
    if (points.size() > 65535 || ends.size() > 32767) {
        reportWarningMessage(kCharStringsFn, "Glyph outline too large for a TrueType glyph");
        return false;
    }
    Box box;
    int64_t px = 0, py = 0;
    for (const Point& p : points) {
        // Both the position and the step from the previous point must fit. Positions go into the
        // header box, while steps go into the coordinate arrays: -20000 and 20000 fit by
        // themselves, but the step of 40000 between them does not. The first step is measured from
        // the origin.
        if (!fitsInt16(p.x - px) || !fitsInt16(p.y - py) || !fitsInt16(p.x) || !fitsInt16(p.y)) {
            reportWarningMessage(kCharStringsFn, "Glyph coordinates out of range for a TrueType glyph");
            return false;
        }
        px = p.x, py = p.y;
        // Control points are left out, so the box spans the on-curve points alone.
        if (p.on) box.add(int32_t(p.x), int32_t(p.y));
    }
    std::vector<uint8_t> out;
    // This is the exact size when there are contours: 10 header bytes, 2 for the instruction
    // length, 2 per contour, and per point one flag byte plus two 2-byte deltas. One contour with
    // four points takes 34 bytes.
    out.reserve(12 + 2 * ends.size() + 5 * points.size());
    auto u16 = [&](int64_t v) {
        out.push_back(uint8_t((uint16_t(v) >> 8) & 0xFF));
        out.push_back(uint8_t(uint16_t(v) & 0xFF));
    };
    u16(int64_t(ends.size()));
    if (box.isEmpty()) {
        u16(0), u16(0), u16(0), u16(0);
    } else {
        u16(box.x), u16(box.y), u16(box.x + box.width), u16(box.y + box.height);
    }
    if (!ends.empty()) {
        for (uint32_t e : ends) u16(e);
        // The instruction length is zero; no instructions are generated for converted glyphs.
        u16(0);
        // The flags carry nothing but the on-curve bit. With no short or repeat bits set, a reader
        // expects one flag per point and two bytes per delta, which is what the next loops write.
        for (const Point& p : points) out.push_back(p.on ? 0x01 : 0x00);
        px = 0;
        // Steps are relative to the previous point, so px has to be updated after the write and
        // reset before each axis pass.
        for (const Point& p : points) u16(p.x - px), px = p.x;
        py = 0;
        for (const Point& p : points) u16(p.y - py), py = p.y;
        // Keeps the side bearing in hmtx equal to the xMin just written into the glyph header.
        if (glyph < m_metrics.size()) m_metrics[glyph].lsb = int16_t(box.isEmpty() ? 0 : box.x);
    } else {
        u16(0);
    }
    auto record = std::make_unique<uint8_t[]>(out.size());
    std::memcpy(record.get(), out.data(), out.size());
    // The entry borrows the heap block, whose address stays the same when the unique_ptr moves
    // into m_records and when that vector grows.
    m_glyphs[glyph] = Entry{record.get(), int32_t(out.size())};
    m_records.push_back(std::move(record));
    m_total += roundUp4(out.size());
    m_maxPoints = std::max(m_maxPoints, int32_t(points.size()));
    m_maxContours = std::max(m_maxContours, int32_t(ends.size()));
    return true;
}

// Packs the glyphs one after another on four-byte boundaries. The iteration order of m_glyphs must
// be ascending glyph index, because addGeneratedTables computes the loca offsets in that order.
// Returns null when there is no outline data at all, or more than a signed 32-bit size can hold.
std::unique_ptr<Font::TTBlobTable> TrueTypeGlyphCollection::generateGlyfsTable() const {
    if (m_total <= 0 || m_total > INT32_MAX) return nullptr;
    auto table = std::make_unique<Font::TTBlobTable>(Font::makeTag("glyf"), uint32_t(m_total));
    uint8_t* data = table->data();
    uint64_t placed = 0;
    for (const auto& [g, entry] : m_glyphs) {
        (void)g;
        if (entry.length <= 0) continue;
        const uint32_t padded = roundUp4(uint32_t(entry.length));
        if (placed + padded > uint64_t(m_total)) {
            // Adding the size that did not fit pushes placed beyond m_total, so the comparison
            // after the loop reports the mismatch.
            placed += padded;
            break;
        }
        std::memcpy(data + placed, entry.data, size_t(entry.length));
        placed += padded;
    }
    if (placed != uint64_t(m_total)) {
        reportWarningMessage("KPL::TrueTypeGlyphCollection::generateGlyfsTable",
                             "glyf table size mismatch while generating table\n");
        return nullptr;
    }
    return table;
}

// --- CTrueTypeFontTablePackage ---------------------------------------------------------

bool CTrueTypeFontTablePackage::init(int32_t type, const shared_ptr<COpenTypeFontPackage>& sourcePackage) {
    int32_t mode;
    switch (type) {
        case 1:
        case 3:
            mode = kModeTrueType;
            break;
        case 2:
            mode = kModeCFF;
            break;
        default:
            reportWarningMessage("KPL::CTrueTypeFontTablePackage::init", "Unknown OpenType font type\n");
            return false;
    }
    m_mode = mode;
    m_source = sourcePackage;
    return true;
}

// In TrueType mode this fills the glyph collection and adds no tables. In CFF mode it also
// generates the replacement tables, and stripInstructions has no effect there.
bool CTrueTypeFontTablePackage::collectGlyphs(bool stripInstructions) {
    static const char* fn = "KPL::CTrueTypeFontTablePackage::collectGlyphs";
    if (m_glyphs.isCollected()) return true;
    switch (m_mode) {
        case kModeTrueType:
            if (!m_glyphs.collectGlyphsFromTrueTypeFont(*this, stripInstructions)) {
                reportWarningMessage(fn, "Could not collect TrueType glyphs\n");
                return false;
            }
            return true;
        case kModeCFF:
            if (!m_glyphs.collectGlyphsFromCFFFont(*this, m_fontSource, m_factory)) {
                reportWarningMessage(fn, "Could not collect CFF glyphs\n");
                return false;
            }
            return addGeneratedTables();
        default:
            reportWarningMessage(fn, "Uknown font mode\n");
            return false;
    }
}

// Adds the tables that a TrueType font needs in place of the CFF outlines. Each is filled in
// completely before addTable, because its record freezes checksum and length at that point. head
// and hhea start from the source font's tables so that fields not set here carry over.
bool CTrueTypeFontTablePackage::addGeneratedTables() {
    static const char* fn = "KPL::CTrueTypeFontTablePackage::collectGlyphs";
    const uint32_t n = uint32_t(m_glyphs.glyphCount());
    auto failWith = [&](const char* message) {
        reportWarningMessage(fn, message);
        return false;
    };
    auto maxp = std::make_unique<Font::TTMaxpTable>();
    maxp->version = Font::TTMaxpTable::kVersion10;
    maxp->numGlyphs = uint16_t(n);
    maxp->maxPoints = uint16_t(m_glyphs.maxPoints());
    maxp->maxContours = uint16_t(m_glyphs.maxContours());
    maxp->maxZones = 1;
    maxp->setValid();
    if (!addTable(std::move(maxp))) return failWith("Could not generate OpenType MAXP table\n");

    std::unique_ptr<Font::TTTable> headTable = m_source->makeTable(Font::kKindHead, false, 0);
    auto* head = dynamic_cast<Font::TTHeadTable*>(headTable.get());
    if (!head) return failWith("Could not generate OpenType head table\n");
    const TrueTypeGlyphCollection::Box& box = m_glyphs.fontBox();
    // Announces 32-bit loca offsets and must agree with the format argument given to the loca
    // table below.
    head->indexToLocFormat = 1;
    head->unitsPerEm = uint16_t(m_glyphs.unitsPerEm());
    head->xMin = int16_t(box.x);
    head->yMin = int16_t(box.y);
    head->xMax = int16_t(box.x + box.width);
    head->yMax = int16_t(box.y + box.height);
    // The table's checksum has to be taken with this field at zero. The real value depends on the
    // whole font and is filled in by writeCFFFontAsTT.
    head->checkSumAdjustment = 0;
    if (!addTable(std::move(headTable))) return failWith("Could not generate OpenType head table\n");

    std::unique_ptr<Font::TTTable> hheaTable = m_source->makeTable(Font::kKindHhea, false, 0);
    auto* hhea = dynamic_cast<Font::TTHheaTable*>(hheaTable.get());
    if (!hhea) return failWith("Could not generate OpenType hhea table\n");
    // Matches hmtx, which is created with a full advance and bearing pair for each of the n glyphs
    // and no trailing bearings.
    hhea->numberOfHMetrics = uint16_t(n);
    if (!addTable(std::move(hheaTable))) return failWith("Could not generate OpenType hhea table\n");

    auto hmtx = std::make_unique<Font::TTHmtxTable>(n, 0);
    const auto& metrics = m_glyphs.metrics();
    for (uint32_t i = 0; i < n && i < metrics.size(); ++i)
        hmtx->metrics[i] = {uint16_t(metrics[i].advance), metrics[i].lsb};
    if (!addTable(std::move(hmtx))) return failWith("Could not generate OpenType HMTX table\n");

    auto loca = std::make_unique<Font::TTLocaTable>(uint16_t(n), 1);
    uint64_t offset = 0;
    // Repeats the placement rule of generateGlyfsTable without looking at the bytes. Lengths 34, 0
    // and 50 give the offsets 0, 36, 36 and 88: the empty glyph has equal neighbours, and the
    // extra last entry marks the end of the data.
    for (uint32_t i = 0; i < n; ++i) {
        loca->offsets[i] = uint32_t(offset);
        const TrueTypeGlyphCollection::Entry* e = m_glyphs.find(uint16_t(i));
        if (e && e->length > 0) offset += roundUp4(uint32_t(e->length));
    }
    loca->offsets[n] = uint32_t(offset);
    if (!addTable(std::move(loca))) return failWith("Could not generate loca table!");

    std::unique_ptr<Font::TTBlobTable> glyf = m_glyphs.generateGlyfsTable();
    if (!glyf || !addTable(std::move(glyf))) return failWith("Could not generate glyf table!");

    static const uint8_t gaspBytes[12] = {0x00, 0x01, 0x00, 0x02, 0x00, 0x0C, 0x00, 0x0A, 0xFF, 0xFF, 0x00, 0x0F};
    auto gasp = std::make_unique<Font::TTBlobTable>(Font::makeTag("gasp"), 12);
    std::memcpy(gasp->data(), gaspBytes, 12);
    if (!addTable(std::move(gasp))) return failWith("Could not generate gasp table!");
    return true;
}

// Returns 1 on success, 0 when collecting or writing fails, and -1 when the font type is not set
// or the source's table list cannot be read.
int32_t CTrueTypeFontTablePackage::writeFont(const shared_ptr<IOutputStream>& stream) {
    switch (m_mode) {
        case kModeNone:
            reportWarningMessage("KPL::CTrueTypeFontTablePackage::writeFont", "Unknow font type");
            return -1;
        case kModeTrueType:
            return writeTTFont(stream);
        case kModeCFF:
            return writeCFFFontAsTT(stream);
        default:
            return -1;
    }
}

// Writes the tables in the given order, padded to four bytes, so that they land at the offsets
// writeDirectory has announced. The same tag list must be passed to both. A failure leaves the
// tables written so far in the stream.
bool CTrueTypeFontTablePackage::writeTables(const shared_ptr<IOutputStream>& stream, const std::vector<uint32_t>& tags,
                                            const char* fn) {
    for (uint32_t tag : tags) {
        if (output().writeTableFromPos(stream, tag, true, 0, kAll) == kAll) {
            reportWarningMessage(fn, "Could not write OpenType font tables\n");
            return false;
        }
    }
    stream->flush();
    return true;
}

// Writes the tables named in the source's directory, in that order, without collecting glyphs.
// Records and bytes still come through the package, so a generated table with a listed tag
// replaces the source one.
int32_t CTrueTypeFontTablePackage::writeTTFont(const shared_ptr<IOutputStream>& stream) {
    static const char* fn = "KPL::CTrueTypeFontTablePackage::writeTTFont";
    std::vector<uint32_t> tags;
    if (!m_source || !m_source->isInitialised() || !m_source->getTableTags(tags)) {
        reportWarningMessage(fn, "Could not get list of tables from directory");
        return -1;
    }
    if (writeDirectory(stream, 0x00010000, tags) < 0) {
        reportWarningMessage(fn, "Could not write OpenType font offset table and directory\n");
        return 0;
    }
    return writeTables(stream, tags, fn) ? 1 : 0;
}

int32_t CTrueTypeFontTablePackage::writeCFFFontAsTT(const shared_ptr<IOutputStream>& stream) {
    static const char* fn = "KPL::CTrueTypeFontTablePackage::writeCFFFontAsTT";
    if (!collectGlyphs(false)) {
        reportWarningMessage(fn, "Could not collect glyphs\n");
        return 0;
    }
    if (!isSourceValid()) {
        reportWarningMessage(fn, "font is not valid\n");
        return 0;
    }
    // A fixed set: cmap, name, OS/2 and post are not generated by addGeneratedTables and normally
    // come from the source font, the other seven are generated. A missing one makes writeDirectory
    // fail before it writes anything.
    std::vector<uint32_t> tags = {Font::makeTag("cmap"), Font::makeTag("gasp"), Font::makeTag("glyf"),
                                  Font::makeTag("head"), Font::makeTag("hhea"), Font::makeTag("hmtx"),
                                  Font::makeTag("loca"), Font::makeTag("maxp"), Font::makeTag("name"),
                                  Font::makeTag("OS/2"), Font::makeTag("post")};
    // Directory entries must be in ascending tag order. Tags compare as numbers, so the capital
    // letters put OS/2 ahead of cmap.
    std::sort(tags.begin(), tags.end());
    tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
    // Takes the live generated table from the container, since its adjustment field is changed
    // below.
    OpenTypeTable* headEntry = container().find(kHeadTag);
    auto* head = headEntry ? dynamic_cast<Font::TTHeadTable*>(headEntry->table()) : nullptr;
    if (!head) {
        reportWarningMessage(fn, "Could not get Head table from opentype font\n");
        return 0;
    }
    // The whole font must add up to the standard's constant: the records'
    // checksums plus the directory's own words.
    uint32_t sum = 0;
    const uint32_t n = uint32_t(tags.size());
    // Finds the largest power of two not above n. For 11 tables that is 8 with log 3, so the
    // header fields are 128, 3 and 176 - 128 = 48. The header built here must stay identical to
    // the one from writeDirectory, or the sum no longer describes the written file.
    uint32_t power = 1, log = 0;
    while (power * 2 <= n) power *= 2, ++log;
    uint8_t offsetTable[12];
    put32(offsetTable, 0x00010000);
    put16(offsetTable + 4, uint16_t(n));
    put16(offsetTable + 6, uint16_t(16 * power));
    put16(offsetTable + 8, uint16_t(log));
    put16(offsetTable + 10, uint16_t(16 * n - 16 * power));
    for (int i = 0; i < 12; i += 4) sum += be32(offsetTable + i);
    uint64_t offset = 12 + 16 * uint64_t(n);
    for (uint32_t tag : tags) {
        const COpenTypeFontPackage::TableRecord* rec = findTableRecord(tag);
        if (!rec) break;  // writeDirectory reports it
        // The checksum counts twice: once for the table's content and once as a word in its
        // directory entry, next to tag, offset and length. Zero padding adds nothing to the sum.
        // Overflow wraps modulo 2^32, as this checksum requires.
        sum += rec->checkSum + rec->tag + rec->checkSum + uint32_t(offset) + rec->length;
        offset += roundUp4(rec->length);
    }
    // The unsigned subtraction wraps as well. This must happen before writeTables packs the head
    // table. The record keeps the checksum taken with a zero field, so the directory entry already
    // summed stays valid.
    head->checkSumAdjustment = 0xB1B0AFBA - sum;
    if (writeDirectory(stream, 0x00010000, tags) < 0) {
        reportWarningMessage(fn, "Could not write OpenType font offset table and directory\n");
        return 0;
    }
    return writeTables(stream, tags, fn) ? 1 : 0;
}

// Writes the 12-byte header and one 16-byte entry per tag, and returns their total size, 188 for
// 11 tables, or -1. The entries follow the order of tags, which the caller has to sort if needed.
int32_t CTrueTypeFontTablePackage::writeDirectory(const shared_ptr<IOutputStream>& stream, uint32_t version,
                                                  const std::vector<uint32_t>& tags) {
    static const char* fn = "KPL::CTrueTypeFontTablePackage::writeDirectory";
    // Looking up all tags first means that a missing table is reported before any byte reaches the
    // stream.
    for (uint32_t tag : tags) {
        if (!findTableRecord(tag)) {
            reportWarningMessage(fn, "Requested OpenType font tables not found in font\n");
            return -1;
        }
    }
    // The table count is a 16-bit field in the header.
    if (!stream || tags.size() > 0xFFFF) return -1;
    const uint32_t n = uint32_t(tags.size());
    uint32_t power = 1, log = 0;
    while (power * 2 <= n) power *= 2, ++log;
    // Without tables the search fields must be zero; a power of 1 would give 16 and a negative
    // remainder.
    if (n == 0) power = 0;
    uint8_t offsetTable[12];
    put32(offsetTable, version);
    put16(offsetTable + 4, uint16_t(n));
    put16(offsetTable + 6, uint16_t(16 * power));
    put16(offsetTable + 8, uint16_t(log));
    put16(offsetTable + 10, uint16_t(16 * n - 16 * power));
    if (!stream->completeWrite(offsetTable, 12)) {
        reportWarningMessage(fn, "Could not write OpenType font offset table\n");
        return -1;
    }
    // The first table starts right after the directory, and each following one at the next
    // multiple of four, which matches the padding added by writeTables.
    uint64_t offset = 12 + 16 * uint64_t(n);
    for (uint32_t tag : tags) {
        const COpenTypeFontPackage::TableRecord* rec = findTableRecord(tag);
        if (!rec) {
            warnTag(fn, "OpenType font table %s not found in font\n", tag);
            return -1;
        }
        uint8_t entry[16];
        put32(entry, rec->tag);
        put32(entry + 4, rec->checkSum);
        put32(entry + 8, uint32_t(offset));
        // The entry holds the unpadded length, while the offset advances by the rounded one: a
        // table of 54 bytes is listed as 54 but moves the next one by 56.
        put32(entry + 12, rec->length);
        if (!stream->completeWrite(entry, 16)) {
            warnTag(fn, "Write error for generation of OpenType directory entry for table %s\n", tag);
            return -1;
        }
        offset += roundUp4(rec->length);
    }
    return int32_t(12 + 16 * n);
}

}  // namespace KPL
