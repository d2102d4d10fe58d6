// DOM fonts and font sources, and the per-caller accessors to a font's tables
// and TrueType glyphs.
//
// A font source delivers a font program's bytes: type 1 a stream filter (the
// de-obfuscating converter of XPS fonts), type 2 a stream, type 3 a font
// (every DOM font is a font source whose bytes are those of its own source).
// A DOM OpenType font never parses its whole file: it opens a table
// directory view on first use and hands out accessors that copy single
// tables or glyphs on demand.
//
// Threads: a font's cached accessors are made under the font's lock; the
// first caller for a face gets the cached accessor, later callers get clones
// with their own package and stream, which they may use on other threads.
// Accessors themselves take no locks: one accessor serves one thread.
//
// Errors (places "dom\\domfont", "dom\\domfontopentype",
// "dom\\domfontobfuscation"): 511 "A bad font was encountered: %1" with the
// texts given below, 16 for bad arguments, 6 and 2 for failed creation.
#pragma once

#include <cstdint>
#include <map>

#include "font_opentype.h"
#include "kplbuffer.h"
#include "kplhash.h"
#include "kplobject.h"
#include "kplstream.h"
#include "kplstring.h"
#include "kplvector.h"

namespace KPL {

class ISession;

// --- Font sources ---------------------------------------------------------------

enum eDOMFontSourceType : int32_t {
    eFontSourceStreamFilter = 1,
    eFontSourceStream = 2,
    eFontSourceFont = 3,
};

// Font sources hash structurally (the font library keys its faces by it).
class IDOMFontSource : public virtual IKPLObject, public virtual IDOMHashable {
public:
    virtual int32_t getFontSourceType() const = 0;
    // The source's name (an XPS part name carries the de-obfuscation key).
    virtual const KPLSysString& getFontSourceName() const = 0;
};

// A source that delivers another source's bytes converted.
class IDOMFontSourceStreamFilter : public IDOMFontSource {
public:
    // A new stream for one reader, not yet open.
    virtual shared_ptr<IInputStream> getStream() = 0;
};

class IDOMFontSourceFromStream : public IDOMFontSource {
public:
    class Data : public CClassParams {
    public:
        int32_t sourceValue = 0;  // hashed, kept for the creator
        shared_ptr<IDOMFontSource> filteredSource;
        KPLSysString name;
        shared_ptr<IInputStream> stream;
        uint64_t length = 0;      // 0: unknown
        bool streamFlag = false;  // the face loads the font without hinting
    };
    // A clone of the stream for one reader. No stream: error 511; no factory
    // or a failed clone: error 2.
    virtual shared_ptr<IInputStream> getStream() = 0;
    // The recorded length; 0 is error 511 "Unknown font stream length".
    virtual uint64_t getStreamLength() const = 0;
    virtual bool getStreamFlag() const = 0;
    virtual void setClassFactory(IKPLClassFactory* factory) = 0;
};

// De-obfuscates an XPS obfuscated font: the first 32 bytes combined with the
// key of the GUID in the part name.
class IDOMFontSourceObfuscationConverter : public IDOMFontSourceStreamFilter {
public:
    class Data : public CClassParams {
    public:
        shared_ptr<IDOMFontSource> source;
        int32_t deobfuscate = 1;  // 0 passes the bytes through unchanged
    };
    // Error 511 "Obfuscation converter has no input font source" without one.
    virtual shared_ptr<IDOMFontSource> getSource() const = 0;
    virtual void setClassFactory(IKPLClassFactory* factory) = 0;
};

// Applies the XPS obfuscation key of the part name to 32 bytes in place (the
// same call obfuscates and de-obfuscates). A name without "/" or without 16
// hexadecimal bytes in its last segment leaves the bytes unchanged.
void deobfuscateFontHeader(uint8_t header[32], const KPLSysString& partName);

// --- Accessors -----------------------------------------------------------------

class IFontOpenTypeTableAccessor : public virtual IKPLObject {
public:
    static constexpr CClassID classID{0x06E3B890, 0xDA2311DC, 0x95FF0800, 0x200C9A66};
    virtual bool hasTable(uint32_t tag) const = 0;
    // 0xFFFFFFFF when absent.
    virtual uint32_t getTableSize(uint32_t tag, bool padded) const = 0;
    // The directory's checksum, 0 when absent; error 99 on an invalid accessor.
    virtual uint32_t getTableChecksum(uint32_t tag) const = 0;
    // Bytes written or copied, 0xFFFFFFFF on failure.
    virtual uint32_t tableWrite(const shared_ptr<IOutputStream>& stream, uint32_t tag, uint32_t start, uint32_t end,
                                bool pad) = 0;
    virtual uint32_t tableCopy(uint8_t* buffer, uint32_t bufferSize, uint32_t tag, bool pad) = 0;
    virtual bool isValid() const = 0;
};

// Glyph indices in insertion order; reset before current or next.
class IDOMGlyphIDEnumerator : public virtual IKPLObject {
public:
    static constexpr CClassID classID{0x637F8550, 0xDB1511DC, 0x95FF0800, 0x200C9A66};
    virtual void append(uint16_t glyph) = 0;
    virtual uint16_t current() const = 0;
    virtual bool reset() = 0;
    virtual bool atEnd() const = 0;
    virtual bool next() = 0;
    virtual uint32_t getCount() const = 0;
};

class IFontTrueTypeGlyphAccessor : public virtual IKPLObject {
public:
    static constexpr CClassID classID{0x114CAB20, 0xDA2311DC, 0x95FF0800, 0x200C9A66};
    virtual bool hasGlyph(uint16_t glyph) const = 0;
    // 0 for a glyph without data, 0xFFFFFFFF on an invalid accessor.
    virtual uint32_t getGlyphDataSize(uint16_t glyph) const = 0;
    virtual uint32_t glyphDataWrite(const shared_ptr<IOutputStream>& stream, uint16_t glyph) = 0;
    // The components of a composite glyph (none for a simple glyph). Error 511
    // "TrueType accessor is invalid", "Requesting non-existent glyph",
    // "Invalid glyf table encountered".
    virtual shared_ptr<IDOMGlyphIDEnumerator> getComponentGlyphs(uint16_t glyph) const = 0;
    virtual bool isValid() const = 0;
};

// --- Fonts -----------------------------------------------------------------------

using DOMCharacterMap = std::map<uint32_t, uint16_t>;

enum eDOMFontType : int32_t {
    eDOMFontPlain = 0,
    eDOMFontOpenType = 1,
    eDOMFontType3 = 2,
    eDOMFontPCL5 = 4,
};

class IDOMFont : public IDOMFontSource {
public:
    class Data : public CClassParams {
    public:
        shared_ptr<IDOMFontSource> fontSource;
    };
    virtual int32_t getFontType() const = 0;
    // Error 511 "Font has no Font Source" without one.
    virtual shared_ptr<IDOMFontSource> getFontSource() const = 0;
    // Error 16 for an empty source.
    virtual void setFontSource(const shared_ptr<IDOMFontSource>& source) = 0;
    // The font program's bytes, by source type (error 511 "Unknown font source type").
    virtual shared_ptr<IInputStream> getFontStream() const = 0;
    // Adds the font's code-to-glyph entries (glyphs below the glyph count) to map.
    virtual void getCharacterMap(DOMCharacterMap& map, uint32_t faceIndex) = 0;
};

// File signatures answered by getFontFormat.
enum eOpenTypeFontFormat : int32_t {
    eFontFormatUnknown = 0,
    eFontFormatTrueType = 1,
    eFontFormatCFF = 2,
    eFontFormatCollection = 3,
};

class IDOMFontOpenType : public IDOMFont {
public:
    using Signature = Font::CFontSignature;

