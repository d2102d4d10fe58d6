// Annotations: one template holds the stored record and the common state, a
// markup layer adds the note, reply and popup, and each kind adds its fields.
// Every notifying setter stores first, then tells the owning manager.
#include <cmath>
#include <cstring>
#include <typeinfo>

#include "domannotation.h"
#include "dombrush.h"
#include "domclassids.h"
#include "domcolor.h"
#include "domcolorspace.h"
#include "domform.h"
#include "domgroup.h"
#include "dompath.h"
#include "domnodesingle.h"
#include "dompagemanagers.h"
#include "kplerror.h"
#include "pdfmetadatastorage.h"

namespace KPL {

namespace {

constexpr const char* kPlace = "dom\\domannotation";

// The position in this table is the annotation type, so "Square" stands at 4 and
// annotationTypeOfSubtype("Square") gives 4. The order has to agree with the class table in
// classOfType; a name inserted in the middle would shift every type after it.
constexpr const char* kSubtypes[] = {"Text",      "Link",      "FreeText", "Line",           "Square",    "Circle",
                                     "Polygon",   "PolyLine",  "Highlight", "Underline",     "Squiggly",  "StrikeOut",
                                     "Stamp",     "Caret",     "Ink",      "Popup",          "FileAttachment",
                                     "RichMedia", "Sound",     "Movie",    "Widget",         "Screen",    "PrinterMark",
                                     "TrapNet",   "Watermark", "3D",       "Redact"};

// A record of exactly the kind's own type: a record of a derived kind would
// otherwise pass as its base (a Line record as a plain annotation's).
template <class D>
const D* exactRecord(const CClassParams& record) {
    // typeid on a reference to a polymorphic object looks at its dynamic type, so once the types
    // match, the static_cast is exact. A dynamic_cast would also let derived records through.
    return typeid(record) == typeid(D) ? static_cast<const D*>(&record) : nullptr;
}

// Counted (x, y) arrays: the values must come in whole groups.
bool wholeGroups(const std::vector<double>& values, size_t group) { return values.size() % group == 0; }

}  // namespace

// Null for a negative type and for one past the table. That includes the two unsupported kinds,
// which classOfType places at 27 and 28; those carry their subtype name in their own record.
const char* annotationSubtypeName(int32_t type) {
    return type >= 0 && type < int32_t(std::size(kSubtypes)) ? kSubtypes[type] : nullptr;
}

// The inverse of annotationSubtypeName: a linear search with an exact, case-sensitive match.
// Returns -1 for a name not in the table, a value that annotationSubtypeName and classOfType both
// answer with null.
int32_t annotationTypeOfSubtype(std::string_view subtype) {
    for (size_t i = 0; i < std::size(kSubtypes); ++i)
        if (subtype == kSubtypes[i]) return int32_t(i);
    return -1;
}

// False has three causes: nothing is attached, the attached object does not implement
// IDOMAnnotationAttachment, or the attachment itself declined the arguments.
bool CDOMAnnotationVault::forwardToAttachment(void* arguments) {
    auto* attachment = dynamic_cast<IDOMAnnotationAttachment*>(m_attachment.get());
    return attachment && attachment->forward(arguments);
}

// --- Builders of generated appearances ------------------------------------------------------

namespace {

// Thrown by a builder that could not make its object; the generator reports
// the message and installs nothing.
struct CGenerationFailure {
    // Only the pointer travels with the exception, so the text must outlive the unwinding; the
    // generators pass pointers to string literals.
    const char* message;
};

// Runs one building step and gives it a single way to fail: a null result and a KPL error both
// become a CGenerationFailure with the given message. A generator can then chain steps without
// testing each result.
template <class F>
auto made(const char* message, F&& make) -> decltype(make()) {
    decltype(make()) object;
    try {
        object = make();
    } catch (const IKPLError& e) {
        // A panic is more than one object that could not be built, so it passes through unchanged.
        // The generators catch only CGenerationFailure, so it leaves them as well.
        if (isPanic(e)) throw;
        object = nullptr;
    }
    if (!object) throw CGenerationFailure{message};
    return object;
}

// Alpha comes last here but goes before the components in the call below. Opaque yellow is
// therefore rgbColor(f, 1, 1, 0, 1).
shared_ptr<IDOMColor> rgbColor(IKPLClassFactory* f, double r, double g, double b, double alpha) {
    return IDOMColor::createWith3Components(f, IDOMColorSpaceDeviceRGB::create(f), alpha, r, g, b);
}
shared_ptr<IDOMColor> grayColor(IKPLClassFactory* f, double gray) {
    return IDOMColor::createWith1Component(f, IDOMColorSpaceDeviceGray::create(f), 1.0, gray);
}
shared_ptr<IDOMBrush> brushOf(IKPLClassFactory* f, const shared_ptr<IDOMColor>& color) {
    return IDOMSolidColorBrush::create(f, color, 1.0f);
}

// An open, unfilled figure from the first point through the rest; null below two points.
shared_ptr<IDOMPathFigure> polyLineFigure(IKPLClassFactory* f, const PointTmpl<double>* points, size_t count) {
    if (count < 2) return nullptr;
    DOMPointVector rest;
    // The first point is the start of the figure and is not repeated in the segment: six points
    // give a start and a segment of five.
    for (size_t i = 1; i < count; ++i) rest.push_back(points[i]);
    DOMSegmentVector segments;
    segments.push_back(IDOMPolyLineSegment::create(f, true, rest));
    // The figure starts open and unfilled. Callers that need an area switch both on afterwards
    // with setClosed and setFilled.
    return IDOMPathFigure::create(f, points[0], false, false, segments);
}

// Geometry, fill and stroke may each be null. The generators make the node first with some of them
// empty and set those before they call setCompleted.
shared_ptr<IDOMPathNode> pathOf(IKPLClassFactory* f, const shared_ptr<IDOMPathGeometry>& geometry,
                                const shared_ptr<IDOMBrush>& fill, const shared_ptr<IDOMBrush>& stroke,
                                double thickness = 1.0) {
    IDOMPathNode::Data data;
    data.geometry = geometry;
    data.fill = fill;
    data.stroke = stroke;
    data.strokeThickness = thickness;
    return createInstance<IDOMPathNode>(f, DOMClassID::CDOMPathNode, &data);
}

void warnOf(const char* generator, const CGenerationFailure& failure) {
    reportWarningMessage(generator, failure.message);
}

const char* const kNoGroup = "Failed to create transform group!";
const char* const kNoTransparencyGroup = "Failed to create transparency group!";
const char* const kNoPath = "Failed to create Path!";
const char* const kNoGeometry = "Failed to create PathGeometry!";
const char* const kNoFigure = "Failed to create Figure!";

}  // namespace

// A cast sideways, from the public interface to the internal state that the classes here inherit
// beside it. Null for a null annotation and for one whose class does not have the vault, so
// callers have to test the result.
CDOMAnnotationVault* annotationVault(IDOMAnnotation* annotation) {
    return dynamic_cast<CDOMAnnotationVault*>(annotation);
}

// The common part of every annotation class.
template <class I>
class CDOMAnnotation : public I, public CDOMAnnotationVault {
public:
    using Data = typename I::Data;

    // A manager held elsewhere must not reach back into a destroyed owner.
    ~CDOMAnnotation() override {
        // The back pointer is cleared only while it still names this annotation; a manager that
        // has since been given another owner is left alone.
        if (m_appearances && m_appearances->getOwner() == static_cast<IDOMAnnotation*>(this))
            m_appearances->setOwner(nullptr);
    }

    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        return copyAnnotation(out, factory) != nullptr;
    }
    // Works in two stages: the common fields are copied here, then initMore takes the rest. A
    // record that is no annotation record changes nothing, but one of the wrong kind is refused
    // only after the common fields were overwritten, so false does not mean unchanged. The order
    // also matters to squares and circles, which check their differences against the rectangle
    // copied here.
    bool init(const CClassParams& record) override {
        const auto* d = dynamic_cast<const IDOMAnnotation::Data*>(&record);
        if (!d) return false;
        static_cast<IDOMAnnotation::Data&>(m_data) = *d;
        return initMore(record);
    }

