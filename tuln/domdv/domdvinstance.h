// The builder that receives the "domdv" device's calls and turns them into
// DOM content: the page kind here; pattern cells, forms and Type 3 glyphs
// derive from it. Geometry: the interpreter delivers device space; the
// builder's inverse base matrix maps it to the builder's content space (PDF
// points, y up, for a page) and the page's content group maps that to DOM
// units (1/96 inch, y down).
//
// Threads: the interpreter thread that drives the device; no locks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "domdvfont.h"
#include "domdvimage.h"
#include "vmtypes.h"
#include "domdvstate.h"
#include "domglyphs.h"
#include "dompdfimage.h"
#include "domgroup.h"
#include "dompage.h"
#include "dompath.h"
#include "kplgeometry.h"
#include "kplvector.h"
#include "pdfobjectaccessor.h"
#include "pdfstructure.h"
#include "tulnorvo.h"

struct VmContext;
struct GsState;
struct PathObj;
struct PathGlyphSlot;
struct ColourRecord;
struct ImageRecord;
struct PatternRecord;
struct GlyphRun;
struct FontRec;

namespace TulnOrvo {

class CDomDevice;

using DomDvMatrix = KPL::CTransformMatrix<double>;

using CharacterDetailsVector = KPL::CKPLVector<CCharacterDetails, 30>;

// A builder's current path as DOM geometry.
class CPath : public virtual KPL::IRCObject {
public:
    using GlyphNodes = KPL::CKPLVector<KPL::shared_ptr<KPL::IDOMGlyphs>, 1>;

    // Errors 16 without device or geometry, or with both flags.
    static KPL::shared_ptr<CPath> create(const KPL::shared_ptr<CDomDevice>& device,
                                         const KPL::shared_ptr<KPL::IDOMPathGeometry>& geometry,
                                         const GlyphNodes& glyphs, bool filledBefore, bool textFilledBefore);
    // The interpreter path (device space) as geometry whose transform is the
    // builder's inverse base matrix; rule 0 non-zero, 1 even-odd, 2 stroke.
    static KPL::shared_ptr<CPath> fromInterpreterPath(CDomDvInstance* builder, const PathObj* path, int rule);

    const KPL::shared_ptr<KPL::IDOMPathGeometry>& getGeometry() const;
    // The geometry to stroke with the cap given: a closed subpath whose points
    // all coincide is a dot under round caps and nothing under the others.
    const KPL::shared_ptr<KPL::IDOMPathGeometry>& getStrokeGeometry(int32_t cap) const;
    bool hasGlyphNodes() const { return !m_glyphs.empty(); }
    GlyphNodes getGlyphNodes() const { return m_glyphs; }
    bool isFilledBefore() const { return m_filledBefore; }
    bool isTextFilledBefore() const { return m_textFilledBefore; }
    // A copy whose geometry and glyph nodes have their transforms followed by m.
    KPL::shared_ptr<CPath> transformed(const DomDvMatrix& m) const;

private:
    KPL::shared_ptr<CDomDevice> m_device;
    KPL::shared_ptr<KPL::IDOMPathGeometry> m_geometry;
    KPL::shared_ptr<KPL::IDOMPathGeometry> m_withoutDots;  // set only when the path has such subpaths
    GlyphNodes m_glyphs;
    bool m_filledBefore = false;
    bool m_textFilledBefore = false;
};

// The block of an operator event of the PDF reader (control 0x10903).
struct DomDvXObjectNotice {
    int32_t kind;      // the operator's system name: 1632 for Do
    int32_t context;   // the object number of the content being run
    int32_t sequence;  // the reader's running event count
    int32_t spare;
    VmValue xobject;
};
constexpr int32_t kDomDvDoNotice = 1632;

class CDomDvInstance : public virtual KPL::IRCObject {
public:
    enum EInstanceType : int32_t { ePage = 0, ePatternCell = 1, eForm = 2, eType3Glyph = 3 };

    CDomDvInstance();
    ~CDomDvInstance() override;

    // A page builder, its page started; error 16 without device.
    static KPL::shared_ptr<CDomDvInstance> createPageInstance(const KPL::shared_ptr<CDomDevice>& device);