    // The CID system of a CID-keyed font and its CID-to-glyph vector.
    class CCIDMap : public virtual IRCObject {
    public:
        static shared_ptr<CCIDMap> create(const KPLSysString& registry, const KPLSysString& ordering,
                                          int32_t supplement, const CKPLVector<uint16_t>& cidToGlyph);
        KPLSysString registry, ordering;
        int32_t supplement = 0;
        CKPLVector<uint16_t> cidToGlyph;
    };

    // The FontDescriptor values of the document a font was read from, for the writers that
    // describe the font again; a bit of has for each the document gives: 1 FontBBox, 2 Ascent,
    // 4 Descent, 8 CapHeight, 16 StemV, 32 ItalicAngle, 64 Flags.
    struct CDocumentDescriptor {
        int32_t has = 0;
        float box[4] = {0, 0, 0, 0};
        float ascent = 0, descent = 0, capHeight = 0, stemV = 0, italicAngle = 0;
        int32_t flags = 0;
    };

    class Data : public IDOMFont::Data {
    public:
        bool embedded = true;
        bool obfuscated = false;
        KPLSysString name;
        bool sourceFlag1 = false;
        bool sourceFlag2 = false;
        uint8_t sourceByte = 0;
        int32_t cidMappingValue = -1;
        CKPLBuffer cidMappingBytes;
        // 2 Type 1 / CFF, 3 Type 42, 4 CIDFontType 0, 5 CIDFontType 2, 6 a PCL download.
        int32_t documentFontKind = 0;
        CKPLBuffer tableData;
        shared_ptr<CCIDMap> cidMap;
        CDocumentDescriptor documentDescriptor;
    };

