// The annotation classes: one core holding the decoded state and the
// operations every kind shares, the templates that give it each interface,
// and the concrete kinds.
#pragma once

#include <string_view>

#include "domcatalog.h"
#include "domcolor.h"
#include "domform.h"
#include "kpltime.h"
#include "objectstoredict.h"
#include "pdfinteractive.h"

namespace TulnOrvo {

// Point conversions of the annotations (the page box put in order first).
KPL::PointTmpl<double> convertPointFromPDF(double x, double y, const PDFRect& box, float userUnit);
// Error 16 for a user unit of 0 or less.
KPL::PointTmpl<double> convertPointToPDF(const KPL::PointTmpl<double>& point, const PDFRect& box, float userUnit);
double convertDOMToPDFUnits(double value, float scale);
// Points relative to the corner, as 2n reals of PDF user space.
KPL::shared_ptr<IPDFArray> convertPointsToPDFArray(const CAnnotationPointList& points,
                                                   const KPL::PointTmpl<double>& corner, const PDFRect& box,
                                                   float userUnit);
KPL::shared_ptr<IPDFArray> convertQuadPointsToPDFArray(const KPL::CKPLVector<CQuadPoint, 1>& quads,
                                                       const KPL::PointTmpl<double>& corner, const PDFRect& box,
                                                       float userUnit);
PDFRect orderedBox(const PDFRect& box);

inline KPL::CKPLVector<double, 1> zeroRectDifferences() {
    KPL::CKPLVector<double, 1> rd;
    rd.resize(4);
    return rd;
}

// The standard note icons in the unit square; null for an unknown name.
KPL::shared_ptr<KPL::IDOMNode> createTextAnnotationIcon(KPL::IKPLClassFactory* factory, std::string_view name);
// The seven icons one by one (the outer group of each).
KPL::shared_ptr<KPL::IDOMNode> createCommentIcon(KPL::IKPLClassFactory* factory);
KPL::shared_ptr<KPL::IDOMNode> createHelpIcon(KPL::IKPLClassFactory* factory);
KPL::shared_ptr<KPL::IDOMNode> createInsertIcon(KPL::IKPLClassFactory* factory);
KPL::shared_ptr<KPL::IDOMNode> createKeyIcon(KPL::IKPLClassFactory* factory);
KPL::shared_ptr<KPL::IDOMNode> createNewParagraphIcon(KPL::IKPLClassFactory* factory);
KPL::shared_ptr<KPL::IDOMNode> createNoteIcon(KPL::IKPLClassFactory* factory);
KPL::shared_ptr<KPL::IDOMNode> createParagraphIcon(KPL::IKPLClassFactory* factory);
// The same with the accent parts painted in the colour (none: unpainted).
KPL::shared_ptr<KPL::IDOMNode> createColoredTextAnnotationIcon(KPL::IKPLClassFactory* factory, std::string_view name,
                                                               const KPL::shared_ptr<KPL::IDOMColor>& color);
KPL::shared_ptr<KPL::IDOMNode> createStandardIcon(KPL::IKPLClassFactory* factory, std::string_view name,
                                                  const KPL::shared_ptr<KPL::IDOMColor>& color);
bool isIconAccentBrush(const KPL::shared_ptr<KPL::IDOMBrush>& brush);

class CAnnotationCore : public CObjectStoreDictImplementation {
public:
    ~CAnnotationCore() override;

    // The common load, then the kind's.
    void load(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<KPL::IDOMCatalog>& formSource,
              const KPL::shared_ptr<IPDFObjectStore>& store, const PDFRect& box, float userUnit);

