// The interactive and document-level objects that documents and pages carry:
// annotations, output intents and page labels, and the document-level kinds
// (forms, article threads, named destinations, embedded files, structure,
// page-label collections) that the PDF interactive objects and the document
// metadata give their operations.
//
// Errors: output intents "tulnorvo\\outputintent", page labels
// "tulnorvo\\pagelabels"; 16 for a null root or a value out of range.
#pragma once

#include <cstdint>
#include <string_view>

#include "domresources.h"
#include "domtarget.h"
#include "kplfilespec.h"
#include "kplgeometry.h"
#include "kplrcobject.h"
#include "kplstring.h"
#include "kplvector.h"
#include "pdfobjects.h"
#include "pdfstructure.h"

namespace KPL {
class IDOMCatalog;
class IDOMFont;
class IInputStream;
class IDOMColor;
class IDOMForm;
class IDOMGroup;
class IKPLTime;
}  // namespace KPL

namespace TulnOrvo {

class ITulnOrvo;

class IPDFObjectStore;

// Names an object of an object store by the store's identity, the object
// number and the generation; does not keep the store or the object alive.
class IAnnotationReference : public virtual KPL::IRCObject {
public:
    // False for null; true when store identity, number and generation agree.
    virtual bool equals(const KPL::shared_ptr<IAnnotationReference>& other) const = 0;
    // Feeds "ObjectReference", the two store words, the number and the generation.
    virtual void hash(uint64_t& state) const = 0;
};

// Hashed through its IHashable side, with the same content.
class IOptionalContentGroupReference : public virtual KPL::IRCObject {
public:
    virtual bool equals(const KPL::shared_ptr<IOptionalContentGroupReference>& other) const = 0;
};

// One appearance stream of an annotation held as a DOM form. Immutable: no lock.
class IAnnotationAppearance : public virtual KPL::IRCObject {
public:
    // The AP keys N, R and D.
    enum eAppearanceType : int32_t { eAppearanceNormal = 0, eAppearanceRollover = 1, eAppearanceDown = 2 };

    // Same owner, kind and state over a deep copy of the content.
    virtual KPL::shared_ptr<IAnnotationAppearance> clone() const = 0;
    virtual eAppearanceType getType() const = 0;
    // Empty for an appearance that is not one of several states.
    virtual KPL::KPLSysString getStateName() const = 0;
    // The content itself (shared); error 2 without.
    virtual KPL::shared_ptr<KPL::IDOMForm> getContent() const = 0;
    // A new group drawing a copy of the content scaled into the rectangle (DOM units).
    virtual KPL::shared_ptr<KPL::IDOMGroup> getContentInRect(const KPL::RectTmpl<double>& rect) const = 0;

    // Error 16 for a null owner or content or a kind above 2.
    static KPL::shared_ptr<IAnnotationAppearance> create(const KPL::shared_ptr<ITulnOrvo>& owner,
                                                         const KPL::shared_ptr<KPL::IDOMForm>& content,
                                                         int32_t type, std::string_view stateName);
};

// One quadrilateral of QuadPoints, its four points in the array's order.
struct CQuadPoint {
    KPL::PointTmpl<double> points[4];
};

using CAnnotationPointList = KPL::CKPLVector<KPL::PointTmpl<double>, 1>;

// One PDF annotation dictionary of a page, held in an object store of its
// own. The rectangle, the border, the appearances and the kinds' geometry
// are decoded when the annotation is made and reach the dictionary only
// through IAnnotationPrivate::getObjectStoreForWriting; every other entry is
// read and written in the dictionary at once. Geometry is in DOM units
// (1/96 inch, y down from the top of the page box); kind geometry relative
// to the rectangle's top-left corner.
//
// Threads: every operation takes the annotation's re-entrant lock, except
// getRect and the line's point getters and setLinePoints.
// Errors: place "tulnorvo\\pdfobjects"; 2 malformed entries or no store, 6 a
// colour, date or copy that cannot be made, 16 bad arguments, 100 a kind
// without generator, 111 no appearance, 113 no Rect.
class IAnnotation : public virtual KPL::IRCObject {
public:
    enum eBorderStyle : int32_t { eBSSolid = 0, eBSDashed = 1, eBSBeveled = 2, eBSInset = 3, eBSUnderline = 4 };
    // The PDF subtypes in case-blind alphabetical order; any other name is eATUnknown.
    enum eAnnotationType : int32_t {
        eAT3D = 0, eATCaret, eATCircle, eATFileAttachment, eATFreeText, eATHighlight, eATInk, eATLine, eATLink,
        eATMovie, eATPolygon, eATPolyLine, eATPopup, eATPrinterMark, eATProjection, eATRedact, eATRichMedia,
        eATScreen, eATSound, eATSquare, eATSquiggly, eATStamp, eATStrikeOut, eATText, eATTrapNet, eATUnderline,
        eATWatermark, eATWidget, eATUnknown
    };
    struct CBorder {
        float width = 96.0f / 72.0f;  // DOM units
        int32_t style = eBSSolid;
        KPL::CKPLVector<float, 1> dashes;  // DOM units
    };
    static constexpr uint32_t kFlagNoRotate = 0x10;

