// Annotations of a page (notes, links, markup, form widgets, stamps ...):
// reference-counted objects beside the page content, listed by the page's
// annotation manager (dompagemanagers.h). Every setter that changes what a
// PDF dictionary would hold tells the owning manager, which keeps a bound
// PDF storage up to date. Lengths are DOM units (1/96 inch).
//
// Threads: not locked; an annotation and its manager are used by one thread
// at a time. Errors: the validating setters raise error 16 at
// "dom\\domannotation"; everything else answers false or null.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "domcolor.h"
#include "domform.h"
#include "domnode.h"
#include "dompath.h"
#include "domtarget.h"
#include "kplcollection.h"
#include "kplfilespec.h"
#include "kplgeometry.h"
#include "kplobject.h"
#include "kplstream.h"
#include "pdfobjects.h"

namespace KPL {

class IDOMPageAnnotationManager;
class IDOMAnnotation;
class IDOMAnnotationMarkup;
class IDOMAnnotationPopup;
class IDOMPathFigure;

// The value of IDOMAnnotation::getAnnotationType: the order of the PDF subtype names.
enum eDOMAnnotationType : int32_t {
    eDOMAnnotText = 0,
    eDOMAnnotLink,
    eDOMAnnotFreeText,
    eDOMAnnotLine,
    eDOMAnnotSquare,
    eDOMAnnotCircle,
    eDOMAnnotPolygon,
    eDOMAnnotPolyLine,
    eDOMAnnotHighlight,
    eDOMAnnotUnderline,
    eDOMAnnotSquiggly,
    eDOMAnnotStrikeOut,
    eDOMAnnotStamp,
    eDOMAnnotCaret,
    eDOMAnnotInk,
    eDOMAnnotPopup,
    eDOMAnnotFileAttachment,
    eDOMAnnotRichMedia,
    eDOMAnnotSound,
    eDOMAnnotMovie,
    eDOMAnnotWidget,
    eDOMAnnotScreen,  // no class
    eDOMAnnotPrinterMark,
    eDOMAnnotTrapNet,
    eDOMAnnotWatermark,
    eDOMAnnot3D,  // no class
    eDOMAnnotRedaction,
    eDOMAnnotMarkupUnsupported,
    eDOMAnnotUnsupported,
};

// The PDF subtype name of a type; null for a type outside 0 to 26.
const char* annotationSubtypeName(int32_t type);
// The type of a PDF subtype name; -1 for a name of no type.
int32_t annotationTypeOfSubtype(std::string_view subtype);

// Borders (PDF "Border" and "BS"). Setters store unchecked and notify nobody.
class IDOMAnnotationBorder : public virtual IKPLObject {
public:
    struct Data : CClassParams {
        int32_t style = 0;  // 0 solid, 1 dashed, 2 beveled, 3 inset, 4 underline
        double horizontalCornerRadius = 0;
        double verticalCornerRadius = 0;
        double width = 1.0;
        std::vector<double> dashes;
    };
    virtual double getHorizontalCornerRadius() const = 0;
    virtual void setHorizontalCornerRadius(double r) = 0;
    virtual double getVerticalCornerRadius() const = 0;
    virtual void setVerticalCornerRadius(double r) = 0;
    virtual double getWidth() const = 0;
    virtual void setWidth(double w) = 0;
    virtual int32_t getStyle() const = 0;
    virtual void setStyle(int32_t style) = 0;
    virtual uint32_t getDashCount() const = 0;
    // Copies getDashCount() values into out.
    virtual void getDashArray(double* out) const = 0;
    // False (nothing changed) for a count without values.
    virtual bool setDashArray(uint32_t count, const double* values) = 0;
};

// The icon fit of a widget (PDF "IF").
struct DOMAnnotationIconFit {
    int32_t scaleWhen = 0;  // 0 always, 1 bigger, 2 smaller, 3 never
    int32_t scaleType = 1;  // 0 anamorphic, 1 proportional
    double alignment[2] = {0.5, 0.5};
    bool fitBounds = false;
};

// A widget's appearance characteristics (PDF "MK"). Indices 0 normal, 1
// rollover, 2 down; others are refused. Setters notify nobody.
class IDOMAnnotationWidgetAppearanceCharacteristics : public virtual IKPLObject {
public:
    struct Data : CClassParams {
        int32_t rotation = 0;
        shared_ptr<IDOMColor> borderColor;
        shared_ptr<IDOMColor> backgroundColor;
        std::u16string captions[3];
        shared_ptr<IRCObject> icons[3];
        int32_t textPosition = 0;
        DOMAnnotationIconFit iconFit;
    };
    virtual int32_t getRotation() const = 0;
    virtual void setRotation(int32_t r) = 0;
    virtual shared_ptr<IDOMColor> getBorderColor() const = 0;
    virtual void setBorderColor(const shared_ptr<IDOMColor>& c) = 0;
    virtual shared_ptr<IDOMColor> getBackgroundColor() const = 0;
    virtual void setBackgroundColor(const shared_ptr<IDOMColor>& c) = 0;
    virtual std::u16string getCaption(uint32_t index) const = 0;
    virtual bool setCaption(uint32_t index, std::u16string_view text) = 0;
    virtual shared_ptr<IRCObject> getIcon(uint32_t index) const = 0;
    virtual bool setIcon(uint32_t index, const shared_ptr<IRCObject>& icon) = 0;
    virtual DOMAnnotationIconFit getIconFit() const = 0;
    virtual void setIconFit(const DOMAnnotationIconFit& fit) = 0;
};

// One appearance of an annotation: a node that owns the form drawing it and
// remembers the PDF object that carries it.
class IDOMAnnotationAppearance : public IDOMNode {
public:
    struct Data : CClassParams {
        int32_t objectNumber = -1;  // -1: no PDF object yet
        int32_t generation = -1;
        const TulnOrvo::IPDFObject* pdfObject = nullptr;  // not counted
        shared_ptr<IDOMForm> form;
    };
    // Made on first request; null without a factory.
    virtual shared_ptr<IDOMForm> getForm() = 0;
    virtual int32_t getObjectNumber() const = 0;
    virtual int32_t getGeneration() const = 0;
    virtual void setObjectReference(int32_t objectNumber, int32_t generation) = 0;
    virtual const TulnOrvo::IPDFObject* getPdfObject() const = 0;
    virtual void setFactory(IKPLClassFactory* factory) = 0;
    virtual IKPLClassFactory* getFactory() const = 0;
};

// An appearance and its state name (empty for an appearance without states).
struct DOMAnnotationStateAppearance {
    shared_ptr<IDOMAnnotationAppearance> appearance;
    std::string state;
};

// The appearances of an annotation by type (0 normal, 1 rollover, 2 down),
// each a list of states in insertion order.
class IDOMAnnotationAppearanceManager : public virtual IKPLObject {
public:
    using Enumerator = IKPLCollectionEnum<DOMAnnotationStateAppearance>;
    // Null for a type above 2.
    virtual shared_ptr<Enumerator> getAppearances(uint32_t type) const = 0;
    virtual uint32_t getAppearanceCount(uint32_t type) const = 0;
    virtual void clearAppearances(uint32_t type) = 0;
    // An appearance without object number first becomes a PDF object of the
    // owner's bound storage; false when it cannot.
    virtual bool addAppearance(uint32_t type, const DOMAnnotationStateAppearance& state) = 0;
    // The first state of the same appearance object and the same name.
    virtual bool removeAppearance(uint32_t type, const DOMAnnotationStateAppearance& state) = 0;
    // The annotation that made the manager (not counted).
    virtual void setOwner(IDOMAnnotation* owner) = 0;
    virtual IDOMAnnotation* getOwner() const = 0;
};

// What the page's manager and the PDF input keep for an annotation beside its
// properties. Changes here send no notification.
class CDOMAnnotationVault {
public:
    virtual ~CDOMAnnotationVault() = default;
    void setPdfReference(const shared_ptr<TulnOrvo::IPDFReference>& r) { m_pdfReference = r; }
    shared_ptr<TulnOrvo::IPDFReference> getPdfReference() const { return m_pdfReference; }
    void setPopupPdfReference(const shared_ptr<TulnOrvo::IPDFReference>& r) { m_popupPdfReference = r; }
    shared_ptr<TulnOrvo::IPDFReference> getPopupPdfReference() const { return m_popupPdfReference; }
    void setInReplyToPdfReference(const shared_ptr<TulnOrvo::IPDFReference>& r) { m_inReplyToPdfReference = r; }
    shared_ptr<TulnOrvo::IPDFReference> getInReplyToPdfReference() const { return m_inReplyToPdfReference; }
    void setOwningManager(IDOMPageAnnotationManager* m) { m_owningManager = m; }
    IDOMPageAnnotationManager* getOwningManager() const { return m_owningManager; }
    void setVaultInReplyTo(const shared_ptr<IDOMAnnotationMarkup>& a) { m_inReplyTo = a; }
    shared_ptr<IDOMAnnotationMarkup> getVaultInReplyTo() const { return m_inReplyTo; }
    void setVaultPopup(const shared_ptr<IDOMAnnotationPopup>& p) { m_popup = p; }
    shared_ptr<IDOMAnnotationPopup> getVaultPopup() const { return m_popup; }
    void setVaultReplyType(int32_t t) { m_replyType = t; }
    int32_t getVaultReplyType() const { return m_replyType; }
    shared_ptr<IRCObject> getAttachment() const { return m_attachment; }
    void setAttachment(const shared_ptr<IRCObject>& a) { m_attachment = a; }
    // Hands the arguments to the attached object when it is one; false without.
    bool forwardToAttachment(void* arguments);

private:
    shared_ptr<TulnOrvo::IPDFReference> m_pdfReference;
    shared_ptr<TulnOrvo::IPDFReference> m_popupPdfReference;
    shared_ptr<TulnOrvo::IPDFReference> m_inReplyToPdfReference;
    IDOMPageAnnotationManager* m_owningManager = nullptr;
    shared_ptr<IDOMAnnotationMarkup> m_inReplyTo;
    shared_ptr<IDOMAnnotationPopup> m_popup;
    int32_t m_replyType = 0;
    shared_ptr<IRCObject> m_attachment;
};

// What an attachment offers to forwardToAttachment.
class IDOMAnnotationAttachment : public virtual IRCObject {
public:
    virtual bool forward(void* arguments) = 0;
};

// The vault of an annotation of this module's classes; null for another object.
CDOMAnnotationVault* annotationVault(IDOMAnnotation* annotation);

class IDOMAnnotation : public virtual IKPLObject {
public:
    struct Data : CClassParams {
        RectTmpl<double> rectangle{0, 0, 0, 0};
        std::u16string contents;
        std::u16string name;
        std::u16string modificationDate;
        uint32_t flags = 0;
        shared_ptr<IDOMColor> color;
        int32_t structParent = 0;
        std::string appearanceState;
        shared_ptr<IDOMAnnotationBorder> border;
    };
    // An annotation of the kind's class with the record (null: the kind's
    // defaults); null when the factory makes none or the record is refused.
    static shared_ptr<IDOMAnnotation> create(IKPLClassFactory* factory, int32_t type, const Data* data = nullptr);