    // --- Operations the device forwards, in slot order ---
    virtual EInstanceType getInstanceType() const { return ePage; }
    virtual void setPath(const PathObj* path, int rule);
    virtual void setColourFromRecord(const ColourRecord* record);
    virtual void setColour(const GsState* gs);
    // Pattern colours: issue of the interpreter colour (patterns and shadings).
    virtual void setPattern(VmValue object);
    virtual void fill();
    virtual void stroke();
    virtual void clip();
    // Forms and the form cache: with the interpreter's form capture.
    virtual void paintCachedForm(int32_t objectNumber, int32_t generation, uint64_t hash);
    virtual bool useCachedForm(VmValue form);
    // The set-font slot: the domdv font of the graphics state's font becomes
    // the current one (none without a font, or when its program cannot
    // become a DOM font: its glyphs then stay paths). Error 2 without device
    // or context.
    virtual void setFont();
    virtual bool showGlyphs(void* request);
    // The glyph a substitute font remapped the CID to (control 55);
    // 0xFFFFFFFF when the current font did not remap it. Error 2 without a
    // current font, 2402 when it has no DOM font.
    virtual uint32_t getGlyphIdForCid(int32_t cid);
    virtual void beginTransparencyGroup(const DomDvGroupDescription* description);
    virtual void endTransparencyGroup(int32_t softMaskNumber);
    virtual void setGroupColourSpace(const ColourRecord* colour);
    // The interpreter's function object, converted here.
    virtual void setSoftMaskTransfer(VmValue function);
    virtual void setSoftMaskBackdrop();
    virtual void setGroupXObjectReference(int32_t objectNumber, int32_t generation);
    virtual void saveGState();
    // A clip notice (clipNotice) that would close entries other than graphics
    // states, clips and marked content leaves them to the restore notice that follows.
    virtual void restoreGState(bool forced, bool clipNotice = false);
    virtual void beginText();
    virtual void endText();
    // The PDF reader's offer of an XObject before Do runs it (control
    // 0x10903): true when an image XObject became DOM here and is not to be
    // run. Error 16 without block, 2 without device. An offer that is not
    // the reader's latest event is declined: a display list replaying a
    // recorded offer holds an XObject that may be gone.
    virtual bool passThroughXObject(const DomDvXObjectNotice* notice);
    virtual void beginImage(ImageRecord* image);
    virtual void addImageData(ImageRecord* image);
    virtual void endImage();
    virtual bool beginInvisibleText();
    virtual void endInvisibleText();
    virtual void beginBuildcharType3Glyph();
    virtual void endBuildcharType3Glyph();
    virtual void expectExpandedSamples();
    // Controls 39 and 40: the appearance stream painted between them becomes
    // a form in the appearance's space. Begin: error 16 for a null value or
    // without context, 2 for a value that is no stream or a singular matrix;
    // end: error 2 unless the appearance entry is on top.
    virtual void beginAnnotationAppearance(VmValue appearance);
    virtual void endAnnotationAppearance();
    // Marked content (BMC, BDC and EMC of the content stream) as groups
    // carrying the marked-content details; the text work keeps them nested
    // with the text objects. BMC, BDC, MP or DP (an /OC bracket gets its
    // membership); true when the begin waits in the text entry for ET.
    virtual bool beginMarkedContent(const DomDvMarkedContentRecord& record);
    virtual void endMarkedContent();
    virtual void finishPage();
    virtual void applyGroupCompositing(const KPL::shared_ptr<KPL::IDOMTransparencyGroup>& group, bool fill);
    // The fill opacity, blend mode, alpha-is-shape and soft mask of the device on a glyphs node.
    virtual void applyGlyphsCompositing(const KPL::shared_ptr<KPL::IDOMGlyphs>& node);
    virtual void applyPathCompositing(const KPL::shared_ptr<KPL::IDOMPathNode>& node);
    // Error 16 without brush or for an opacity outside 0 to 1; a brush of
    // another opacity is replaced by a copy that has it.
    virtual void setBrushOpacity(KPL::shared_ptr<KPL::IDOMBrush>& brush, float opacity);

    // A soft-mask transfer made already (the transparency work's own road).
    virtual void setSoftMaskTransfer(const KPL::shared_ptr<KPL::IDOMFunction>& function);
    // True where the marks take the colour of an uncoloured pattern (its
    // cell, and the forms captured inside it): colours set there count for nothing.
    virtual bool ignoresColour() const { return false; }