    virtual eAnnotationType getType() = 0;
    virtual KPL::RectTmpl<double> getRect() const = 0;
    // Error 16 for a negative width or height.
    virtual void setRect(const KPL::RectTmpl<double>& rect) = 0;
    virtual KPL::KPLSysString getContents() = 0;
    virtual void setContents(std::string_view utf8) = 0;
    // C by its element count: 1 grey, 3 RGB, 4 CMYK; otherwise null.
    virtual KPL::shared_ptr<KPL::IDOMColor> getColor() = 0;
    // Null removes C; only device grey, RGB and CMYK colours (else error 16).
    virtual void setColor(const KPL::shared_ptr<KPL::IDOMColor>& color) = 0;
    virtual KPL::shared_ptr<KPL::IKPLTime> getModifiedDate() = 0;
    virtual void setModifiedDate(const KPL::shared_ptr<KPL::IKPLTime>& date) = 0;
    virtual CBorder getBorder() = 0;
    // Error 16 for a style above 4, a negative width or dash, or dashes that sum to 0.
    virtual void setBorder(const CBorder& border) = 0;
    virtual uint32_t getFlags() = 0;
    virtual void setFlags(uint32_t flags) = 0;
    // A quarter turn with the page (DOM units); 0 does nothing, other angles error 16.
    virtual void rotate(uint32_t angle, double pageWidth, double pageHeight) = 0;
    virtual KPL::CKPLVector<KPL::shared_ptr<IAnnotationAppearance>, 1> getAppearances() = 0;
    virtual void clearAppearances() = 0;
    virtual KPL::KPLSysString getAppearanceState() = 0;
    virtual void setAppearanceState(std::string_view name) = 0;
    // The kind and state, else the normal one of the state; error 111 for neither.
    virtual KPL::shared_ptr<IAnnotationAppearance> getAppearance(int32_t type, std::string_view stateName) = 0;
    // Replaces the appearance of the same kind and state, else appends it; AP
    // gets a newly reserved reference for it.
    virtual void setAppearance(const KPL::shared_ptr<IAnnotationAppearance>& appearance) = 0;
    virtual bool hasAppearanceForCurrentState() = 0;
    // A copy over a copy of the store.
    virtual KPL::shared_ptr<IAnnotation> clone() = 0;
    virtual bool matchesReference(const KPL::shared_ptr<IAnnotationReference>& reference) = 0;
    virtual KPL::shared_ptr<IAnnotationReference> getReference() = 0;