    virtual shared_ptr<IDOMPageAnnotationManager> getPageAnnotationManager() const = 0;
    virtual int32_t getAnnotationType() const = 0;
    virtual bool isMarkup() const = 0;
    virtual const RectTmpl<double>& getRect() const = 0;
    virtual void setRect(const RectTmpl<double>& r) = 0;
    virtual std::u16string getContents() const = 0;
    virtual void setContents(std::u16string_view s) = 0;
    virtual std::u16string getName() const = 0;
    virtual void setName(std::u16string_view s) = 0;
    virtual std::u16string getModificationDate() const = 0;
    virtual void setModificationDate(std::u16string_view s) = 0;
    virtual uint32_t getFlags() const = 0;
    virtual void setFlags(uint32_t flags) = 0;
    virtual std::string getAppearanceState() const = 0;
    virtual void setAppearanceState(std::string_view s) = 0;
    // The appearance of the type (0 normal, 1 rollover, 2 down) for the state
    // (empty: the appearance state), else the state "0"; never makes a manager.
    virtual shared_ptr<IDOMAnnotationAppearance> getAppearance(uint32_t type, std::string_view state) const = 0;
    // Builds appearances from the properties; false, nothing built, for every kind here.
    virtual bool generateAppearanceStreams() = 0;
    virtual shared_ptr<IDOMAnnotationBorder> getBorder() const = 0;
    virtual void setBorder(const shared_ptr<IDOMAnnotationBorder>& border) = 0;
    virtual shared_ptr<IDOMColor> getColor() const = 0;
    virtual void setColor(const shared_ptr<IDOMColor>& color) = 0;
    virtual int32_t getStructParent() const = 0;
    virtual void setStructParent(int32_t key) = 0;
    // Made on first request; null without a factory.
    virtual shared_ptr<IDOMAnnotationAppearanceManager> getAppearanceManager() = 0;