    IAnnotation::eAnnotationType coreType();
    KPL::RectTmpl<double> coreRect() const { return m_rect; }
    void coreSetRect(const KPL::RectTmpl<double>& rect);
    KPL::KPLSysString coreContents();
    void coreSetContents(std::string_view utf8);
    KPL::shared_ptr<KPL::IDOMColor> readColor(std::string_view key);
    void setColorEntry(std::string_view key, const KPL::shared_ptr<KPL::IDOMColor>& color);
    KPL::shared_ptr<KPL::IKPLTime> readDate(std::string_view key);
    void writeDate(std::string_view key, const KPL::shared_ptr<KPL::IKPLTime>& date);
    IAnnotation::CBorder coreBorder();
    void coreSetBorder(const IAnnotation::CBorder& border);
    uint32_t coreFlags();
    void coreSetFlags(uint32_t flags);
    void coreRotate(uint32_t angle, double pageWidth, double pageHeight);
    KPL::CKPLVector<KPL::shared_ptr<IAnnotationAppearance>, 1> coreAppearances();
    void coreClearAppearances();
    KPL::KPLSysString coreAppearanceState();
    void coreSetAppearanceState(std::string_view name);
    KPL::shared_ptr<IAnnotationAppearance> coreAppearance(int32_t type, std::string_view stateName);
    void coreSetAppearance(const KPL::shared_ptr<IAnnotationAppearance>& appearance);
    bool coreHasAppearanceForCurrentState();
    KPL::shared_ptr<IAnnotation> coreClone();
    bool coreMatchesReference(const KPL::shared_ptr<IAnnotationReference>& reference);
    KPL::shared_ptr<IAnnotationReference> coreReference();
    KPL::shared_ptr<IPDFObjectStore> coreObjectStore();
    int32_t coreStructParent();
    void coreSetStructParent(int32_t key);
    KPL::shared_ptr<IPDFArray> coreAssociatedFiles();
    void coreSetAssociatedFiles(const KPL::shared_ptr<IPDFArray>& files);
    KPL::shared_ptr<IPDFObjectStore> coreStoreForWriting(const KPL::shared_ptr<IPDFObject>& parent, const PDFRect& box,
                                                         float userUnit);

    // Markup entries.
    KPL::KPLSysString coreTitle();
    void coreSetTitle(std::string_view utf8);
    float coreOpacity();
    void coreSetOpacity(float opacity);
    KPL::shared_ptr<IAnnotationReference> corePopup();
    void coreSetPopupReference(const KPL::shared_ptr<IAnnotationReference>& reference);

    // Shared by the kinds.
    KPL::CKPLVector<double, 1> readRectDifferences(float userUnit);
    void writeRectDifferences(const KPL::shared_ptr<IPDFDictionary>& dictionary, const KPL::CKPLVector<double, 1>& rd,
                              float userUnit);
    void readPointList(const KPL::shared_ptr<IPDFObject>& array, const PDFRect& box, float userUnit,
                       CAnnotationPointList& out);
    void readQuadPoints(const PDFRect& box, float userUnit, KPL::CKPLVector<CQuadPoint, 1>& out);
    KPL::PointTmpl<double> corner() const { return KPL::PointTmpl<double>(m_rect.x, m_rect.y); }
    // The root of a written copy as a dictionary or stream (error 2).
    static KPL::shared_ptr<IPDFDictionary> rootOf(const KPL::shared_ptr<IPDFObjectStore>& store);
    KPL::shared_ptr<KPL::IDOMForm> appearanceForm();

protected:
    // The kinds' decoded state and how it is read, written, copied and turned.
    virtual void loadKind(const PDFRect&, float) {}
    virtual void writeKind(const KPL::shared_ptr<IPDFDictionary>&, const KPL::shared_ptr<IPDFObject>&,
                           const PDFRect&, float) {}
    virtual void copyKindFrom(CAnnotationCore&) {}
    // The points relative to the rectangle, through the matrix.
    virtual void rotateKind(uint16_t, const KPL::CTransformMatrix<double>&) {}
    virtual bool refusesAppearances() const { return false; }
    virtual KPL::shared_ptr<IAnnotation> makeSame() const = 0;

