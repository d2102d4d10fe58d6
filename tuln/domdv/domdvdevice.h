// The device object of one interpreter job of the "domdv" device: what every
// builder of the job (page, pattern cell, form, Type 3 glyph) shares. It binds
// the device to the interpreter context and to the SDK job that asked for the
// DOM, holds the compositing state the interpreter announces with its
// transparency records, the soft masks already named, the device colour
// spaces, the colour-space map and the solid-brush cache.
//
// Threads: driven by the thread that owns the interpreter instance; the
// maps and the compositing state have no lock. The solid-brush cache locks
// itself.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "dombrush.h"
#include "domcolorspace.h"
#include "domfunction.h"
#include "domform.h"
#include "domimage.h"
#include "domdvencoding.h"
#include "domdvfont.h"
#include "domdvformcache.h"
#include "domdvtounicode.h"
#include "domresources.h"
#include "kplcache.h"
#include "kplvector.h"
#include "tulnorvo.h"
#include "vmtypes.h"

struct VmContext;
struct FontRec;
struct ColourRecord;
struct FuncRecord;
struct PatternRecord;
struct PdfFile;

namespace TulnOrvo {

// The interpreter's transparency record (control 0x14001).
struct DomDvTransparencyRecord {
    uint8_t alphaIsShape;
    uint8_t textKnockout;
    uint8_t reserved[2];
    int32_t blendMode;  // the interpreter's code
    float fillOpacity;
    float strokeOpacity;
    int32_t softMask;  // 0 for none
};
static_assert(sizeof(DomDvTransparencyRecord) == 20, "the interpreter's transparency record");

class IPdfObjectAccessor;
class IPDFObject;
class IRendererTransform;
class IOptionalContentDetails;
class IOptionalContentGroupReference;
class IOptionalContentVisibilityExpression;
class CDomFormDvInstance;
class CDomDvInstance;
using DomDvMatrixD = KPL::CTransformMatrix<double>;

class CDomDevice : public virtual KPL::IRCObject {
public:
    // The variants of one cached form: one per graphics-state hash it was
    // captured under, sharing a DOM form where the captures match.
    class CCachedForm : public virtual KPL::IRCObject {
    public:
        struct CGStateForm {
            KPL::shared_ptr<KPL::IDOMForm> form;
            uint64_t hash = 0;
            int32_t contextClass = 0;
            bool reused = false;
        };
        std::vector<CGStateForm> variants;
    };
    // The device's form cache, which the root object may flush from any thread.
    class CCachedFormCache : public IFormCache, public KPL::CKPLCache<KPL::shared_ptr<CCachedForm>> {
    public:
        explicit CCachedFormCache(uint64_t costLimit);
        ~CCachedFormCache() override;
        void flush() override;
        // Registers with the root; error 2 for a root that keeps no registry.
        void attach(ITulnOrvo* root);

    private:
        IFormCacheRegistry* m_registry = nullptr;
        KPL::shared_ptr<ITulnOrvo> m_root;
    };
    // The cost bound of each device's form cache: Q3_PDF_FORMCACHE_COUNT when
    // it is a whole decimal number above 1, else 500.
    static uint64_t formCacheBound();

    // The nesting the builders allow (groups of q and clips, forms,
    // transparency groups, soft masks, pattern cells): the DOM's bounds and
    // searches recurse once per level.
    static constexpr uint32_t kMaxNesting = 1000;
    static constexpr uint64_t kSolidBrushCacheCost = 1000;
    // Colour spaces inside colour spaces, at most.
    static constexpr int kMaxSpaceNesting = 16;

    CDomDevice();
    ~CDomDevice() override;
    // A device bound to the context (Binding); errors 16, 2.
    static KPL::shared_ptr<CDomDevice> create(VmContext* ctx);
    void init(VmContext* ctx);

    // Error 2 when not bound.
    VmContext* getContext() const;
    const KPL::shared_ptr<ITulnOrvo>& getRootObject() const;
    // The factory DOM fonts are made with when the interpreter asks for the
    // DOM font of its current font (control 0x21004): the provider set by
    // control 0x21005, else the root object.
    void setFontProvider(const KPL::shared_ptr<KPL::IKPLClassFactory>& provider) { m_fontProvider = provider; }
    KPL::IKPLClassFactory* getFontFactory() const;
    KPL::IKPLClassFactory* getFactory() const;

