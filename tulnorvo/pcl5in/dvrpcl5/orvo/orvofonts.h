// The PCL5 font registry: the resident fonts, the soft fonts a job
// downloads, the resident and user-defined symbol sets, selection by
// characteristics and by font ID with its cache, and the font resource cache
// through which permanent fonts and symbol sets pass from one document to
// the next.
//
// Errors are KPL::CKPLError at "tulnorvo\pcl5in\dvrpcl5\orvo\orvofonts":
// 2, 16, 99, 115 and 124 (message as first parameter, position 0).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "domfont.h"
#include "kplbuffer.h"
#include "kplgeometry.h"
#include "kplrcobject.h"
#include "kplstring.h"
#include "pclfonts.h"

namespace TulnOrvo {

// A soft-font ID: a name, or a number when the name is empty.
struct Pcl5ResourceId {
    std::string name;
    uint16_t number = 0;
    bool operator==(const Pcl5ResourceId& o) const { return number == o.number && name == o.name; }
};
Pcl5ResourceId makePcl5ResourceId(const std::string& buffer, uint16_t number);
// The registry's order: number first.
struct Pcl5ResourceIdByNumber {
    bool operator()(const Pcl5ResourceId& a, const Pcl5ResourceId& b) const {
        return a.number != b.number ? a.number < b.number : a.name < b.name;
    }
};
// The caches' order: name first.
struct Pcl5ResourceIdByName {
    bool operator()(const Pcl5ResourceId& a, const Pcl5ResourceId& b) const {
        return a.name != b.name ? a.name < b.name : a.number < b.number;
    }
};

struct Pcl5SelectedFont {
    uint32_t valid = 0;
    uint32_t selectionKind = 0;  // 1 by characteristics, 2 by ID
    uint32_t state = 0;          // the emulation's
    char key[32] = {};
    uint32_t keyLength = 0;
    double size = 0;  // points
    double hmi = 0;   // points
    uint32_t symbolset_type = 0;
    int32_t serial = 0;
    double underlinePosition = 0, underlineThickness = 0;  // points once checked
    uint32_t proportional = 0;
    uint32_t bitmap = 0;
    uint32_t reserved = 0;
};

struct Pcl5FontCriteria {
    uint32_t symbolSet = 341;  // 10U
    uint32_t spacing = 0;
    double pitch = 10;
    double height = 12;
    uint32_t style = 0;
    int32_t strokeWeight = 0;
    uint32_t typeface = 4099;
    uint32_t exclude_bitmap = 0;
    uint32_t sizeFromPitch = 0;
    uint32_t changed = 1;
    int32_t lastFontId = -2;
    Pcl5SelectedFont selectedFont;
};

class IPcl5SymbolSet : public virtual KPL::IRCObject {
public:
    virtual void setTemporary(bool temporary) = 0;
    virtual bool isTemporary() const = 0;
    virtual bool isBuiltIn() const = 0;
    virtual uint32_t getId() const = 0;
    // 1 MSL numbers, 2 Unicode values, 3 both.
    virtual uint32_t getCodeKinds() const = 0;
    virtual uint32_t getSymbolSetType() const = 0;
    virtual uint64_t getCharacterRequirements(uint32_t kind) const = 0;
    virtual uint16_t mapCode(uint16_t code, uint32_t kind) const = 0;
};

class CPcl5BuiltInSymbolSet : public IPcl5SymbolSet {
public:
    // Error 16 for a null resident set. Its ID is the code it was made for: the identity set that
    // serves 18N (590) calls itself 0.
    static KPL::shared_ptr<IPcl5SymbolSet> create(const KPL::shared_ptr<IBuiltInSymbolSet>& set);
    static KPL::shared_ptr<IPcl5SymbolSet> create(const KPL::shared_ptr<IBuiltInSymbolSet>& set, uint32_t code);
    void setTemporary(bool temporary) override;
    bool isTemporary() const override { return false; }
    bool isBuiltIn() const override { return true; }
    uint32_t getId() const override;
    uint32_t getCodeKinds() const override;
    uint32_t getSymbolSetType() const override;
    uint64_t getCharacterRequirements(uint32_t kind) const override;
    uint16_t mapCode(uint16_t code, uint32_t kind) const override;

protected:
    CPcl5BuiltInSymbolSet(const KPL::shared_ptr<IBuiltInSymbolSet>& set, uint32_t code) : m_set(set), m_code(code) {}

private:
    const IBuiltInSymbolSet& set() const;
    KPL::shared_ptr<IBuiltInSymbolSet> m_set;
    uint32_t m_code;
};

class CPcl5UserSymbolSet : public IPcl5SymbolSet {
public:
    // Reads a definition (ESC ( f # W data): error 124 for a refused header,
    // 2 past the end of the bytes.
    static KPL::shared_ptr<IPcl5SymbolSet> create(const uint8_t* data, size_t size);
    void setTemporary(bool temporary) override { m_temporary = temporary; }
    bool isTemporary() const override { return m_temporary; }
    bool isBuiltIn() const override { return false; }
    uint32_t getId() const override { return m_designator; }
    uint32_t getCodeKinds() const override { return m_codeKind; }
    uint32_t getSymbolSetType() const override { return m_type; }
    uint64_t getCharacterRequirements(uint32_t) const override { return m_requirements; }
    uint16_t mapCode(uint16_t code, uint32_t kind) const override;

protected:
    CPcl5UserSymbolSet() = default;

private:
    bool m_temporary = true;
    uint8_t m_type = 0;
    uint32_t m_codeKind = 2;
    uint64_t m_requirements = 0;
    uint32_t m_designator = 0;
    uint16_t m_first = 0, m_last = 0;
    std::vector<uint16_t> m_mapping;
};

// What every font back-end answers (lengths in em).
class IPcl5UnderlyingFont : public virtual KPL::IRCObject {
public:
    virtual KPL::shared_ptr<IPcl5UnderlyingFont> copyFont(int32_t serial, uint32_t symbolSet) = 0;
    // 0 resident, 1 copy of a resident font, 2 TrueType, 3 Intellifont, 4 bitmap.
    virtual uint32_t getFontKind() const = 0;
    virtual void setTemporary(bool temporary) = 0;
    virtual bool isTemporary() const = 0;
    virtual int32_t getSerial() const = 0;
    virtual bool isBound() const = 0;
    virtual uint32_t getSymbolSet() const = 0;
    virtual uint8_t getFontType() const = 0;
    // 0 symbol-set codes, 1 MSL numbers, 2 Unicode.
    virtual uint32_t getCodeKind() const = 0;
    virtual uint64_t getCharacterComplement() const = 0;
    virtual uint16_t getTypeface() const = 0;
    virtual uint16_t getStyle() const = 0;
    virtual int8_t getStrokeWeight() const = 0;
    virtual bool isFixedPitch() const = 0;
    virtual float getPitchAtOnePoint() const = 0;
    virtual float getUnderlinePosition() const = 0;
    virtual float getUnderlineThickness() const = 0;
    virtual KPL::shared_ptr<KPL::IDOMFont> getDOMFont() = 0;
    // The code (already through the symbol set) to text and glyph;
    // approximate is set when the text could not be derived.
    virtual void mapCharacter(uint16_t code, KPL::U32String& text, uint16_t& glyph, bool& approximate) = 0;
    virtual bool getAdvanceWidth(uint16_t code, bool useMissingGlyph, float& width) = 0;
    // Vertical text. With the vertical setting 1 a glyph may take its vertical
    // substitute; a rotation mode of 1 comes back 0 for a glyph not to be
    // turned. Fonts without vertical data map as above and never turn.
    virtual void mapVerticalCharacter(uint16_t code, KPL::U32String& text, uint16_t& glyph, bool& approximate,
                                      int32_t vertical, int32_t& rotation) {
        mapCharacter(code, text, glyph, approximate);
        (void)vertical;
        rotation = 0;
    }
    virtual bool getVerticalAdvanceWidth(uint16_t code, int32_t vertical, bool useMissingGlyph, float& width) {
        (void)vertical;
        return getAdvanceWidth(code, useMissingGlyph, width);
    }
    // The place of a turned glyph: a shift and an offset across the line in
    // hundredths of the em; both 0 when the flag is clear.
    virtual void getVerticalMetrics(uint16_t code, uint16_t glyph, int32_t vertical, bool flag, int32_t& shift,
                                    float& offset) {
        (void)code, (void)glyph, (void)vertical, (void)flag;
        shift = 0;
        offset = 0;
    }
    // The box of the code's glyph in em, with the vertical and rotation
    // settings; (0, 0, -1, -1) when there is none.
    virtual void getGlyphBounds(KPL::RectTmpl<double>& bounds, uint16_t code, int32_t vertical, int32_t rotation) = 0;
    virtual bool hasVisibleMissingGlyph() const = 0;
    virtual bool canEnhanceToWeight(int32_t weight) const = 0;
    virtual void finalise() = 0;
};

class IPcl5SoftFont : public IPcl5UnderlyingFont {
public:
    virtual uint32_t getFontNumber() const = 0;
    // Points; -1 for scalable fonts.
    virtual float getHeight() const = 0;
    virtual void addCharacter(uint16_t code, const uint8_t* data, size_t size) = 0;
    virtual void removeCharacter(uint16_t code) = 0;
};

class IPcl5BitmapFont : public IPcl5SoftFont {
public:
    virtual int32_t getResolution() const = 0;
};

// A selected font: codes go through its symbol set (unless its font is
// bound) to its font, with its rotation and vertical settings.
class IPcl5Font : public virtual KPL::IRCObject {
public:
    virtual KPL::shared_ptr<KPL::IDOMFont> getDOMFont() = 0;
    virtual void finalise() = 0;
    virtual int32_t getRotation() const = 0;
    virtual void setRotation(int32_t rotation) = 0;
    virtual int32_t getVertical() const = 0;
    virtual void setVertical(int32_t vertical) = 0;
    // Rotation comes back 1 for a glyph set sideways, with its vertical metrics (0 otherwise).
    virtual void mapCharacter(uint16_t code, KPL::U32String& text, uint16_t& glyph, bool& approximate,
                              int32_t& rotation, int32_t& shift, float& offset) = 0;
    // Em units.
    virtual bool getAdvanceWidth(uint16_t code, float& width, bool useMissingGlyph) = 0;
    virtual void getGlyphBounds(KPL::RectTmpl<double>& bounds, uint16_t code) = 0;
    virtual bool hasVisibleMissingGlyph() const = 0;
};

// A selected font: the back-end and the symbol set its codes go through
// (none for a bound font).
class CPcl5Font : public IPcl5Font {
public:
    // Error 16 for a null font, a bound font with a set or an unbound one without.
    static KPL::shared_ptr<CPcl5Font> create(const KPL::shared_ptr<IPcl5UnderlyingFont>& font,
                                             const KPL::shared_ptr<IPcl5SymbolSet>& symbolSet);
    KPL::shared_ptr<KPL::IDOMFont> getDOMFont() override;
    void finalise() override;
    int32_t getRotation() const override { return m_rotation; }
    void setRotation(int32_t rotation) override { m_rotation = rotation; }
    int32_t getVertical() const override { return m_vertical; }
    void setVertical(int32_t vertical) override { m_vertical = vertical; }
    void mapCharacter(uint16_t code, KPL::U32String& text, uint16_t& glyph, bool& approximate);
    void mapCharacter(uint16_t code, KPL::U32String& text, uint16_t& glyph, bool& approximate, int32_t& rotation,
                      int32_t& shift, float& offset) override;
    bool getAdvanceWidth(uint16_t code, float& width, bool useMissingGlyph) override;
    void getGlyphBounds(KPL::RectTmpl<double>& bounds, uint16_t code) override;
    bool hasVisibleMissingGlyph() const override;
    const KPL::shared_ptr<IPcl5UnderlyingFont>& underlying() const { return m_font; }
    const KPL::shared_ptr<IPcl5SymbolSet>& symbolSet() const { return m_symbolSet; }

protected:
    CPcl5Font() = default;

private:
    uint16_t mapped(uint16_t code) const;
    KPL::shared_ptr<IPcl5UnderlyingFont> m_font;
    KPL::shared_ptr<IPcl5SymbolSet> m_symbolSet;
    int32_t m_rotation = 0;
    int32_t m_vertical = 0;
};

// The store of permanent fonts and symbol sets; the registry reaches its maps directly.
class IPcl5FontResourceCache : public virtual KPL::IRCObject {};

class CPcl5FontResourceCache : public IPcl5FontResourceCache {
public:
    static KPL::shared_ptr<CPcl5FontResourceCache> create();
    std::map<Pcl5ResourceId, KPL::shared_ptr<IPcl5UnderlyingFont>, Pcl5ResourceIdByName> fonts;
    std::map<uint32_t, KPL::shared_ptr<IPcl5SymbolSet>> symbolSets;

protected:
    CPcl5FontResourceCache() = default;
};

// A macro's recorded bytes, shared by the emulation and the store that keeps
// permanent macros from one job to the next.
using Pcl5MacroData = std::shared_ptr<const std::vector<uint8_t>>;

// The permanent macros one job hands to the next.
class IPcl5MacroResourceCache : public virtual KPL::IRCObject {
public:
    // False stops the enumeration.
    using Callback = bool (*)(void* context, const Pcl5ResourceId& id, const Pcl5MacroData& macro, void* userData);
    // Calls the callback for each macro in order, then empties the store
    // whether or not a callback was given or stopped it.
    virtual void enumerateAndClear(void* context, Callback callback, void* userData) = 0;
    virtual void storeMacro(const Pcl5ResourceId& id, const Pcl5MacroData& macro) = 0;
};

// The permanent macros one job hands to the next, by name first.
class CPcl5MacroResourceCache : public IPcl5MacroResourceCache {
public:
    static KPL::shared_ptr<CPcl5MacroResourceCache> create();
    void enumerateAndClear(void* context, Callback callback, void* userData) override;
    void storeMacro(const Pcl5ResourceId& id, const Pcl5MacroData& macro) override;
    size_t size() const { return m_macros.size(); }

protected:
    CPcl5MacroResourceCache() = default;

private:
    std::map<Pcl5ResourceId, Pcl5MacroData, Pcl5ResourceIdByName> m_macros;
};

// The back-end for a downloaded font header, by its format; null for a
// format no back-end takes. Errors of a malformed header reach the caller.
KPL::shared_ptr<IPcl5SoftFont> createPcl5SoftFont(KPL::IKPLClassFactory* factory, const uint8_t* header, size_t size,
                                                  int32_t serial);

// Every font the emulation can print with, its selections and the font and
// symbol-set management commands.
class IPcl5FontRegistry : public virtual KPL::IRCObject {
public:
    using FontsChanged = void (*)(void* userData, int32_t value);