    // A font over a stream (embedded false). Errors 16, 6, 2.
    static shared_ptr<IDOMFontOpenType> create(IKPLClassFactory* factory, const shared_ptr<IInputStream>& stream);

    virtual bool isObfuscated() const = 0;
    virtual bool getSourceFlag1() const = 0;
    virtual bool getSourceFlag2() const = 0;
    virtual bool isEmbedded() const = 0;
    virtual void setEmbedded(bool embedded) = 0;
    virtual uint8_t getSourceByte() const = 0;
    // A mark the font object keeps (copies included): the renderer marks its
    // own copies of fonts that may be embedded, inputs the fonts they load.
    virtual bool getPermissionMark() const = 0;
    virtual void setPermissionMark(bool mark) = 0;
    virtual KPLSysString getName() const = 0;
    // Names of the face from the font library; empty when it fails.
    virtual KPLSysString getPostScriptName(IKPLClassFactory* factory, uint32_t faceIndex) = 0;
    virtual KPLSysString getFullName(IKPLClassFactory* factory, uint32_t faceIndex) = 0;
    // eOpenTypeFontFormat; cached once recognised.
    virtual int32_t getFontFormat() = 0;
    virtual int32_t getDocumentFontKind() const = 0;
    virtual shared_ptr<IFontOpenTypeTableAccessor> getFontOpenTypeTableAccessor(uint32_t faceIndex) = 0;
    virtual shared_ptr<IFontTrueTypeGlyphAccessor> getFontTrueTypeGlyphAccessor(uint32_t faceIndex,
                                                                               bool stripInstructions) = 0;
    // OS/2 fsType, 0 when unavailable.
    virtual uint16_t getFsType(uint32_t faceIndex) = 0;
    virtual bool isEmbeddingRestricted(uint32_t faceIndex) = 0;
    virtual const CKPLBuffer* getTableData() const = 0;
    virtual shared_ptr<CCIDMap> getCIDMap() const = 0;
    virtual int32_t getCIDMappingValue() const = 0;
    virtual const CKPLBuffer* getCIDMappingBytes() const = 0;
    virtual void setCIDMap(const shared_ptr<CCIDMap>& map) = 0;
    virtual CDocumentDescriptor getDocumentDescriptor() const = 0;
    virtual void setDocumentDescriptor(const CDocumentDescriptor& descriptor) = 0;
    // Loads every glyph with its instructions through the font library; false
    // at the first that fails. A glyph that loads neither hinted nor unhinted
    // is reported ("Failed to load glyph %u!") and counts as good. CFF fonts
    // answer true.
    virtual bool validateInstructions(const shared_ptr<ISession>& session, uint32_t faceIndex) = 0;
    // Through the mergeable font: a font keeping the listed glyphs and the
    // glyphs of the listed codes (glyph IDs unchanged; the others emptied).
    // Errors 2, 2402, 99 "Internal error; bad subset font type".
    virtual shared_ptr<IDOMFontOpenType> makeSubsetFont(const shared_ptr<ISession>& session,
                                                        const CKPLVector<uint16_t>& glyphs,
                                                        const CKPLVector<uint32_t>& codes) = 0;
    // A copy under a new name. Error 16 for an empty session or name, 2 when
    // the result is no OpenType font.
    virtual shared_ptr<IDOMFontOpenType> renameFont(const shared_ptr<ISession>& session, const KPLSysString& name,
                                                    uint32_t faceIndex) = 0;
    // A copy without the TrueType instructions of the glyphs that fail to
    // load hinted (of all glyphs with stripAll); this font itself when nothing
    // fails or it is CFF-flavoured.
    virtual shared_ptr<IDOMFontOpenType> stripInstructions(const shared_ptr<ISession>& session, uint32_t faceIndex,
                                                           bool stripAll) = 0;