    const KPL::shared_ptr<IDomDvFont>& getCurrentFont() const { return m_currentFont; }
    // The current domdv font, setFont first when there is none (null: still none).
    KPL::shared_ptr<IDomDvFont> currentFontForShow();
    // The characters of a show request in the font: one a byte for a simple
    // font, one a decoded code for a composite one. Errors 2 (no font,
    // request or string) and 2402 (the string does not decode).
    CharacterDetailsVector buildCharacterDetails(FontRec* font, const GlyphRun* request) const;
    // A show request of a composite font in vertical writing.
    bool showVerticalGlyphs(const GlyphRun* request);
    // Where the DOM puts a sideways glyph's origin, as offsets (du, dv) from
    // the position vector (p1, p2).
    KPL::PointTmpl<double> measureSidewaysOrigin(const std::u16string& text, int32_t glyph,
                                                 const KPL::PointTmpl<double>& position);
    // The glyph run of one glyph charpath put into a path (the glyph segment
    // that opens it), in content space, black, flagged as a text path; none
    // when the glyph has no DOM font.
    KPL::shared_ptr<KPL::IDOMGlyphs> makeCharPathGlyphs(const PathGlyphSlot& slot);
    // The reader paints an image under its soft mask (control 0x14006 with 1
    // and 0): the first image then is the mask; after control 0x14007 the
    // next is one pixel of the /Matte colour, not painted, and the image
    // after it has the matte taken out of its samples, as the image
    // pass-through takes it out.
    void beginImageSoftMask();
    void endImageSoftMask();
    void expectMatteColour();

    // --- Structure ---
    // The structure elements of the content being built, one per MCID: the
    // parent-tree entry of StructParent, else of StructParents (an annotation
    // appearance's or form's keys while they are current, else the page's,
    // read from its dictionary on first use). Empty without a structure tree.
    // A page reads them once: the page object the job's page record names
    // (error 2 when the accessor gives no dictionary for it) becomes the
    // content reference and its StructParents the key.
    const StructureElementVector& getStructureDetails();
    // A form capture's details: its PaintProc stream (errors as
    // getPaintProcStream) is the content reference, its StructParent and
    // StructParents (integers, else -1) the keys. Error 16 without dictionary.
    void setFormStructureDetails(VmValue formDictionary);
    bool hasStructureDetails() const { return m_structureDetails; }
    int32_t getStructParent() const { return m_structParent; }
    int32_t getStructParents() const { return m_structParents; }
    // The PDF reference of the page or form XObject whose content this is.
    const CTulnPtr<object>& getContentReference() const { return m_contentReference; }
    // Fills the structure elements from the current keys.
    void updateStructureParents();
    // The PDF stream of a form's or pattern's PaintProc (the interpreter keeps
    // it as an array whose element 2 is the stream). Error 16 without
    // dictionary, 2 when there is no such array or stream.
    VmValue getPaintProcStream(VmValue dictionary) const;
    // The same stream, or 0 (a PostScript form's PaintProc is a procedure).
    static VmValue findPaintProcStream(VmContext* ctx, VmValue dictionary);

    // --- Binding and accessors ---
    void beginPage(const KPL::shared_ptr<CDomDevice>& device);
    void bindToDevice(const KPL::shared_ptr<CDomDevice>& device);
    const KPL::shared_ptr<CDomDevice>& getDevice() const;
    const KPL::shared_ptr<KPL::IDOMNode>& getRootNode() const;
    KPL::IKPLClassFactory* getFactory() const;
    VmContext* getContext() const;
    // The interpreter's CTM followed by the inverse base matrix: the CTM in content space.
    DomDvMatrix getCurrentMatrix() const;
    const DomDvMatrix& getBaseMatrix() const { return m_baseMatrix; }
    const DomDvMatrix& getInverseBaseMatrix() const { return m_inverseBaseMatrix; }
    static DomDvMatrix convertMatrix(const float* m);
    // A font's glyph space in content space: its matrix (a composite's
    // descendant matrix first) followed by the CTM and the inverse base
    // matrix. Without a font, the graphics state's (none: error 2); a
    // composite without a descendant matrix is error 2402.
    DomDvMatrix getFontMatrix(const FontRec* font = nullptr) const;
    const KPL::shared_ptr<KPL::IDOMColor>& getCurrentColour() const { return m_colour; }
    const KPL::shared_ptr<KPL::IDOMBrush>& getFillBrush() const { return m_fillBrush; }
    const KPL::shared_ptr<CPath>& getCurrentPath() const { return m_path; }
    bool isPaintSuppressed() const { return m_paintSuppressed; }
    // The soft mask a form capture found in force, and its matrix.
    const KPL::shared_ptr<KPL::IDOMBrush>& getAdjustedSoftMask() const { return m_adjustedSoftMask; }
    const DomDvMatrix& getSoftMaskMatrix() const { return m_softMaskMatrix; }

