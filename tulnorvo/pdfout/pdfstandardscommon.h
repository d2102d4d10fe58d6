// Members of the PDF-standard transform set, each the implementation of a
// custom transform the writer makes for the standard it writes.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "customtransform.h"
#include "domfonttype3.h"
#include "domform.h"
#include "domfunction.h"
#include "kplcolormanager.h"
#include "domgroup.h"
#include "optionalcontentfixer.h"
#include "pdfobjectstore.h"
#include "tulnorvo.h"

namespace KPL {
class CPDFMetadataStorage;
}

namespace TulnOrvo {

// The widgets of the form's field tree that no written page lists among its annotations (hidden ones
// the page preparation removed, those of pages not written) leave the tree, and so do fields left
// without widgets; PDF/A and PDF/X write no annotation that is on no page. Fields met again (cycles)
// are passed over; a tree nested deeper than 64 levels is error 2.
void removeUnplacedWidgets(const KPL::shared_ptr<KPL::CPDFMetadataStorage>& table);
// PDF/A: every widget a written page lists is printed (Print set; under PDF/A-2, 3 and UA ToggleNoView
// cleared) and has a normal appearance (an empty form of its rectangle when it has none), as the page
// preparation makes the page's other annotations; the form's widgets are written from the form.
void printPlacedWidgets(const KPL::shared_ptr<KPL::CPDFMetadataStorage>& table, KPL::IKPLClassFactory* factory,
                        bool later);
// PDF/A and PDF/X: the fonts of the form's default resources (DR) that carry no program removed (the
// standards embed every font; the widgets' appearances are written, no reader makes them again).
void removeUnembeddedFormFonts(const KPL::shared_ptr<KPL::CPDFMetadataStorage>& table);
// For the standards that carry no transparency (PDF/A-1b, PDF/X-1a): the form's default resources (DR) and
// the appearances of the pages' annotations, copied as they came, lose it. Their graphics states are made
// opaque (CA and ca 1, SMask None, BM Normal), their forms lose their transparency groups and their images
// their soft masks, through the forms, patterns and Type 3 fonts they draw (each object once, bounded).
void removeFormTransparency(const KPL::shared_ptr<KPL::CPDFMetadataStorage>& table, KPL::IKPLClassFactory* factory);

// The entries of an "AF" array that name an object of the store (a reference
// or far reference it holds) erased from the end; the array when any was
// erased, else null. Error 99 "Expected embedded files" without a store.
KPL::shared_ptr<IPDFArray> removeEmbeddedFileReferences(const KPL::shared_ptr<IPDFObjectStore>& store,
                                                        const KPL::shared_ptr<IPDFArray>& array);
// Each object of the source store an "AF" entry names, absent from the target
// store, stored there under the same number and generation (clean). Error 99
// "Invalid embedded files store" or "Invalid associated files store".
void copyAssociatedFiles(const KPL::shared_ptr<IPDFObjectStore>& source, const KPL::shared_ptr<IPDFObjectStore>& target,
                         const KPL::shared_ptr<IPDFArray>& array);

// Page content and annotations: without a target store the "AF" entries
// naming the embedded files (the source store) are removed (annotations,
// "AF" marked content, forms and images); with one (PDF/A-3b, files
// retained) the files they name are copied into it and nothing changes.
// The writer sets the three stores before each page. Errors at
// "tulnorvo\pdfout\pdfstandardscommon": 16 without SDK object, 2 a form or
// image met without source or page store, 99 "Failed to get annotation
// dictionary" and "Failed to clone form".
class CPdfStandardEmbeddedFileImplementation : public ICustomTransform::IImplementation {
public:
    explicit CPdfStandardEmbeddedFileImplementation(const KPL::shared_ptr<ITulnOrvo>& sdk);
    ~CPdfStandardEmbeddedFileImplementation() override;

    void transformAnnotation(IImplementation* generic, const KPL::shared_ptr<IAnnotation>& annotation) override;
    void transformGroup(KPL::shared_ptr<KPL::IDOMNode>& out, IImplementation* generic,
                        const KPL::shared_ptr<KPL::IDOMGroup>& group, bool* changed, bool walkChildren,
                        const CTransformState& state) override;
    void transformForm(KPL::shared_ptr<KPL::IDOMNode>& out, IImplementation* generic,
                       const KPL::shared_ptr<KPL::IDOMForm>& form, bool* changed, bool walkChildren,
                       const CTransformState& state) override;
    void transformImageBrush(KPL::shared_ptr<KPL::IDOMBrush>& out, IImplementation* generic,
                             const KPL::shared_ptr<KPL::IDOMImageBrush>& brush, const CTransformState& state) override;
    // A copy of the dictionary without the source store's files in its "AF"
    // (the key gone when none remain), the dictionary itself when nothing
    // changed, null for an object that is no dictionary.
    KPL::shared_ptr<IPDFDictionary> cleanAssociatedFiles(const KPL::shared_ptr<IPDFObject>& object);