    // Closes the package's stream and drops the cached accessors and package as asked.
    virtual void releaseCaches(bool closeStream, bool dropGlyphAccessor, bool dropTableAccessor,
                               bool dropPackage) = 0;
    virtual bool openFontPackage(uint32_t faceIndex) = 0;
};

// The TrueType-rendered kind: CFF-flavoured data reports format 1.
class IDOMFontOpenTypeTT : public IDOMFontOpenType {
public:
    class Data : public IDOMFontOpenType::Data {
    public:
        int32_t faceIndex = 0;
    };
    virtual int32_t queryTrueTypeReserved() const = 0;
    // Writes the font as a TrueType font file (CFF outlines converted): 1
    // written, 0 a write step failed, -1 no TrueType table set could be made.
    virtual int32_t writeTrueTypeFont(const shared_ptr<IOutputStream>& stream) = 0;
    // The source's own format (2 stays 2).
    virtual int32_t getSourceFontFormat() = 0;
};

// The PCL5 font header of a downloaded TrueType font (format 15 or 16), laid
// out in blocks; each block is written as a complete font header.
class IFontPCL5WriteSegmentBlockEnumerator : public virtual IKPLObject {
public:
    static constexpr CClassID classID{0x506603EE, 0x8DE311DC, 0x83140800, 0x200C9A66};
    virtual int32_t getBlockCount() const = 0;
    // The current block's bytes with descriptor, reserved byte and checksum.
    virtual int32_t getBlockSize() const = 0;
    // The bytes written, -1 on a short write (every field is big-endian).
    virtual int32_t writeBlock(const shared_ptr<IOutputStream>& stream, int32_t byteOrder) = 0;
    virtual bool isValid() const = 0;
    virtual bool nextBlock() = 0;
    virtual bool firstBlock() = 0;
};

// One glyph as a PCL5 character descriptor (format 15, class 15) with its checksum.
class IFontPCL5TrueTypeGlyphAccessor : public virtual IKPLObject {
public:
    static constexpr CClassID classID{0xB5DA9DE0, 0x3D3411DD, 0xAE160800, 0x200C9A66};
    virtual bool hasGlyph(uint16_t glyph) const = 0;
    // -1 when invalid or when the size field cannot hold the glyph.
    virtual int32_t getCharDataSize(uint16_t glyph) const = 0;
    virtual int32_t writeChar(const shared_ptr<IOutputStream>& stream, uint16_t glyph) = 0;
    virtual bool getComponentGlyphs(uint16_t glyph, shared_ptr<IDOMGlyphIDEnumerator>& out) const = 0;
    virtual uint16_t mapCharCode(uint16_t code) const = 0;
    virtual uint16_t mapGlyphID(uint16_t glyph) const = 0;
    virtual bool isValid() const = 0;
};

// A TrueType font downloaded by a PCL5 job or written to PCL5 output: font
// kind 4, with a PCL font name and symbol set. (The download segment
// enumerators and glyph accessors come with the PCL TrueType download work.)
class IDOMFontPCL5 : public IDOMFontOpenTypeTT {
public:
    class Data : public IDOMFontOpenTypeTT::Data {};
    virtual int32_t getPCL5Value() const = 0;
    // The font name, determining the header first ("PCL5Font", a tab and
    // three spaces by default).
    virtual bool getPCLFontName(KPLSysString& name) = 0;
    // Symbol sets are coded as number x 32 + (letter - 64).
    virtual bool setSymbolSet(uint16_t symbolSet) = 0;
    virtual uint16_t getSymbolSet() const = 0;
    // "8U" for 277: the number and the letter of the stored symbol set.
    virtual bool getSymbolSetString(KPLSysString& out) const = 0;
    // Once per font: the default name, and the symbol set back to 0.
    virtual bool determineHeader() = 0;
    // Format 15 (TrueType scalable) and format 16 (Universal) headers.
    virtual bool getFontHeaderWriteSegmentBlockEnumerator(shared_ptr<IFontPCL5WriteSegmentBlockEnumerator>& out) = 0;
    virtual bool getUniversalFontHeaderWriteSegmentBlockEnumerator(
        shared_ptr<IFontPCL5WriteSegmentBlockEnumerator>& out) = 0;
    // Hinting instructions are removed from simple glyphs.
    virtual bool getFontPCL5TrueTypeGlyphAccessor(shared_ptr<IFontPCL5TrueTypeGlyphAccessor>& out) = 0;
};

// The PCL XL font header of a downloaded TrueType font, cut into items of
// at most 65535 bytes: GT segment (header and directory, then the table
// pieces), GC segment, null segment. States 0 GT, 1 GC, 2 null, 3 finished.
class IFontHeaderWriteSegmentBlockEnumerator : public virtual IKPLObject {
public:
    static constexpr CClassID classID{0x506603EE, 0x8DE311DC, 0x83140800, 0x200C9A66};
    virtual int32_t getSegmentState() const = 0;
    virtual int32_t getSegmentKind() const = 0;
    // -1 when finished.
    virtual int32_t getBlockSize() const = 0;
    // The bytes written, -1 on a short write, 0 when finished. byteOrder 1
    // writes the mapping and the character count little-endian.
    virtual int32_t writeBlock(const shared_ptr<IOutputStream>& stream, int32_t byteOrder) = 0;
    virtual bool isValid() const = 0;
    // False when moving past the null segment.
    virtual bool nextBlock() = 0;
};

// One glyph as a PCL XL character record (format 1).
class IFontPCLXLTrueTypeGlyphAccessor : public virtual IKPLObject {
public:
    static constexpr CClassID classID{0xDD04E870, 0xDAE311DC, 0x95FF0800, 0x200C9A66};
    virtual bool hasGlyph(uint16_t glyph) const = 0;
    // The record's size; -1 when invalid or when the size field cannot hold it.
    virtual int32_t getCharDataSize(uint16_t glyph, int32_t charClass) const = 0;
    virtual int32_t writeChar(const shared_ptr<IOutputStream>& stream, uint16_t glyph, int32_t byteOrder,
                              int32_t charClass) = 0;
    virtual bool getComponentGlyphs(uint16_t glyph, shared_ptr<IDOMGlyphIDEnumerator>& out) const = 0;
    virtual uint16_t mapCharCode(uint16_t code) const = 0;
    virtual uint16_t mapGlyphID(uint16_t glyph) const = 0;
    virtual bool isValid() const = 0;
};

// The same for PCL XL (font kind 1).
class IDOMFontPCLXL : public IDOMFontOpenTypeTT {
public:
    class Data : public IDOMFontOpenTypeTT::Data {};
    virtual int32_t getPCLXLValue() const = 0;
    // "PCLXLFont" and seven spaces by default.
    virtual bool getPCLFontName(KPLSysString& name) = 0;
    virtual bool determineHeader() = 0;
    // A new enumerator over the font's TrueType view (out keeps it even when
    // its initialisation fails).
    virtual bool getFontHeaderWriteSegmentBlockEnumerator(shared_ptr<IFontHeaderWriteSegmentBlockEnumerator>& out) = 0;
    // Hinting instructions are kept.
    virtual bool getFontPCLXLTrueTypeGlyphAccessor(shared_ptr<IFontPCLXLTrueTypeGlyphAccessor>& out) = 0;
};

// Reading font tables through an accessor (errors of "dom\\domfontopentype").
// The table as a blob; null when absent. Error 16 "No font table accessor",
// 511 "Invalid font table size", "Failed to get font table", "Failed to copy
// font table data".
std::unique_ptr<Font::TTBlobTable> readTableToBlob(const shared_ptr<IFontOpenTypeTableAccessor>& accessor,
                                                   uint32_t tag);
// numGlyphs of maxp: 511 "Failed to read maxp table" / "Failed to unpack maxp table".
uint16_t getGlyphCountFromMaxp(const shared_ptr<IFontOpenTypeTableAccessor>& accessor);
// The cmap limited to the glyph count: 511 "Failed to read cmap table" /
// "Failed to unpack cmap table".
std::unique_ptr<Font::TTCmapTable> getCmapTable(const shared_ptr<IFontOpenTypeTableAccessor>& accessor,
                                                uint16_t glyphCount);

// True when the font's OS/2 fsType allows preview-and-print embedding only.
bool isPreviewPrintEmbeddingOnly(const shared_ptr<IDOMFont>& font);

// Registers the DOM font and font source classes (part of registerDOMClasses).
void registerDOMFontClasses(IKPLClassFactory* factory);

}  // namespace KPL