    // --- Image streams as DOM images ---
    // The DOM image of an image stream, its encoded tail of filters kept;
    // `natural` gets its size in DOM units. The stencil flag inverts the
    // samples (an image mask, or a /Mask stream); the soft-mask flag marks
    // an /SMask stream. Errors 16 without stream, 2 for malformed entries.
    KPL::shared_ptr<KPL::IDOMImage> createImageFromStream(VmValue stream, KPL::RectTmpl<double>& natural,
                                                          bool stencil, bool softMask);
    // The filters kept on the data (kinds, first applied first), their
    // parameters, and the data decoded through the filters in front of them.
    void collectImageFilters(VmValue stream, KPL::IDOMPDFImage::DecodeParamsList& params,
                             KPL::IDOMPDFImage::FilterList& kinds, KPL::shared_ptr<KPL::IInputStream>& data,
                             const KPL::shared_ptr<KPL::IDOMColorSpace>& space);
    // The parameter dictionary of the filter at `index` of /Filter, or none.
    CTulnPtr<object> getFilterParameters(VmValue dict, uint32_t index);
    KPL::shared_ptr<KPL::IDOMPDFImage::FlateLZWParams> createFlateLZWParams(VmValue dict, uint32_t index);
    KPL::shared_ptr<KPL::IDOMPDFImage::DCTParams> createDCTParams(VmValue dict, uint32_t index,
                                                                  const KPL::shared_ptr<KPL::IDOMColorSpace>& space);
    KPL::shared_ptr<KPL::IDOMPDFImage::CCITTFaxParams> createCCITTFaxParams(VmValue dict, uint32_t index);
    KPL::shared_ptr<KPL::IDOMPDFImage::JBIG2Params> createJBIG2Params(VmValue dict, uint32_t index);
    // Whether a one-filter DCT stream can be a plain JPEG image.
    bool canUseJPEGImage(const KPL::shared_ptr<KPL::IInputStream>& data, const KPL::CKPLVector<float>& decode,
                         bool colourKey, const KPL::shared_ptr<KPL::IDOMColorSpace>& space,
                         const KPL::IDOMPDFImage::DCTParams& dct);
    // The brush of an image XObject placed by `placement`: masked by its
    // stencil or soft mask (then `softMask` is set). An alternate gets no
    // optional content and no alternates of its own.
    KPL::shared_ptr<KPL::IDOMImageBrush> createImageXObjectBrush(VmValue stream, const DomDvMatrix& placement,
                                                                 bool& softMask, bool alternate);
    // The entries of an image dictionary that no image key names; none when there are none.
    KPL::shared_ptr<IPDFDictionary> collectImageDictionaryExtras(VmValue dict);
    KPL::CKPLVector<KPL::shared_ptr<KPL::IDOMPDFAlternateImage>> createAlternateImages(VmValue value);

    // --- Properties stamped on new nodes ---
    void applyGraphicsStateProperties(const KPL::shared_ptr<KPL::IDOMNode>& node);
    void applyRenderingIntent(const KPL::shared_ptr<KPL::IDOMNode>& node);
    void applyBlackPointCompensation(const KPL::shared_ptr<KPL::IDOMNode>& node);
    void applyPathOverprint(const KPL::shared_ptr<KPL::IDOMPathNode>& node);
    void applyGlyphsOverprint(const KPL::shared_ptr<KPL::IDOMGlyphs>& node);
    // The node property of that name := the DOM function of the interpreter
    // function. Error 16 without node or function, 2 without device.
    void setFunctionProperty(const KPL::shared_ptr<KPL::IDOMNode>& node, const char* name, VmValue function);
    KPL::shared_ptr<KPL::IDOMBrush> transformBrush(const KPL::shared_ptr<KPL::IDOMBrush>& brush,
                                                   const DomDvMatrix& m) const;
    KPL::shared_ptr<KPL::IDOMBrush> adjustSoftMask(const DomDvMatrix& nodeTransform);

    // --- State stack ---
    // Error 128 past the device's nesting bound.
    void pushState(const KPL::shared_ptr<IDomDvState>& state);
    void popState();
    size_t getStateCount() const { return m_states.size(); }
    const KPL::shared_ptr<IDomDvState>& getState(size_t index) const { return m_states[index]; }
    const KPL::shared_ptr<IDomDvState>& topState() const;
    KPL::shared_ptr<KPL::IDOMNode> currentContainer();
    KPL::shared_ptr<IDomDvGState> findTopGState() const;
    void ensureGStateEntries(const GsState* gs);
    const KPL::shared_ptr<KPL::IDOMGroup>& getContentGroup() const { return m_contentGroup; }