    KPL::shared_ptr<IPDFObjectStore> pageStore;
    KPL::shared_ptr<IPDFObjectStore> sourceStore;
    KPL::shared_ptr<IPDFObjectStore> targetStore;

private:
    void copyFrom(const KPL::shared_ptr<IPDFObject>& dictionary);

    KPL::shared_ptr<ITulnOrvo> m_sdk;
};

// PDF/X-4: a Type 3 font with a glyph name that is not UTF-8 is replaced by
// a copy whose glyphs without a Unicode value are named "g<code>". Each
// distinct font is examined once a job (the cache keys equal content alike).
// Errors at "tulnorvo\pdfout\pdfstandardscommon": 16 without SDK object or
// for another version code, 2 a font that cannot be copied, 99 "Failed to
// retrieve cached font".
class CPdfStandardType3GlyphNameTransformImplementation : public ICustomTransform::IImplementation {
public:
    CPdfStandardType3GlyphNameTransformImplementation(const KPL::shared_ptr<ITulnOrvo>& sdk, int32_t version);
    ~CPdfStandardType3GlyphNameTransformImplementation() override;

    void transformFont(KPL::shared_ptr<KPL::IDOMFont>& out, IImplementation* generic,
                       const KPL::shared_ptr<KPL::IDOMFont>& font, int32_t* fontIndex,
                       const CTransformState& state) override;

private:
    struct Entry {
        KPL::shared_ptr<KPL::IDOMType3Font> font;
        KPL::shared_ptr<KPL::IDOMFont> replacement;
    };
    // The content hash with false, else a hash of the object's address with true.
    using Key = std::pair<uint64_t, bool>;

    KPL::shared_ptr<KPL::IDOMFont> rebuild(const KPL::shared_ptr<KPL::IDOMType3Font>& font);

    KPL::shared_ptr<ITulnOrvo> m_sdk;
    std::map<Key, Entry> m_cache;
};

// PDF/A-2, PDF/A-3, PDF/UA and PDF/X-4 image brushes: the image's XMP
// written anew (under PDF/A without History, DerivedFrom and Trapped), and
// alternate images resolved: under PDF/A and PDF/UA by the optional-content
// fixer for printing, under PDF/X-4 by the DefaultForPrinting alternate.
// Errors at "tulnorvo\pdfout\pdfstandardscommon": 16 bad construction,
// 2403 (PDF/A) or 2404 (PDF/X) "Alternate images encountered" (bit 0x01)
// and "Alternate image with DefaultForPrinting found" (bit 0x02), 2 a brush
// not copied.
class CPdfStandardAlternateImageTransformImplementation : public ICustomTransform::IImplementation {
public:
    CPdfStandardAlternateImageTransformImplementation(const KPL::shared_ptr<ITulnOrvo>& sdk, uint32_t errorHandling,
                                                      int32_t standard, bool validateXmp);
    ~CPdfStandardAlternateImageTransformImplementation() override;

    void transformImageBrush(KPL::shared_ptr<KPL::IDOMBrush>& out, IImplementation* generic,
                             const KPL::shared_ptr<KPL::IDOMImageBrush>& brush, const CTransformState& state) override;
    // Null under PDF/X-4.
    const KPL::shared_ptr<IOptionalContentFixerTransform>& fixer() const { return m_fixer; }

private:
    KPL::shared_ptr<ITulnOrvo> m_sdk;
    int32_t m_standard = 0;
    uint32_t m_errorHandling = 0;
    KPL::shared_ptr<IOptionalContentFixerTransform> m_fixer;
    bool m_validate = false;
};

// PDF/A-2, PDF/A-3, PDF/UA and PDF/X-4: DeviceN colourant names made UTF-8
// of at most 127 bytes (fallback encodings for other bytes) and kept apart
// by decimal suffixes; each incoming name keeps its output name for the
// whole document. Errors at "tulnorvo\pdfout\pdfstandardscommon": 16 bad
// construction, 2403 (PDF/A) or 2404 (PDF/X) "Colorant names must be UTF8"
// and "Adjusted colorant name would be too long for PDF/A/X", 504 a space or
// colourant not made, 19 a name that decodes to no valid Unicode.
class CPdfStandardColourantNameTransformImplementation : public ICustomTransform::IImplementation {
public:
    CPdfStandardColourantNameTransformImplementation(const KPL::shared_ptr<ITulnOrvo>& sdk, int32_t standard,
                                                     bool repairNames, uint32_t fallbackEncoding);
    ~CPdfStandardColourantNameTransformImplementation() override;