    // The stored record (the annotation keeps it).
    virtual const Data* getData() const = 0;
    virtual bool forwardToAttachment(void* arguments) = 0;
    virtual void setFactory(IKPLClassFactory* factory) = 0;
    // Tells the owning manager, when there is one.
    virtual void notifyChanged() = 0;
    virtual void notifyInReplyToChanged() = 0;
};

class IDOMAnnotationMarkup : public virtual IDOMAnnotation {
public:
    struct Data : IDOMAnnotation::Data {
        std::u16string title;
        double opacity = 1.0;
        std::u16string richContents;
        std::u16string creationDate;
        std::u16string subject;
        std::string intent;
        bool hasPopup = true;
    };
    virtual std::u16string getTitle() const = 0;
    virtual void setTitle(std::u16string_view s) = 0;
    virtual bool hasPopup() const = 0;
    virtual void setHasPopup(bool has) = 0;
    // Made on demand (120 by 80 at the origin) unless the has-popup flag is clear.
    virtual shared_ptr<IDOMAnnotationPopup> getPopup() = 0;
    virtual int32_t getReplyType() const = 0;
    virtual shared_ptr<IDOMAnnotationMarkup> getInReplyTo() const = 0;
    // Type 0 reply, 1 group member.
    virtual void setInReplyTo(const shared_ptr<IDOMAnnotationMarkup>& target, int32_t replyType) = 0;
    virtual std::u16string getRichContents() const = 0;
    virtual void setRichContents(std::u16string_view s) = 0;
    virtual std::u16string getCreationDate() const = 0;
    virtual void setCreationDate(std::u16string_view s) = 0;
    virtual std::u16string getSubject() const = 0;
    virtual void setSubject(std::u16string_view s) = 0;
    virtual std::string getIntent() const = 0;
    virtual void setIntent(std::string_view s) = 0;
    virtual double getOpacity() const = 0;
    virtual void setOpacity(double opacity) = 0;
};

// The border effect (PDF "BE"): style 0 none, 1 cloudy.
struct DOMAnnotationBorderEffect {
    uint8_t style = 0;
    double intensity = 0;
};

// Rectangle differences (PDF "RD"): left, top, right, bottom.
struct DOMAnnotationRectDifferences {
    double left = 0, top = 0, right = 0, bottom = 0;
};

class IDOMAnnotationText : public virtual IDOMAnnotationMarkup {
public:
    struct Data : IDOMAnnotationMarkup::Data {
        bool open = false;
        std::u16string iconName;
        std::string state;
        std::string stateModel;
    };
    virtual bool isOpen() const = 0;
    virtual void setOpen(bool open) = 0;
    virtual void setIconName(std::u16string_view s) = 0;
    virtual std::u16string getIconName() const = 0;
    virtual void setState(std::string_view s) = 0;  // does not notify
    virtual std::string getState() const = 0;
    virtual void setStateModel(std::string_view s) = 0;  // does not notify
    virtual std::string getStateModel() const = 0;
};

class IDOMAnnotationFreeText : public virtual IDOMAnnotationMarkup {
public:
    struct Data : IDOMAnnotationMarkup::Data {
        DOMAnnotationRectDifferences rectDifferences;
        std::vector<double> calloutLine;  // (x, y) pairs
        std::u16string defaultAppearance;
        std::u16string defaultStyle;
        DOMAnnotationBorderEffect borderEffect;
    };
    // False, nothing written, without a buffer.
    virtual bool getRectDifferences(double* out) const = 0;
    virtual uint32_t getCalloutLineCount() const = 0;
    virtual void getCalloutLine(double* out) const = 0;
    virtual std::u16string getDefaultAppearance() const = 0;
    virtual void setDefaultAppearance(std::u16string_view s) = 0;  // does not notify
    virtual std::u16string getDefaultStyle() const = 0;
    virtual void setDefaultStyle(std::u16string_view s) = 0;  // does not notify
    virtual DOMAnnotationBorderEffect getBorderEffect() const = 0;
    virtual void setBorderEffect(const DOMAnnotationBorderEffect& e) = 0;
};

class IDOMAnnotationLine : public virtual IDOMAnnotationMarkup {
public:
    struct Data : IDOMAnnotationMarkup::Data {
        double linePoints[4] = {0, 0, 0, 0};
        double leaderLineLength = 0;
        double leaderLineExtension = 0;  // not negative
        double leaderLineOffset = 0;     // not negative
        bool caption = false;
        int32_t captionPosition = 0;  // 0 inline, 1 top
        double captionOffset[2] = {0, 0};
        std::string startLineEnding;
        std::string endLineEnding;
        shared_ptr<IDOMColor> interiorColor;
    };
    virtual void getLinePoints(double* out) const = 0;
    virtual double getLeaderLineLength() const = 0;
    virtual double getLeaderLineExtension() const = 0;
    virtual double getLeaderLineOffset() const = 0;
    virtual bool hasCaption() const = 0;
    virtual int32_t getCaptionPosition() const = 0;
    virtual double getCaptionOffsetX() const = 0;
    virtual double getCaptionOffsetY() const = 0;
    virtual std::string getStartLineEnding() const = 0;
    virtual std::string getEndLineEnding() const = 0;
    virtual shared_ptr<IDOMColor> getInteriorColor() const = 0;
};

// Square and Circle.
class IDOMAnnotationShape : public virtual IDOMAnnotationMarkup {
public:
    struct Data : IDOMAnnotationMarkup::Data {
        DOMAnnotationRectDifferences rectDifferences;
        shared_ptr<IDOMColor> interiorColor;
        DOMAnnotationBorderEffect borderEffect;
    };
    virtual shared_ptr<IDOMColor> getInteriorColor() const = 0;
    virtual void setInteriorColor(const shared_ptr<IDOMColor>& c) = 0;
    virtual bool getRectDifferences(double* out) const = 0;
    // Error 16, nothing stored, for no values or differences wider or taller
    // than the rectangle.
    virtual void setRectDifferences(const double* ltrb) = 0;
    virtual DOMAnnotationRectDifferences getRectDifferencesValue() const = 0;
    virtual void setRectDifferencesUnchecked(double left, double top, double right, double bottom) = 0;
    virtual DOMAnnotationBorderEffect getBorderEffect() const = 0;
    virtual void setBorderEffect(const DOMAnnotationBorderEffect& e) = 0;
};
class IDOMAnnotationSquare : public virtual IDOMAnnotationShape {
public:
    using Data = IDOMAnnotationShape::Data;
};
class IDOMAnnotationCircle : public virtual IDOMAnnotationShape {
public:
    using Data = IDOMAnnotationShape::Data;
};

// Polygon and PolyLine.
class IDOMAnnotationPoly : public virtual IDOMAnnotationMarkup {
public:
    struct Data : IDOMAnnotationMarkup::Data {
        std::vector<double> vertices;  // (x, y) pairs
        shared_ptr<IDOMColor> interiorColor;
        DOMAnnotationBorderEffect borderEffect;
    };
    virtual uint32_t getVertexCount() const = 0;
    virtual void getVertices(double* out) const = 0;
    virtual shared_ptr<IDOMColor> getInteriorColor() const = 0;
};
class IDOMAnnotationPolygon : public virtual IDOMAnnotationPoly {
public:
    using Data = IDOMAnnotationPoly::Data;
    virtual DOMAnnotationBorderEffect getBorderEffect() const = 0;
};
class IDOMAnnotationPolyLine : public virtual IDOMAnnotationPoly {
public:
    struct Data : IDOMAnnotationPoly::Data {
        std::string startLineEnding;
        std::string endLineEnding;
    };
    virtual std::string getStartLineEnding() const = 0;
    virtual std::string getEndLineEnding() const = 0;
};

// Highlight, Underline, Squiggly and StrikeOut.
class IDOMAnnotationTextMarkup : public virtual IDOMAnnotationMarkup {
public:
    struct Data : IDOMAnnotationMarkup::Data {
        std::vector<double> quadPoints;  // 8 values a quadrilateral
    };
    virtual uint32_t getQuadPointCount() const = 0;
    virtual void getQuadPoints(double* out) const = 0;
    // False (nothing changed) for a count without values.
    virtual bool setQuadPoints(uint32_t count, const double* values) = 0;
};
#define KPL_TEXT_MARKUP_KIND(Name)                                  \
    class IDOMAnnotation##Name : public virtual IDOMAnnotationTextMarkup { \
    public:                                                          \
        using Data = IDOMAnnotationTextMarkup::Data;                 \
    };