    // --- Patterns and shadings ---
    // The brush transform of a pattern for this builder, pattern space to
    // content space: the matrix registered for the id followed by the local
    // inverse (the base matrix followed by the form captures in progress,
    // inverted). Errors 2 without device or registered matrix, 16 for a
    // negative id.
    DomDvMatrix getPatternMatrix(int32_t id) const;
    // The group matrix a tiling brush set here is followed by: that of the
    // first transparency group from the top of the stack (the page group not
    // counting) when it is not the identity; false otherwise.
    bool getPatternGroupMatrix(DomDvMatrix& matrix) const;
    // A shading pattern's brush; none when it uses what the DOM cannot hold.
    KPL::shared_ptr<KPL::IDOMBrush> createShadingBrush(const PatternRecord* pattern);
    KPL::shared_ptr<KPL::IDOMBrush> createFunctionShadingBrush(const PatternRecord* pattern);
    KPL::shared_ptr<KPL::IDOMBrush> createAxialShadingBrush(const PatternRecord* pattern);
    KPL::shared_ptr<KPL::IDOMBrush> createRadialShadingBrush(const PatternRecord* pattern);
    KPL::shared_ptr<KPL::IDOMBrush> createMeshShadingBrush(const PatternRecord* pattern);


protected:
    // One glyph the show loop offers before painting it.
    bool showOfferedGlyph(const GlyphRun* offer);
    // Hands a run of clusters on: to the text entry on top, else as a node.
    void emitGlyphRun(const KPL::shared_ptr<KPL::IDOMFont>& font, const KPL::shared_ptr<KPL::IGlyphsClusters>& clusters,
                      bool sideways, const DomDvMatrix& t, const KPL::PointTmpl<double>& origin,
                      const KPL::PointTmpl<double>& endPoint);

    KPL::shared_ptr<CDomDevice> m_device;
    VmContext* m_ctx = nullptr;
    KPL::shared_ptr<ITulnOrvo> m_root;
    KPL::shared_ptr<KPL::IDOMNode> m_rootNode;
    KPL::shared_ptr<KPL::IDOMGroup> m_contentGroup;
    std::vector<KPL::shared_ptr<IDomDvState>> m_states;
    DomDvMatrix m_baseMatrix;
    DomDvMatrix m_inverseBaseMatrix;
    KPL::shared_ptr<CPath> m_path;
    KPL::shared_ptr<KPL::IDOMColor> m_colour;
    KPL::shared_ptr<KPL::IDOMBrush> m_fillBrush;
    KPL::shared_ptr<IDomDvFont> m_currentFont;
    bool m_paintSuppressed = false;
    bool m_expandedSamples = false;
    KPL::shared_ptr<IDomDvImageHandler> m_image;
    int m_imageSoftMask = 0;  // 1 the mask's image comes next, 2 it came
    KPL::shared_ptr<KPL::IDOMImage> m_softMaskImage;
    bool m_matteNext = false;     // the next image is the matte colour
    bool m_matteCapture = false;  // the image in progress is the matte colour
    KPL::shared_ptr<KPL::IDOMColorSpace> m_matteSpace;
    int32_t m_matteBits = 0;
    std::vector<uint8_t> m_matteSamples;
    KPL::shared_ptr<KPL::IDOMColor> m_matte;
    KPL::shared_ptr<KPL::IDOMBrush> m_adjustedSoftMask;
    // The glyph run the next shown glyph may join (the text work's own record).
    DomDvMatrix m_softMaskMatrix;
    // The reference of the appearance being painted (the value itself may
    // not outlive the page's VM restore) and its structure keys (-1 when absent).
    CTulnPtr<object> m_appearanceValue;  // the appearance being painted, until the next begin
    int32_t m_appearanceObject = -1;
    int32_t m_appearanceGeneration = -1;
    int32_t m_structParent = -1;
    int32_t m_structParents = -1;
    bool m_structureDetails = false;
    CTulnPtr<object> m_contentReference;
    StructureElementVector m_structureElements;
    // The page dictionary's StructParents once read (-1 when absent).
    int32_t m_pageStructParents = -1;

    // The solid colour of a record (the base colour of an uncoloured pattern).
    void setSolidColourFromRecord(const ColourRecord* record);
};

}  // namespace TulnOrvo