    shared_ptr<IDOMPageAnnotationManager> getPageAnnotationManager() const override {
        // Wraps the plain pointer of the vault in a counted reference for the caller; empty while
        // no manager owns the annotation.
        return shared_ptr<IDOMPageAnnotationManager>(getOwningManager());
    }
    const RectTmpl<double>& getRect() const override { return m_data.rectangle; }
    void setRect(const RectTmpl<double>& r) override {
        m_data.rectangle = r;
        this->notifyChanged();
    }
    std::u16string getContents() const override { return m_data.contents; }
    void setContents(std::u16string_view s) override { assignNotify(m_data.contents, s); }
    std::u16string getName() const override { return m_data.name; }
    void setName(std::u16string_view s) override { assignNotify(m_data.name, s); }
    std::u16string getModificationDate() const override { return m_data.modificationDate; }
    void setModificationDate(std::u16string_view s) override { assignNotify(m_data.modificationDate, s); }
    uint32_t getFlags() const override { return m_data.flags; }
    void setFlags(uint32_t flags) override {
        m_data.flags = flags;
        this->notifyChanged();
    }
    std::string getAppearanceState() const override { return m_data.appearanceState; }
    void setAppearanceState(std::string_view s) override { assignNotify(m_data.appearanceState, s); }

    // Looks for the requested state, or for the annotation's current state when none is given, and
    // falls back to the entry named "0". If the wanted state is "On" and the manager holds "Off"
    // and "0", the "0" entry is returned; with "Off" alone the answer is null. It reads the
    // manager member directly, so a mere query does not create one.
    shared_ptr<IDOMAnnotationAppearance> getAppearance(uint32_t type, std::string_view state) const override {
        if (!m_appearances) return nullptr;
        // A view, not a copy: it refers to the caller's text or to the stored state, and neither
        // may change during the search.
        const std::string_view wanted = state.empty() ? std::string_view(m_data.appearanceState) : state;
        shared_ptr<IDOMAnnotationAppearanceManager::Enumerator> e = m_appearances->getAppearances(type);
        if (!e) return nullptr;
        DOMAnnotationStateAppearance s;
        while (e->next(&s))
            if (s.state == wanted) return s.appearance;
        // The first pass ran the enumerator to its end, so it has to be rewound before the
        // fallback pass can see any entry.
        e->reset();
        while (e->next(&s))
            if (s.state == "0") return s.appearance;
        return nullptr;
    }
    // The answer for a kind without a generator of its own: nothing is drawn and the present
    // appearances stay.
    bool generateAppearanceStreams() override { return false; }
    shared_ptr<IDOMAnnotationBorder> getBorder() const override { return m_data.border; }
    void setBorder(const shared_ptr<IDOMAnnotationBorder>& border) override {
        m_data.border = border;
        this->notifyChanged();
    }
    shared_ptr<IDOMColor> getColor() const override { return m_data.color; }
    void setColor(const shared_ptr<IDOMColor>& color) override {
        m_data.color = color;
        this->notifyChanged();
    }
    int32_t getStructParent() const override { return m_data.structParent; }
    void setStructParent(int32_t key) override {
        m_data.structParent = key;
        this->notifyChanged();
    }
    // Makes the manager on first use, so annotations without appearances carry none. Without a
    // factory the result is null. Code that only wants to know whether there is one must look at
    // m_appearances instead, as getAppearance and copyAnnotation do.
    shared_ptr<IDOMAnnotationAppearanceManager> getAppearanceManager() override {
        if (!m_appearances && m_factory) {
            m_appearances =
                createInstance<IDOMAnnotationAppearanceManager>(m_factory, DOMClassID::CDOMAnnotationAppearanceManager);
            // The owner set here is what installAppearance and the destructor later compare with
            // this annotation.
            if (m_appearances) m_appearances->setOwner(this);
        }
        return m_appearances;
    }