    KPL::CKPLVector<KPL::shared_ptr<IAnnotationAppearance>, 1> m_appearances;
    KPL::RectTmpl<double> m_rect{0, 0, -1, -1};
    IAnnotation::CBorder m_border;

private:
    void readBorder(float userUnit);
    void writeBorderEntries(const KPL::shared_ptr<IPDFDictionary>& dictionary, float userUnit);
    void loadAppearances(const KPL::shared_ptr<KPL::IDOMCatalog>& catalog, const KPL::shared_ptr<IPDFDictionary>& ap,
                         int32_t type);
    bool loadAppearanceStream(const KPL::shared_ptr<KPL::IDOMCatalog>& catalog, const KPL::shared_ptr<IPDFObject>& value,
                              int32_t type, std::string_view stateName);
    // The object under the key made the store's own (a deep copy under a new
    // reference) when it is an indirect object the store has not taken over.
    KPL::shared_ptr<IPDFObject> ownedEntry(const KPL::shared_ptr<IPDFDictionary>& dictionary, std::string_view key);
};

template <class I>
class CAnnotationCommon : public I, public IAnnotationPrivate, public CAnnotationCore {
public:
    IAnnotation::eAnnotationType getType() override { return coreType(); }
    KPL::RectTmpl<double> getRect() const override { return coreRect(); }
    void setRect(const KPL::RectTmpl<double>& rect) override { coreSetRect(rect); }
    KPL::KPLSysString getContents() override { return coreContents(); }
    void setContents(std::string_view utf8) override { coreSetContents(utf8); }
    KPL::shared_ptr<KPL::IDOMColor> getColor() override { return readColor("C"); }
    void setColor(const KPL::shared_ptr<KPL::IDOMColor>& color) override { setColorEntry("C", color); }
    KPL::shared_ptr<KPL::IKPLTime> getModifiedDate() override { return readDate("M"); }
    void setModifiedDate(const KPL::shared_ptr<KPL::IKPLTime>& date) override { writeDate("M", date); }
    IAnnotation::CBorder getBorder() override { return coreBorder(); }
    void setBorder(const IAnnotation::CBorder& border) override { coreSetBorder(border); }
    uint32_t getFlags() override { return coreFlags(); }
    void setFlags(uint32_t flags) override { coreSetFlags(flags); }
    void rotate(uint32_t angle, double w, double h) override { coreRotate(angle, w, h); }
    KPL::CKPLVector<KPL::shared_ptr<IAnnotationAppearance>, 1> getAppearances() override { return coreAppearances(); }
    void clearAppearances() override { coreClearAppearances(); }
    KPL::KPLSysString getAppearanceState() override { return coreAppearanceState(); }
    void setAppearanceState(std::string_view name) override { coreSetAppearanceState(name); }
    KPL::shared_ptr<IAnnotationAppearance> getAppearance(int32_t type, std::string_view state) override {
        return coreAppearance(type, state);
    }
    void setAppearance(const KPL::shared_ptr<IAnnotationAppearance>& a) override { coreSetAppearance(a); }
    bool hasAppearanceForCurrentState() override { return coreHasAppearanceForCurrentState(); }
    KPL::shared_ptr<IAnnotation> clone() override { return coreClone(); }
    bool matchesReference(const KPL::shared_ptr<IAnnotationReference>& r) override { return coreMatchesReference(r); }
    KPL::shared_ptr<IAnnotationReference> getReference() override { return coreReference(); }