    // Whether the CPU renderer would have to render the content (the GPU
    // renderer cannot draw it itself); error 16 for no content, 2 while unbound.
    bool rendererNeedsContent(const KPL::shared_ptr<KPL::IDOMNode>& content);

    // --- Compositing state ---
    void setCompositing(const DomDvTransparencyRecord* record);
    void resetCompositing();
    // The compositing state as a whole, kept while a pattern cell is captured.
    struct CCompositing {
        bool alphaIsShape = false, textKnockout = true;
        int32_t blendMode = 1;
        float fillOpacity = 1.0f, strokeOpacity = 1.0f;
        KPL::shared_ptr<KPL::IDOMBrush> softMask;
    };
    CCompositing getCompositing() const;
    void restoreCompositing(const CCompositing& kept);
    // True when anything differs from the defaults.
    bool hasCompositing() const;
    bool getAlphaIsShape() const { return m_alphaIsShape; }
    bool getTextKnockout() const { return m_textKnockout; }
    int32_t getBlendMode() const { return m_blendMode; }
    float getFillOpacity() const { return m_fillOpacity; }
    float getStrokeOpacity() const { return m_strokeOpacity; }
    const KPL::shared_ptr<KPL::IDOMBrush>& getSoftMask() const { return m_softMask; }
    // A finished soft mask waiting for the transparency record that names it.
    void setPendingSoftMask(const KPL::shared_ptr<KPL::IDOMBrush>& mask, int32_t signature);
    // The DOM blend mode of an interpreter blend-mode code; error 2 for an unknown code.
    static int32_t mapBlendMode(int32_t code);

    // 0 default, 1 on, 2 off.
    int32_t getBlackPointCompensation() const { return m_blackPointCompensation; }
    // The name of UseBlackPtComp: /ON, /OFF or /Default; another name warns.
    void setBlackPointCompensation(VmValue name);
    // The interpreter's record of the PDF file being read; error 2 without one.
    PdfFile* getPdfFile() const;
    // The version in the "%PDF-" header of the file being read (1.7, 2.0 ...);
    // error 2 as getPdfFile.
    float getPdfVersion() const;

    // --- Colour ---
    const KPL::shared_ptr<KPL::IDOMColorSpace>& getDeviceGray() const { return m_deviceGray; }
    const KPL::shared_ptr<KPL::IDOMColorSpace>& getDeviceRGB() const { return m_deviceRGB; }
    const KPL::shared_ptr<KPL::IDOMColorSpace>& getDeviceCMYK() const { return m_deviceCMYK; }
    // The device space for the names DeviceGray, DeviceRGB and DeviceCMYK; none otherwise.
    KPL::shared_ptr<KPL::IDOMColorSpace> getDeviceColourSpace(VmValue value) const;
    // The DOM space of an interpreter colour-space object; error 2500 when
    // there is no conversion for it.
    KPL::shared_ptr<KPL::IDOMColorSpace> getColourSpace(VmValue value);
    KPL::shared_ptr<KPL::IDOMColorSpace> getColourSpaceOfColour(const ColourRecord* record);
    // [/Indexed base hival table] with the table as a string; [/Lab dictionary].
    KPL::shared_ptr<KPL::IDOMColorSpace> createIndexedSpace(VmValue array);
    KPL::shared_ptr<KPL::IDOMColorSpace> createLabSpace(VmValue array);
    // A CIEBasedABC dictionary in the L*a*b* shape (as the PDF reader writes
    // Lab) as a Lab space; none for another shape, error 2500 for a malformed
    // white point, black point, DecodeABC, MatrixABC or RangeLMN.
    KPL::shared_ptr<KPL::IDOMColorSpace> createCIEBasedABCAsLab(VmValue params);
    // [/Separation name alternate tint] and [/DeviceN names alternate tint attributes].
    KPL::shared_ptr<KPL::IDOMColorSpace> createSeparationSpace(VmValue array);
    KPL::shared_ptr<KPL::IDOMColorSpace> createDeviceNSpace(VmValue array);
    // The DOM function of an interpreter function; error 2500 when nothing converts it.
    KPL::shared_ptr<KPL::IDOMFunction> createFunctionFromObject(VmValue function);
    void getColourComponents(const KPL::shared_ptr<KPL::IDOMColorSpace>& space, const ColourRecord* record,
                             KPL::CKPLVector<float>& out) const;
    KPL::shared_ptr<KPL::IDOMSolidColorBrush> findSolidBrush(uint64_t key);
    void addSolidBrush(uint64_t key, const KPL::shared_ptr<KPL::IDOMSolidColorBrush>& brush);
    uint64_t hashColour(const ColourRecord* record);
    // The colour key of a space and its components.
    static uint64_t colourKey(const KPL::shared_ptr<KPL::IDOMColorSpace>& space,
                              const KPL::CKPLVector<float>& components);

