/*
 * Reads the table directory of an OpenType font, or of one font in a collection, and hands out its
 * tables as bytes, as stream output or as parsed objects. The init overloads reduce a font or font
 * source to an input stream, whose directory is kept as records looked up by tag. Table contents
 * are not cached: TableOutput checks the requested range against the record, opens the stream if
 * needed, seeks, copies and closes it again. m_streamOpen tracks that state between calls. Lookups
 * and copies yield nothing until an init has succeeded.
 */
#include "otfpackage.h"

#include <algorithm>
#include <cstring>

#include "kplbytes.h"
#include "kplerror.h"

namespace KPL {

namespace {

constexpr const char* kInit = "KPL::COpenTypeFontPackage::init";
// Has two roles: as a result it means failure, and as the end argument of the copy methods it
// means up to the end of the table.
constexpr uint32_t kAll = 0xFFFFFFFF;

void warnTag(const char* fn, const char* format, uint32_t tag) {
    reportWarning(fn, format, Font::tagName(tag).c_str());
}

// Releases the lock when the scope ends, so the many early returns and any exception in init
// cannot leave it held.
struct CSpinGuard {
    CKPLSpinLock& l;
    explicit CSpinGuard(CKPLSpinLock& lock) : l(lock) { l.lock(); }
    ~CSpinGuard() { l.unlock(); }
};

}  // namespace

// --- IO support ------------------------------------------------------------------

bool OpenTypeIOSupport::reopen(IInputStream& stream) {
    // Closing before opening brings the stream back to its start; seek relies on this when it sets
    // its position to 0.
    stream.close();
    if (!stream.tryOpen()) {
        reportWarningMessage("KPL::OpenTypeIOSupport::reopen", "could not open stream\n");
        return false;
    }
    return true;
}

// Random access streams jump directly. Others can only skip forward, so a target behind the
// current position needs a restart: from 500 to 200 it reopens and skips 200, from 100 to 200 it
// skips 100.
bool OpenTypeIOSupport::seek(IInputStream& stream, uint64_t position) {
    if (auto* ra = dynamic_cast<IRAStream*>(&stream)) return ra->setPos(int64_t(position));
    int64_t at = stream.getPos();
    // A negative position means it is unknown, which is handled like being too far ahead.
    if (at < 0 || uint64_t(at) > position) {
        if (!reopen(stream)) return false;
        at = 0;
    }
    const int64_t want = int64_t(position) - at;
    // A skip can come up short near the end of the data, so both the amount and the final position
    // are verified.
    return stream.skip(want) == want && stream.getPos() == int64_t(position);
}

// All or nothing: the result is count or kAll, and a partial read counts as failure, with the
// buffer contents then unspecified.
uint32_t OpenTypeIOSupport::readDataFromPos(IInputStream& stream, uint64_t position, uint8_t* buffer,
                                            uint32_t count) {
    if (!seek(stream, position)) {
        reportWarningMessage("KPL::OpenTypeIOSupport::readDataFromPos", "could not seek in stream\n");
        return kAll;
    }
    return stream.completeRead(buffer, count) ? count : kAll;
}

// --- Package -------------------------------------------------------------------

COpenTypeFontPackage::COpenTypeFontPackage() : m_output(this) {}

// Picks the way to the stream by source type. m_source and m_factory are stored after the inner
// init has succeeded, so a failure there does not replace them.
bool COpenTypeFontPackage::init(const shared_ptr<IDOMFontSource>& source, uint32_t fontNumber,
                                IKPLClassFactory* factory) {
    if (!source) return false;
    switch (source->getFontSourceType()) {
        case eFontSourceStreamFilter: {
            auto filter = objectCast<IDOMFontSourceStreamFilter>(source);
            if (!filter) {
                reportWarningMessage(
                    kInit, "Could not get font source stream from font source (of type font source stream)\n");
                return false;
            }
            if (!init(filter->getStream(), fontNumber, factory)) return false;
            m_source = source;
            m_factory = factory;
            return true;
        }
        case eFontSourceStream: {
            auto fromStream = objectCast<IDOMFontSourceFromStream>(source);
            if (!fromStream) {
                reportWarningMessage(
                    kInit, "Could not get font source stream from font source (of type font source stream)\n");
                return false;
            }
            if (!init(fromStream->getStream(), fontNumber, factory)) return false;
            m_source = source;
            m_factory = factory;
            return true;
        }
        case eFontSourceFont: {
            auto font = objectCast<IDOMFont>(source);
            if (!font) {
                reportWarningMessage(kInit, "Could not get font from font source (of type font)\n");
                return false;
            }
            if (!init(font, fontNumber, factory)) return false;
            shared_ptr<IDOMFontSource> own = font->getFontSource();
            if (own->getFontSourceType() == eFontSourceFont) {
                reportWarningMessage(kInit, "Font sources deeply nested ??\n");
                // The inner init has already marked the package as initialised, so the flag must
                // be taken back before reporting failure.
                m_initialised = false;
                return false;
            }
            // Keeps the font's own source, not the font, so m_source leads to stream data without
            // another step.
            m_source = own;
            m_factory = factory;
            return true;
        }
        default: reportWarningMessage(kInit, "font source type not supported\n"); return false;
    }
}

// Unwraps one font level and calls the source overload. Since a source that is itself a font is
// refused, the two overloads cannot call each other without end.
bool COpenTypeFontPackage::init(const shared_ptr<IDOMFont>& font, uint32_t fontNumber, IKPLClassFactory* factory) {
    if (!font || font->getFontType() != eDOMFontOpenType) {
        reportWarningMessage(kInit, "OpenType-TrueType font can only be derived from an opentype font\n");
        return false;
    }
    try {
        shared_ptr<IDOMFontSource> own = font->getFontSource();
        // A font whose source is again a font is not followed further.
        if (own->getFontSourceType() == eFontSourceFont) {
            reportWarningMessage(kInit, "Font sources deeply nested ??\n");
            return false;
        }
        return init(own, fontNumber, factory);
    } catch (const IKPLError& e) {
        // Panics pass through; other KPL errors from fetching the source or reading the font
        // become a plain false.
        if (isPanic(e)) throw;
        return false;
    }
}

// The overload that does the real work; the others end up here. It holds m_initLock for the whole
// read.
bool COpenTypeFontPackage::init(const shared_ptr<IInputStream>& stream, uint32_t fontNumber,
                                IKPLClassFactory* factory) {
    CSpinGuard guard(m_initLock);
    // A package keeps the first font it was given. Later calls succeed without looking at their
    // stream or fontNumber.
    if (m_initialised) return true;
    if (!stream) return false;
    // Set before reading because readDirectory takes its input from m_stream; the failure paths
    // below reset it.
    m_stream = stream;
    if (!OpenTypeIOSupport::reopen(*stream)) {
        reportWarningMessage(kInit, "Could get font stream for font package\n");
        m_stream.reset();
        return false;
    }
    const bool ok = readDirectory(fontNumber);
    // The stream is closed once the directory is read, and TableOutput opens it again when table
    // data is wanted.
    stream->close();
    m_streamOpen = false;
    if (!ok) {
        // Drops records read before the failure so that a later init starts from nothing.
        m_records.clear();
        m_stream.reset();
        return false;
    }
    m_factory = factory;
    m_initialised = true;
    return true;
}

// Expects a freshly opened stream at position 0. For a collection it replaces head with the header
// of the chosen font; in either case the stream then stands at the first directory entry, which
// the loop below depends on.
bool COpenTypeFontPackage::readDirectory(uint32_t fontNumber) {
    IInputStream& s = *m_stream;
    uint8_t head[12];
    if (!s.completeRead(head, 12)) {
        reportWarningMessage(kInit, "Could not read font offset table from font stream\n");
        return false;
    }
    uint64_t base = 12;
    // A collection has its font count at byte 8 and 4-byte offsets from byte 12, so font 2 has its
    // offset at byte 20. For a single font fontNumber is not used.
    if (readUInt32(head, 0) == Font::makeTag("ttcf")) {
        const uint32_t numFonts = readUInt32(head + 8, 0);
        if (fontNumber >= numFonts) {
            reportWarningMessage(kInit, "Font number out of range!");
            return false;
        }
        uint8_t off[4];
        if (OpenTypeIOSupport::readDataFromPos(s, 12 + 4ull * fontNumber, off, 4) == kAll) {
            reportWarningMessage(kInit, "Could not read offset table offset!");
            return false;
        }
        const uint32_t at = readUInt32(off, 0);
        if (OpenTypeIOSupport::readDataFromPos(s, at, head, 12) == kAll) {
            reportWarningMessage(kInit, "Could not read ttc sub offset table!");
            return false;
        }
        base = uint64_t(at) + 12;
    }
    m_offsetTable.sfntVersion = readUInt32(head, 0);
    m_offsetTable.numTables = readUInt16(head + 4, 0);
    m_offsetTable.searchRange = readUInt16(head + 6, 0);
    m_offsetTable.entrySelector = readUInt16(head + 8, 0);
    m_offsetTable.rangeShift = readUInt16(head + 10, 0);
    std::memcpy(m_offsetTable.bytes, head, 12);
    (void)base;

    // Tables that reach past the font data are left out, so that no caller
    // sizes a buffer from a length the file cannot hold.
    int64_t fileLength = -1;
    // The length is available from random access streams alone; for others it stays -1 and the
    // range test is skipped.
    if (auto* ra = dynamic_cast<IRAStream*>(&s)) fileLength = ra->getLength();
    m_records.clear();
    for (uint32_t i = 0; i < m_offsetTable.numTables; ++i) {
        TableRecord rec;
        if (!s.completeRead(rec.bytes, 16)) {
            reportWarningMessage(kInit, "Could not read font directory entry\n");
            return false;
        }
        rec.tag = readUInt32(rec.bytes, 0);
        rec.checkSum = readUInt32(rec.bytes + 4, 0);
        rec.offset = readUInt32(rec.bytes + 8, 0);
        rec.length = readUInt32(rec.bytes + 12, 0);
        // Added in 64 bits, because offset 0xFFFFFFF0 plus length 0x20 would wrap to 0x10 in 32
        // bits and pass.
        if (fileLength >= 0 && uint64_t(rec.offset) + rec.length > uint64_t(fileLength)) {
            warnTag(kInit, "Font table outside the font data, signature was %s\n", rec.tag);
            // An earlier entry with the same tag goes too, so the last entry for a tag decides, as
            // it does in the assignment below.
            m_records.erase(rec.tag);
            continue;
        }
        m_records[rec.tag] = rec;
    }
    // Counts the directory as stored in the file, including entries that were left out: 10 tables
    // give 172 bytes.
    m_directorySize = 12 + 16ull * m_offsetTable.numTables;
    return true;
}

// Takes over the directory without reading it again. The factory is needed to clone the source and
// stream, so a package without one throws.
shared_ptr<COpenTypeFontPackage> COpenTypeFontPackage::clone() const {
    if (!m_factory) throwKPLError(KPL_ERR_UNDEFINED, "common/font/otfpackage", __LINE__);
    shared_ptr<COpenTypeFontPackage> copy = makeObject<COpenTypeFontPackage>();
    copy->m_initialised = m_initialised;
    copy->m_directorySize = m_directorySize;
    copy->m_offsetTable = m_offsetTable;
    copy->m_records = m_records;
    if (m_source) {
        copy->m_source = cloneAs<IDOMFontSource>(m_source, m_factory);
    }
    if (m_stream) {
        // The copy gets a stream object of its own, and it starts out marked as closed, so its
        // first table copy opens it.
        copy->m_stream = IInputStream::cloneStream(m_stream, m_factory);
        if (!copy->m_stream) throwKPLError(KPL_ERR_UNDEFINED, "common/font/otfpackage", __LINE__);
    }
    copy->m_streamOpen = false;
    copy->m_factory = m_factory;
    return copy;
}

// The pointer refers into m_records and must not outlive a change to that map. Null stands for
// both an unknown tag and a package that is not initialised.
const COpenTypeFontPackage::TableRecord* COpenTypeFontPackage::getTableEntry(uint32_t tag) const {
    if (!m_initialised) return nullptr;
    auto it = m_records.find(tag);
    return it == m_records.end() ? nullptr : &it->second;
}

bool COpenTypeFontPackage::hasTables(const std::vector<uint32_t>& tags) const {
    if (!m_initialised) {
        reportWarningMessage("KPL::COpenTypeFontPackage::hasTables",
                             "COpenTypeFontPackage:hasTables font data not intialised\n");
        return false;
    }
    // Every tag must be present; an empty list therefore gives true.
    for (uint32_t t : tags)
        if (!m_records.count(t)) return false;
    return true;
}

uint32_t COpenTypeFontPackage::getTableSize(uint32_t tag, bool padded) const {
    if (!m_initialised) {
        reportWarningMessage("KPL::COpenTypeFontPackage::getTableSize",
                             "COpenTypeFontPackage:hasTables font data not intialised\n");
        return kAll;
    }
    const TableRecord* rec = getTableEntry(tag);
    if (!rec) return kAll;
    if (!padded) return rec->length;
    // Rounds up to a multiple of 4: a length of 10 becomes 13 and, with the low two bits cleared,
    // 12. The 64-bit sum keeps lengths near the 32-bit limit from wrapping to a small size.
    const uint64_t p = (uint64_t(rec->length) + 3) & ~uint64_t(3);
    // A length of 0xFFFFFFFD would round to 0x100000000, which has no 32-bit form, so it is
    // reported as kAll.
    return p > 0xFFFFFFFEu ? kAll : uint32_t(p);
}

// Adds to what the caller's vector already holds, then sorts and removes duplicates over the whole
// of it, so earlier contents may move.
bool COpenTypeFontPackage::getTableTags(std::vector<uint32_t>& tags) const {
    for (const auto& [tag, rec] : m_records) tags.push_back(tag);
    std::sort(tags.begin(), tags.end());
    tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
    return true;
}

// Closes the stream only if it was marked open, so a repeated call does nothing.
void COpenTypeFontPackage::closeStream() {
    if (m_stream && m_streamOpen) m_stream->close();
    m_streamOpen = false;
}

// Copies the table into a temporary buffer, has the factory create an object of the given kind and
// lets that unpack the bytes. A missing or empty table, a failed copy and a failed unpack all give
// null.
std::unique_ptr<Font::TTTable> COpenTypeFontPackage::makeTable(int32_t kind, bool pad, uint32_t value) {
    const uint32_t tag = kind > 24 ? 0 : Font::tagOfKind(kind);
    const TableRecord* rec = getTableEntry(tag);
    if (!rec || rec->length == 0) return nullptr;
    const uint32_t size = getTableSize(tag, false);
    std::vector<uint8_t> bytes(size);
    if (m_output.copyTableFromPos(bytes.data(), size, tag, pad, 0, kAll) == kAll) return nullptr;
    std::unique_ptr<Font::TTTable> table = Font::OpenTypeFactory::makeTTTable({0, 0}, kind, value);
    // bytes is freed on return, so a table must not keep pointers into it; TTNameTable::unpack,
    // for example, copies what it needs.
    if (!table || !table->unpack(0, bytes.data(), size)) return nullptr;
    return table;
}

// Just asks the factory for an object; no table data is read or unpacked here.
std::unique_ptr<Font::TTTable> COpenTypeFontPackage::makeTableByTag(uint32_t tag, bool, uint32_t value) {
    return Font::OpenTypeFactory::makeTTTableByTag({0, 0}, tag, value);
}

// Turns a requested range into count bytes to read from the font and padding zero bytes to add.
// With length 10 and pad set, end 8 gives 8 and 0, end 12 gives 10 and 2, and end 13 is refused,
// each from start 0.
bool COpenTypeFontPackage::TableOutput::prepare(const TableRecord& rec, bool pad, uint32_t start, uint32_t end,
                                                const char* fn, const char* tooBig, uint32_t& count,
                                                uint32_t& padding) {
    const uint32_t length = rec.length;
    padding = pad ? uint32_t(((uint64_t(length) + 3) & ~uint64_t(3)) - length) : 0;
    int64_t n;
    // A copy to the end of the table keeps the full padding, whatever its start.
    if (end == kAll) {
        n = int64_t(length) - int64_t(start);
    } else {
        n = int64_t(end) - int64_t(start);
        if (n <= int64_t(length)) {
            padding = 0;
        } else if (n > int64_t(length) + padding) {
            warnTag(fn, tooBig, rec.tag);
            return false;
        } else {
            padding = uint32_t(n - length);
            n = length;
        }
    }
    // The copy must also lie within the table.
    if (n < 0 || uint64_t(start) + uint64_t(n) > length) {
        warnTag(fn, tooBig, rec.tag);
        return false;
    }
    count = uint32_t(n);
    return true;
}

// Returns the bytes placed in buffer, padding included, or kAll. Range and buffer size are checked
// before the stream is touched.
uint32_t COpenTypeFontPackage::TableOutput::copyTableFromPos(uint8_t* buffer, uint32_t bufferSize, uint32_t tag,
                                                            bool pad, uint32_t start, uint32_t end) {
    constexpr const char* fn = "KPL::COpenTypeFontPackage::TableOutput::copyTableFromPos";
    COpenTypeFontPackage& p = *m_owner;
    const TableRecord* rec = p.getTableEntry(tag);
    if (!rec || !p.m_stream) return kAll;
    uint32_t count = 0, padding = 0;
    if (!prepare(*rec, pad, start, end, fn, "Requested table copy size was greater than table size, signature was %s\n",
                 count, padding))
        return kAll;
    if (!buffer || uint64_t(count) + padding > bufferSize) {
        warnTag(fn, "Buffer size for font table too small, signature was %s\n", tag);
        return kAll;
    }
    if (!p.m_streamOpen) {
        if (!OpenTypeIOSupport::reopen(*p.m_stream)) {
            reportWarningMessage(fn, "Could not get stream\n");
            return kAll;
        }
        p.m_streamOpen = true;
    }
    if (OpenTypeIOSupport::readDataFromPos(*p.m_stream, uint64_t(rec->offset) + start, buffer, count) == kAll) {
        warnTag(fn, "Could not copy font table, signature was %s\n", tag);
        // Closing after a failed read as well means that the next copy reopens the stream instead
        // of going on from an uncertain position.
        p.closeStream();
        return kAll;
    }
    // Padding is filled in rather than read, because what follows a table in the file need not be
    // zero, or may not exist.
    if (padding) std::memset(buffer + count, 0, padding);
    p.closeStream();
    return count + padding;
}

// The stream counterpart of copyTableFromPos, with the same range rules and result. If it fails
// part way, the chunks already written stay in the output.
uint32_t COpenTypeFontPackage::TableOutput::writeTableFromPos(const shared_ptr<IOutputStream>& stream, uint32_t tag,
                                                             bool pad, uint32_t start, uint32_t end) {
    constexpr const char* fn = "KPL::COpenTypeFontPackage::TableOutput::writeTableFromPos";
    COpenTypeFontPackage& p = *m_owner;
    const TableRecord* rec = p.getTableEntry(tag);
    if (!rec || !p.m_stream || !stream) return kAll;
    uint32_t count = 0, padding = 0;
    if (!prepare(*rec, pad, start, end, fn,
                 "Requested table write size was greater than table size, signature was %s\n", count, padding))
        return kAll;
    if (!p.m_streamOpen) {
        if (!OpenTypeIOSupport::reopen(*p.m_stream)) {
            reportWarningMessage(fn, "Could not get stream\n");
            return kAll;
        }
        p.m_streamOpen = true;
    }
    // One seek is enough, since the loop then reads the range in sequence.
    if (!OpenTypeIOSupport::seek(*p.m_stream, uint64_t(rec->offset) + start)) {
        reportWarningMessage("KPL::OpenTypeIOSupport::copyStream", "could not seek in stream\n");
        warnTag(fn, "Could not copy font table from input stream to output stream, signature was %s\n", tag);
        p.closeStream();
        return kAll;
    }
    uint8_t chunk[4096];
    for (uint32_t left = count; left > 0;) {
        // The fixed chunk keeps memory use independent of table size: 10000 bytes go out as 4096,
        // 4096 and 1808.
        const uint32_t n = left < sizeof chunk ? left : uint32_t(sizeof chunk);
        if (!p.m_stream->completeRead(chunk, n) || !stream->completeWrite(chunk, n)) {
            warnTag(fn, "Could not copy font table from input stream to output stream, signature was %s\n", tag);
            p.closeStream();
            return kAll;
        }
        left -= n;
    }
    // prepare gives at most 3 bytes of padding, so four zeros cover each case.
    static const uint8_t zeros[4] = {0, 0, 0, 0};
    if (padding) (void)stream->completeWrite(zeros, padding);
    p.closeStream();
    return count + padding;
}

}  // namespace KPL