    KPL::shared_ptr<IPDFObjectStore> getObjectStore() override { return coreObjectStore(); }
    int32_t getStructParent() override { return coreStructParent(); }
    void setStructParent(int32_t key) override { coreSetStructParent(key); }
    KPL::shared_ptr<IPDFArray> getAssociatedFiles() override { return coreAssociatedFiles(); }
    void setAssociatedFiles(const KPL::shared_ptr<IPDFArray>& files) override { coreSetAssociatedFiles(files); }
    KPL::shared_ptr<IPDFObjectStore> getObjectStoreForWriting(const KPL::shared_ptr<IPDFObject>& parent,
                                                              const PDFRect& box, float userUnit) override {
        return coreStoreForWriting(parent, box, userUnit);
    }
};

template <class I>
class CMarkupCommon : public CAnnotationCommon<I> {
public:
    KPL::KPLSysString getTitle() override { return this->coreTitle(); }
    void setTitle(std::string_view utf8) override { this->coreSetTitle(utf8); }
    KPL::shared_ptr<KPL::IKPLTime> getCreationDate() override { return this->readDate("CreationDate"); }
    void setCreationDate(const KPL::shared_ptr<KPL::IKPLTime>& d) override { this->writeDate("CreationDate", d); }
    float getOpacity() override { return this->coreOpacity(); }
    void setOpacity(float opacity) override { this->coreSetOpacity(opacity); }
    KPL::shared_ptr<IAnnotationReference> getPopup() override { return this->corePopup(); }
    void setPopup(const KPL::shared_ptr<IPopupAnnotation>& popup) override {
        KPL::CKPLLock l(this->m_lock);
        this->coreSetPopupReference(popup ? popup->getReference() : nullptr);
    }
    void setPopupReference(const KPL::shared_ptr<IAnnotationReference>& r) override { this->coreSetPopupReference(r); }
    KPL::shared_ptr<IAnnotationAppearance> generateAppearance() override;
};

// The quadrilaterals of text markup, redaction and link annotations.
struct CQuadState {
    KPL::CKPLVector<CQuadPoint, 1> quads;
    void rotate(const KPL::CTransformMatrix<double>& m) {
        for (CQuadPoint& q : quads)
            for (KPL::PointTmpl<double>& p : q.points) p = m.transform(p);
    }
};

template <class I>
class CTextMarkupCommon : public CMarkupCommon<I> {
public:
    KPL::CKPLVector<CQuadPoint, 1> getQuadPoints() override {
        KPL::CKPLLock l(this->m_lock);
        return m_quads.quads;
    }
    void setQuadPoints(const KPL::CKPLVector<CQuadPoint, 1>& quads) override {
        KPL::CKPLLock l(this->m_lock);
        m_quads.quads = quads;
    }

protected:
    void loadKind(const PDFRect& box, float u) override { this->readQuadPoints(box, u, m_quads.quads); }
    void writeKind(const KPL::shared_ptr<IPDFDictionary>& d, const KPL::shared_ptr<IPDFObject>&, const PDFRect& box,
                   float u) override;
    void copyKindFrom(CAnnotationCore& from) override;
    void rotateKind(uint16_t, const KPL::CTransformMatrix<double>& m) override { m_quads.rotate(m); }

    CQuadState m_quads;
};

#define ORVO_ANNOTATION_SAME(C) \
    KPL::shared_ptr<IAnnotation> makeSame() const override { return KPL::makeObject<C>(); }

class CAnnotation : public CAnnotationCommon<IAnnotation> {
protected:
    ORVO_ANNOTATION_SAME(CAnnotation)
};

class CMarkupAnnotation : public CMarkupCommon<IMarkupAnnotation> {
protected:
    ORVO_ANNOTATION_SAME(CMarkupAnnotation)
};

class CTextAnnotation : public CMarkupCommon<ITextAnnotation> {
public:
    bool getOpen() override { return getBooleanEntry("Open", false); }
    void setOpen(bool open) override;
    KPL::KPLSysString getIconName() override { return getNameEntry("Name", "Note"); }
    void setIconName(std::string_view name) override;
    KPL::shared_ptr<IAnnotationAppearance> generateAppearance() override;

protected:
    ORVO_ANNOTATION_SAME(CTextAnnotation)
};

class CPopupAnnotation : public CAnnotationCommon<IPopupAnnotation> {
public:
    bool getOpen() override { return getBooleanEntry("Open", false); }
    void setOpen(bool open) override;

protected:
    ORVO_ANNOTATION_SAME(CPopupAnnotation)
    bool refusesAppearances() const override { return true; }
    void writeKind(const KPL::shared_ptr<IPDFDictionary>& d, const KPL::shared_ptr<IPDFObject>& parent,
                   const PDFRect&, float) override;
};

class CStampAnnotation : public CMarkupCommon<IStampAnnotation> {
public:
    KPL::KPLSysString getIconName() override { return getNameEntry("Name", "Draft"); }
    void setIconName(std::string_view name) override { setNameEntry("Name", name, "Draft"); }
    KPL::KPLSysString getIntent() override { return getNameEntry("IT", "Stamp"); }
    void setIntent(std::string_view intent) override;

protected:
    ORVO_ANNOTATION_SAME(CStampAnnotation)
};

class CSoundAnnotation : public CMarkupCommon<ISoundAnnotation> {
public:
    KPL::shared_ptr<KPL::IDOMAudioFile> getSound() override;

protected:
    ORVO_ANNOTATION_SAME(CSoundAnnotation)
    void copyKindFrom(CAnnotationCore& other) override;

private:
    KPL::shared_ptr<KPL::IDOMAudioFile> loadSound();
    KPL::shared_ptr<KPL::IDOMAudioFile> m_sound;
    bool m_soundAttempted = false;
};

// Caret, Circle and Square: the rectangle differences.
template <class I>
class CRectDifferencesCommon : public CMarkupCommon<I> {
public:
    KPL::CKPLVector<double, 1> getRectDifferences() override {
        KPL::CKPLLock l(this->m_lock);
        return m_rd;
    }

protected:
    void loadKind(const PDFRect&, float u) override { m_rd = this->readRectDifferences(u); }
    void writeKind(const KPL::shared_ptr<IPDFDictionary>& d, const KPL::shared_ptr<IPDFObject>&, const PDFRect&,
                   float u) override {
        this->writeRectDifferences(d, m_rd, u);
    }
    void copyKindFrom(CAnnotationCore& from) override {
        m_rd = dynamic_cast<CRectDifferencesCommon<I>&>(from).m_rd;
    }