KPL_TEXT_MARKUP_KIND(Highlight)
KPL_TEXT_MARKUP_KIND(Underline)
KPL_TEXT_MARKUP_KIND(Squiggly)
KPL_TEXT_MARKUP_KIND(StrikeOut)
#undef KPL_TEXT_MARKUP_KIND

class IDOMAnnotationStamp : public virtual IDOMAnnotationMarkup {
public:
    struct Data : IDOMAnnotationMarkup::Data {
        std::string iconName;
    };
    virtual std::string getIconName() const = 0;
    virtual void setIconName(std::string_view s) = 0;
};

class IDOMAnnotationCaret : public virtual IDOMAnnotationMarkup {
public:
    struct Data : IDOMAnnotationMarkup::Data {
        DOMAnnotationRectDifferences rectDifferences;
        int32_t symbol = 0;  // 0 none, 1 paragraph
    };
    virtual bool getRectDifferences(double* out) const = 0;
    virtual int32_t getSymbol() const = 0;
};

class IDOMAnnotationInk : public virtual IDOMAnnotationMarkup {
public:
    struct Data : IDOMAnnotationMarkup::Data {
        DOMAnnotationBorderEffect borderEffect;
        shared_ptr<IDOMPathFigure> inkList;  // one poly-line segment a stroke
    };
    virtual shared_ptr<IDOMPathFigure> getInkList() const = 0;
    virtual void setInkList(const shared_ptr<IDOMPathFigure>& ink) = 0;
    virtual DOMAnnotationBorderEffect getBorderEffect() const = 0;
    virtual void setBorderEffect(const DOMAnnotationBorderEffect& e) = 0;
};