    // --- The form cache ---
    bool isFormCached(int32_t objectNumber, int32_t generation, uint64_t hash);
    KPL::shared_ptr<KPL::IDOMForm> getCachedForm(int32_t objectNumber, int32_t generation, uint64_t hash);
    void cacheForm(int32_t objectNumber, int32_t generation, uint64_t hash, int32_t contextClass,
                   const KPL::shared_ptr<KPL::IDOMForm>& form);
    // Whether two captures of one form are interchangeable.
    bool formsMatch(const KPL::shared_ptr<KPL::IDOMNode>& a, int32_t contextA, const KPL::shared_ptr<KPL::IDOMNode>& b,
                    int32_t contextB);
    CCachedFormCache& getFormCache() { return m_formCache; }
    // The innermost form capture in progress, or none.
    KPL::shared_ptr<CDomFormDvInstance> getCapture() const;
    // Makes the capture (or none) the innermost one; the previous one.
    KPL::shared_ptr<CDomFormDvInstance> exchangeCapture(const KPL::shared_ptr<CDomFormDvInstance>& capture);
    // The key of a form variant: what of the interpreter's graphics state
    // and painting context may change how a form's content paints. Never 0.
    // Asked before a form runs, the form's matrix gives the matrix its
    // content will run under; without it the current matrix is that one. A
    // form captured where colours count for nothing (inside an uncoloured
    // cell) is a variant of its own.
    uint64_t hashGraphicsState(const float* formMatrix = nullptr, bool uncoloured = false);
    // Bit 0: the fill or stroke colour of the content is a pattern; bit 1:
    // the content runs inside a soft mask or under one.
    int32_t getContextClass() const;

    // --- Registered ICC profiles and default spaces ---
    // The index of the profile (1 for the first); a profile that cannot back
    // a space is registered empty.
    int32_t registerICCProfile(const void* bytes, int32_t length);
    size_t getProfileCount() const { return m_profiles.size(); }
    // An ICC-based space over the profile of the index; none for an empty entry.
    KPL::shared_ptr<KPL::IDOMColorSpace> getRegisteredProfileSpace(int32_t index);
    // The space re-based on the profile of the index (memoised).
    KPL::shared_ptr<KPL::IDOMColorSpace> applyRegisteredProfile(const KPL::shared_ptr<KPL::IDOMColorSpace>& space,
                                                                int32_t index);
    // Device spaces (also as Indexed bases and DeviceN alternates) read in the
    // content's DefaultGray, DefaultRGB and DefaultCMYK.
    KPL::shared_ptr<KPL::IDOMColorSpace> applyDefaultColourSpaces(const KPL::shared_ptr<KPL::IDOMColorSpace>& space);
    // The default spaces of the content being run (gray, RGB, CMYK; an array
    // or 0 each), from the PDF reader.
    static void (*defaultColourSpaces)(VmContext* ctx, VmValue (&spaces)[3]);

    // The image entered first under the hash, which is the given one when none was.
    KPL::shared_ptr<KPL::IDOMImage> shareDecodedImage(uint64_t hash, const KPL::shared_ptr<KPL::IDOMImage>& image);