    // Error 115 when the record's key names no font.
    virtual KPL::shared_ptr<CPcl5Font> getFont(const Pcl5SelectedFont& record) const = 0;
    // Points.
    virtual bool getCharacterWidth(const Pcl5SelectedFont& record, uint16_t code, float& width) const = 0;
    virtual void selectByCharacteristics(Pcl5FontCriteria& criteria, int32_t resolution) = 0;
    virtual void selectById(Pcl5FontCriteria& criteria, const Pcl5ResourceId& id) = 0;
    virtual void setFontsChangedCallback(void* userData, FontsChanged callback) = 0;
    virtual void fontControl(uint32_t operation, const Pcl5ResourceId& id) = 0;
    virtual void copyFontAsSoftFont(const Pcl5SelectedFont& record, const Pcl5ResourceId& id) = 0;
    virtual void deleteCharacter(uint16_t code, const Pcl5ResourceId& id) = 0;
    virtual void downloadFont(const Pcl5ResourceId& id, const uint8_t* header, size_t size) = 0;
    virtual void downloadCharacter(const Pcl5ResourceId& id, uint16_t code, const uint8_t* data, size_t size) = 0;
    virtual void finaliseFonts() = 0;
    virtual void symbolSetControl(uint32_t operation, uint32_t code) = 0;
    virtual void defineSymbolSet(uint32_t code, const uint8_t* data, size_t size) = 0;
    virtual void clearSelectionCache() = 0;
    virtual void storeOrRestoreFonts(uint32_t direction) = 0;
    virtual void storeOrRestoreSymbolSets(uint32_t direction) = 0;
};

class CPcl5FontRegistry : public IPcl5FontRegistry {
public:

    // Error 16 without factory; a cache of another class is taken as none.
    static KPL::shared_ptr<CPcl5FontRegistry> create(KPL::IKPLClassFactory* factory,
                                                     const KPL::shared_ptr<KPL::IRCObject>& fontResourceCache);

    KPL::shared_ptr<CPcl5Font> getFont(const Pcl5SelectedFont& record) const override;
    bool getCharacterWidth(const Pcl5SelectedFont& record, uint16_t code, float& width) const override;
    void selectByCharacteristics(Pcl5FontCriteria& criteria, int32_t resolution) override;
    void selectById(Pcl5FontCriteria& criteria, const Pcl5ResourceId& id) override;
    void setFontsChangedCallback(void* userData, FontsChanged callback) override;
    void fontControl(uint32_t operation, const Pcl5ResourceId& id) override;
    void copyFontAsSoftFont(const Pcl5SelectedFont& record, const Pcl5ResourceId& id) override;
    void deleteCharacter(uint16_t code, const Pcl5ResourceId& id) override;
    void downloadFont(const Pcl5ResourceId& id, const uint8_t* header, size_t size) override;
    void downloadCharacter(const Pcl5ResourceId& id, uint16_t code, const uint8_t* data, size_t size) override;
    void finaliseFonts() override;
    void symbolSetControl(uint32_t operation, uint32_t code) override;
    void defineSymbolSet(uint32_t code, const uint8_t* data, size_t size) override;
    void clearSelectionCache() override { m_selectionCache.clear(); }
    void storeOrRestoreFonts(uint32_t direction) override;
    void storeOrRestoreSymbolSets(uint32_t direction) override;