    // The annotation of the store's root dictionary, of the class its Subtype
    // names, read against the page box and user unit. The catalog gives the
    // DOM forms of appearance streams by object and generation number.
    static KPL::shared_ptr<IAnnotation> createFromStore(const KPL::shared_ptr<ITulnOrvo>& root,
                                                        const KPL::shared_ptr<KPL::IDOMCatalog>& formSource,
                                                        const KPL::shared_ptr<IPDFObjectStore>& store,
                                                        const PDFRect& pageBox, float userUnit);
};

// The internal side of every annotation, for the PDF input and output.
class IAnnotationPrivate : public virtual KPL::IRCObject {
public:
    virtual KPL::shared_ptr<IPDFObjectStore> getObjectStore() = 0;
    virtual int32_t getStructParent() = 0;
    // Negative removes StructParent.
    virtual void setStructParent(int32_t key) = 0;
    virtual KPL::shared_ptr<IPDFArray> getAssociatedFiles() = 0;
    virtual void setAssociatedFiles(const KPL::shared_ptr<IPDFArray>& files) = 0;
    // A copy of the store with Rect, border and geometry written for the page
    // box and user unit, without P; the parent is used by pop-ups.
    virtual KPL::shared_ptr<IPDFObjectStore> getObjectStoreForWriting(const KPL::shared_ptr<IPDFObject>& parent,
                                                                      const PDFRect& pageBox, float userUnit) = 0;
};

class IPopupAnnotation;

class IMarkupAnnotation : public IAnnotation {
public:
    virtual KPL::KPLSysString getTitle() = 0;
    // Empty removes T.
    virtual void setTitle(std::string_view utf8) = 0;
    virtual KPL::shared_ptr<KPL::IKPLTime> getCreationDate() = 0;
    virtual void setCreationDate(const KPL::shared_ptr<KPL::IKPLTime>& date) = 0;
    // CA, 1 when absent.
    virtual float getOpacity() = 0;
    // Error 16 outside 0 to 1; 1 removes CA.
    virtual void setOpacity(float opacity) = 0;
    // Null unless Popup is a far reference.
    virtual KPL::shared_ptr<IAnnotationReference> getPopup() = 0;
    virtual void setPopup(const KPL::shared_ptr<IPopupAnnotation>& popup) = 0;
    virtual void setPopupReference(const KPL::shared_ptr<IAnnotationReference>& reference) = 0;
    // A new normal appearance drawn from the entries (shape, note and text
    // markup kinds; error 100 for the others). Not attached.
    virtual KPL::shared_ptr<IAnnotationAppearance> generateAppearance() = 0;
};

class ITextAnnotation : public IMarkupAnnotation {
public:
    virtual bool getOpen() = 0;
    virtual void setOpen(bool open) = 0;
    // Name, "Note" when absent.
    virtual KPL::KPLSysString getIconName() = 0;
    // Error 16 for an empty name.
    virtual void setIconName(std::string_view name) = 0;
};

class IFreeTextAnnotation : public IMarkupAnnotation {
public:
    // Left, top, right, bottom (DOM units).
    virtual KPL::CKPLVector<double, 1> getRectDifferences() = 0;
    virtual CAnnotationPointList getCalloutLine() = 0;
};

class ILineAnnotation : public IMarkupAnnotation {
public:
    virtual void getLinePoints(KPL::PointTmpl<double>& start, KPL::PointTmpl<double>& end) const = 0;
    virtual void setLinePoints(const KPL::PointTmpl<double>& start, const KPL::PointTmpl<double>& end) = 0;
    virtual float getLeaderLineLength() const = 0;
    virtual float getLeaderLineExtension() const = 0;
    virtual float getLeaderLineOffset() const = 0;
    virtual void getCaptionOffset(float& horizontal, float& vertical) const = 0;
    virtual KPL::shared_ptr<KPL::IDOMColor> getInteriorColor() = 0;
    virtual void setInteriorColor(const KPL::shared_ptr<KPL::IDOMColor>& color) = 0;
};

class IShapeAnnotation : public IMarkupAnnotation {
public:
    virtual KPL::CKPLVector<double, 1> getRectDifferences() = 0;
    virtual KPL::shared_ptr<KPL::IDOMColor> getInteriorColor() = 0;
    virtual void setInteriorColor(const KPL::shared_ptr<KPL::IDOMColor>& color) = 0;
};

class IPolyAnnotation : public IMarkupAnnotation {
public:
    virtual CAnnotationPointList getVertices() = 0;
    virtual void setVertices(const CAnnotationPointList& vertices) = 0;
};

class ITextMarkupAnnotation : public IMarkupAnnotation {
public:
    virtual KPL::CKPLVector<CQuadPoint, 1> getQuadPoints() = 0;
    virtual void setQuadPoints(const KPL::CKPLVector<CQuadPoint, 1>& quads) = 0;
};

class ICaretAnnotation : public IMarkupAnnotation {
public:
    virtual KPL::CKPLVector<double, 1> getRectDifferences() = 0;
};

class IStampAnnotation : public IMarkupAnnotation {
public:
    // Name, "Draft" when absent.
    virtual KPL::KPLSysString getIconName() = 0;
    // "Draft" removes Name.
    virtual void setIconName(std::string_view name) = 0;
    // IT, "Stamp" when absent.
    virtual KPL::KPLSysString getIntent() = 0;
    // Another intent first resets the icon to "Draft"; "Stamp" removes IT.
    virtual void setIntent(std::string_view intent) = 0;
};

class IInkAnnotation : public IMarkupAnnotation {
public:
    virtual KPL::CKPLVector<CAnnotationPointList, 1> getInkList() = 0;
    virtual void setInkList(const KPL::CKPLVector<CAnnotationPointList, 1>& paths) = 0;
};

class ISoundAnnotation : public IMarkupAnnotation {
public:
    // The sound of the Sound stream as a DOM audio file (a copy each call),
    // loaded on the first call: rate R (rounded), channels C, bits B and
    // encoding E ("Raw" 1, "Signed" 2, "ALaw" 3, "muLaw" 4, another name 0).
    // Null for a Sound that is a dictionary. Error 2 for a bad entry (no R, a
    // C or B below 1) on the first call; a failed load answers null after.
    virtual KPL::shared_ptr<KPL::IDOMAudioFile> getSound() = 0;
};

class IRedactionAnnotation : public IMarkupAnnotation {
public:
    virtual KPL::CKPLVector<CQuadPoint, 1> getQuadPoints() = 0;
    virtual void setQuadPoints(const KPL::CKPLVector<CQuadPoint, 1>& quads) = 0;
    virtual KPL::shared_ptr<KPL::IDOMColor> getInteriorColor() = 0;
    // Error 2 for a colour without space, 16 for one not in DeviceRGB.
    virtual void setInteriorColor(const KPL::shared_ptr<KPL::IDOMColor>& color) = 0;
};

class ILinkAnnotation : public IAnnotation {
public:
    virtual KPL::CKPLVector<CQuadPoint, 1> getQuadPoints() = 0;
    virtual void setQuadPoints(const KPL::CKPLVector<CQuadPoint, 1>& quads) = 0;
    // An action (dictionary or stream) becomes A, a destination (string,
    // name, array) Dest; null removes both; error 2 for a destination while
    // A holds an action, and for any other object.
    virtual void setTarget(const KPL::shared_ptr<IPDFObject>& target) = 0;
    virtual KPL::shared_ptr<IPDFObject> getTarget() = 0;
    // Null writes the name I.
    virtual void setHighlightMode(const KPL::shared_ptr<IPDFObject>& mode) = 0;
    virtual KPL::shared_ptr<IPDFObject> getHighlightMode() = 0;
    // Null removes PA.
    virtual void setPreviousAction(const KPL::shared_ptr<IPDFObject>& action) = 0;
    virtual KPL::shared_ptr<IPDFObject> getPreviousAction() = 0;
};

class IPopupAnnotation : public IAnnotation {
public:
    virtual bool getOpen() = 0;
    virtual void setOpen(bool open) = 0;
};

// --- Interactive forms ---------------------------------------------------------------------------

class IWidgetAnnotation;

// One entry of Opt: the text shown and the value exported (empty for an
// entry that is a single string).
struct CFieldOption {
    KPL::KPLSysString displayText;
    KPL::KPLSysString exportValue;
};
using FieldOptions = KPL::CKPLVector<CFieldOption, 1>;
using FieldValues = KPL::CKPLVector<KPL::KPLSysString, 1>;

// One XFA packet: its name (empty for an XFA that is one stream) and its data.
struct CXFAPacket {
    KPL::KPLSysString name;
    KPL::shared_ptr<KPL::IInputStream> stream;
};
using XFAPackets = KPL::CKPLVector<CXFAPacket, 1>;

// One node of the field tree over its own store (root: the field dictionary).
// A field reads and writes only its own dictionary; what it inherits is the
// form's to answer. Kids and widgets are read once when the field is loaded
// and rebuilt into Kids when it is written.
//
// Threads: each operation takes the field's re-entrant lock; kids' locks are
// taken below the parent's, never upward.
// Errors: place "tulnorvo\\pdfobjects"; 2 no store or a malformed tree, 11 a
// value stream that cannot be read, 16 bad arguments, 19 invalid UTF-8, 106
// a duplicate partial name, 107 a field not found, 108 a widget already
// there, 109 a widget not found.
class IFormField : public virtual KPL::IRCObject {
public:
    // FT: Btn, Tx, Ch, Sig; anything else (or FT given indirectly) is unknown.
    enum eFieldType : int32_t {
        eFieldTypeUnknown = 0, eFieldTypeButton = 1, eFieldTypeText = 2, eFieldTypeChoice = 3, eFieldTypeSignature = 4
    };
    // Q 0, 1, 2; absent, not an integer or another integer is eQuaddingNotSet.
    enum eQuadding : int32_t { eQuaddingLeft = 0, eQuaddingCentered = 1, eQuaddingRight = 2, eQuaddingNotSet = 3 };
    // The Ff bits the appearances read.
    static constexpr uint32_t kFlagMultiline = 0x1000, kFlagRadio = 0x8000, kFlagPushButton = 0x10000,
                              kFlagCombo = 0x20000;