class IDOMAnnotationRedaction : public virtual IDOMAnnotationMarkup {
public:
    struct Data : IDOMAnnotationMarkup::Data {
        std::vector<double> quadPoints;
        shared_ptr<IDOMColor> interiorColor;  // DeviceRGB only
    };
    virtual uint32_t getQuadPointCount() const = 0;
    virtual void getQuadPoints(double* out) const = 0;
    virtual shared_ptr<IDOMColor> getInteriorColor() const = 0;
};

class IDOMAnnotationMarkupUnsupported : public virtual IDOMAnnotationMarkup {
public:
    struct Data : IDOMAnnotationMarkup::Data {
        std::string subtypeName;
    };
    virtual std::string getSubtypeName() const = 0;
};

// Highlight modes of links and widgets: 0 none, 1 invert, 2 outline, 3 push.
class IDOMAnnotationLink : public virtual IDOMAnnotation {
public:
    struct Data : IDOMAnnotation::Data {
        shared_ptr<IDOMTarget> target;
        int32_t highlightMode = 1;
        std::vector<double> quadPoints;
        shared_ptr<IRCObject> attachment;
    };
    virtual shared_ptr<IDOMTarget> getTarget() const = 0;
    virtual void setTarget(const shared_ptr<IDOMTarget>& t) = 0;
    virtual int32_t getHighlightMode() const = 0;
    virtual void setHighlightMode(int32_t mode) = 0;
    virtual uint32_t getQuadPointCount() const = 0;
    virtual void getQuadPoints(double* out) const = 0;
    virtual bool setQuadPoints(uint32_t count, const double* values) = 0;
    virtual shared_ptr<IRCObject> getLinkAttachment() const = 0;
    virtual void setLinkAttachment(const shared_ptr<IRCObject>& a) = 0;
};