    // Hands out the live record, not a snapshot: the pointer is valid as long as the annotation,
    // and later setters show through it. The object behind it has the full record type of the
    // kind, which is why a popup's record can be passed on to another popup's init.
    const IDOMAnnotation::Data* getData() const override { return &m_data; }
    bool forwardToAttachment(void* arguments) override { return CDOMAnnotationVault::forwardToAttachment(arguments); }
    void setFactory(IKPLClassFactory* factory) override { m_factory = factory; }
    // Does nothing without an owning manager, so an annotation that is not on a page can be filled
    // in silently.
    void notifyChanged() override {
        IDOMPageAnnotationManager* manager = getOwningManager();
        if (!manager) return;
        shared_ptr<IDOMAnnotation> self(this);  // alive through the manager's work
        manager->annotationChanged(this);
    }
    // Reads the target and the reply type back from the vault, so both must be stored before this
    // is called, as setInReplyTo does. The counted references keep this annotation and its target
    // alive while the manager works; the target may be null.
    void notifyInReplyToChanged() override {
        IDOMPageAnnotationManager* manager = getOwningManager();
        if (!manager) return;
        shared_ptr<IDOMAnnotation> self(this);
        shared_ptr<IDOMAnnotationMarkup> target = getVaultInReplyTo();
        manager->inReplyToChanged(this, target.get(), getVaultReplyType());
    }

protected:
    // A new annotation of the kind with this one's record, its own copy of
    // the border and (when this one has a manager) a manager of its own over
    // the same appearance nodes; null when a step fails, out holding what was made.
    CDOMAnnotation* copyAnnotation(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const {
        out = shared_ptr<IKPLObject>();
        // The class id comes from the virtual getClassID, so the copy is of the most derived kind
        // even though this code is shared. It is created without a record and filled by init.
        if (!factory || !factory->createInstance(out, this->getClassID(), nullptr) || !out) return nullptr;
        // m_data has exactly the record type of the kind, so the exact type test in the copy's
        // initMore accepts it.
        if (!out->init(m_data)) return nullptr;
        auto* copy = dynamic_cast<CDOMAnnotation*>(out.get());
        if (!copy) return nullptr;
        // Copying the record copied only a reference to the border, so for the moment both
        // annotations share it. The clone replaces it in the copy; other objects held by
        // reference, such as the colour, stay shared.
        if (m_data.border) {
            shared_ptr<IKPLObject> made;
            if (!m_data.border->clone(made, factory)) return nullptr;
            shared_ptr<IDOMAnnotationBorder> border = dynamicCast<IDOMAnnotationBorder>(made);
            if (!border) return nullptr;
            copy->setBorder(border);
        }
        // Asking this annotation for a manager would make one: only one it has is copied.
        if (m_appearances) {
            shared_ptr<IDOMAnnotationAppearanceManager> manager = copy->getAppearanceManager();
            if (!manager) return nullptr;
            // The kinds are numbered 0 to 2, and 0 is the normal appearance that installAppearance
            // fills. The entries are added under the same kind and state, so a lookup on the copy
            // finds the same nodes.
            for (uint32_t kind = 0; kind < 3; ++kind) {
                shared_ptr<IDOMAnnotationAppearanceManager::Enumerator> e = m_appearances->getAppearances(kind);
                DOMAnnotationStateAppearance state;
                while (e && e->next(&state)) manager->addAppearance(kind, state);
            }
        }
        return copy;
    }

    // Installs the content as the only normal appearance (every earlier one of
    // the three kinds goes) in a form of the size; a size in points is turned
    // into DOM units with y downwards. True when installed, the owner then told.
    bool installAppearance(std::string_view state, const shared_ptr<IDOMGroup>& content, double width, double height,
                           bool inPoints) {
        IDOMForm::Data record;
        record.boundingBox = RectTmpl<double>(0, 0, width, height);
        if (inPoints) {
            // 96 DOM units to 72 points. For the 18 by 22 note icon the box becomes 24 by 29.33,
            // and the matrix maps y = 0 to 29.33 and y = 22 to 0, which turns the upward axis of
            // the points downwards.
            const double k = 96.0 / 72.0;
            record.boundingBox = RectTmpl<double>(0, 0, width * k, height * k);
            content->setTransform(CTransformMatrix<double>(k, 0, 0, -k, 0, height * k));
        }
        shared_ptr<IDOMAnnotationAppearanceManager> manager = getAppearanceManager();
        // A manager that belongs to another annotation is refused, since adding to it would change
        // that annotation's appearances.
        if (!manager || manager->getOwner() != static_cast<IDOMAnnotation*>(this)) return false;
        shared_ptr<IDOMAnnotationAppearance> appearance =
            createInstance<IDOMAnnotationAppearance>(m_factory, DOMClassID::CDOMAnnotationAppearance);
        if (!appearance) return false;
        // Only an empty state clears what is there; a named state is added beside the entries
        // already present. Because this comes after the appearance object was made, a failure up
        // to here leaves the earlier appearances untouched.
        if (state.empty())
            for (uint32_t kind = 0; kind < 3; ++kind) manager->clearAppearances(kind);
        shared_ptr<IDOMForm> form = appearance->getForm();
        if (!form || !form->init(record)) return false;
        content->setCompleted();
        form->appendChild(content);
        form->setCompleted();
        // Stored as kind 0 under the given state. The empty state used by the generators is the
        // one getAppearance looks for when the annotation has no current state.
        if (!manager->addAppearance(0, {appearance, std::string(state)})) return false;
        this->notifyChanged();
        return true;
    }

    // The markup and kind parts of init.
    virtual bool initMore(const CClassParams& record) {
        // The plain version for kinds that have nothing to check. Kinds with counted arrays or
        // extra rules override this or, on the markup side, initKind.
        const Data* d = exactRecord<Data>(record);
        if (!d) return false;
        m_data = *d;
        return true;
    }
    // Skips the assignment when the text is equal but notifies in any case, so setting the same
    // value again still reaches the manager. The value is a view, compared with and copied into
    // the owned string.
    template <class S, class V>
    void assignNotify(S& field, V value) {
        if (value != field) field.assign(value);
        this->notifyChanged();
    }

    // The whole record of the kind. Since Data derives from the common record, init can fill the
    // shared part first through a reference to the base.
    Data m_data;
    // Null until an appearance manager is asked for; a null here means that there are no
    // appearances to look up or copy.
    shared_ptr<IDOMAnnotationAppearanceManager> m_appearances;
    // Not owned. The factory has to outlive every later call that makes something, such as
    // getAppearanceManager, getPopup and the generators.
    IKPLClassFactory* m_factory = nullptr;
};

// The layer shared by the markup kinds. The popup object, the reply target and the reply type live
// in the vault and not in the record, so init does not touch them; only the flag that says whether
// there is a popup is part of the record.
template <class I>
class CDOMAnnotationMarkup : public CDOMAnnotation<I> {
    using Base = CDOMAnnotation<I>;

public:
    // A popup that outlives its parent has none.
    ~CDOMAnnotationMarkup() override {
        // The popup keeps a plain pointer to its parent, which would dangle once this object is
        // gone. It is cleared only if it still points here, so a popup that was given another
        // parent keeps that one.
        if (shared_ptr<IDOMAnnotationPopup> popup = this->getVaultPopup())
            if (popup->getParent() == static_cast<IDOMAnnotationMarkup*>(this)) popup->setParent(nullptr);
    }
    bool isMarkup() const override { return true; }
    // The annotation copy, then the markup values and a popup of the copy's own.
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        // copyAnnotation may return null, and dynamic_cast of null is null, so the one test below
        // covers both a failed copy and an unexpected class.
        auto* copy = dynamic_cast<CDOMAnnotationMarkup*>(this->copyAnnotation(out, factory));
        if (!copy) return false;
        copy->setOpacity(this->m_data.opacity);
        copy->setRichContents(this->m_data.richContents);
        copy->setCreationDate(this->m_data.creationDate);
        copy->setSubject(this->m_data.subject);
        copy->setIntent(this->m_data.intent);
        copy->setHasPopup(this->m_data.hasPopup);
        if (!this->m_data.hasPopup) return true;
        // The source's popup is made when it has none yet, as asking for it does.
        shared_ptr<IDOMAnnotationPopup> source = const_cast<CDOMAnnotationMarkup*>(this)->getPopup();
        // Asks the copy for a popup of its own, which also makes the copy its parent, so the two
        // annotations do not end up sharing one popup.
        shared_ptr<IDOMAnnotationPopup> own = copy->getPopup();
        // A popup that cannot be had on either side is not an error: the clone still succeeds,
        // just without the popup's values.
        if (!source || !own || !source->getData()) return true;
        // The parent is not part of the popup's record, so this takes over the rectangle, text and
        // open flag while the new popup keeps the copy as its parent.
        return own->init(*source->getData());
    }
    std::u16string getTitle() const override { return this->m_data.title; }
    void setTitle(std::u16string_view s) override { this->assignNotify(this->m_data.title, s); }
    bool hasPopup() const override { return this->m_data.hasPopup; }
    // Changes only the flag. Switching it on makes no popup, since getPopup does that on demand;
    // switching it off makes getPopup answer null, while one already made stays in the vault and
    // comes back if the flag is set again.
    void setHasPopup(bool has) override {
        this->m_data.hasPopup = has;
        this->notifyChanged();
    }
    shared_ptr<IDOMAnnotationPopup> getPopup() override;
    int32_t getReplyType() const override { return this->getVaultReplyType(); }
    shared_ptr<IDOMAnnotationMarkup> getInReplyTo() const override { return this->getVaultInReplyTo(); }
    // Target and type are stored before the single notification, because that reads both from the
    // vault. An empty target is passed to the manager as null.
    void setInReplyTo(const shared_ptr<IDOMAnnotationMarkup>& target, int32_t replyType) override {
        this->setVaultInReplyTo(target);
        this->setVaultReplyType(replyType);
        this->notifyInReplyToChanged();
    }
    std::u16string getRichContents() const override { return this->m_data.richContents; }
    void setRichContents(std::u16string_view s) override { this->assignNotify(this->m_data.richContents, s); }
    std::u16string getCreationDate() const override { return this->m_data.creationDate; }
    void setCreationDate(std::u16string_view s) override { this->assignNotify(this->m_data.creationDate, s); }
    std::u16string getSubject() const override { return this->m_data.subject; }
    void setSubject(std::u16string_view s) override { this->assignNotify(this->m_data.subject, s); }
    std::string getIntent() const override { return this->m_data.intent; }
    void setIntent(std::string_view s) override { this->assignNotify(this->m_data.intent, s); }
    double getOpacity() const override { return this->m_data.opacity; }
    void setOpacity(double opacity) override {
        this->m_data.opacity = opacity;
        this->notifyChanged();
    }

protected:
    // The markup fields, then the kind's record; a record of another kind
    // fails after the markup part was copied.
    bool initMore(const CClassParams& record) override {
        // Two tests in sequence: first the record has to be a markup record of some sort, then
        // exactly the kind's own. The markup part is copied in between, before initKind checks the
        // kind's arrays and limits.
        const auto* m = dynamic_cast<const IDOMAnnotationMarkup::Data*>(&record);
        if (!m) return false;
        static_cast<IDOMAnnotationMarkup::Data&>(this->m_data) = *m;
        const typename Base::Data* d = exactRecord<typename Base::Data>(record);
        return d && initKind(*d);
    }
    // The hook for a markup kind's own rules, called with the exact record once the common and
    // markup parts are in place. This version takes everything; an override that refuses should do
    // so before it assigns.
    virtual bool initKind(const typename Base::Data& d) {
        this->m_data = d;
        return true;
    }
};

// Makes the popup on the first request and keeps it in the vault, so later calls return the same
// object. When the annotation is on a page with PDF storage, the popup also gets a dictionary
// there; otherwise it exists in memory only. Null when the annotation is flagged as having none or
// when it cannot be created.
template <class I>
shared_ptr<IDOMAnnotationPopup> CDOMAnnotationMarkup<I>::getPopup() {
    if (!this->m_data.hasPopup) return nullptr;
    shared_ptr<IDOMAnnotationPopup> popup = this->getVaultPopup();
    if (popup) return popup;
    popup = createInstance<IDOMAnnotationPopup>(this->m_factory, DOMClassID::CDOMAnnotationPopup);
    if (!popup) return nullptr;
    // Stored silently: the popup is not on a page yet.
    popup->setParent(this);
    // Null if the popup's class does not carry the vault; the storage step below is skipped then,
    // and the popup is still returned.
    auto* popupVault = annotationVault(popup.get());
    {
        IDOMAnnotationPopup::Data r;
        // A starting rectangle of 120 by 80. It is set through init because setRect would notify,
        // and a popup's notification goes through its parent to the page's manager.
        r.rectangle = RectTmpl<double>(0, 0, 120, 80);
        popup->init(r);
    }
    // Stored before the storage step, so the popup is kept even when no dictionary can be made for
    // it.
    this->setVaultPopup(popup);
    IDOMPageAnnotationManager* manager = this->getOwningManager();
    // Storage can be reached only through an owning manager; both may be absent, and then the
    // popup gets no PDF reference.
    CPDFMetadataStorage* storage = manager ? manager->getPdfStorage() : nullptr;
    if (storage && popupVault) {
        shared_ptr<TulnOrvo::IPDFReference> reference;
        if (storage->createPopupDictionary(manager->getPageReference(), this, this->getPdfReference(), reference) &&
            reference) {
            // The same reference is recorded on both sides: in the parent as the reference of its
            // popup and in the popup as its own. The popup is given the owning manager only here,
            // once it has a dictionary.
            this->setPopupPdfReference(reference);
            popupVault->setPdfReference(reference);
            popupVault->setOwningManager(manager);
        }
    }
    return popup;
}

// Non-markup kinds.
template <class I>
class CDOMAnnotationPlain : public CDOMAnnotation<I> {
public:
    bool isMarkup() const override { return false; }
};