    // The subtree copied (same ids, widgets and stores).
    virtual KPL::shared_ptr<IFormField> clone() = 0;
    virtual eFieldType getFieldType() = 0;
    // True with Ff when it is stored directly as an integer.
    virtual bool getFieldFlags(uint32_t& flags) = 0;
    // Always writes Ff.
    virtual void setFieldFlags(int32_t flags) = 0;
    virtual KPL::CKPLVector<KPL::shared_ptr<IFormField>, 1> getKids() = 0;
    virtual KPL::CKPLVector<KPL::shared_ptr<IAnnotationReference>, 1> getWidgets() = 0;
    virtual uint64_t getUniqueId() = 0;
    virtual void clearKids() = 0;
    // Error 106 when a kid has the same partial name (the empty one included).
    virtual void addKid(const KPL::shared_ptr<IFormField>& field) = 0;
    // Every entry that is the same object; error 107 for none.
    virtual void removeKid(const KPL::shared_ptr<IFormField>& field) = 0;
    // By unique id, anywhere below (not the field itself).
    virtual bool containsField(const KPL::shared_ptr<IFormField>& field) = 0;
    virtual void clearWidgets() = 0;
    virtual void addWidget(const KPL::shared_ptr<IAnnotationReference>& widget) = 0;
    virtual void addWidget(const KPL::shared_ptr<IWidgetAnnotation>& widget) = 0;
    // Every equal reference of the own list; error 109 for none.
    virtual void removeWidget(const KPL::shared_ptr<IAnnotationReference>& widget) = 0;
    virtual void removeWidget(const KPL::shared_ptr<IWidgetAnnotation>& widget) = 0;
    // The own widgets, then the kids' depth first.
    virtual bool containsWidget(const KPL::shared_ptr<IAnnotationReference>& widget) = 0;
    virtual bool containsWidget(const KPL::shared_ptr<IWidgetAnnotation>& widget) = 0;
    virtual KPL::KPLSysString getPartialName() = 0;
    virtual void setPartialName(std::string_view utf8) = 0;
    // V as a string, stream, name or the strings of an array.
    virtual bool getValue(FieldValues& values) = 0;
    virtual void setValue(std::string_view utf8) = 0;
    // None removes V; one is a name for a button (empty removes), else a
    // text string; more are an array of text strings.
    virtual void setValue(const FieldValues& values) = 0;
    virtual bool getDefaultValue(FieldValues& values) = 0;
    virtual void setDefaultValue(std::string_view utf8) = 0;
    virtual void setDefaultValue(const FieldValues& values) = 0;
    // True when DA is there in any form; its text when it is a string.
    virtual bool getDefaultAppearance(KPL::KPLSysString& da) = 0;
    virtual void setDefaultAppearance(std::string_view utf8) = 0;
    virtual eQuadding getQuadding() = 0;
    // -1 removes Q; other values are written as given.
    virtual void setQuadding(int32_t quadding) = 0;
    virtual bool getOptions(FieldOptions& options) = 0;
    // Opt as [export display] pairs or display texts; never removed.
    virtual void setOptions(const FieldOptions& options) = 0;
    virtual KPL::KPLSysString getAlternateName() = 0;
    virtual void setAlternateName(std::string_view utf8) = 0;
};

// The internal side of a field, for the packer and the PDF output.
class IFormFieldPrivate : public virtual KPL::IRCObject {
public:
    // A copy of the store with Kids rebuilt (kids' roots, then the widgets)
    // and Parent set when given (kept as it was otherwise).
    virtual KPL::shared_ptr<IPDFObjectStore> getObjectStoreForWriting(const KPL::shared_ptr<IPDFObject>& parent) = 0;
    virtual KPL::shared_ptr<IPDFObjectStore> getObjectStore() = 0;
    // Removes A and AA from the field dictionary (marks nothing).
    virtual void removeActions() = 0;
};

// The document's AcroForm over its own store: the top-level fields and the
// top-level widgets (fields merged with their widget), and the attributes a
// widget inherits up its field chain.
//
// Threads: each list operation takes the form's re-entrant lock; the
// inherited-attribute getters lock each object they read in turn.
// Errors: as IFormField; 6 a new form's dictionary not made, 99 with the
// parameters "No field type for widget found in field parents", "Invalid
// internal state - missing Form object store", "Could not get size of XFA array".
class IForm : public virtual KPL::IRCObject {
public:
    // A copy over copies of the form's and its fields' stores: its edits do not
    // reach this form. Field ids and widgets are kept.
    virtual KPL::shared_ptr<IForm> clone() = 0;
    virtual KPL::CKPLVector<KPL::shared_ptr<IFormField>, 1> getFields() = 0;
    virtual KPL::CKPLVector<KPL::shared_ptr<IAnnotationReference>, 1> getWidgets() = 0;
    virtual void clearFields() = 0;
    virtual void addField(const KPL::shared_ptr<IFormField>& field) = 0;
    // Top-level entries only; error 107 for none.
    virtual void removeField(const KPL::shared_ptr<IFormField>& field) = 0;
    virtual void clearWidgets() = 0;
    virtual void addWidget(const KPL::shared_ptr<IAnnotationReference>& widget) = 0;
    virtual void addWidget(const KPL::shared_ptr<IWidgetAnnotation>& widget) = 0;
    // Top-level widgets only; error 109 for none.
    virtual void removeWidget(const KPL::shared_ptr<IAnnotationReference>& widget) = 0;
    virtual void removeWidget(const KPL::shared_ptr<IWidgetAnnotation>& widget) = 0;
    virtual bool containsField(const KPL::shared_ptr<IFormField>& field) = 0;
    // From the top-level field down to the parent; error 107 when not in the form.
    virtual KPL::CKPLVector<KPL::shared_ptr<IFormField>, 1> getFieldAncestors(
        const KPL::shared_ptr<IFormField>& field) = 0;
    virtual bool containsWidget(const KPL::shared_ptr<IAnnotationReference>& widget) = 0;
    virtual bool containsWidget(const KPL::shared_ptr<IWidgetAnnotation>& widget) = 0;
    // From the top-level field down to the field holding the widget; empty
    // for a top-level widget; error 109 when not in the form.
    virtual KPL::CKPLVector<KPL::shared_ptr<IFormField>, 1> getWidgetFieldChain(
        const KPL::shared_ptr<IAnnotationReference>& widget) = 0;
    virtual KPL::CKPLVector<KPL::shared_ptr<IFormField>, 1> getWidgetFieldChain(
        const KPL::shared_ptr<IWidgetAnnotation>& widget) = 0;
    // The widget's own value, else the nearest field's up the chain.
    virtual IFormField::eFieldType getInheritedFieldType(const KPL::shared_ptr<IWidgetAnnotation>& widget) = 0;
    virtual uint32_t getInheritedFieldFlags(const KPL::shared_ptr<IWidgetAnnotation>& widget) = 0;
    // Last the AcroForm's DA.
    virtual KPL::KPLSysString getInheritedDefaultAppearance(const KPL::shared_ptr<IWidgetAnnotation>& widget) = 0;
    virtual FieldValues getInheritedValue(const KPL::shared_ptr<IWidgetAnnotation>& widget) = 0;
    virtual FieldValues getInheritedDefaultValue(const KPL::shared_ptr<IWidgetAnnotation>& widget) = 0;
    virtual FieldValues getInheritedValue(const KPL::shared_ptr<IFormField>& field) = 0;
    virtual FieldValues getInheritedDefaultValue(const KPL::shared_ptr<IFormField>& field) = 0;
    virtual FieldOptions getInheritedOptions(const KPL::shared_ptr<IWidgetAnnotation>& widget) = 0;
    virtual IFormField::eQuadding getInheritedQuadding(const KPL::shared_ptr<IWidgetAnnotation>& widget) = 0;
    virtual bool getNeedAppearances() = 0;
    virtual void setNeedAppearances(bool need) = 0;
    virtual XFAPackets getXFAPackets() = 0;
    // None removes XFA; one unnamed packet is one stream; else name and stream pairs.
    virtual void setXFAPackets(const XFAPackets& packets) = 0;

