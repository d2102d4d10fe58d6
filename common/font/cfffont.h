// A CFF font program (Compact Font Format, Type 2 charstrings) held as
// editable objects: DICTs are PDF dictionaries keyed by operator names,
// INDEXes are PDF arrays of PDF strings, strings are held by SID.
//
// Reading keeps no file offset: every offset entry of a DICT is replaced by
// the integer 0 once the data it points to is read, and writing lays the
// font out afresh. Only single-font CFF data is handled.
//
// Every read is bounded by the data: INDEX offsets, DICT operands, charset,
// encoding and FDSelect ranges, Private and Subrs regions. Charstrings are
// opaque bytes except for CCFFFont::decodeCharString, which interprets them
// with a bounded subroutine depth, a recursion guard and an operation budget.
// A malformed program raises error 2402 (a few cases 2 or 17, see below).
//
// Not thread-safe: one thread uses a font at a time. Errors are KPL::CKPLError
// with the place "common/font/cfffont"; warnings go to KPL::reportWarningMessage.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kplrcobject.h"

namespace KPL {
class IKPLClassFactory;
class IOutputStream;
}  // namespace KPL

namespace TulnOrvo {
class IPDFArray;
class IPDFDictionary;
class IPDFName;
class IPDFObject;
class IPDFString;
}  // namespace TulnOrvo

class CCFFFont;

// One DICT: entries keyed by the operator names of the CFF DICT operator table.
class CCFFDict {
public:
    // Error 2 (with a warning) without a font or without the font's factory.
    explicit CCFFDict(CCFFFont* font);
    ~CCFFDict();
    CCFFDict(const CCFFDict&) = delete;
    CCFFDict& operator=(const CCFFDict&) = delete;

    // Adds the entries encoded in the bytes (operators outside the table are dropped).
    void parse(const uint8_t* bytes, uint32_t length);
    // Stores a value (strings and names, also inside arrays, are registered
    // with the font first). Errors 16 for a null key or value, or a key that
    // is no name.
    void setValue(const char* key, const KPL::shared_ptr<TulnOrvo::IPDFObject>& value);
    void setValue(const KPL::shared_ptr<TulnOrvo::IPDFName>& key, const KPL::shared_ptr<TulnOrvo::IPDFObject>& value);
    void setInteger(const char* key, int32_t value);
    // The entry, or null.
    KPL::shared_ptr<TulnOrvo::IPDFObject> get(const char* key) const;
    bool has(const char* key) const;
    void remove(const char* key);
    const KPL::shared_ptr<TulnOrvo::IPDFDictionary>& getDictionary() const { return m_dictionary; }

    // The operand encoding of one value.
    void appendValue(const KPL::shared_ptr<TulnOrvo::IPDFObject>& value, std::vector<uint8_t>& out);
    static void appendInteger(int32_t value, std::vector<uint8_t>& out);
    // The bytes appendInteger writes for the value: 1, 2, 3 or 5.
    static int encodedIntegerSize(int32_t value);
    static void appendReal(double value, std::vector<uint8_t>& out);
    // The DICT's bytes, entries in table order.
    void encode(std::vector<uint8_t>& out);
    uint32_t getEncodedSize();
    void write(const KPL::shared_ptr<KPL::IOutputStream>& stream);

private:
    KPL::shared_ptr<TulnOrvo::IPDFDictionary> m_dictionary;
    KPL::IKPLClassFactory* m_factory;
    CCFFFont* m_font;
};

// One INDEX: an array of byte strings.
class CCFFIndex {
public:
    explicit CCFFIndex(CCFFFont* font);
    ~CCFFIndex();
    CCFFIndex(const CCFFIndex&) = delete;
    CCFFIndex& operator=(const CCFFIndex&) = delete;

    // Appends the elements of the INDEX at bytes (available bytes in, the
    // INDEX's length out).
    void parse(const uint8_t* bytes, uint32_t available, uint32_t& consumed);
    uint32_t getCount() const;
    // Element i; error 2 when missing.
    KPL::shared_ptr<TulnOrvo::IPDFObject> get(int32_t i) const;
    // The bytes of element i (valid while the element is held); error 2 when
    // missing, 2402 when it is no string or name.
    std::string_view bytesAt(uint32_t i) const;
    // Errors 16 for a null object, a bad index or an object that is no string or name.
    void set(int32_t i, const KPL::shared_ptr<TulnOrvo::IPDFObject>& object);
    void append(const KPL::shared_ptr<TulnOrvo::IPDFObject>& object);
    void appendBytes(std::string_view bytes);
    // Error 2402 for more than 65535 elements (counts are 16-bit).
    uint32_t getEncodedSize() const;
    void write(const KPL::shared_ptr<KPL::IOutputStream>& stream) const;

private:
    KPL::shared_ptr<TulnOrvo::IPDFArray> m_array;
    KPL::IKPLClassFactory* m_factory;
    CCFFFont* m_font;
};