    // Hooks of later issues: converters of the colour spaces beyond the
    // device, Indexed, Lab, Separation and DeviceN families (CalGray, CalRGB,
    // CIE-based, ICC-based streams),
    // answering none when they have no conversion; and, set by tests, a
    // version in place of the file's.
    static KPL::shared_ptr<KPL::IDOMColorSpace> (*convertColourSpaceArray)(CDomDevice* device, VmValue array);
    static float (*pdfVersionOf)(VmContext* ctx);
    // The DOM function of an interpreter function (transfer, black
    // generation, undercolour removal, soft-mask transfer, tint transforms),
    // with the functions work; none when it cannot convert it.
    static KPL::shared_ptr<KPL::IDOMFunction> (*functionFromObject)(CDomDevice* device, VmValue function);
    // The pattern id, PatternType and PaintType of an interpreter pattern
    // (with the interpreter's patterns); false when it cannot tell.
    static bool (*patternFacts)(VmValue pattern, int32_t* id, int32_t* patternType, int32_t* paintType);

    // --- PDF objects (image XObjects, PDF colour spaces) ---
    // Whether the PDF reader is running content (a file to read objects from).
    bool hasObjectAccessor() const;
    // The accessor over the file the reader is running; error 2 without one.
    IPdfObjectAccessor& getObjectAccessor();
    // An accessor given by the job; one over another file than the reader's is replaced on first use.
    void setObjectAccessor(const KPL::shared_ptr<IPdfObjectAccessor>& accessor);
    // The key of the job document's PDF object store (the page exchange
    // record's, taken at binding): the store references into the file are made against.
    uint64_t getObjectStore() const { return m_objectStore; }
    // The accessor the job gave (none when it gave none).
    const KPL::shared_ptr<IPdfObjectAccessor>& getGivenObjectAccessor() const { return m_accessor; }
    // A colour space of the CalGray, CalRGB, Lab or ICCBased families as a PDF
    // file writes it (references resolved through the accessor), or a
    // CIEBasedA or CIEBasedABC space of their shapes; none for
    // another family.
    KPL::shared_ptr<KPL::IDOMColorSpace> convertPdfColourSpace(VmValue array);

    // --- Optional content ---
    // The membership an /OC value names (a reference to an OCG or an OCMD,
    // or an OCMD dictionary), made against the document's optional content;
    // none without it, for a direct OCG or for a group it does not hold.
    // A malformed OCMD (OCGs of another kind, a bad VE) is reported and
    // gives none. Errors: 16 for no value, 2 without a PDF file.
    KPL::shared_ptr<IOptionalContentDetails> getOptionalContentDetails(VmValue value);
    // The document's group of a reference's number; 16 for no reference, 2
    // without the document's optional content, 121 for a number it has no group of.
    KPL::shared_ptr<IOptionalContentGroupReference> makeOcgReference(VmValue reference);
    // A VE: [/Not e], [/And e...], [/Or e...] or a group reference, by
    // reference or directly; 16 for no value or accessor, 2 for anything
    // else or past the bounds below.
    KPL::shared_ptr<IOptionalContentVisibilityExpression> parseVisibilityExpression(VmValue value,
                                                                                     IPdfObjectAccessor* accessor);
    static constexpr int kMaxExpressionDepth = 64;
    static constexpr int kMaxExpressionNodes = 4096;

    // --- Functions ---
    // A new DOM function of a compiled interpreter function; errors 16, 2, 1.
    KPL::shared_ptr<KPL::IDOMFunction> createFunction(const FuncRecord* function);
    KPL::shared_ptr<KPL::IDOMFunction> createSampledFunction(const FuncRecord* function);
    KPL::shared_ptr<KPL::IDOMFunction> createExponentialFunction(const FuncRecord* function);
    KPL::shared_ptr<KPL::IDOMFunction> createStitchingFunction(const FuncRecord* function);
    KPL::shared_ptr<KPL::IDOMFunction> createCalculatorFunction(const FuncRecord* function);
    // One function as it is, several as a grouping function; error 16 for none.
    KPL::shared_ptr<KPL::IDOMFunction> createFunctionFromList(int32_t count, const FuncRecord* const* functions);
    // A function dictionary or stream, or a function procedure [dict execfunction].
    KPL::shared_ptr<KPL::IDOMFunction> createFunctionFromValue(VmValue function);