    // A new form: a store whose root holds an empty Fields.
    static KPL::shared_ptr<IForm> create(const KPL::shared_ptr<ITulnOrvo>& root);
    // The form of a document: the AcroForm's store and one store per field
    // dictionary. A Kids or Fields entry naming a field already on the
    // current path is taken as absent.
    static KPL::shared_ptr<IForm> create(const KPL::shared_ptr<ITulnOrvo>& root,
                                         const KPL::shared_ptr<IPDFObjectStore>& store,
                                         const KPL::CKPLVector<KPL::shared_ptr<IPDFObjectStore>, 1>& fieldStores);
};

class IFormPrivate : public virtual KPL::IRCObject {
public:
    // A copy of the store with Fields rebuilt: the fields' roots, then the widgets.
    virtual KPL::shared_ptr<IPDFObjectStore> getObjectStoreForWriting() = 0;
    virtual KPL::shared_ptr<IPDFObjectStore> getObjectStore() = 0;
};

// A detached copy of a widget's MK values. No lock: one thread at a time.
class IWidgetAppearanceCharacteristics : public virtual KPL::IRCObject {
public:
    virtual int32_t getRotation() = 0;
    // Error 16 unless a multiple of 90.
    virtual void setRotation(int32_t degrees) = 0;
    virtual KPL::shared_ptr<KPL::IDOMColor> getBorderColor() = 0;
    // Null clears; error 16 outside DeviceRGB, DeviceGray and DeviceCMYK.
    virtual void setBorderColor(const KPL::shared_ptr<KPL::IDOMColor>& color) = 0;
    virtual KPL::shared_ptr<KPL::IDOMColor> getBackgroundColor() = 0;
    virtual void setBackgroundColor(const KPL::shared_ptr<KPL::IDOMColor>& color) = 0;
    virtual KPL::KPLSysString getNormalCaption() = 0;
    virtual void setNormalCaption(std::string_view utf8) = 0;
    virtual KPL::KPLSysString getRolloverCaption() = 0;
    virtual void setRolloverCaption(std::string_view utf8) = 0;
    virtual KPL::KPLSysString getAlternateCaption() = 0;
    virtual void setAlternateCaption(std::string_view utf8) = 0;