    KPL::CKPLVector<double, 1> m_rd = zeroRectDifferences();
};

class CCaretAnnotation : public CRectDifferencesCommon<ICaretAnnotation> {
protected:
    ORVO_ANNOTATION_SAME(CCaretAnnotation)
};

class CShapeAnnotation : public CRectDifferencesCommon<IShapeAnnotation> {
public:
    KPL::shared_ptr<KPL::IDOMColor> getInteriorColor() override { return readColor("IC"); }
    void setInteriorColor(const KPL::shared_ptr<KPL::IDOMColor>& color) override { setColorEntry("IC", color); }
    KPL::shared_ptr<IAnnotationAppearance> generateAppearance() override;

protected:
    ORVO_ANNOTATION_SAME(CShapeAnnotation)
};

class CFreeTextAnnotation : public CMarkupCommon<IFreeTextAnnotation> {
public:
    KPL::CKPLVector<double, 1> getRectDifferences() override;
    CAnnotationPointList getCalloutLine() override;

protected:
    ORVO_ANNOTATION_SAME(CFreeTextAnnotation)
    void loadKind(const PDFRect& box, float u) override;
    void writeKind(const KPL::shared_ptr<IPDFDictionary>& d, const KPL::shared_ptr<IPDFObject>&, const PDFRect& box,
                   float u) override;
    void copyKindFrom(CAnnotationCore& from) override;
    void rotateKind(uint16_t angle, const KPL::CTransformMatrix<double>&) override;

    KPL::CKPLVector<double, 1> m_rd = zeroRectDifferences();
    CAnnotationPointList m_callout;
};

class CLineAnnotation : public CMarkupCommon<ILineAnnotation> {
public:
    void getLinePoints(KPL::PointTmpl<double>& start, KPL::PointTmpl<double>& end) const override {
        start = m_start;
        end = m_end;
    }
    void setLinePoints(const KPL::PointTmpl<double>& start, const KPL::PointTmpl<double>& end) override {
        m_start = start;
        m_end = end;
    }
    float getLeaderLineLength() const override { return m_ll; }
    float getLeaderLineExtension() const override { return m_lle; }
    float getLeaderLineOffset() const override { return m_llo; }
    void getCaptionOffset(float& horizontal, float& vertical) const override {
        horizontal = m_coH;
        vertical = m_coV;
    }
    KPL::shared_ptr<KPL::IDOMColor> getInteriorColor() override { return readColor("IC"); }
    void setInteriorColor(const KPL::shared_ptr<KPL::IDOMColor>& color) override { setColorEntry("IC", color); }

protected:
    ORVO_ANNOTATION_SAME(CLineAnnotation)
    void loadKind(const PDFRect& box, float u) override;
    void writeKind(const KPL::shared_ptr<IPDFDictionary>& d, const KPL::shared_ptr<IPDFObject>&, const PDFRect& box,
                   float u) override;
    void copyKindFrom(CAnnotationCore& from) override;
    void rotateKind(uint16_t, const KPL::CTransformMatrix<double>& m) override {
        m_start = m.transform(m_start);
        m_end = m.transform(m_end);
    }