// Copies a point array when its values come in whole groups.
inline bool setPoints(std::vector<double>& field, uint32_t count, const double* values, size_t group) {
    // A null pointer is allowed only with a count of 0, which empties the field.
    if (count && !values) return false;
    // The product is taken in 64 bits so that it cannot wrap, and is capped at 2^28 doubles, which
    // is 2 GiB. With groups of 8 that allows 33,554,432 quadrilaterals. Refusing here leaves the
    // old points in place.
    if (uint64_t(count) * group > (uint64_t(1) << 28)) return false;
    field.assign(values, values + size_t(count) * group);
    return true;
}

// Gives a kind its class id, its creator and its type number. The creator ignores the record it is
// offered: it makes an empty annotation and hands it the factory, and the values arrive through
// init. The expansion begins with a public label, so whatever follows it in a class is public
// until another label.
#define KPL_ANNOTATION_CLASS(Name, Type)                                                                   \
public:                                                                                                     \
    static const CClassID& classID() { return DOMClassID::Name; }                                           \
    static shared_ptr<IKPLObject> createObject(const CClassParams*, IKPLClassFactory* factory) {           \
        shared_ptr<Name> a = makeObject<Name>();                                                            \
        a->setFactory(factory);                                                                             \
        return a;                                                                                           \
    }                                                                                                       \
    CClassID getClassID() const override { return classID(); }                                              \
    int32_t getAnnotationType() const override { return Type; }

class CDOMAnnotationText : public CDOMAnnotationMarkup<IDOMAnnotationText> {
    KPL_ANNOTATION_CLASS(CDOMAnnotationText, eDOMAnnotText)
    bool isOpen() const override { return m_data.open; }
    void setOpen(bool open) override {
        m_data.open = open;
        notifyChanged();
    }
    void setIconName(std::u16string_view s) override { assignNotify(m_data.iconName, s); }
    std::u16string getIconName() const override { return m_data.iconName; }
    // State and state model are stored without a notification, unlike the open flag and the icon
    // name above.
    void setState(std::string_view s) override { m_data.state.assign(s); }
    std::string getState() const override { return m_data.state; }
    void setStateModel(std::string_view s) override { m_data.stateModel.assign(s); }
    std::string getStateModel() const override { return m_data.stateModel; }

    // The note icon: a shadow, the page in the colour (yellow without one),
    // its fold and three lines, drawn in points in an 18 by 22 box.
    bool generateAppearanceStreams() override {
        const char* const kName = "KPL::CDOMAnnotationText::generateAppearanceStreams";
        try {
            IKPLClassFactory* f = m_factory;
            shared_ptr<IDOMGroup> group = made(kNoGroup, [&] { return IDOMGroup::create(f, {}, nullptr); });
            using P = PointTmpl<double>;
            // The page outline moved by 1.5938 to the right and as much down, y pointing upwards
            // here: the page corner (0.5, 19.8096) becomes (2.0938, 18.2158). Both outlines have
            // to be edited together to keep the shadow even.
            static const P kShadow[] = {{2.0938, 18.2158}, {2.0938, 0.5},     {12.0962, 0.5},
                                        {17.1577, 5.5615}, {17.1577, 18.2158}, {2.0938, 18.2158}};
            static const P kPage[] = {{0.5, 19.8096}, {0.5, 2.0938},    {10.5024, 2.0938},
                                      {15.564, 7.1553}, {15.564, 19.8096}, {0.5, 19.8096}};
            // The crease of the cut corner at the lower right of the page; it starts and ends
            // close to the two points where the outline cuts that corner.
            static const P kFold[] = {{10.46, 2.1338}, {10.46, 7.167}, {15.5225, 7.208}};
            static const P kLine1[] = {{4.0537, 15.9824}, {12.0537, 15.9824}};
            static const P kLine2[] = {{4.0537, 12.9824}, {12.0537, 12.9824}};
            static const P kLine3[] = {{4.0537, 9.9824}, {8.9912, 9.9824}};
            // The arrays decay to pointers in the lists below, so each length has to travel beside
            // its pointer.
            struct Figure {
                const P* points;
                size_t count;
            };
            // Builds one path from a list of figures that share a fill and a stroke, and appends
            // it to the group, so the calls below set the order of the children: shadow, page,
            // then fold and lines. The closed flag stands for both closing and filling.
            auto add = [&](std::initializer_list<Figure> figures, bool closed, const shared_ptr<IDOMBrush>& fill,
                           const shared_ptr<IDOMBrush>& stroke) {
                shared_ptr<IDOMPathNode> path = made(kNoPath, [&] { return pathOf(f, nullptr, fill, stroke); });
                shared_ptr<IDOMPathGeometry> geometry = made(kNoGeometry, [&] {
                    return createInstance<IDOMPathGeometry>(f, DOMClassID::CDOMPathGeometry);
                });
                for (const Figure& figure : figures) {
                    // The local variable takes the name of the helper function and is already in
                    // scope in its own initialiser, so the helper has to be called by its
                    // qualified name.
                    shared_ptr<IDOMPathFigure> made =
                        ::KPL::made(kNoFigure, [&] { return polyLineFigure(f, figure.points, figure.count); });
                    made->setClosed(closed);
                    made->setFilled(closed);
                    geometry->appendFigure(made);
                }
                path->setGeometry(geometry);
                path->setCompleted();
                group->appendChild(path);
            };
            const shared_ptr<IDOMBrush> black = brushOf(f, rgbColor(f, 0, 0, 0, 1));
            add({{kShadow, 6}}, true, brushOf(f, grayColor(f, 0.5)), brushOf(f, grayColor(f, 0.75)));
            add({{kPage, 6}}, true, brushOf(f, m_data.color ? m_data.color : rgbColor(f, 1, 1, 0, 1)), black);
            // Open figures with a stroke only. They can share one path because they share the
            // black brush.
            add({{kFold, 3}, {kLine1, 2}, {kLine2, 2}, {kLine3, 2}}, false, nullptr, black);
            // The last argument says that the drawing is in points, so it is scaled to DOM units
            // and flipped there.
            return installAppearance("", group, 18, 22, true);
        } catch (const CGenerationFailure& failure) {
            // Installing is the last step, so a failed building step ends here before any existing
            // appearance has been touched.
            reportWarningMessage(kName, failure.message);
            return false;
        }
    }
};

class CDOMAnnotationFreeText : public CDOMAnnotationMarkup<IDOMAnnotationFreeText> {
    KPL_ANNOTATION_CLASS(CDOMAnnotationFreeText, eDOMAnnotFreeText)
    bool getRectDifferences(double* out) const override {
        if (!out) return false;
        const auto& r = m_data.rectDifferences;
        // Left, top, right, bottom: the order setRectDifferences of the square and circle kinds
        // also takes.
        out[0] = r.left, out[1] = r.top, out[2] = r.right, out[3] = r.bottom;
        return true;
    }
    // Counts points, not numbers: six stored values are three points. getCalloutLine writes all
    // the values, so its buffer needs room for twice this count.
    uint32_t getCalloutLineCount() const override { return uint32_t(m_data.calloutLine.size() / 2); }
    void getCalloutLine(double* out) const override {
        if (out) std::copy(m_data.calloutLine.begin(), m_data.calloutLine.end(), out);
    }
    std::u16string getDefaultAppearance() const override { return m_data.defaultAppearance; }
    // The default appearance and the default style are stored without a notification; the border
    // effect does send one.
    void setDefaultAppearance(std::u16string_view s) override { m_data.defaultAppearance.assign(s); }
    std::u16string getDefaultStyle() const override { return m_data.defaultStyle; }
    void setDefaultStyle(std::u16string_view s) override { m_data.defaultStyle.assign(s); }
    DOMAnnotationBorderEffect getBorderEffect() const override { return m_data.borderEffect; }
    void setBorderEffect(const DOMAnnotationBorderEffect& e) override {
        m_data.borderEffect = e;
        notifyChanged();
    }

protected:
    bool initKind(const Data& d) override {
        // An odd number of values cannot be split into points and is refused before the free text
        // fields are assigned.
        if (!wholeGroups(d.calloutLine, 2)) return false;
        m_data = d;
        return true;
    }
};