    // Rotation 0, no colours, empty captions.
    static KPL::shared_ptr<IWidgetAppearanceCharacteristics> create(const KPL::shared_ptr<ITulnOrvo>& root);
};

class IWidgetAppearanceCharacteristicsPriv : public virtual KPL::IRCObject {
public:
    // R (when not 0), BC, BG, CA, RC, AC (when set), in that order.
    virtual KPL::shared_ptr<IPDFDictionary> createDictionary() = 0;
    // The same operation under the name the appearance builders give it.
    KPL::shared_ptr<IPDFDictionary> createMKDictionary() { return createDictionary(); }
};

// The on-page presence of a field. Its getters read its own dictionary only;
// the form resolves what it inherits.
class IWidgetAnnotation : public IAnnotation {
public:
    // H: N, I, O, P, T; absent or anything else is invert.
    enum eHighlightMode : int32_t {
        eHighlightNone = 0, eHighlightInvert = 1, eHighlightOutline = 2, eHighlightPush = 3, eHighlightToggle = 4
    };

    // Plain appearances from the field data (form may be null when the
    // widget has what is needed), in the given font.
    virtual void createBasicAppearances(const KPL::shared_ptr<IForm>& form, std::string_view onStateName,
                                        const KPL::shared_ptr<KPL::IDOMFont>& font, uint32_t fontIndex,
                                        int32_t pushButtonValue) = 0;
    virtual IFormField::eFieldType getFieldType() = 0;
    virtual KPL::KPLSysString getPartialName() = 0;
    virtual void setPartialName(std::string_view utf8) = 0;
    virtual eHighlightMode getHighlightMode() = 0;
    // Invert removes H; error 16 outside 0 to 4.
    virtual void setHighlightMode(eHighlightMode mode) = 0;
    // Ff resolved; true when an integer.
    virtual bool getFieldFlags(uint32_t& flags) = 0;
    virtual void setFieldFlags(int32_t flags) = 0;
    // A new object from MK each call; null without MK.
    virtual KPL::shared_ptr<IWidgetAppearanceCharacteristics> getAppearanceCharacteristics() = 0;
    // Null removes MK.
    virtual void setAppearanceCharacteristics(const KPL::shared_ptr<IWidgetAppearanceCharacteristics>& mk) = 0;
    virtual bool getValue(FieldValues& values) = 0;
    virtual void setValue(std::string_view utf8) = 0;
    // A name only when the widget's own FT is Btn.
    virtual void setValue(const FieldValues& values) = 0;
    virtual bool getDefaultValue(FieldValues& values) = 0;
    virtual void setDefaultValue(std::string_view utf8) = 0;
    virtual void setDefaultValue(const FieldValues& values) = 0;
    virtual bool getDefaultAppearance(KPL::KPLSysString& da) = 0;
    virtual void setDefaultAppearance(std::string_view utf8) = 0;
    virtual IFormField::eQuadding getQuadding() = 0;
    virtual void setQuadding(int32_t quadding) = 0;
    virtual bool getOptions(FieldOptions& options) = 0;
    virtual void setOptions(const FieldOptions& options) = 0;
    virtual int32_t getTopIndex() = 0;
    // 0 removes TI.
    virtual void setTopIndex(int32_t index) = 0;
    // The non-negative integers of I.
    virtual KPL::CKPLVector<uint32_t, 1> getSelectedIndices() = 0;
    virtual void setSelectedIndices(const KPL::CKPLVector<uint32_t, 1>& indices) = 0;
    virtual KPL::shared_ptr<IPDFObject> getAction() = 0;
    virtual void setAction(const KPL::shared_ptr<IPDFObject>& action) = 0;
    virtual KPL::shared_ptr<IPDFObject> getAdditionalActions() = 0;
    virtual void setAdditionalActions(const KPL::shared_ptr<IPDFObject>& actions) = 0;
    virtual KPL::KPLSysString getAlternateName() = 0;
    virtual void setAlternateName(std::string_view utf8) = 0;
};

// The printing condition a document was made for. Immutable: no lock.
class IOutputIntent : public virtual KPL::IRCObject {
public:
    // A new intent of the same root and values, sharing the profile.
    virtual KPL::shared_ptr<IOutputIntent> clone() const = 0;
    virtual KPL::KPLSysString getSubtype() const = 0;
    virtual KPL::KPLSysString getOutputCondition() const = 0;
    virtual KPL::KPLSysString getOutputConditionIdentifier() const = 0;
    virtual KPL::KPLSysString getRegistryName() const = 0;
    virtual KPL::KPLSysString getInfo() const = 0;
    // The same profile object, or null.
    virtual KPL::shared_ptr<KPL::IDOMICCProfile> getDestOutputProfile() const = 0;
    // The referenced profile's 16-byte digest (raw bytes), or empty.
    virtual KPL::KPLSysString getCheckSum() const = 0;
    virtual KPL::CKPLVector<KPL::KPLSysString> getColorantTable() const = 0;
    // The four version bytes read big-endian.
    virtual uint32_t getICCVersion() const = 0;
    virtual KPL::KPLSysString getProfileCS() const = 0;
    virtual KPL::KPLSysString getProfileName() const = 0;
    // New references to the same file entries.
    virtual KPL::CKPLVector<KPL::shared_ptr<KPL::IFileSpec>, 1> getURLs() const = 0;