    KPL::PointTmpl<double> m_start, m_end;
    float m_ll = 0, m_lle = 0, m_llo = 0, m_coH = 0, m_coV = 0;
};

class CPolyAnnotation : public CMarkupCommon<IPolyAnnotation> {
public:
    CAnnotationPointList getVertices() override;
    void setVertices(const CAnnotationPointList& vertices) override;

protected:
    ORVO_ANNOTATION_SAME(CPolyAnnotation)
    void loadKind(const PDFRect& box, float u) override;
    void writeKind(const KPL::shared_ptr<IPDFDictionary>& d, const KPL::shared_ptr<IPDFObject>&, const PDFRect& box,
                   float u) override;
    void copyKindFrom(CAnnotationCore& from) override;
    void rotateKind(uint16_t, const KPL::CTransformMatrix<double>& m) override {
        for (KPL::PointTmpl<double>& p : m_vertices) p = m.transform(p);
    }

    CAnnotationPointList m_vertices;
};

class CInkAnnotation : public CMarkupCommon<IInkAnnotation> {
public:
    KPL::CKPLVector<CAnnotationPointList, 1> getInkList() override;
    void setInkList(const KPL::CKPLVector<CAnnotationPointList, 1>& paths) override;

protected:
    ORVO_ANNOTATION_SAME(CInkAnnotation)
    void loadKind(const PDFRect& box, float u) override;
    void writeKind(const KPL::shared_ptr<IPDFDictionary>& d, const KPL::shared_ptr<IPDFObject>&, const PDFRect& box,
                   float u) override;
    void copyKindFrom(CAnnotationCore& from) override;
    void rotateKind(uint16_t, const KPL::CTransformMatrix<double>& m) override {
        for (CAnnotationPointList& path : m_paths)
            for (KPL::PointTmpl<double>& p : path) p = m.transform(p);
    }

    KPL::CKPLVector<CAnnotationPointList, 1> m_paths;
};

class CTextMarkupAnnotation : public CTextMarkupCommon<ITextMarkupAnnotation> {
public:
    KPL::shared_ptr<IAnnotationAppearance> generateAppearance() override;

protected:
    ORVO_ANNOTATION_SAME(CTextMarkupAnnotation)
};

class CRedactionAnnotation : public CTextMarkupCommon<IRedactionAnnotation> {
public:
    KPL::shared_ptr<KPL::IDOMColor> getInteriorColor() override { return readColor("IC"); }
    void setInteriorColor(const KPL::shared_ptr<KPL::IDOMColor>& color) override;

protected:
    ORVO_ANNOTATION_SAME(CRedactionAnnotation)
};

// A link sits on the common layer but carries quadrilaterals like text markup.
class CLinkAnnotation : public CAnnotationCommon<ILinkAnnotation> {
public:
    KPL::CKPLVector<CQuadPoint, 1> getQuadPoints() override;
    void setQuadPoints(const KPL::CKPLVector<CQuadPoint, 1>& quads) override;
    void setTarget(const KPL::shared_ptr<IPDFObject>& target) override;
    KPL::shared_ptr<IPDFObject> getTarget() override;
    void setHighlightMode(const KPL::shared_ptr<IPDFObject>& mode) override;
    KPL::shared_ptr<IPDFObject> getHighlightMode() override;
    void setPreviousAction(const KPL::shared_ptr<IPDFObject>& action) override;
    KPL::shared_ptr<IPDFObject> getPreviousAction() override;

protected:
    ORVO_ANNOTATION_SAME(CLinkAnnotation)
    void loadKind(const PDFRect& box, float u) override;
    void writeKind(const KPL::shared_ptr<IPDFDictionary>& d, const KPL::shared_ptr<IPDFObject>&, const PDFRect& box,
                   float u) override;
    void copyKindFrom(CAnnotationCore& from) override;
    void rotateKind(uint16_t, const KPL::CTransformMatrix<double>& m) override { m_quads.rotate(m); }
    void cacheEntries();

    CQuadState m_quads;
    KPL::shared_ptr<IPDFObject> m_target, m_highlightMode, m_previousAction;
};

}  // namespace TulnOrvo