// Receives the outline of a decoded charstring (font units, y upwards). Every
// contour starts with moveTo and is closed implicitly by the next moveTo or
// the end.
class CCFFOutlineSink {
public:
    virtual ~CCFFOutlineSink() = default;
    virtual void moveTo(double x, double y) = 0;
    virtual void lineTo(double x, double y) = 0;
    virtual void curveTo(double x1, double y1, double x2, double y2, double x3, double y3) = 0;
};

// What decodeCharString found besides the outline.
struct CCFFGlyphInfo {
    bool hasWidth = false;
    double width = 0;  // the advance (nominalWidthX added) when hasWidth, else defaultWidthX
    bool isSeac = false;  // endchar with the accent operands
    int32_t seacBase = 0, seacAccent = 0;  // StandardEncoding codes
    double seacAdx = 0, seacAdy = 0;
    uint32_t stemCount = 0;
};

class CCFFFont {
public:
    // A null factory gives the warning "No factory?" and error 2.
    explicit CCFFFont(KPL::IKPLClassFactory* factory);
    ~CCFFFont();
    CCFFFont(const CCFFFont&) = delete;
    CCFFFont& operator=(const CCFFFont&) = delete;

    // Reads the CFF bytes of the string (null: error 16). On an error the font
    // stays uninitialised.
    void init(const KPL::shared_ptr<TulnOrvo::IPDFString>& data);
    // An initialised empty name-keyed font: the name, an empty Top DICT,
    // Private DICT, Global Subr and CharStrings INDEX (for building a font
    // from scratch; glyphs are then added in glyph order).
    void initEmpty(std::string_view fontName);
    void clear();
    bool isInitialised() const { return m_initialised; }
    KPL::IKPLClassFactory* getFactory() const { return m_factory; }

    // --- Strings ---
    // The SID of a string's or name's bytes, registering unknown strings
    // (error 2402 when the 16-bit SIDs are used up).
    uint16_t getSIDForString(const KPL::shared_ptr<TulnOrvo::IPDFObject>& object);
    uint16_t getSIDForBytes(std::string_view bytes);
    // The PDF name of a SID; error 2 (with a warning) for an unknown SID.
    KPL::shared_ptr<TulnOrvo::IPDFName> getNameForSID(uint16_t sid);
    // The bytes of a SID (standard or own); false when unknown.
    bool getStringForSID(uint16_t sid, std::string& out) const;
    // The bytes of a PDF string or name; error 16 for anything else.
    static std::string_view getObjectBytes(const KPL::shared_ptr<TulnOrvo::IPDFObject>& object);
    // Strings of the font's own (SID 391 upwards).
    uint32_t getNumStrings() const { return uint32_t(m_strings.size()); }

    // --- Kind and counts ---
    bool isCIDFont() const;
    uint16_t getNumGlyphs() const;
    uint32_t getNumFontDicts() const;
    // "Not initialised!" and 0 on an uninitialised font.
    uint32_t getNumGlobalSubrs() const;
    uint32_t getNumLocalSubrs(uint8_t fd) const;

    // --- Names and ROS ---
    KPL::shared_ptr<TulnOrvo::IPDFObject> getFontName() const;
    void setFontName(const KPL::shared_ptr<TulnOrvo::IPDFObject>& name);
    void setPostScriptString(const KPL::shared_ptr<TulnOrvo::IPDFString>& text);
    KPL::shared_ptr<TulnOrvo::IPDFArray> getROS() const;
    std::string getRegistry();
    std::string getOrdering();
    int32_t getSupplement() const;

    // --- Glyphs ---
    void getGlyphDetails(uint16_t glyph, std::vector<uint8_t>& charString, uint16_t& cid, uint8_t& fd) const;
    void getGlyphDetails(uint16_t glyph, std::vector<uint8_t>& charString,
                         KPL::shared_ptr<TulnOrvo::IPDFName>& name) const;
    // The charstring bytes of a glyph (valid while the glyph is held).
    std::string_view getCharString(uint16_t glyph) const;
    void addGlyph(uint16_t glyph, std::string_view charString, const KPL::shared_ptr<TulnOrvo::IPDFName>& name);
    void addCIDGlyph(uint16_t glyph, std::string_view charString, uint16_t cid, uint8_t fd);
    void setCharString(uint16_t glyph, std::string_view bytes);
    void clearGlyphs();
    void getCIDToGlyphMap(std::map<uint16_t, uint16_t>& out) const;
    void makeGIDGlyphNames();
    const std::vector<KPL::shared_ptr<TulnOrvo::IPDFName>>& getGlyphNames() const { return m_glyphNames; }
    uint8_t getFDForGlyph(uint16_t glyph) const;