    // The selection hash of the characteristics.
    static uint64_t hashCriteria(const Pcl5FontCriteria& criteria);
    // Error 124 for a record out of range; scales the underline values.
    static void checkSelectedFontRecord(Pcl5SelectedFont& record);
    KPL::shared_ptr<IPcl5SymbolSet> getSymbolSet(uint32_t code);
    const std::vector<KPL::shared_ptr<IPcl5UnderlyingFont>>& residentFonts() const { return m_residentFonts; }
    const std::vector<KPL::shared_ptr<IPcl5UnderlyingFont>>& softFonts() const { return m_softFonts; }
    size_t selectionCacheSize() const { return m_selectionCache.size(); }
    KPL::shared_ptr<IPcl5UnderlyingFont> fontById(const Pcl5ResourceId& id) const;

protected:
    CPcl5FontRegistry() = default;

private:
    void init(KPL::IKPLClassFactory* factory, const KPL::shared_ptr<KPL::IRCObject>& cache);
    void addSoftFont(const Pcl5ResourceId& id, const KPL::shared_ptr<IPcl5UnderlyingFont>& font);
    void storeSelection(uint64_t hash, Pcl5SelectedFont& record, const KPL::shared_ptr<IPcl5UnderlyingFont>& font,
                        const KPL::shared_ptr<IPcl5SymbolSet>& set);

    KPL::IKPLClassFactory* m_factory = nullptr;
    FontsChanged m_callback = nullptr;
    void* m_userData = nullptr;
    uint32_t m_nextSerial = 0;
    std::map<std::string, KPL::shared_ptr<CPcl5Font>> m_fontMap;
    std::map<uint64_t, Pcl5SelectedFont> m_selectionCache;
    std::vector<KPL::shared_ptr<IPcl5UnderlyingFont>> m_softFonts, m_residentFonts;
    std::map<Pcl5ResourceId, KPL::shared_ptr<IPcl5UnderlyingFont>, Pcl5ResourceIdByNumber> m_idMap;
    std::map<uint32_t, KPL::shared_ptr<IPcl5SymbolSet>> m_userSymbolSets, m_residentSymbolSets;
    KPL::shared_ptr<CPcl5FontResourceCache> m_cache;
};

}  // namespace TulnOrvo