    void transformColorSpace(KPL::shared_ptr<KPL::IDOMColorSpace>& out, IImplementation* generic,
                             const KPL::shared_ptr<KPL::IDOMColorSpace>& space, const CTransformState& state) override;
    void transformShadingPatternBrush(KPL::shared_ptr<KPL::IDOMBrush>& out, IImplementation* generic,
                                      const KPL::shared_ptr<KPL::IDOMShadingPatternBrush>& brush,
                                      const CTransformState& state) override;
    // False when another incoming name owns the output name.
    bool claimName(const std::string& output, const std::string& incoming);

private:
    [[noreturn]] void failContent(int line, const char* message) const;
    KPL::shared_ptr<KPL::IDOMColorSpace> rename(const KPL::shared_ptr<KPL::IDOMColorSpace>& space,
                                                IImplementation* generic, const CTransformState& state);
    std::string decoded(const std::string& name) const;

    KPL::shared_ptr<ITulnOrvo> m_sdk;
    int32_t m_standard = 0;
    bool m_repair = true;
    uint32_t m_fallback = 0;
    std::map<uint64_t, KPL::shared_ptr<KPL::IDOMColorSpace>> m_results;
    std::map<std::string, std::string> m_claims;
};

// PDF/A-2, PDF/A-3 and PDF/UA: marked content whose properties carry an XMP
// "Metadata" stream gets a copy of the properties naming a cleaned packet
// (no History, DerivedFrom or Trapped), a new stream of the page store.
// The writer sets the two stores between runs. Errors at
// "tulnorvo\pdfout\pdfstandardscommon": 16 without SDK object, 99
// "Internal Error: Missing page store when sanitising XMP present in marked
// content".
class CPdfStandardMarkedContentXmpImplementation : public ICustomTransform::IImplementation {
public:
    CPdfStandardMarkedContentXmpImplementation(const KPL::shared_ptr<ITulnOrvo>& sdk, int32_t version, bool validate);
    ~CPdfStandardMarkedContentXmpImplementation() override;

    void transformGroup(KPL::shared_ptr<KPL::IDOMNode>& out, IImplementation* generic,
                        const KPL::shared_ptr<KPL::IDOMGroup>& group, bool* changed, bool walkChildren,
                        const CTransformState& state) override;

    KPL::shared_ptr<IPDFObjectStore> documentStore;
    KPL::shared_ptr<IPDFObjectStore> pageStore;

private:
    KPL::shared_ptr<ITulnOrvo> m_sdk;
    int32_t m_version = 0;
    bool m_validate = false;
};

// PDF/A-2, PDF/A-3, PDF/UA and PDF/X-4: colour spaces substituted by spaces
// of equal component count, so no colour value changes. Device spaces the
// intent does not cover become the colour manager's substitutes, an ICC
// space of the intent's profile the intent's device space; DeviceN spaces
// take the colourants the scanner recorded; a path or glyph run painted in
// a CMYK ICC space gets overprint mode 0. Every space is worked out once a
// job (by its hash); shadings and their Background take the substituted
// spaces too. Errors at "tulnorvo\pdfout\pdfstandardscommon": 16
// bad construction, 2404 an intent of other than 1, 3 or 4 components or
// without profile, 2403 (PDF/A) or 2404 (PDF/X) newer ICC profiles, ICC
// spaces of other than 1, 3 or 4 channels and mismatched NChannel process
// spaces, 2500 a space that cannot be hashed or is of another kind, 2 a
// colourant the scanner never met.
class CPdfStandardColourTransformImplementation : public ICustomTransform::IImplementation {
public:
    // By colourant name (bytes).
    using Colourants = std::map<std::string, KPL::shared_ptr<KPL::IDOMDeviceNColorant>>;