// A popup belongs to its markup annotation; it tells the parent's manager.
class IDOMAnnotationPopup : public virtual IDOMAnnotation {
public:
    struct Data : IDOMAnnotation::Data {
        Data() { rectangle = RectTmpl<double>(0, 0, 180, 120); }
        bool open = false;
    };
    virtual bool isOpen() const = 0;
    virtual void setOpen(bool open) = 0;
    // Not counted.
    virtual IDOMAnnotationMarkup* getParent() const = 0;
    virtual void setParent(IDOMAnnotationMarkup* parent) = 0;
};

// Trigger slots of a widget: 0 "E", 1 "X", 2 "D", 3 "U", 4 "Fo", 5 "Bl",
// 6 "PO", 7 "PC", 8 "PV", 9 "PI".
inline constexpr uint32_t kDOMWidgetTriggerCount = 10;

class IDOMAnnotationWidget : public virtual IDOMAnnotation {
public:
    struct Data : IDOMAnnotation::Data {
        shared_ptr<IDOMTarget> action;
        int32_t highlightMode = 1;
        shared_ptr<IDOMTarget> triggers[kDOMWidgetTriggerCount];
        shared_ptr<IDOMAnnotationWidgetAppearanceCharacteristics> appearanceCharacteristics;
    };
    virtual shared_ptr<IDOMTarget> getAction() const = 0;
    virtual void setAction(const shared_ptr<IDOMTarget>& a) = 0;
    virtual int32_t getHighlightMode() const = 0;
    virtual void setHighlightMode(int32_t mode) = 0;
    // Null, or false, for an index outside the ten slots.
    virtual shared_ptr<IDOMTarget> getTriggerAction(uint32_t index) const = 0;
    virtual bool setTriggerAction(uint32_t index, const shared_ptr<IDOMTarget>& a) = 0;
    virtual shared_ptr<IDOMAnnotationWidgetAppearanceCharacteristics> getAppearanceCharacteristics() const = 0;
    virtual void setAppearanceCharacteristics(
        const shared_ptr<IDOMAnnotationWidgetAppearanceCharacteristics>& mk) = 0;
};