    // Stores copies of the values. Without a profile, the first embedded-data
    // file entry among the URLs supplies it when it has a data stream
    // (the search stops at that entry either way); errors reading
    // that profile pass. Error 16 for a null root.
    static KPL::shared_ptr<IOutputIntent> create(
        const KPL::shared_ptr<ITulnOrvo>& root, std::string_view subtype, std::string_view outputCondition,
        std::string_view outputConditionIdentifier, std::string_view registryName, std::string_view info,
        const KPL::shared_ptr<KPL::IDOMICCProfile>& destOutputProfile, std::string_view checkSum,
        const KPL::CKPLVector<KPL::KPLSysString>& colorantTable, uint32_t iccVersion, std::string_view profileCS,
        std::string_view profileName, const KPL::CKPLVector<KPL::shared_ptr<KPL::IFileSpec>, 1>& urls);
};

// How the pages of one range are numbered: a style, a prefix and the number
// of the range's first page. Each operation takes the label's lock.
class IPageLabel : public virtual KPL::IRCObject {
public:
    // 0 the prefix alone, 1 decimal, 2 upper-case and 3 lower-case roman,
    // 4 upper-case and 5 lower-case letters.
    enum EStyle : uint32_t { eNone = 0, eDecimal = 1, eUpperRoman = 2, eLowerRoman = 3, eUpperLetters = 4, eLowerLetters = 5 };

    virtual uint32_t getStyle() = 0;
    // Error 16 above 5 (the style stays).
    virtual void setStyle(uint32_t style) = 0;
    virtual KPL::KPLSysString getPrefix() = 0;
    virtual void setPrefix(std::string_view utf8Prefix) = 0;
    virtual uint32_t getStartValue() = 0;
    // Error 16 for 0 or less (the value stays).
    virtual void setStartValue(int32_t value) = 0;
    // An independent label of the same root and values.
    virtual KPL::shared_ptr<IPageLabel> clone() = 0;

    // Style 0, no prefix, start value 1; error 16 for a null root.
    static KPL::shared_ptr<IPageLabel> create(const KPL::shared_ptr<ITulnOrvo>& root);
};

// The document's page-labelling scheme: ranges keyed by their first page
// (0 the first page), each with one label. Over the PageLabels number tree of
// a store (read on the first getPageLabel) or, made without a store, built
// with setPageLabel for writing. Callers serialise access to one object.
// Errors: place "tulnorvo\\pdfobjects"; 16 bad arguments, 2 no store, 99
// with its text for a malformed tree or range.
class IPageLabels : public virtual KPL::IRCObject {
public:
    // Inserts the range or replaces its label; error 16 for a null label.
    virtual void setPageLabel(uint32_t pageIndex, const KPL::shared_ptr<IPageLabel>& label) = 0;
    // A copy of the label of the range holding the page, numbered for that
    // page itself; null before the first range.
    virtual KPL::shared_ptr<IPageLabel> getPageLabel(uint32_t pageIndex) = 0;
    // A direct {Nums [...]} of the ranges that do not merely continue the
    // one before; null for no ranges or plain page numbering. A first range
    // after page 0 adds a decimal range at 0.
    virtual KPL::shared_ptr<IPDFDictionary> createPageLabelsDictionary() = 0;
    // Reads one label dictionary (or a reference to one) of the store as the
    // range at the page; a bad style or start value is a warning and no range.
    virtual void addPageLabel(uint32_t pageIndex, const KPL::shared_ptr<IPDFObject>& object) = 0;