class CDOMAnnotationLine : public CDOMAnnotationMarkup<IDOMAnnotationLine> {
    KPL_ANNOTATION_CLASS(CDOMAnnotationLine, eDOMAnnotLine)
    void getLinePoints(double* out) const override {
        // Copies the stored array whole, so the buffer must be at least as large as linePoints in
        // the record.
        if (out) std::memcpy(out, m_data.linePoints, sizeof m_data.linePoints);
    }
    double getLeaderLineLength() const override { return m_data.leaderLineLength; }
    double getLeaderLineExtension() const override { return m_data.leaderLineExtension; }
    double getLeaderLineOffset() const override { return m_data.leaderLineOffset; }
    bool hasCaption() const override { return m_data.caption; }
    int32_t getCaptionPosition() const override { return m_data.captionPosition; }
    double getCaptionOffsetX() const override { return m_data.captionOffset[0]; }
    double getCaptionOffsetY() const override { return m_data.captionOffset[1]; }
    std::string getStartLineEnding() const override { return m_data.startLineEnding; }
    std::string getEndLineEnding() const override { return m_data.endLineEnding; }
    shared_ptr<IDOMColor> getInteriorColor() const override { return m_data.interiorColor; }

protected:
    bool initKind(const Data& d) override {
        // Extension and offset may not be negative. The leader line length is not tested, so a
        // negative one is accepted.
        if (d.leaderLineExtension < 0 || d.leaderLineOffset < 0) return false;
        m_data = d;
        return true;
    }
};

// Squares and circles behave alike apart from the order of steps in initKind; the type is a
// template argument so that the shared code can choose between them.
template <class I, int32_t Type>
class CDOMAnnotationShapeKind : public CDOMAnnotationMarkup<I> {
public:
    int32_t getAnnotationType() const override { return Type; }
    shared_ptr<IDOMColor> getInteriorColor() const override { return this->m_data.interiorColor; }
    void setInteriorColor(const shared_ptr<IDOMColor>& c) override {
        this->m_data.interiorColor = c;
        this->notifyChanged();
    }
    bool getRectDifferences(double* out) const override {
        if (!out) return false;
        const auto& r = this->m_data.rectDifferences;
        out[0] = r.left, out[1] = r.top, out[2] = r.right, out[3] = r.bottom;
        return true;
    }
    // The checked way in: left plus right may not exceed the width, nor top plus bottom the
    // height. In a rectangle of 100 by 50, the values 10, 5, 10, 5 pass (20 and 10), while 60, 0,
    // 50, 0 are refused because 110 is more than 100. A refusal throws and leaves the old
    // differences; a single negative value is not refused as such.
    void setRectDifferences(const double* ltrb) override {
        if (!ltrb) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        const RectTmpl<double>& r = this->m_data.rectangle;
        // Written so that NaN differences are refused too.
        if (!(ltrb[0] + ltrb[2] <= r.width) || !(ltrb[1] + ltrb[3] <= r.height))
            throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        setRectDifferencesUnchecked(ltrb[0], ltrb[1], ltrb[2], ltrb[3]);
    }
    DOMAnnotationRectDifferences getRectDifferencesValue() const override { return this->m_data.rectDifferences; }
    // Stores and notifies without comparing against the rectangle. The checked setter ends here
    // too, so this is the one place that writes the field after a check or without one.
    void setRectDifferencesUnchecked(double left, double top, double right, double bottom) override {
        this->m_data.rectDifferences = {left, top, right, bottom};
        this->notifyChanged();
    }
    DOMAnnotationBorderEffect getBorderEffect() const override { return this->m_data.borderEffect; }
    void setBorderEffect(const DOMAnnotationBorderEffect& e) override {
        this->m_data.borderEffect = e;
        this->notifyChanged();
    }

protected:
    // The differences are checked against the rectangle the common part copied:
    // a circle checks them before it takes its colour and border effect, a
    // square after.
    bool initKind(const typename CDOMAnnotation<I>::Data& d) override {
        // The record holds named fields while the setter takes an array in the order left, top,
        // right, bottom. Differences that do not fit leave init by an exception and not by a false
        // result, and the setter notifies, so running init on a listed shape tells its manager.
        const double rd[4] = {d.rectDifferences.left, d.rectDifferences.top, d.rectDifferences.right,
                              d.rectDifferences.bottom};
        if (Type == eDOMAnnotCircle) setRectDifferences(rd);
        this->m_data.interiorColor = d.interiorColor;
        this->m_data.borderEffect = d.borderEffect;
        if (Type != eDOMAnnotCircle) setRectDifferences(rd);
        return true;
    }
};

class CDOMAnnotationSquare : public CDOMAnnotationShapeKind<IDOMAnnotationSquare, eDOMAnnotSquare> {
    KPL_ANNOTATION_CLASS(CDOMAnnotationSquare, eDOMAnnotSquare)
};
class CDOMAnnotationCircle : public CDOMAnnotationShapeKind<IDOMAnnotationCircle, eDOMAnnotCircle> {
    KPL_ANNOTATION_CLASS(CDOMAnnotationCircle, eDOMAnnotCircle)
};

// Shared by polygon and poly-line: vertices are stored flat as x, y, x, y, so the count is half
// the number of values and getVertices needs a buffer of twice the count.
template <class I>
class CDOMAnnotationPolyKind : public CDOMAnnotationMarkup<I> {
public:
    uint32_t getVertexCount() const override { return uint32_t(this->m_data.vertices.size() / 2); }
    void getVertices(double* out) const override {
        if (out) std::copy(this->m_data.vertices.begin(), this->m_data.vertices.end(), out);
    }
    shared_ptr<IDOMColor> getInteriorColor() const override { return this->m_data.interiorColor; }

protected:
    bool initKind(const typename CDOMAnnotation<I>::Data& d) override {
        // An odd number of values is refused before the assignment, so the old vertices survive.
        if (!wholeGroups(d.vertices, 2)) return false;
        this->m_data = d;
        return true;
    }
};

class CDOMAnnotationPolygon : public CDOMAnnotationPolyKind<IDOMAnnotationPolygon> {
    KPL_ANNOTATION_CLASS(CDOMAnnotationPolygon, eDOMAnnotPolygon)
    DOMAnnotationBorderEffect getBorderEffect() const override { return m_data.borderEffect; }
};

class CDOMAnnotationPolyLine : public CDOMAnnotationPolyKind<IDOMAnnotationPolyLine> {
    KPL_ANNOTATION_CLASS(CDOMAnnotationPolyLine, eDOMAnnotPolyLine)
    std::string getStartLineEnding() const override { return m_data.startLineEnding; }
    std::string getEndLineEnding() const override { return m_data.endLineEnding; }

protected:
    bool initKind(const Data& d) override {
        if (!wholeGroups(d.vertices, 2)) return false;
        // A poly-line keeps no border effect.
        DOMAnnotationBorderEffect kept = m_data.borderEffect;
        // The whole record is assigned and the earlier effect then put back, so the effect that
        // came with the record is dropped.
        m_data = d;
        m_data.borderEffect = kept;
        return true;
    }
};

// Shared by the kinds that mark text. Each quadrilateral is eight numbers, four points of x and y,
// stored one after the other; sixteen values are two quadrilaterals.
template <class I>
class CDOMAnnotationTextMarkupKind : public CDOMAnnotationMarkup<I> {
public:
    uint32_t getQuadPointCount() const override { return uint32_t(this->m_data.quadPoints.size() / 8); }
    void getQuadPoints(double* out) const override {
        if (out) std::copy(this->m_data.quadPoints.begin(), this->m_data.quadPoints.end(), out);
    }
    // The count is in quadrilaterals, so values must point to eight times as many doubles. On
    // false the old points stay and no notification goes out.
    bool setQuadPoints(uint32_t count, const double* values) override {
        if (!setPoints(this->m_data.quadPoints, count, values, 8)) return false;
        this->notifyChanged();
        return true;
    }

protected:
    bool initKind(const typename CDOMAnnotation<I>::Data& d) override {
        // Twelve values, one quadrilateral and a half, are refused; an empty list passes.
        if (!wholeGroups(d.quadPoints, 8)) return false;
        this->m_data = d;
        return true;
    }
};

// Extra is the text of a generator member, or nothing for a kind that keeps the inherited answer
// of false. The line generator takes its two assignments as one parenthesised comma expression,
// since bare commas would split the macro argument.
#define KPL_TEXT_MARKUP_CLASS(Name, Type, Extra)                                             \
    class CDOMAnnotation##Name : public CDOMAnnotationTextMarkupKind<IDOMAnnotation##Name> { \
        KPL_ANNOTATION_CLASS(CDOMAnnotation##Name, Type)                                     \
        Extra                                                                                \
    };