    // --- Subrs ---
    std::string_view getGlobalSubr(int32_t i) const;
    std::string_view getLocalSubr(int32_t i, uint8_t fd) const;
    void addGlobalSubr(int32_t i, std::string_view bytes);
    // Makes fd's local Subrs INDEX when it has none.
    void addLocalSubr(int32_t i, std::string_view bytes, uint8_t fd);
    // Drops every global and local subr.
    void removeAllSubrs();

    // --- Restructuring ---
    void convertToNameKeyed(uint8_t fd);
    void keepOnlyFontDict(uint8_t fd);
    bool pushFontMatrixToFontDicts();
    // The inverse of convertToNameKeyed: one font DICT holding the Private
    // DICT and local subrs, FDSelect all 0, glyph g keyed by CID g; glyph
    // names and any custom encoding are dropped. Error 2 when already CID-keyed.
    void convertToCIDKeyed(std::string_view registry, std::string_view ordering, int32_t supplement);

    // --- Top DICT values (dictIndex -1 the Top DICT, else font DICT i) ---
    void getFontBBox(int16_t dictIndex, double& x, double& y, double& width, double& height) const;
    void setFontBBox(double x, double y, double width, double height);
    void getFontMatrix(int16_t dictIndex, double m[6]) const;
    void setFontMatrix(const double m[6], int16_t dictIndex);
    bool hasFontMatrix(int16_t dictIndex) const;
    void removeFontMatrix(int16_t dictIndex);
    bool sanitiseTopDict(bool dropFontMatrix);

    // --- Private DICT values (fd: font DICT index, 0 in a name-keyed font) ---
    enum eDictSelect { ePrivateDict = 0, eFontDict = 1 };
    bool getNumberFromDict(uint8_t fd, eDictSelect which, const char* key, double& out) const;
    double getBlueScale(uint8_t fd) const;
    double getBlueShift(uint8_t fd) const;
    double getBlueFuzz(uint8_t fd) const;
    double getExpansionFactor(uint8_t fd) const;
    double getDefaultWidthX(uint8_t fd) const;
    double getNominalWidthX(uint8_t fd) const;
    double getInitialRandomSeed(uint8_t fd) const;
    bool usesLanguageGroup(uint8_t fd) const;
    bool getStdHW(uint8_t fd, double& out) const;
    bool getStdVW(uint8_t fd, double& out) const;
    void getBlueValues(uint8_t fd, KPL::shared_ptr<TulnOrvo::IPDFArray>& blues,
                       KPL::shared_ptr<TulnOrvo::IPDFArray>& familyBlues) const;
    void getOtherBlues(uint8_t fd, KPL::shared_ptr<TulnOrvo::IPDFArray>& other,
                       KPL::shared_ptr<TulnOrvo::IPDFArray>& familyOther) const;
    void getStemSnaps(uint8_t fd, KPL::shared_ptr<TulnOrvo::IPDFArray>& h,
                      KPL::shared_ptr<TulnOrvo::IPDFArray>& v) const;

    // --- Direct access for callers that edit entries ---
    CCFFDict* getTopDict() const { return m_topDict.get(); }
    CCFFDict* getFontDict(uint32_t i) const;
    // The Private DICT of fd (fd rules).
    CCFFDict* getPrivateDict(uint8_t fd) const;

    // --- Charstrings ---
    // Interprets the glyph's Type 2 charstring (with its subrs) into the sink.
    // Error 2402 for a malformed charstring, a subr call deeper than 10, a
    // subr that calls itself, or more work than the budget allows.
    CCFFGlyphInfo decodeCharString(uint16_t glyph, CCFFOutlineSink* sink) const;
    // Interprets a charstring given as bytes with the subrs of font DICT fd.
    CCFFGlyphInfo decodeCharString(std::string_view charString, uint8_t fd, CCFFOutlineSink* sink) const;
    // The charstring without stem hints and hint masks, subrs inlined: the
    // width, the outline as rmoveto, rlineto and rrcurveto, and endchar
    // (with the accent operands of an accented glyph). Error 2402 as decoding.
    std::string makeHintFreeCharString(std::string_view charString, uint8_t fd) const;
    // Rewrites every charstring hint-free, drops every subr and the Private
    // DICT hint values (blue zones, stem widths and snaps).
    void stripHints();

    // --- Writing ---
    // The whole program (error 2 when uninitialised, 10 on a failed write).
    void write(const KPL::shared_ptr<KPL::IOutputStream>& stream);

    // Writing helpers (error 10 when the stream refuses the bytes).
    static void writeCard8(const KPL::shared_ptr<KPL::IOutputStream>& stream, uint8_t value);
    static void writeCard16(const KPL::shared_ptr<KPL::IOutputStream>& stream, uint16_t value);
    static void writeOffset(const KPL::shared_ptr<KPL::IOutputStream>& stream, uint32_t value, int size);
    static void writeBytes(const KPL::shared_ptr<KPL::IOutputStream>& stream, const void* bytes, uint32_t count);
    // The offSize of a largest offset: 1 up to 255, 2 up to 65535, 3 up to 16777215, else 4.
    static int offSizeFor(uint64_t lastOffset);