    // --- Patterns ---
    // The brush made for an interpreter pattern id; error 16 for a negative
    // id, 2 when there is none.
    KPL::shared_ptr<KPL::IDOMBrush> getPatternBrush(int32_t id) const;
    bool hasPatternBrush(int32_t id) const { return m_patternBrushes.count(id) != 0; }
    void storePatternBrush(int32_t id, const KPL::shared_ptr<KPL::IDOMBrush>& brush);
    // The pattern's matrix from pattern space to device space.
    static DomDvMatrixD patternDeviceMatrix(const PatternRecord* pattern);
    // Control 66: the pattern's device matrix mapped through the form
    // captures in progress, kept under its id; error 16 for no pattern.
    void registerPatternMatrix(const PatternRecord* pattern);
    // The matrix followed by the capture matrix of each capture in
    // progress, innermost first.
    DomDvMatrixD mapMatrixThroughCapture(const DomDvMatrixD& matrix) const;
    // The registered matrix of an id; error 16 for a negative id, 2 when none is.
    DomDvMatrixD getRegisteredPatternMatrix(int32_t id) const;

    // --- Encodings the PDF font loader registers (control 0x1098B) ---
    // The glyph names of a simple font's Encoding value (resolved here: a
    // dictionary or a name; anything else registers nothing), kept under the
    // font identity; the first registration of an identity wins. Errors: 16
    // for no value or an invalid identity, 2 while unbound, and those of
    // CDomDvEncoding::fill (the table is then unchanged).
    void registerEncoding(uint64_t identity, VmValue value);
    // By the identity of an interpreter font object's record; error 16 for
    // no object, no record or an invalid identity. getEncoding: error 2 when
    // none is registered. dropEncoding: the number removed (0 or 1).
    bool hasEncoding(VmValue font) const;
    KPL::shared_ptr<CDomDvEncoding> getEncoding(VmValue font) const;
    size_t dropEncoding(VmValue font);

    // --- ToUnicode maps the PDF font loader registers (control 0x1098A) ---
    // The map of a font's ToUnicode value (resolved here): the name
    // Identity-H an identity map; a PDF stream or a file the CMap it holds,
    // parsed once per content (predefined: a UCS2 resource of the
    // interpreter, keyed by CID; simpleFont: the font is no Type 0 font). The
    // first registration of an identity wins; a bad CMap registers nothing.
    // Errors: 16 for no value or an invalid identity, 2 while unbound, when
    // the bytes cannot be read or pass 0x7FFFFFFF.
    void registerToUnicode(uint64_t identity, VmValue value, bool predefined, bool simpleFont);
    // By the identity of an interpreter font object's record (errors as
    // hasEncoding); getToUnicode: error 2 when none is registered.
    bool hasToUnicode(VmValue font) const;
    KPL::shared_ptr<IDomDvToUnicode> getToUnicode(VmValue font) const;

    // The DOM fonts of the text work (a CDomDvFontCache, made on first use).
    KPL::shared_ptr<KPL::IRCObject>& textFonts() { return m_textFonts; }