// The marked text filled through a multiplying group whose opacity is the colour's alpha.
#define KPL_HIGHLIGHT_GENERATOR                                                                                   \
    bool generateAppearanceStreams() override {                                                                   \
        const char* const kName = "KPL::CDOMAnnotationHighlight::generateAppearanceStreams";                     \
        try {                                                                                                     \
            IKPLClassFactory* f = m_factory;                                                                      \
            shared_ptr<IDOMGroup> group = made(kNoGroup, [&] { return IDOMGroup::create(f, {}, nullptr); });       \
            shared_ptr<IDOMTransparencyGroup> blend = made(kNoTransparencyGroup, [&] {                            \
                return IDOMTransparencyGroup::create(f, {}, nullptr, 1.0f, nullptr, kDOMBlendModeNormal, nullptr, \
                                                     false, false);                                              \
            });                                                                                                   \
            const RectTmpl<double> r = m_data.rectangle;                                                          \
            if (r.width < 0 || r.height < 0) return false;                                                        \
            shared_ptr<IDOMPathNode> path = made(kNoPath, [&] { return pathOf(f, nullptr, nullptr, nullptr); });  \
            shared_ptr<IDOMPathGeometry> geometry = made(kNoGeometry, [&] {                                       \
                return createInstance<IDOMPathGeometry>(f, DOMClassID::CDOMPathGeometry);                         \
            });                                                                                                   \
            const std::vector<double>& q = m_data.quadPoints;                                                     \
            if (q.size() < 8) return false;                                                                       \
            for (size_t i = 0; i + 8 <= q.size(); i += 8) {                                                       \
                const PointTmpl<double> points[4] = {{q[i] - r.x, q[i + 1] - r.y},                                \
                                                     {q[i + 2] - r.x, q[i + 3] - r.y},                            \
                                                     {q[i + 6] - r.x, q[i + 7] - r.y},                            \
                                                     {q[i + 4] - r.x, q[i + 5] - r.y}};                           \
                if (shared_ptr<IDOMPathFigure> figure = polyLineFigure(f, points, 4)) {                           \
                    figure->setClosed(true);                                                                      \
                    figure->setFilled(true);                                                                      \
                    geometry->appendFigure(figure);                                                               \
                }                                                                                                 \
            }                                                                                                     \
            path->setGeometry(geometry);                                                                          \
            double opacity = 1;                                                                                   \
            shared_ptr<IDOMColor> fill;                                                                           \
            if (m_data.color) {                                                                                   \
                opacity = m_data.color->getAlpha();                                                               \
                fill = cloneAs<IDOMColor>(m_data.color, f);                                                        \
                fill->setAlpha(1.0f);                                                                             \
            } else {                                                                                              \
                fill = rgbColor(f, 1, 1, 0, 1);                                                                   \
            }                                                                                                     \
            path->setFill(brushOf(f, fill));                                                                      \
            path->setCompleted();                                                                                 \
            blend->appendChild(path);                                                                             \
            blend->setBlendMode(2);                                                                               \
            blend->setOpacity(float(opacity));                                                                    \
            blend->setCompleted();                                                                                \
            group->appendChild(blend);                                                                            \
            return installAppearance("", group, r.width, r.height, false);                                        \
        } catch (const CGenerationFailure& failure) {                                                             \
            warnOf(kName, failure);                                                                               \
            return false;                                                                                         \
        }                                                                                                         \
    }

// One stroked line per quadrilateral, a sixteenth of its height thick:
// through the middle (strike-out) or along the edge of points 3 and 4.
#define KPL_LINE_GENERATOR(Name, Through)                                                                        \
    bool generateAppearanceStreams() override {                                                                  \
        const char* const kName = "KPL::CDOMAnnotation" #Name "::generateAppearanceStreams";                    \
        try {                                                                                                    \
            IKPLClassFactory* f = m_factory;                                                                     \
            shared_ptr<IDOMGroup> group = made(kNoGroup, [&] { return IDOMGroup::create(f, {}, nullptr); });      \
            const RectTmpl<double> r = m_data.rectangle;                                                         \
            const std::vector<double>& q = m_data.quadPoints;                                                    \
            if (r.width < 0 || r.height < 0 || q.size() < 8) return false;                                       \
            for (size_t i = 0; i + 8 <= q.size(); i += 8) {                                                      \
                shared_ptr<IDOMPathNode> path = made(kNoPath, [&] { return pathOf(f, nullptr, nullptr, nullptr); }); \
                shared_ptr<IDOMPathGeometry> geometry = made(kNoGeometry, [&] {                                  \
                    return createInstance<IDOMPathGeometry>(f, DOMClassID::CDOMPathGeometry);                    \
                });                                                                                              \
                const double x1 = q[i], y1 = q[i + 1], x2 = q[i + 2], y2 = q[i + 3], x3 = q[i + 4], y3 = q[i + 5], \
                             x4 = q[i + 6], y4 = q[i + 7];                                                       \
                const double h = std::hypot(x3 - x1, y3 - y1), dx = (x3 - x1) / 16, dy = (y3 - y1) / 16;         \
                (void)x2, (void)y2, (void)x4, (void)y4;                                                          \
                path->setStrokeThickness(h / 16);                                                                \
                PointTmpl<double> line[2];                                                                       \
                Through;                                                                                         \
                if (shared_ptr<IDOMPathFigure> figure = polyLineFigure(f, line, 2)) geometry->appendFigure(figure); \
                path->setGeometry(geometry);                                                                     \
                path->setStroke(brushOf(f, m_data.color ? m_data.color : rgbColor(f, 1, 0, 0, 1)));              \
                path->setCompleted();                                                                            \
                group->appendChild(path);                                                                        \
            }                                                                                                    \
            return installAppearance("", group, r.width, r.height, false);                                       \
        } catch (const CGenerationFailure& failure) {                                                            \
            warnOf(kName, failure);                                                                              \
            return false;                                                                                        \
        }                                                                                                        \
    }

// Coordinates are made relative to the rectangle's corner. The highlight joins the points as 1, 2,
// 4, 3, because 3 and 4 run the same way as 1 and 2 and the stored order would cross itself. It
// fills with a clone of the colour, whose alpha moves to the group, so the annotation's colour is
// unchanged. Take the points (0,0), (10,0), (0,16), (10,16) in a rectangle at the origin: the
// height is 16 and the stroke 1 thick. The underline runs from (0,15) to (10,15), the strike-out
// from (0,9) to (10,9).
KPL_TEXT_MARKUP_CLASS(Highlight, eDOMAnnotHighlight, KPL_HIGHLIGHT_GENERATOR)
KPL_TEXT_MARKUP_CLASS(Underline, eDOMAnnotUnderline,
                      KPL_LINE_GENERATOR(Underline, (line[0] = {x3 - r.x - dx, y3 - r.y - dy},
                                                     line[1] = {x4 - r.x - dx, y4 - r.y - dy})))
KPL_TEXT_MARKUP_CLASS(Squiggly, eDOMAnnotSquiggly, )
KPL_TEXT_MARKUP_CLASS(StrikeOut, eDOMAnnotStrikeOut,
                      KPL_LINE_GENERATOR(StrikeOut, (line[0] = {(x1 + x3) / 2 - r.x + dx, (y1 + y3) / 2 - r.y + dy},
                                                     line[1] = {(x2 + x4) / 2 - r.x + dx, (y2 + y4) / 2 - r.y + dy})))
#undef KPL_LINE_GENERATOR
#undef KPL_HIGHLIGHT_GENERATOR
#undef KPL_TEXT_MARKUP_CLASS

class CDOMAnnotationStamp : public CDOMAnnotationMarkup<IDOMAnnotationStamp> {
    KPL_ANNOTATION_CLASS(CDOMAnnotationStamp, eDOMAnnotStamp)
    std::string getIconName() const override { return m_data.iconName; }
    void setIconName(std::string_view s) override { assignNotify(m_data.iconName, s); }
};

class CDOMAnnotationCaret : public CDOMAnnotationMarkup<IDOMAnnotationCaret> {
    KPL_ANNOTATION_CLASS(CDOMAnnotationCaret, eDOMAnnotCaret)
    bool getRectDifferences(double* out) const override {
        if (!out) return false;
        const auto& r = m_data.rectDifferences;
        out[0] = r.left, out[1] = r.top, out[2] = r.right, out[3] = r.bottom;
        return true;
    }
    int32_t getSymbol() const override { return m_data.symbol; }
};

class CDOMAnnotationInk : public CDOMAnnotationMarkup<IDOMAnnotationInk> {
    KPL_ANNOTATION_CLASS(CDOMAnnotationInk, eDOMAnnotInk)
    shared_ptr<IDOMPathFigure> getInkList() const override { return m_data.inkList; }
    // Keeps a reference to the caller's figure, not a copy, so a change made later to the figure
    // itself sends no notification.
    void setInkList(const shared_ptr<IDOMPathFigure>& ink) override {
        m_data.inkList = ink;
        notifyChanged();
    }
    DOMAnnotationBorderEffect getBorderEffect() const override { return m_data.borderEffect; }
    void setBorderEffect(const DOMAnnotationBorderEffect& e) override {
        m_data.borderEffect = e;
        notifyChanged();
    }
};