    // Error 16 for a null root.
    static KPL::shared_ptr<IPageLabels> create(const KPL::shared_ptr<ITulnOrvo>& root,
                                               const KPL::shared_ptr<IPDFObjectStore>& store);
};

// What a holder of PDF objects hands a writer.
class IPDFObjectsWrapper {
public:
    virtual ~IPDFObjectsWrapper() = default;
    // The held store itself; error 2 without one.
    virtual KPL::shared_ptr<IPDFObjectStore> getObjectStore() = 0;
};

// The document's article threads, carried unread from the reader to a
// writer (which finds the store through IPDFObjectsWrapper). No lock.
class IThreads : public virtual KPL::IRCObject {
public:
    // Threads over a copy of the store.
    virtual KPL::shared_ptr<IThreads> clone() = 0;
    // Error 2 ("tulnorvo\\pdfobjects") for a null store.
    static KPL::shared_ptr<IThreads> create(const KPL::shared_ptr<IPDFObjectStore>& store);
};

// One entry of the Dests dictionary (a name) or of the Dests name tree (a
// string): the key, the destination value in a store of its own and, when
// it could be made, the destination as a DOM page target. Immutable.
// Errors: place "tulnorvo\\pdfobjects-nameddestinations"; 16 bad arguments,
// 19 a key that is no text, 2 a target that cannot be cloned.
class INamedDestination : public virtual KPL::IRCObject {
public:
    virtual KPL::shared_ptr<INamedDestination> clone() const = 0;
    // The key decoded to UTF-8.
    virtual const KPL::KPLSysString& getName() const = 0;
    virtual KPL::shared_ptr<KPL::IDOMPageRectTarget> getTarget() const = 0;

    // A Dests-dictionary entry; the store is required.
    static KPL::shared_ptr<INamedDestination> create(const KPL::shared_ptr<ITulnOrvo>& root, std::string_view rawName,
                                                     const KPL::shared_ptr<IPDFObjectStore>& store,
                                                     const KPL::shared_ptr<KPL::IDOMPageRectTarget>& target);
    // A name-tree entry; a store, a target or both. Without a store the
    // value is an empty array.
    static KPL::shared_ptr<INamedDestination> createFromNameTree(
        const KPL::shared_ptr<ITulnOrvo>& root, std::string_view rawName, const KPL::shared_ptr<IPDFObjectStore>& store,
        const KPL::shared_ptr<KPL::IDOMPageRectTarget>& target, bool utf8Allowed);
};

// What the document's writer asks of a named destination.
class INamedDestinationPrivate {
public:
    virtual ~INamedDestinationPrivate() = default;
    virtual bool isFromNameTree() const = 0;
    // The key's bytes as found.
    virtual KPL::KPLSysString getRawName() const = 0;
    // A new copy of the store on each call.
    virtual KPL::shared_ptr<IPDFObjectStore> getObjectStore() const = 0;
};
// The private side of the SDK's own destinations; null for any other.
const INamedDestinationPrivate* namedDestinationPrivate(const INamedDestination* destination);

// The EmbeddedFiles name tree of a document, listed as and added from filespecs
// with embedded data. Each operation takes the object's lock.
// Errors: place "tulnorvo\\pdfobjects"; 16 bad arguments, 2 no store or a
// listing whose data cannot be read, 99 with its text for a bad entry.
class IEmbeddedFiles : public virtual KPL::IRCObject {
public:
    // Over a copy of the store.
    virtual KPL::shared_ptr<IEmbeddedFiles> clone() = 0;
    // Every usable entry in tree order (entries without a stream or a name are passed over).
    virtual KPL::CKPLVector<KPL::shared_ptr<KPL::IFileSpecAsEmbeddedData>, 1> getEmbeddedFiles() = 0;
    // Writes the file's stream and filespec dictionary into the tree under its name.
    virtual void addEmbeddedFile(const KPL::shared_ptr<KPL::IFileSpecAsEmbeddedData>& file) = 0;
    // A copy of the store.
    virtual KPL::shared_ptr<IPDFObjectStore> getObjectStore() = 0;
    // Gives every filespec dictionary F, UF, a Subtype on its streams and a valid AFRelationship.
    virtual void normaliseFileSpecs() = 0;

    // A new empty tree; error 16 for a null root.
    static KPL::shared_ptr<IEmbeddedFiles> create(const KPL::shared_ptr<ITulnOrvo>& root);
    // Over the store the reader filled; error 16 for a null root or store.
    static KPL::shared_ptr<IEmbeddedFiles> create(const KPL::shared_ptr<ITulnOrvo>& root,
                                                  const KPL::shared_ptr<IPDFObjectStore>& store);
};

}  // namespace TulnOrvo