    // --- The font table (domdvfonttable.cpp) ---
    // The domdv font of an interpreter font: the one its identity has, else
    // made by its kind and shared with an equal font of another identity. A
    // composite font with reuseAny false is made again when the ToUnicode map
    // registered for it is not the one its font holds. Errors 16 (no font,
    // invalid identity), 2 (no single descendant, a kind without a builder, a
    // builder that made nothing), 2402 (a descendant kind without a builder).
    KPL::shared_ptr<IDomDvFont> getDomDvFont(VmValue font, bool reuseAny);
    // The domdv font of a composite font's descendant; errors as above.
    KPL::shared_ptr<IDomDvFont> makeCidFont(FontRec* record);
    // True when the Type 3 font of the glyph being built was known; else it is
    // made and entered now (with or without a builder: the reader makes fonts
    // between pages too). Error 2402 for a font without a valid identity.
    bool registerType3Font(CDomDvInstance* builder, VmValue font);
    // The font table's font of an identity; null when none.
    KPL::shared_ptr<IDomDvFont> findDomDvFont(uint64_t identity) const;
    size_t fontTableSize() const { return m_fontTable.size(); }
    // The domdv font of each font identity.
    const std::map<uint64_t, KPL::shared_ptr<IDomDvFont>>& fontTable() const { return m_fontTable; }
    size_t fontsByHashSize() const { return m_fontsByHash.size(); }

private:
    KPL::shared_ptr<IOptionalContentVisibilityExpression> parseVisibilityExpression(VmValue value,
                                                                                     IPdfObjectAccessor& accessor,
                                                                                     int depth, int& nodes);
    KPL::shared_ptr<KPL::IRCObject> m_textFonts;
    std::map<uint64_t, KPL::shared_ptr<IDomDvFont>> m_fontTable;
    std::map<uint64_t, KPL::shared_ptr<IDomDvFont>> m_fontsByHash;
    std::map<uint64_t, KPL::shared_ptr<CDomDvEncoding>> m_encodings;
    std::map<uint64_t, KPL::shared_ptr<IDomDvToUnicode>> m_toUnicodes;
    std::map<uint64_t, KPL::shared_ptr<CDomDvToUnicode>> m_toUnicodeContent;
    KPL::shared_ptr<KPL::IDOMColorSpace> rebuildDeviceN(const KPL::IDOMColorSpaceDeviceN& space,
                                                        const KPL::shared_ptr<KPL::IDOMColorSpace>& alternate,
                                                        bool fromRecord);

    VmContext* m_ctx = nullptr;
    KPL::shared_ptr<ITulnOrvo> m_root;
    KPL::shared_ptr<IRendererTransform> m_rendererTransform;
    int m_spaceDepth = 0;
    bool m_alphaIsShape = false;
    bool m_textKnockout = true;
    int32_t m_blendMode = 1;
    float m_fillOpacity = 1.0f;
    float m_strokeOpacity = 1.0f;
    KPL::shared_ptr<KPL::IDOMBrush> m_softMask;
    int32_t m_blackPointCompensation = 0;
    KPL::shared_ptr<KPL::IDOMBrush> m_pendingSoftMask;
    int32_t m_pendingSoftMaskSignature = 0;
    KPL::shared_ptr<KPL::IDOMColorSpace> m_deviceGray, m_deviceRGB, m_deviceCMYK;
    std::map<std::array<uint8_t, 16>, KPL::shared_ptr<KPL::IDOMColorSpace>> m_colourSpaces;
    KPL::CKPLCache<KPL::shared_ptr<KPL::IDOMSolidColorBrush>> m_solidBrushes{kSolidBrushCacheCost, 0};
    std::map<int32_t, KPL::shared_ptr<KPL::IDOMBrush>> m_softMasks;
    std::map<uint64_t, KPL::shared_ptr<KPL::IDOMImage>> m_decodedImages;
    std::vector<KPL::shared_ptr<KPL::IDOMICCProfile>> m_profiles;
    CCachedFormCache m_formCache{formCacheBound()};
    std::map<uint64_t, KPL::shared_ptr<KPL::IDOMColorSpace>> m_rebased;
    KPL::shared_ptr<IPdfObjectAccessor> m_accessor;
    KPL::shared_ptr<KPL::IKPLClassFactory> m_fontProvider;
    uint64_t m_accessorFile = 0;
    uint64_t m_objectStore = 0;
    std::map<int32_t, KPL::shared_ptr<KPL::IDOMBrush>> m_patternBrushes;
    std::map<int32_t, DomDvMatrixD> m_patternMatrices;
    int m_functionDepth = 0;
    KPL::shared_ptr<KPL::IRCObject> m_capture;
};

// Executable names, in arrays at any depth, become PDF operators of the same text; error 16 for none.
void convertPDFOperators(CDomDevice* device, KPL::shared_ptr<IPDFObject>& object);

// Raises an SDK error with the source name of a file of the device.
[[noreturn]] void domdvFail(int code, const char* place, int line);
[[noreturn]] void domdvFailWith(int code, const char* place, int line, const char* message);

}  // namespace TulnOrvo