    // No reference space when the intents were set empty.
    CPdfStandardColourTransformImplementation(const KPL::shared_ptr<ITulnOrvo>& sdk,
                                              const KPL::shared_ptr<KPL::IDOMColorSpace>& reference,
                                              uint32_t deviceNErrorHandling, int32_t maxICCMajor, int32_t maxICCMinor,
                                              int32_t standard);
    ~CPdfStandardColourTransformImplementation() override;

    void transformColorSpace(KPL::shared_ptr<KPL::IDOMColorSpace>& out, IImplementation* generic,
                             const KPL::shared_ptr<KPL::IDOMColorSpace>& space, const CTransformState& state) override;
    void transformImage(KPL::shared_ptr<KPL::IDOMImage>& out, IImplementation* generic,
                        const KPL::shared_ptr<KPL::IDOMImage>& image, const CTransformState& state) override;
    void transform(KPL::shared_ptr<KPL::IDOMNode>& out, IImplementation* generic,
                   const KPL::shared_ptr<KPL::IDOMNode>& node, bool* changed, bool walkChildren,
                   const CTransformState& state) override;
    void transformShadingPatternBrush(KPL::shared_ptr<KPL::IDOMBrush>& out, IImplementation* generic,
                                      const KPL::shared_ptr<KPL::IDOMShadingPatternBrush>& brush,
                                      const CTransformState& state) override;
    void transformMaskedBrush(KPL::shared_ptr<KPL::IDOMBrush>& out, IImplementation* generic,
                              const KPL::shared_ptr<KPL::IDOMMaskedBrush>& brush,
                              const CTransformState& state) override;

    // Null when the intent covers DeviceGray.
    const KPL::shared_ptr<KPL::IDOMColorSpace>& grayReplacement() const { return m_grayReplacement; }
    const KPL::shared_ptr<KPL::IDOMColorSpace>& rgbReplacement() const { return m_rgbReplacement; }
    const KPL::shared_ptr<KPL::IDOMColorSpace>& cmykReplacement() const { return m_cmykReplacement; }
    // Replaced wholesale by the writer before each page.
    void setColourants(Colourants colourants) { m_colourants = std::move(colourants); }
    const Colourants& colourants() const { return m_colourants; }
    // The spaces worked out so far.
    size_t workedOutSpaces() const { return m_results.size(); }

private:
    struct Result {
        KPL::shared_ptr<KPL::IDOMColorSpace> space;  // null: unchanged
        bool reset = false;
    };
    [[noreturn]] void failContent(int line, const char* message) const;
    // The space's substitute, raising reset when a node painted in it needs overprint mode 0.
    KPL::shared_ptr<KPL::IDOMColorSpace> workOut(const KPL::shared_ptr<KPL::IDOMColorSpace>& space,
                                                 IImplementation* generic, const CTransformState& state, bool& reset);
    KPL::shared_ptr<KPL::IDOMColorSpace> iccBased(const KPL::shared_ptr<KPL::IDOMColorSpace>& space, bool& reset);
    KPL::shared_ptr<KPL::IDOMColorSpace> deviceN(const KPL::shared_ptr<KPL::IDOMColorSpaceDeviceN>& space,
                                                IImplementation* generic, const CTransformState& state, bool& reset);
    bool pdfa() const;

    KPL::shared_ptr<ITulnOrvo> m_sdk;
    int32_t m_standard = 0;
    uint32_t m_deviceNErrors = 0;
    KPL::shared_ptr<KPL::IColorManager> m_colourManager;
    KPL::shared_ptr<KPL::IDOMICCProfile> m_intentProfile;
    uint64_t m_intentHash = 0;
    uint8_t m_intentComponents = 0;
    KPL::shared_ptr<KPL::IDOMColorSpace> m_intentDevice;
    KPL::shared_ptr<KPL::IDOMColorSpace> m_grayReplacement, m_rgbReplacement, m_cmykReplacement;
    KPL::shared_ptr<KPL::IDOMColorSpace> m_sRGBReplacement, m_sGrayReplacement, m_scRGBReplacement;
    Colourants m_colourants;
    int32_t m_maxMajor = 0, m_maxMinor = 0;
    std::map<uint64_t, Result> m_results;
};

// One normalised colourant of the scanner: its best description so far.
struct CPdfStandardColourantInfo {
    enum Source : int32_t {
        eNChannelProcess = 1,
        eDeviceNAlternate = 2,
        eDeviceNTarget = 3,
        eSeparationAlternate = 4,
        eSeparationTarget = 5,
        eColorantEntry = 6,
    };
    // The description of colourant `index` of the space; errors as the scanner's.
    CPdfStandardColourantInfo(const KPL::shared_ptr<ITulnOrvo>& sdk,
                              const KPL::shared_ptr<KPL::IDOMColorSpaceDeviceN>& space, uint8_t index,
                              const KPL::shared_ptr<KPL::IDOMDeviceNColorant>& colourant,
                              const KPL::shared_ptr<KPL::IDOMColorSpace>& target, uint32_t deviceNErrorHandling,
                              int32_t standard);