// Sound encodings: 1 "Raw", 2 "Signed", 3 "muLaw", 4 "ALaw", 0 another name.
class IDOMAnnotationSound : public virtual IDOMAnnotation {
public:
    struct Data : IDOMAnnotation::Data {
        std::u16string iconName;
        int32_t encoding = 1;
        int32_t samplingRate = 0;
        int32_t channels = 1;
        int32_t bitsPerSample = 8;
        shared_ptr<IInputStream> sound;
    };
    virtual std::u16string getIconName() const = 0;
    virtual void setIconName(std::u16string_view s) = 0;
    // The four number setters do not notify.
    virtual int32_t getEncoding() const = 0;
    virtual void setEncoding(int32_t v) = 0;
    virtual int32_t getSamplingRate() const = 0;
    virtual void setSamplingRate(int32_t v) = 0;
    virtual int32_t getChannels() const = 0;
    virtual void setChannels(int32_t v) = 0;
    virtual int32_t getBitsPerSample() const = 0;
    virtual void setBitsPerSample(int32_t v) = 0;
    virtual shared_ptr<IInputStream> getSound() const = 0;
    virtual void setSound(const shared_ptr<IInputStream>& s) = 0;
};

class IDOMAnnotationFileAttachment : public virtual IDOMAnnotation {
public:
    struct Data : IDOMAnnotation::Data {
        std::u16string iconName;
        shared_ptr<IFileSpec> fileSpec;
    };
    virtual std::u16string getIconName() const = 0;
    virtual void setIconName(std::u16string_view s) = 0;
    virtual shared_ptr<IFileSpec> getFileSpec() const = 0;
    virtual void setFileSpec(const shared_ptr<IFileSpec>& f) = 0;
};