// A redaction takes its quadrilaterals and colour from the record only; this class adds no setters
// for them, so initKind is where they are checked.
class CDOMAnnotationRedaction : public CDOMAnnotationMarkup<IDOMAnnotationRedaction> {
    KPL_ANNOTATION_CLASS(CDOMAnnotationRedaction, eDOMAnnotRedaction)
    uint32_t getQuadPointCount() const override { return uint32_t(m_data.quadPoints.size() / 8); }
    void getQuadPoints(double* out) const override {
        if (out) std::copy(m_data.quadPoints.begin(), m_data.quadPoints.end(), out);
    }
    shared_ptr<IDOMColor> getInteriorColor() const override { return m_data.interiorColor; }

protected:
    bool initKind(const Data& d) override {
        // No interior colour is accepted, but one that is given must be in device RGB; a colour
        // without a space or in any other space fails the init.
        if (d.interiorColor) {
            shared_ptr<IDOMColorSpace> space = d.interiorColor->getColorSpace();
            if (!space || space->getColorSpaceType() != eDOMColorSpaceDeviceRGB) return false;
        }
        if (!wholeGroups(d.quadPoints, 8)) return false;
        m_data = d;
        return true;
    }
};

// Holds a markup annotation whose subtype has no class of its own. The name is kept as text in the
// record, because the type number has no entry in the subtype table.
class CDOMAnnotationMarkupUnsupported : public CDOMAnnotationMarkup<IDOMAnnotationMarkupUnsupported> {
    KPL_ANNOTATION_CLASS(CDOMAnnotationMarkupUnsupported, eDOMAnnotMarkupUnsupported)
    std::string getSubtypeName() const override { return m_data.subtypeName; }
};

class CDOMAnnotationLink : public CDOMAnnotationPlain<IDOMAnnotationLink> {
    KPL_ANNOTATION_CLASS(CDOMAnnotationLink, eDOMAnnotLink)
    shared_ptr<IDOMTarget> getTarget() const override { return m_data.target; }
    void setTarget(const shared_ptr<IDOMTarget>& t) override {
        m_data.target = t;
        notifyChanged();
    }
    int32_t getHighlightMode() const override { return m_data.highlightMode; }
    void setHighlightMode(int32_t mode) override {
        m_data.highlightMode = mode;
        notifyChanged();
    }
    uint32_t getQuadPointCount() const override { return uint32_t(m_data.quadPoints.size() / 8); }
    // Writes every stored value, so the buffer must hold eight doubles for each quadrilateral
    // counted by getQuadPointCount.
    void getQuadPoints(double* out) const override {
        if (out) std::copy(m_data.quadPoints.begin(), m_data.quadPoints.end(), out);
    }
    bool setQuadPoints(uint32_t count, const double* values) override {
        if (!setPoints(m_data.quadPoints, count, values, 8)) return false;
        notifyChanged();
        return true;
    }
    shared_ptr<IRCObject> getLinkAttachment() const override { return m_data.attachment; }
    // This object belongs to the link's record. forwardToAttachment works with the attachment kept
    // in the vault, which this setter does not change.
    void setLinkAttachment(const shared_ptr<IRCObject>& a) override {
        m_data.attachment = a;
        notifyChanged();
    }

protected:
    bool initMore(const CClassParams& record) override {
        // Type and array length are both tested before the assignment, so a refused record leaves
        // the link's own fields as they were.
        const Data* d = exactRecord<Data>(record);
        if (!d || !wholeGroups(d->quadPoints, 8)) return false;
        m_data = *d;
        return true;
    }
};

class CDOMAnnotationPopup : public CDOMAnnotationPlain<IDOMAnnotationPopup> {
    KPL_ANNOTATION_CLASS(CDOMAnnotationPopup, eDOMAnnotPopup)
    bool isOpen() const override { return m_data.open; }
    void setOpen(bool open) override {
        m_data.open = open;
        notifyChanged();
    }
    IDOMAnnotationMarkup* getParent() const override { return m_parent; }
    // Sends no notification, so the markup layer can attach the popup or let it go without
    // involving the manager.
    void setParent(IDOMAnnotationMarkup* parent) override { m_parent = parent; }
    // A popup is not listed itself: it reaches the manager through its parent.
    void notifyChanged() override {
        // Without a parent there is no way to a manager, and the change stays local. The manager
        // is the parent's, not the popup's own, so this also works for a popup that was never
        // given one; what is reported as changed is the popup itself.
        if (!m_parent) return;
        shared_ptr<IDOMPageAnnotationManager> manager = m_parent->getPageAnnotationManager();
        if (!manager) return;
        shared_ptr<IDOMAnnotation> self(this);
        manager->annotationChanged(this);
    }

private:
    // A plain pointer that does not keep the parent alive. The destructor of the markup layer
    // clears it when it still names that parent.
    IDOMAnnotationMarkup* m_parent = nullptr;
};

class CDOMAnnotationWidget : public CDOMAnnotationPlain<IDOMAnnotationWidget> {
    KPL_ANNOTATION_CLASS(CDOMAnnotationWidget, eDOMAnnotWidget)
    shared_ptr<IDOMTarget> getAction() const override { return m_data.action; }
    void setAction(const shared_ptr<IDOMTarget>& a) override {
        m_data.action = a;
        notifyChanged();
    }
    int32_t getHighlightMode() const override { return m_data.highlightMode; }
    void setHighlightMode(int32_t mode) override {
        m_data.highlightMode = mode;
        notifyChanged();
    }
    // An index past the last trigger gives null, the same answer as a trigger without an action;
    // setTriggerAction tells the two apart by returning false for a bad index.
    shared_ptr<IDOMTarget> getTriggerAction(uint32_t index) const override {
        return index < kDOMWidgetTriggerCount ? m_data.triggers[index] : nullptr;
    }
    // False leaves the triggers unchanged and sends no notification. A null action is stored like
    // any other and so clears the trigger.
    bool setTriggerAction(uint32_t index, const shared_ptr<IDOMTarget>& a) override {
        if (index >= kDOMWidgetTriggerCount) return false;
        m_data.triggers[index] = a;
        notifyChanged();
        return true;
    }
    shared_ptr<IDOMAnnotationWidgetAppearanceCharacteristics> getAppearanceCharacteristics() const override {
        return m_data.appearanceCharacteristics;
    }
    void setAppearanceCharacteristics(const shared_ptr<IDOMAnnotationWidgetAppearanceCharacteristics>& mk) override {
        m_data.appearanceCharacteristics = mk;
        notifyChanged();
    }
};

class CDOMAnnotationSound : public CDOMAnnotationPlain<IDOMAnnotationSound> {
    KPL_ANNOTATION_CLASS(CDOMAnnotationSound, eDOMAnnotSound)
    std::u16string getIconName() const override { return m_data.iconName; }
    void setIconName(std::u16string_view s) override { assignNotify(m_data.iconName, s); }
    int32_t getEncoding() const override { return m_data.encoding; }
    // Encoding, sampling rate, channels and bits per sample are stored without a notification,
    // while setSound sends one. Setting these first and the stream last lets the manager see a
    // consistent sound.
    void setEncoding(int32_t v) override { m_data.encoding = v; }
    int32_t getSamplingRate() const override { return m_data.samplingRate; }
    void setSamplingRate(int32_t v) override { m_data.samplingRate = v; }
    int32_t getChannels() const override { return m_data.channels; }
    void setChannels(int32_t v) override { m_data.channels = v; }
    int32_t getBitsPerSample() const override { return m_data.bitsPerSample; }
    void setBitsPerSample(int32_t v) override { m_data.bitsPerSample = v; }
    shared_ptr<IInputStream> getSound() const override { return m_data.sound; }
    void setSound(const shared_ptr<IInputStream>& s) override {
        m_data.sound = s;
        notifyChanged();
    }
};

class CDOMAnnotationFileAttachment : public CDOMAnnotationPlain<IDOMAnnotationFileAttachment> {
    KPL_ANNOTATION_CLASS(CDOMAnnotationFileAttachment, eDOMAnnotFileAttachment)
    std::u16string getIconName() const override { return m_data.iconName; }
    void setIconName(std::u16string_view s) override { assignNotify(m_data.iconName, s); }
    shared_ptr<IFileSpec> getFileSpec() const override { return m_data.fileSpec; }
    void setFileSpec(const shared_ptr<IFileSpec>& f) override {
        m_data.fileSpec = f;
        notifyChanged();
    }
};