    // The encoding and charset bytes as held.
    const std::vector<uint8_t>& getEncodingBytes() const { return m_encoding; }
    // A custom encoding of a name-keyed font (format 0 or 1, with or without
    // supplements), written as given; empty bytes drop it. Error 16 for bytes
    // of another form, 2 for a CID-keyed font.
    void setEncodingBytes(const std::vector<uint8_t>& bytes);
    const std::vector<uint8_t>& getCharsetBytes() const { return m_charset; }
    int32_t getPadCount() const { return m_padCount; }
    CCFFIndex* getCharStrings() const { return m_charStrings.get(); }
    CCFFIndex* getGlobalSubrs() const { return m_globalSubrs.get(); }
    CCFFIndex* getLocalSubrs(uint8_t fd) const;

private:
    friend class CCFFDict;
    friend class CCFFIndex;

    void requireInit(int line) const;
    void unpackCFF(const uint8_t* data, uint32_t len);
    void loadStrings();
    void readEncoding(const uint8_t* data, uint32_t len);
    void readCharSet(const uint8_t* data, bool cid, uint32_t lastIndex);
    void readPrivate(const uint8_t* data, uint32_t len, CCFFDict* dict, std::unique_ptr<CCFFDict>& priv,
                     std::unique_ptr<CCFFIndex>& subrs);
    void readFDArray(const uint8_t* data, uint32_t len);
    void readFDSelect(const uint8_t* data, uint32_t len);
    void renameDuplicateGlyphs(const std::vector<uint16_t>& noted);

    void checkFD(uint8_t fd) const;
    CCFFDict* dictFor(int16_t dictIndex) const;
    static std::string_view subrFromIndex(const CCFFIndex* index, int32_t i);
    void setSubr(CCFFIndex& index, int32_t i, std::string_view bytes);
    void getNumberArray(uint8_t fd, const char* key, KPL::shared_ptr<TulnOrvo::IPDFArray>& out) const;
    KPL::shared_ptr<TulnOrvo::IPDFArray> makeMatrixArray(const double m[6]) const;

    void buildCharsets();
    void buildCIDCharset();
    void layoutNameKeyed();
    void layoutCIDKeyed();
    void resetOffsetPlaceholders();
    void writeFDArray(const KPL::shared_ptr<KPL::IOutputStream>& stream);
    void writeFDSubrs(const KPL::shared_ptr<KPL::IOutputStream>& stream);
    void writePad(const KPL::shared_ptr<KPL::IOutputStream>& stream);

    KPL::IKPLClassFactory* m_factory;
    bool m_initialised = false;
    std::unique_ptr<CCFFIndex> m_nameIndex;
    std::unique_ptr<CCFFDict> m_topDict;
    std::unique_ptr<CCFFIndex> m_stringIndex;
    std::unique_ptr<CCFFIndex> m_globalSubrs;
    std::vector<uint8_t> m_encoding;
    std::vector<uint8_t> m_charset;
    std::unique_ptr<CCFFIndex> m_charStrings;
    std::unique_ptr<CCFFDict> m_privateDict;
    std::unique_ptr<CCFFIndex> m_localSubrs;
    std::vector<KPL::shared_ptr<TulnOrvo::IPDFName>> m_glyphNames;
    std::map<uint16_t, uint16_t> m_gidToCid;
    std::vector<std::unique_ptr<CCFFDict>> m_fontDicts;
    std::vector<std::unique_ptr<CCFFDict>> m_fontPrivates;
    std::vector<std::unique_ptr<CCFFIndex>> m_fontSubrs;
    std::vector<uint8_t> m_fdSelect;
    int32_t m_padCount = 0;
    // Own strings: SID 391 + i is m_strings[i].
    std::vector<std::string> m_strings;
    std::map<std::string, uint16_t, std::less<>> m_stringSIDs;
};

// The standard strings (SID 0 to 390) and predefined charsets.
namespace CFFData {
constexpr uint16_t kStandardStringCount = 391;
// The text of a standard SID, null above 390.
const char* standardString(uint16_t sid) noexcept;
// The SID of a standard string; false when it is none.
bool standardSID(std::string_view text, uint16_t& sid) noexcept;
// The SID of the StandardEncoding glyph at a code; 0 for none.
uint16_t standardEncodingSID(int32_t code) noexcept;
// Glyph g of the Expert (1) and Expert Subset (2) charsets; the counts.
extern const uint16_t kExpertCharset[166];
extern const uint16_t kExpertSubsetCharset[87];
}  // namespace CFFData