// Movie and RichMedia: the file of the media.
class IDOMAnnotationMedia : public virtual IDOMAnnotation {
public:
    struct Data : IDOMAnnotation::Data {
        shared_ptr<IFileSpec> media;
    };
    virtual shared_ptr<IFileSpec> getMedia() const = 0;
    virtual void setMedia(const shared_ptr<IFileSpec>& f) = 0;
};
class IDOMAnnotationMovie : public virtual IDOMAnnotationMedia {
public:
    using Data = IDOMAnnotationMedia::Data;
};
class IDOMAnnotationRichMedia : public virtual IDOMAnnotationMedia {
public:
    using Data = IDOMAnnotationMedia::Data;
};

class IDOMAnnotationPrinterMark : public virtual IDOMAnnotation {
public:
    struct Data : IDOMAnnotation::Data {
        std::u16string markName;
    };
    virtual std::u16string getMarkName() const = 0;
    virtual void setMarkName(std::u16string_view s) = 0;
};

class IDOMAnnotationTrapNet : public virtual IDOMAnnotation {
public:
    using Data = IDOMAnnotation::Data;
};

class IDOMAnnotationWatermark : public virtual IDOMAnnotation {
public:
    struct Data : IDOMAnnotation::Data {
        bool fixedPrint = false;
        std::array<double, 6> fixedPrintMatrix{1, 0, 0, 1, 0, 0};
        double horizontalTranslation = 0;
        double verticalTranslation = 0;
    };
    virtual bool isFixedPrint() const = 0;
    virtual void setFixedPrint(bool fixed) = 0;
    virtual const std::array<double, 6>& getFixedPrintMatrix() const = 0;
    virtual void setFixedPrintMatrix(const double* six) = 0;
    virtual double getHorizontalTranslation() const = 0;
    virtual void setHorizontalTranslation(double v) = 0;
    virtual double getVerticalTranslation() const = 0;
    virtual void setVerticalTranslation(double v) = 0;
};

class IDOMAnnotationUnsupported : public virtual IDOMAnnotation {
public:
    struct Data : IDOMAnnotation::Data {
        std::string subtypeName;
    };
    virtual std::string getSubtypeName() const = 0;
};

void registerDOMAnnotationClasses(IKPLClassFactory* factory);

}  // namespace KPL