// Movie and rich media annotations both carry one file specification; they differ only in class id
// and type number.
template <class I>
class CDOMAnnotationMediaKind : public CDOMAnnotationPlain<I> {
public:
    shared_ptr<IFileSpec> getMedia() const override { return this->m_data.media; }
    void setMedia(const shared_ptr<IFileSpec>& f) override {
        this->m_data.media = f;
        this->notifyChanged();
    }
};
class CDOMAnnotationMovie : public CDOMAnnotationMediaKind<IDOMAnnotationMovie> {
    KPL_ANNOTATION_CLASS(CDOMAnnotationMovie, eDOMAnnotMovie)
};
class CDOMAnnotationRichMedia : public CDOMAnnotationMediaKind<IDOMAnnotationRichMedia> {
    KPL_ANNOTATION_CLASS(CDOMAnnotationRichMedia, eDOMAnnotRichMedia)
};

class CDOMAnnotationPrinterMark : public CDOMAnnotationPlain<IDOMAnnotationPrinterMark> {
    KPL_ANNOTATION_CLASS(CDOMAnnotationPrinterMark, eDOMAnnotPrinterMark)
    std::u16string getMarkName() const override { return m_data.markName; }
    void setMarkName(std::u16string_view s) override { assignNotify(m_data.markName, s); }
};

class CDOMAnnotationTrapNet : public CDOMAnnotationPlain<IDOMAnnotationTrapNet> {
    KPL_ANNOTATION_CLASS(CDOMAnnotationTrapNet, eDOMAnnotTrapNet)
};

class CDOMAnnotationWatermark : public CDOMAnnotationPlain<IDOMAnnotationWatermark> {
    KPL_ANNOTATION_CLASS(CDOMAnnotationWatermark, eDOMAnnotWatermark)
    bool isFixedPrint() const override { return m_data.fixedPrint; }
    void setFixedPrint(bool fixed) override {
        m_data.fixedPrint = fixed;
        notifyChanged();
    }
    const std::array<double, 6>& getFixedPrintMatrix() const override { return m_data.fixedPrintMatrix; }
    // Reads exactly six values, so the caller must supply that many. A null pointer is ignored
    // without an error: the matrix stays and no notification goes out.
    void setFixedPrintMatrix(const double* six) override {
        if (!six) return;
        std::copy(six, six + 6, m_data.fixedPrintMatrix.begin());
        notifyChanged();
    }
    double getHorizontalTranslation() const override { return m_data.horizontalTranslation; }
    void setHorizontalTranslation(double v) override {
        m_data.horizontalTranslation = v;
        notifyChanged();
    }
    double getVerticalTranslation() const override { return m_data.verticalTranslation; }
    void setVerticalTranslation(double v) override {
        m_data.verticalTranslation = v;
        notifyChanged();
    }
};

// The counterpart of CDOMAnnotationMarkupUnsupported for subtypes that are not markup; here too
// the subtype name lives in the record.
class CDOMAnnotationUnsupported : public CDOMAnnotationPlain<IDOMAnnotationUnsupported> {
    KPL_ANNOTATION_CLASS(CDOMAnnotationUnsupported, eDOMAnnotUnsupported)
    std::string getSubtypeName() const override { return m_data.subtypeName; }
};

#undef KPL_ANNOTATION_CLASS

namespace {

// The class of each type; null for Screen and 3D.
const CClassID* classOfType(int32_t type) {
    // Indexed by type in the same order as the subtype names, with the two unsupported kinds added
    // at 27 and 28. The nulls at 21 and 25 hold the places of Screen and 3D; without them every
    // later type would get its neighbour's class.
    static const CClassID* const ids[] = {
        &DOMClassID::CDOMAnnotationText,        &DOMClassID::CDOMAnnotationLink,
        &DOMClassID::CDOMAnnotationFreeText,    &DOMClassID::CDOMAnnotationLine,
        &DOMClassID::CDOMAnnotationSquare,      &DOMClassID::CDOMAnnotationCircle,
        &DOMClassID::CDOMAnnotationPolygon,     &DOMClassID::CDOMAnnotationPolyLine,
        &DOMClassID::CDOMAnnotationHighlight,   &DOMClassID::CDOMAnnotationUnderline,
        &DOMClassID::CDOMAnnotationSquiggly,    &DOMClassID::CDOMAnnotationStrikeOut,
        &DOMClassID::CDOMAnnotationStamp,       &DOMClassID::CDOMAnnotationCaret,
        &DOMClassID::CDOMAnnotationInk,         &DOMClassID::CDOMAnnotationPopup,
        &DOMClassID::CDOMAnnotationFileAttachment, &DOMClassID::CDOMAnnotationRichMedia,
        &DOMClassID::CDOMAnnotationSound,       &DOMClassID::CDOMAnnotationMovie,
        &DOMClassID::CDOMAnnotationWidget,      nullptr,
        &DOMClassID::CDOMAnnotationPrinterMark, &DOMClassID::CDOMAnnotationTrapNet,
        &DOMClassID::CDOMAnnotationWatermark,   nullptr,
        &DOMClassID::CDOMAnnotationRedaction,   &DOMClassID::CDOMAnnotationMarkupUnsupported,
        &DOMClassID::CDOMAnnotationUnsupported,
    };
    // The range is tested before the lookup, so -1 from annotationTypeOfSubtype gives null and
    // does not index before the table.
    return type >= 0 && type < int32_t(std::size(ids)) ? ids[type] : nullptr;
}

}  // namespace

// Null for a type without a class, so Screen and 3D have a subtype name but cannot be made here.
// For the others, the factory needs the classes that registerDOMAnnotationKinds adds. The record
// has to be the one of the requested kind, since init refuses every other type.
shared_ptr<IDOMAnnotation> IDOMAnnotation::create(IKPLClassFactory* factory, int32_t type, const Data* data) {
    const CClassID* id = classOfType(type);
    if (!id) return nullptr;
    return createInstance<IDOMAnnotation>(factory, *id, data);
}

void registerDOMAnnotationKinds(IKPLClassFactory* factory) {
    struct Entry {
        // A reference is enough because classID() returns a reference to a lasting id object, not
        // a temporary.
        const CClassID& id;
        KPLCreatorFn creator;
    };
    // Covers the same kinds as the non-null entries of classOfType. A new kind belongs in both
    // lists: here so that the factory can build it, there so that its type number leads to it.
    const Entry entries[] = {
        {CDOMAnnotationText::classID(), &CDOMAnnotationText::createObject},
        {CDOMAnnotationLink::classID(), &CDOMAnnotationLink::createObject},
        {CDOMAnnotationFreeText::classID(), &CDOMAnnotationFreeText::createObject},
        {CDOMAnnotationLine::classID(), &CDOMAnnotationLine::createObject},
        {CDOMAnnotationSquare::classID(), &CDOMAnnotationSquare::createObject},
        {CDOMAnnotationCircle::classID(), &CDOMAnnotationCircle::createObject},
        {CDOMAnnotationPolygon::classID(), &CDOMAnnotationPolygon::createObject},
        {CDOMAnnotationPolyLine::classID(), &CDOMAnnotationPolyLine::createObject},
        {CDOMAnnotationHighlight::classID(), &CDOMAnnotationHighlight::createObject},
        {CDOMAnnotationUnderline::classID(), &CDOMAnnotationUnderline::createObject},
        {CDOMAnnotationSquiggly::classID(), &CDOMAnnotationSquiggly::createObject},
        {CDOMAnnotationStrikeOut::classID(), &CDOMAnnotationStrikeOut::createObject},
        {CDOMAnnotationStamp::classID(), &CDOMAnnotationStamp::createObject},
        {CDOMAnnotationCaret::classID(), &CDOMAnnotationCaret::createObject},
        {CDOMAnnotationInk::classID(), &CDOMAnnotationInk::createObject},
        {CDOMAnnotationPopup::classID(), &CDOMAnnotationPopup::createObject},
        {CDOMAnnotationFileAttachment::classID(), &CDOMAnnotationFileAttachment::createObject},
        {CDOMAnnotationRichMedia::classID(), &CDOMAnnotationRichMedia::createObject},
        {CDOMAnnotationSound::classID(), &CDOMAnnotationSound::createObject},
        {CDOMAnnotationMovie::classID(), &CDOMAnnotationMovie::createObject},
        {CDOMAnnotationWidget::classID(), &CDOMAnnotationWidget::createObject},
        {CDOMAnnotationPrinterMark::classID(), &CDOMAnnotationPrinterMark::createObject},
        {CDOMAnnotationTrapNet::classID(), &CDOMAnnotationTrapNet::createObject},
        {CDOMAnnotationWatermark::classID(), &CDOMAnnotationWatermark::createObject},
        {CDOMAnnotationRedaction::classID(), &CDOMAnnotationRedaction::createObject},
        {CDOMAnnotationMarkupUnsupported::classID(), &CDOMAnnotationMarkupUnsupported::createObject},
        {CDOMAnnotationUnsupported::classID(), &CDOMAnnotationUnsupported::createObject},
    };
    for (const Entry& e : entries) factory->registerClass(e.id, e.creator);
}

}  // namespace KPL