    int32_t source = 0;
    KPL::shared_ptr<KPL::IDOMDeviceNColorant> colorant;
    bool used = false;
    int32_t standard = 0;
};

// The tint of colourant `index` taken out of a DeviceN tint transform: a
// sampled function of 256 8-bit samples over the alternate's ranges.
KPL::shared_ptr<KPL::IDOMFunction> extractColourantTint(const KPL::shared_ptr<ITulnOrvo>& sdk, uint8_t index,
                                                        const KPL::shared_ptr<KPL::IDOMColorSpace>& alternate,
                                                        const KPL::shared_ptr<KPL::IDOMFunction>& tint);

// PDF/A-2, PDF/A-3, PDF/UA and PDF/X-4: every page of a batch is scanned
// before any is converted, so each colourant name gets the best description
// met in the batch (a colourant's own entry over a Separation over a DeviceN
// space over an NChannel process name). Changes nothing. Errors at
// "tulnorvo\pdfout\pdfstandardscommon": 16 bad construction, 2403 (PDF/A)
// or 2404 (PDF/X) the rules of the DeviceN and graphics-state error
// handling, 2500 a DeviceN space of 0 or more than 32 components.
class CPdfStandardScannerTransformImplementation : public ICustomTransform::IImplementation {
public:
    using Table = std::map<std::string, CPdfStandardColourantInfo>;

    CPdfStandardScannerTransformImplementation(const KPL::shared_ptr<ITulnOrvo>& sdk,
                                               const KPL::shared_ptr<KPL::IDOMColorSpace>& target,
                                               uint32_t deviceNErrorHandling, uint32_t graphicsStateErrorHandling,
                                               int32_t standard);
    ~CPdfStandardScannerTransformImplementation() override;

    void transformColorSpace(KPL::shared_ptr<KPL::IDOMColorSpace>& out, IImplementation* generic,
                             const KPL::shared_ptr<KPL::IDOMColorSpace>& space, const CTransformState& state) override;
    void transform(KPL::shared_ptr<KPL::IDOMNode>& out, IImplementation* generic,
                   const KPL::shared_ptr<KPL::IDOMNode>& node, bool* changed, bool walkChildren,
                   const CTransformState& state) override;
    void transformShadingPatternBrush(KPL::shared_ptr<KPL::IDOMBrush>& out, IImplementation* generic,
                                      const KPL::shared_ptr<KPL::IDOMShadingPatternBrush>& brush,
                                      const CTransformState& state) override;

    // The writer sets `used` when it hands the table to the colour transform.
    Table& table() { return m_table; }
    size_t scannedSpaces() const { return m_scanned.size(); }

private:
    void scan(const KPL::shared_ptr<KPL::IDOMColorSpace>& space);
    void compare(const CPdfStandardColourantInfo& recorded, const CPdfStandardColourantInfo& found,
                 const std::string& name) const;

    KPL::shared_ptr<ITulnOrvo> m_sdk;
    int32_t m_standard = 0;
    KPL::shared_ptr<KPL::IDOMColorSpace> m_target;
    uint32_t m_deviceNErrors = 0;
    uint32_t m_graphicsStateErrors = 0;
    Table m_table;
    std::set<uint64_t> m_scanned;
};

// The shading's colour space and background through the implementation's
// hooks; a copy of the brush when either changed, else the brush.
KPL::shared_ptr<KPL::IDOMBrush> transformShadingColours(const KPL::shared_ptr<ITulnOrvo>& sdk,
                                                        ICustomTransform::IImplementation* implementation,
                                                        ICustomTransform::IImplementation* generic,
                                                        const KPL::shared_ptr<KPL::IDOMShadingPatternBrush>& brush,
                                                        const CTransformState& state);

}  // namespace TulnOrvo
