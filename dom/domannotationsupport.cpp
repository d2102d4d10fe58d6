// What annotations hang on: appearance nodes and their manager, borders,
// widget appearance characteristics, the page annotation manager and the
// link targets and actions.
#include <algorithm>
#include <vector>

#include "domannotation.h"
#include "dombounds.h"
#include "domclassids.h"
#include "domcopy.h"
#include "domnodesingle.h"
#include "dompagemanagers.h"
#include "domtarget.h"
#include "pdfmetadatastorage.h"

namespace KPL {

namespace {

// Dash and quad arrays taken from callers: a count this large is a mistake.
constexpr uint32_t kMaxValues = 1u << 24;

// One appearance: a form plus the number and generation of the PDF object that holds it. The form
// may be absent at first, since getForm builds it on demand, and bounds come from the children
// alone.
class CDOMAnnotationAppearance : public IDOMAnnotationAppearance, public CChildrenOnlyBounds {
public:
    static const CClassID& classID() { return DOMClassID::CDOMAnnotationAppearance; }
    static shared_ptr<IKPLObject> createObject(const CClassParams*, IKPLClassFactory* factory) {
        shared_ptr<IKPLObject> node = makeDOMNode<CDOMAnnotationAppearance>();
        // The factory is stored because getForm needs it later to build a missing form. An
        // appearance without a factory and without a form keeps returning null from getForm.
        if (auto* a = dynamic_cast<IDOMAnnotationAppearance*>(node.get())) a->setFactory(factory);
        return node;
    }

    CClassID getClassID() const override { return classID(); }
    int32_t getNodeType() const override { return eDOMAnnotationAppearanceNode; }
    RectTmpl<double> getBounds(bool, bool) const override { return getChildrenBounds(this); }
    // The other fields are kept even when no form comes with the record.
    bool init(const CClassParams& record) override {
        // A record of another type is refused before anything is stored, so the current data stays
        // as it was.
        const auto* d = dynamic_cast<const Data*>(&record);
        if (!d) return false;
        m_data = *d;
        // The result reports whether a form came with the record, not whether the record was
        // stored. For a record with object number 12 and no form, getObjectNumber gives 12
        // afterwards although init returned false.
        return bool(m_data.form);
    }
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        if (!makeCopyObject(out, factory, classID())) return false;
        // The copy goes through init, so its result follows the same rule: with no form in m_data
        // the copy receives the other fields and clone returns false. The form pointer is copied
        // with the record, so both appearances refer to the same form.
        return out->init(m_data);
    }

    shared_ptr<IDOMForm> getForm() override {
        // The new form is kept in m_data, so later calls return the same object and edits made
        // through it are not lost. This is why the getter is not const.
        if (!m_data.form && m_factory) m_data.form = createInstance<IDOMForm>(m_factory, DOMClassID::CDOMForm);
        return m_data.form;
    }
    int32_t getObjectNumber() const override { return m_data.objectNumber; }
    int32_t getGeneration() const override { return m_data.generation; }
    void setObjectReference(int32_t objectNumber, int32_t generation) override {
        m_data.objectNumber = objectNumber;
        m_data.generation = generation;
    }
    // Comes only from the record given to init; setObjectReference changes the two numbers and
    // leaves this pointer alone.
    const TulnOrvo::IPDFObject* getPdfObject() const override { return m_data.pdfObject; }
    void setFactory(IKPLClassFactory* factory) override { m_factory = factory; }
    IKPLClassFactory* getFactory() const override { return m_factory; }

private:
    // A plain pointer that this class never releases; it has to stay valid for as long as getForm
    // may still need to create a form.
    IKPLClassFactory* m_factory = nullptr;
    Data m_data;
};

// Keeps three separate lists of state appearances, indexed by type 0 to 2. Adding needs an owner
// annotation, because the PDF storage is reached through the owner's page manager; reading,
// clearing and removing work without one.
class CDOMAnnotationAppearanceManager : public IDOMAnnotationAppearanceManager {
    using States = CKPLCollectionSinge<DOMAnnotationStateAppearance>;

public:
    static const CClassID& classID() { return DOMClassID::CDOMAnnotationAppearanceManager; }
    static shared_ptr<IKPLObject> createObject(const CClassParams*, IKPLClassFactory*) {
        return makeObject<CDOMAnnotationAppearanceManager>();
    }
    CDOMAnnotationAppearanceManager() {
        // All three lists exist from construction on, so the methods check only the type and never
        // the list pointer.
        for (auto& s : m_states) s = States::create();
    }

    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }

    shared_ptr<Enumerator> getAppearances(uint32_t type) const override {
        // A type of 3 or more gives a null enumerator, not an empty one, so callers must test the
        // result before walking it.
        return type < 3 ? m_states[type]->getEnumerator() : nullptr;
    }
    uint32_t getAppearanceCount(uint32_t type) const override {
        return type < 3 ? uint32_t(m_states[type]->getCount()) : 0;
    }
    void clearAppearances(uint32_t type) override {
        if (type < 3) m_states[type]->clear();
    }
    bool addAppearance(uint32_t type, const DOMAnnotationStateAppearance& state) override;
    // Drops the first entry whose appearance is the same object and whose state is equal. An
    // appearance with equal content but another address does not match, and a second identical
    // entry stays listed.
    bool removeAppearance(uint32_t type, const DOMAnnotationStateAppearance& state) override {
        if (type >= 3) return false;
        // The enumerator also serves as the position: when the loop stops on a match, remove takes
        // out the entry it handed out last.
        shared_ptr<Enumerator> e = m_states[type]->getEnumerator();
        DOMAnnotationStateAppearance s;
        while (e->next(&s))
            if (s.appearance.get() == state.appearance.get() && s.state == state.state)
                return m_states[type]->remove(e.get());
        return false;
    }
    // Must be set before addAppearance, which refuses to work while the owner is null.
    void setOwner(IDOMAnnotation* owner) override { m_owner = owner; }
    IDOMAnnotation* getOwner() const override { return m_owner; }

private:
    shared_ptr<States> m_states[3];
    // Not owned: a plain pointer back to the annotation, cleared only by another setOwner call.
    IDOMAnnotation* m_owner = nullptr;
};

// Border settings held in one record, with the dash pattern as a vector. The dash count is bounded
// on both ways in, init and setDashArray; the other values are stored unchecked.
class CDOMAnnotationBorder : public IDOMAnnotationBorder {
public:
    static const CClassID& classID() { return DOMClassID::CDOMAnnotationBorder; }
    static shared_ptr<IKPLObject> createObject(const CClassParams*, IKPLClassFactory*) {
        return makeObject<CDOMAnnotationBorder>();
    }
    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams& record) override {
        const auto* d = dynamic_cast<const Data*>(&record);
        // Checked before the assignment, so a refused record leaves the border unchanged. The
        // limit itself passes: 16777216 dashes are accepted, 16777217 are not.
        if (!d || d->dashes.size() > kMaxValues) return false;
        m_data = *d;
        return true;
    }
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        return makeCopyObject(out, factory, classID()) && out->init(m_data);
    }

    double getHorizontalCornerRadius() const override { return m_data.horizontalCornerRadius; }
    void setHorizontalCornerRadius(double r) override { m_data.horizontalCornerRadius = r; }
    double getVerticalCornerRadius() const override { return m_data.verticalCornerRadius; }
    void setVerticalCornerRadius(double r) override { m_data.verticalCornerRadius = r; }
    double getWidth() const override { return m_data.width; }
    void setWidth(double w) override { m_data.width = w; }
    int32_t getStyle() const override { return m_data.style; }
    void setStyle(int32_t style) override { m_data.style = style; }
    uint32_t getDashCount() const override { return uint32_t(m_data.dashes.size()); }
    // The caller's buffer must have room for getDashCount() doubles, as no size is passed in. A
    // null buffer is ignored.
    void getDashArray(double* out) const override {
        if (out) std::copy(m_data.dashes.begin(), m_data.dashes.end(), out);
    }
    bool setDashArray(uint32_t count, const double* values) override {
        // A null pointer is accepted only together with count 0, which empties the pattern. With
        // count 3 and a null pointer the call fails and the old dashes stay.
        if ((count && !values) || count > kMaxValues) return false;
        m_data.dashes.assign(values, values + count);
        return true;
    }

private:
    Data m_data;
};

// Rotation, colours, three captions, three icons and the icon fit of a widget. Colours and icons
// are held as shared pointers, so an object set here is shared with the caller, and clone hands
// the same objects to the copy.
class CDOMAnnotationWidgetAppearanceCharacteristics : public IDOMAnnotationWidgetAppearanceCharacteristics {
public:
    static const CClassID& classID() { return DOMClassID::CDOMAnnotationWidgetAppearanceCharacteristics; }
    static shared_ptr<IKPLObject> createObject(const CClassParams*, IKPLClassFactory*) {
        return makeObject<CDOMAnnotationWidgetAppearanceCharacteristics>();
    }
    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams& record) override { return initFromRecord(m_data, record); }
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        return makeCopyObject(out, factory, classID()) && out->init(m_data);
    }

    int32_t getRotation() const override { return m_data.rotation; }
    void setRotation(int32_t r) override { m_data.rotation = r; }
    shared_ptr<IDOMColor> getBorderColor() const override { return m_data.borderColor; }
    void setBorderColor(const shared_ptr<IDOMColor>& c) override { m_data.borderColor = c; }
    shared_ptr<IDOMColor> getBackgroundColor() const override { return m_data.backgroundColor; }
    void setBackgroundColor(const shared_ptr<IDOMColor>& c) override { m_data.backgroundColor = c; }
    // An index past 2 reads as an empty caption, which looks the same as a caption that was never
    // set; setCaption is the one that reports a bad index.
    std::u16string getCaption(uint32_t index) const override { return index < 3 ? m_data.captions[index] : u""; }
    bool setCaption(uint32_t index, std::u16string_view text) override {
        if (index >= 3) return false;
        m_data.captions[index].assign(text);
        return true;
    }
    // Null stands both for an index past 2 and for a slot without an icon.
    shared_ptr<IRCObject> getIcon(uint32_t index) const override { return index < 3 ? m_data.icons[index] : nullptr; }
    bool setIcon(uint32_t index, const shared_ptr<IRCObject>& icon) override {
        if (index >= 3) return false;
        m_data.icons[index] = icon;
        return true;
    }
    DOMAnnotationIconFit getIconFit() const override { return m_data.iconFit; }
    void setIconFit(const DOMAnnotationIconFit& fit) override { m_data.iconFit = fit; }

private:
    Data m_data;
};

// Keeps the annotations of one page in list order and, when a storage is bound, mirrors changes
// into the PDF. Each listed annotation points back here through its vault, so its setters can
// report to annotationChanged and inReplyToChanged. Inserting sets that link, and removing,
// clearing or destroying the manager takes it away. Without a storage only the objects in memory
// change.
class CDOMPageAnnotationManager : public IDOMPageAnnotationManager {
    using Enum = IKPLCollectionEnum<shared_ptr<IDOMAnnotation>>;

public:
    static const CClassID& classID() { return DOMClassID::CDOMPageAnnotationManager; }
    static shared_ptr<IKPLObject> createObject(const CClassParams*, IKPLClassFactory*) {
        shared_ptr<CDOMPageAnnotationManager> m = makeObject<CDOMPageAnnotationManager>();
        // The list has to be in place before the manager is used: apart from releaseListed, the
        // methods use m_list without a null check.
        m->setAnnotationCollection(CKPLCollectionSinge<shared_ptr<IDOMAnnotation>>::create());
        return m;
    }
    // Annotations that outlive the manager tell nobody.
    ~CDOMPageAnnotationManager() override { releaseListed(); }

    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }

    shared_ptr<Enum> getAnnotations() const override { return m_list->getEnumerator(); }
    uint64_t getAnnotationCount() const override { return m_list->getCount(); }
    // The annotations off the list keep no link back to this manager.
    void clearAnnotations() override {
        // Must run before the list is emptied, because it finds the annotations to unlink by
        // walking that list. Only the list and the links are touched here; the storage is not
        // called.
        releaseListed();
        m_list->clear();
    }
    bool appendAnnotation(const shared_ptr<IDOMAnnotation>& annotation) override {
        // A null neighbour means no position is given, so insert receives a null enumerator.
        // addAnnotation takes the same path and behaves identically.
        return insertAnnotation(nullptr, annotation);
    }
    bool addAnnotation(const shared_ptr<IDOMAnnotation>& annotation) override {
        return insertAnnotation(nullptr, annotation);
    }
    bool insertAnnotation(const shared_ptr<IDOMAnnotation>& neighbour,
                          const shared_ptr<IDOMAnnotation>& annotation) override;
    // Breaks the reply link in the vault first and then in the PDF. With a storage bound, the
    // result tells whether the PDF entry was removed: an annotation without a PDF reference
    // returns false although its link in memory is already gone.
    bool clearInReplyTo(const shared_ptr<IDOMAnnotationMarkup>& annotation) override {
        CDOMAnnotationVault* vault = annotationVault(annotation.get());
        if (!vault) return false;
        vault->setVaultInReplyTo(nullptr);
        // Without a storage there is nothing more to write, so the change in memory counts as
        // success.
        if (!m_storage) return true;
        shared_ptr<TulnOrvo::IPDFReference> reference = vault->getPdfReference();
        return reference && m_storage->removeInReplyTo(reference);
    }
    // Detaches the direct replies to the annotation but leaves them on the page. True means at
    // least one reply was found, whatever clearInReplyTo returned for it.
    bool clearRepliesTo(const shared_ptr<IDOMAnnotation>& annotation) override {
        if (!annotation) return false;
        bool cleared = false;
        shared_ptr<Enum> e = m_list->getEnumerator();
        shared_ptr<IDOMAnnotation> a;
        // Walking the live list works here because clearInReplyTo changes vaults and storage but
        // not the list; removeRepliesTo has to collect first.
        while (e->next(&a)) {
            auto* markup = dynamic_cast<IDOMAnnotationMarkup*>(a.get());
            if (!markup) continue;
            shared_ptr<IDOMAnnotationMarkup> target = markup->getInReplyTo();
            // Replies are matched by object identity, with both sides taken as IDOMAnnotation
            // pointers.
            if (target && static_cast<IDOMAnnotation*>(target.get()) == annotation.get()) {
                clearInReplyTo(shared_ptr<IDOMAnnotationMarkup>(markup));
                cleared = true;
            }
        }
        return cleared;
    }
    bool removeAnnotation(const shared_ptr<IDOMAnnotation>& annotation) override;
    // Takes the direct replies off the page. If B replies to A and C replies to B, removing the
    // replies to A removes B; C stays listed, as removeAnnotation on a markup B only clears C's
    // link to it.
    bool removeRepliesTo(const shared_ptr<IDOMAnnotation>& annotation) override {
        if (!annotation) return false;
        // Collected first: removal edits the list being walked.
        std::vector<shared_ptr<IDOMAnnotation>> replies;
        shared_ptr<Enum> e = m_list->getEnumerator();
        shared_ptr<IDOMAnnotation> a;
        while (e->next(&a)) {
            auto* markup = dynamic_cast<IDOMAnnotationMarkup*>(a.get());
            shared_ptr<IDOMAnnotationMarkup> target = markup ? markup->getInReplyTo() : nullptr;
            if (target && static_cast<IDOMAnnotation*>(target.get()) == annotation.get()) replies.push_back(a);
        }
        int removed = 0;
        // Each success adds 1, and a failed removal does not stop the rest. With three replies and
        // one failure, removed is 2 and the method returns true.
        for (const shared_ptr<IDOMAnnotation>& reply : replies) removed += removeAnnotation(reply);
        return removed > 0;
    }
    // This reference goes with each create, move and remove request to the storage, exactly as it
    // was set, so it has to name the page before annotations are written there.
    void setPageReference(const shared_ptr<TulnOrvo::IPDFReference>& reference) override { m_page = reference; }
    shared_ptr<TulnOrvo::IPDFReference> getPageReference() const override { return m_page; }
    // Rewrites the dictionary of an annotation whose properties changed. With no storage bound the
    // change needs no writing and counts as done.
    bool annotationChanged(IDOMAnnotation* annotation) override {
        if (!annotation) return false;
        if (!m_storage) return true;
        CDOMAnnotationVault* vault = annotationVault(annotation);
        return vault && m_storage->updateAnnotationDictionary(annotation, vault->getPdfReference());
    }
    // Writes a reply link into the PDF, which takes a reference on both ends. A null target fails
    // once a storage is bound; a link is taken away through clearInReplyTo instead.
    bool inReplyToChanged(IDOMAnnotation* annotation, IDOMAnnotationMarkup* target, int32_t replyType) override {
        if (!annotation) return false;
        if (!m_storage) return true;
        CDOMAnnotationVault* vault = annotationVault(annotation);
        CDOMAnnotationVault* targetVault = target ? annotationVault(target) : nullptr;
        if (!vault || !targetVault || !vault->getPdfReference() || !targetVault->getPdfReference()) return false;
        return m_storage->writeInReplyTo(vault->getPdfReference(), targetVault->getPdfReference(), replyType);
    }
    void setAnnotationCollection(const shared_ptr<Collection>& collection) override {
        // Null is ignored, so a list once set is never replaced by nothing.
        if (collection) m_list = collection;
    }
    void setPdfStorage(CPDFMetadataStorage* storage) override { m_storage = storage; }
    CPDFMetadataStorage* getPdfStorage() const override { return m_storage; }

private:
    // Cuts the links of all listed annotations and leaves the list itself alone. The null check
    // matters for the destructor, which may run on a manager that was never given a collection.
    void releaseListed() {
        if (!m_list) return;
        shared_ptr<Enum> e = m_list->getEnumerator();
        shared_ptr<IDOMAnnotation> a;
        while (e->next(&a)) unlink(annotationVault(a.get()));
    }
    // Clears the back link of an annotation and of its popup.
    void unlink(CDOMAnnotationVault* vault) {
        if (!vault) return;
        // The link is cleared only if it still points here. An annotation since inserted into
        // another page's manager is owned by that one, and must go on reporting to it.
        if (vault->getOwningManager() == this) vault->setOwningManager(nullptr);
        if (CDOMAnnotationVault* popup = annotationVault(vault->getVaultPopup().get()))
            if (popup->getOwningManager() == this) popup->setOwningManager(nullptr);
    }

    // An enumerator that handed out the annotation last; null when it is not listed.
    shared_ptr<Enum> find(const IDOMAnnotation* annotation) const {
        // A linear walk from the start, so the cost grows with the number of annotations. The
        // enumerator returned is what insert and remove take as a position.
        shared_ptr<Enum> e = m_list->getEnumerator();
        shared_ptr<IDOMAnnotation> a;
        while (e->next(&a))
            if (a.get() == annotation) return e;
        return nullptr;
    }

    shared_ptr<Collection> m_list;
    // Not owned and possibly null; null means the page is edited in memory only.
    CPDFMetadataStorage* m_storage = nullptr;
    shared_ptr<TulnOrvo::IPDFReference> m_page;
};

// Adds an appearance that is sure to have a PDF object. One whose object number is already set,
// say 12, is appended directly; one with -1 first gets a new reference from the storage, and its
// form is written under it.
bool CDOMAnnotationAppearanceManager::addAppearance(uint32_t type, const DOMAnnotationStateAppearance& state) {
    if (type >= 3 || !state.appearance || !m_owner) return false;
    // getForm may create the form at this point, so an appearance that has a factory can pass even
    // if it arrived without one.
    shared_ptr<IDOMForm> form = state.appearance->getForm();
    if (!form) return false;
    if (state.appearance->getObjectNumber() != -1) return m_states[type]->append(state);
    // An appearance without a PDF object becomes one of the bound storage first.
    shared_ptr<IDOMPageAnnotationManager> manager = m_owner->getPageAnnotationManager();
    // The storage is reached from the owner annotation through its page manager. An owner that is
    // on no page, or a manager with no storage, ends in a null storage and the call fails.
    auto* own = dynamic_cast<CDOMPageAnnotationManager*>(manager.get());
    CPDFMetadataStorage* storage = own ? own->getPdfStorage() : nullptr;
    if (!storage) return false;
    shared_ptr<TulnOrvo::IPDFReference> reference = storage->newReference();
    if (!reference) return false;
    // The appearance is shared, so the caller's object takes on the new number and generation too.
    state.appearance->setObjectReference(reference->getObjectNumber(), reference->getGeneration());
    if (!storage->writeAppearanceForm(reference, form.get())) return false;
    return m_states[type]->append(state);
}

// The single path by which annotations enter the list. After the checks it has three outcomes:
// with no storage it only lists the annotation, with an existing PDF reference it moves the entry,
// and otherwise it creates a new dictionary. The tests on vault, rectangle and neighbour come
// before any change.
bool CDOMPageAnnotationManager::insertAnnotation(const shared_ptr<IDOMAnnotation>& neighbour,
                                                 const shared_ptr<IDOMAnnotation>& annotation) {
    CDOMAnnotationVault* vault = annotationVault(annotation.get());
    if (!vault) return false;
    const RectTmpl<double>& r = annotation->getRect();
    // Negative sizes are refused while zero is allowed: a width of 0 with a height of 5 passes, a
    // width of -1 does not.
    if (r.width < 0 || r.height < 0) return false;
    shared_ptr<Enum> at;
    shared_ptr<TulnOrvo::IPDFReference> neighbourReference;
    if (neighbour) {
        at = find(neighbour.get());
        // A neighbour that was given but is not in this list is an error; the annotation is not
        // quietly placed elsewhere.
        if (!at) return false;
        // The neighbour may have no PDF reference, and then the storage gets a null one while the
        // list position in at still applies.
        if (CDOMAnnotationVault* nv = annotationVault(neighbour.get())) neighbourReference = nv->getPdfReference();
    }
    // Remembered so that a failed dictionary creation can hand the annotation back to the manager
    // it had, which may be null.
    IDOMPageAnnotationManager* previous = vault->getOwningManager();
    vault->setOwningManager(this);
    if (!m_storage) return m_list->insert(annotation, at.get());

    shared_ptr<TulnOrvo::IPDFReference> reference = vault->getPdfReference();
    shared_ptr<IDOMAnnotationPopup> popup;
    // The popup is asked for only when hasPopup says there is one; otherwise popup stays null and
    // so does popupVault.
    if (auto* markup = dynamic_cast<IDOMAnnotationMarkup*>(annotation.get()); markup && markup->hasPopup())
        popup = markup->getPopup();
    CDOMAnnotationVault* popupVault = annotationVault(popup.get());
    // The annotation already has a PDF object, so its entry is moved and its reference kept. The
    // popup is a separate entry and is moved with it, next to the same neighbour.
    if (reference) {
        // A failed move leaves the annotation listed at its new place.
        m_storage->moveAnnotationEntry(m_page, reference, neighbourReference);
        if (popupVault && popupVault->getPdfReference())
            m_storage->moveAnnotationEntry(m_page, popupVault->getPdfReference(), neighbourReference);
        return m_list->insert(annotation, at.get());
    }
    shared_ptr<TulnOrvo::IPDFReference> made, madePopup;
    // The storage makes the annotation's dictionary, and the popup's if there is one, and returns
    // the references in made and madePopup. Success without a reference in made counts as failure,
    // because the annotation could not be found in the PDF again.
    if (!m_storage->createAnnotationDictionary(m_page, neighbourReference, annotation.get(), popup.get(), made,
                                               madePopup) ||
        !made) {
        vault->setOwningManager(previous);
        return false;
    }
    // Keeping the reference makes later calls update, move or remove this same object; without it
    // the next insert would create a second dictionary.
    vault->setPdfReference(made);
    if (popupVault && madePopup) {
        // The popup's reference is stored twice: on the parent, where removeAnnotation reads it to
        // drop the popup entry, and on the popup itself for its own updates.
        vault->setPopupPdfReference(madePopup);
        popupVault->setPdfReference(madePopup);
        popupVault->setOwningManager(this);
    }
    return m_list->insert(annotation, at.get());
}

// Undoes an insertion in the order replies, PDF entries, list, back links. An annotation without a
// PDF reference, or a manager without a storage, skips the PDF step and only leaves the list.
bool CDOMPageAnnotationManager::removeAnnotation(const shared_ptr<IDOMAnnotation>& annotation) {
    CDOMAnnotationVault* vault = annotationVault(annotation.get());
    if (!vault) return false;
    if (annotation->isMarkup()) clearRepliesTo(annotation);
    shared_ptr<Enum> at = find(annotation.get());
    if (!at) return false;
    shared_ptr<TulnOrvo::IPDFReference> reference = vault->getPdfReference();
    if (m_storage && reference) {
        // The popup has its own entry on the page, so it has to be removed separately from its
        // markup.
        if (annotation->isMarkup() && vault->getPopupPdfReference())
            m_storage->removeAnnotationEntry(m_page, vault->getPopupPdfReference());
        // If the storage refuses, the annotation stays in the list with its back link, so it can
        // still be edited and removed later.
        if (!m_storage->removeAnnotationEntry(m_page, reference)) return false;
    }
    if (!m_list->remove(at.get())) return false;
    // Off the page, its setters tell nobody.
    unlink(vault);
    return true;
}

// Targets.
class CDOMExternalTarget : public IDOMExternalTarget {
public:
    static const CClassID& classID() { return DOMClassID::CDOMExternalTarget; }
    static shared_ptr<IKPLObject> createObject(const CClassParams*, IKPLClassFactory*) {
        return makeObject<CDOMExternalTarget>();
    }
    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }
    int32_t getTargetType() const override { return eDOMTargetExternal; }
    std::string getAddress() const override { return m_address; }
    void setAddress(std::string_view address) override { m_address.assign(address); }
    int32_t getValue() const override { return m_value; }
    void setValue(int32_t value) override { m_value = value; }

private:
    std::string m_address;
    int32_t m_value = 0;
};

// Points at an object in memory by an untyped pointer. The target does not own it, so whoever sets
// it keeps it alive, and whoever reads it must know its real type.
class CDOMInternalTarget : public IDOMInternalTarget {
public:
    static const CClassID& classID() { return DOMClassID::CDOMInternalTarget; }
    static shared_ptr<IKPLObject> createObject(const CClassParams*, IKPLClassFactory*) {
        return makeObject<CDOMInternalTarget>();
    }
    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }
    int32_t getTargetType() const override { return eDOMTargetInternal; }
    void* getTarget() const override { return m_target; }
    void setTarget(void* target) override { m_target = target; }

private:
    void* m_target = nullptr;
};

// A page number alone, 0 until set. It is not checked against any document, so a reader has to
// test the range itself.
class CDOMPageTarget : public IDOMPageTarget {
public:
    static const CClassID& classID() { return DOMClassID::CDOMPageTarget; }
    static shared_ptr<IKPLObject> createObject(const CClassParams*, IKPLClassFactory*) {
        return makeObject<CDOMPageTarget>();
    }
    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }
    int32_t getTargetType() const override { return eDOMTargetPage; }
    uint32_t getPageNumber() const override { return m_page; }
    void setPageNumber(uint32_t page) override { m_page = page; }

private:
    uint32_t m_page = 0;
};

// A page with a fit kind, a zoom and four sides, each of which may be unset. Unlike the other
// targets here it supports clone.
class CDOMPageRectTarget : public IDOMPageRectTarget {
public:
    static const CClassID& classID() { return DOMClassID::CDOMPageRectTarget; }
    static shared_ptr<IKPLObject> createObject(const CClassParams*, IKPLClassFactory*) {
        return makeObject<CDOMPageRectTarget>();
    }
    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        if (!makeCopyObject(out, factory, classID())) return false;
        auto* copy = dynamic_cast<CDOMPageRectTarget*>(out.get());
        if (!copy) return false;
        // The fields are copied one by one because init accepts no record for this class. The cast
        // above makes sure the factory delivered this very class, whose private fields are then
        // reachable.
        copy->m_page = m_page, copy->m_fit = m_fit, copy->m_zoom = m_zoom;
        std::copy(std::begin(m_sides), std::end(m_sides), copy->m_sides);
        return true;
    }
    int32_t getTargetType() const override { return eDOMTargetPageRect; }
    uint64_t getPage() const override { return m_page; }
    void setPage(uint64_t page) override { m_page = page; }
    int32_t getFitKind() const override { return m_fit; }
    void setFitKind(int32_t kind) override { m_fit = kind; }
    double getZoom() const override { return m_zoom; }
    void setZoom(double zoom) override { m_zoom = zoom; }
    DOMOptionalValue getLeft() const override { return m_sides[0]; }
    void setLeft(const DOMOptionalValue& v) override { set(0, v); }
    DOMOptionalValue getTop() const override { return m_sides[1]; }
    void setTop(const DOMOptionalValue& v) override { set(1, v); }
    DOMOptionalValue getRight() const override { return m_sides[2]; }
    void setRight(const DOMOptionalValue& v) override { set(2, v); }
    DOMOptionalValue getBottom() const override { return m_sides[3]; }
    void setBottom(const DOMOptionalValue& v) override { set(3, v); }

private:
    // Unsetting a side keeps its last number. After a value of 40 and then an unset one, the side
    // reads as unset with 40 still in value, so readers must look at unset first.
    void set(int i, const DOMOptionalValue& v) {
        m_sides[i].unset = v.unset;
        if (!v.unset) m_sides[i].value = v.value;
    }
    uint64_t m_page = 0;
    int32_t m_fit = 0;
    double m_zoom = 0;
    // In the order left, top, right, bottom; the getters and setters rely on these positions.
    DOMOptionalValue m_sides[4];
};

// A file, three further texts and a new window flag, held only as data: nothing here starts
// anything.
class CDOMActionLaunch : public IDOMActionLaunch {
public:
    static const CClassID& classID() { return DOMClassID::CDOMActionLaunch; }
    static shared_ptr<IKPLObject> createObject(const CClassParams*, IKPLClassFactory*) {
        return makeObject<CDOMActionLaunch>();
    }
    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }
    int32_t getTargetType() const override { return eDOMActionLaunch; }
    std::u16string getFile() const override { return m_texts[0]; }
    void setFile(std::u16string_view s) override { m_texts[0].assign(s); }
    std::u16string getLaunchText1() const override { return m_texts[1]; }
    void setLaunchText1(std::u16string_view s) override { m_texts[1].assign(s); }
    std::u16string getLaunchText2() const override { return m_texts[2]; }
    void setLaunchText2(std::u16string_view s) override { m_texts[2].assign(s); }
    std::u16string getLaunchText3() const override { return m_texts[3]; }
    void setLaunchText3(std::u16string_view s) override { m_texts[3].assign(s); }
    bool getNewWindow() const override { return m_newWindow; }
    void setNewWindow(bool newWindow) override { m_newWindow = newWindow; }

private:
    // Slot 0 is the file and slots 1 to 3 are the launch texts of the same number.
    std::u16string m_texts[4];
    bool m_newWindow = false;
};

// An ordered list of targets that is itself a target, so one array can be an entry of another.
// Code that walks the actions should be ready for such nesting.
class CDOMActionArray : public IDOMActionArray {
    using Actions = CKPLCollectionSinge<shared_ptr<IDOMTarget>>;

public:
    static const CClassID& classID() { return DOMClassID::CDOMActionArray; }
    static shared_ptr<IKPLObject> createObject(const CClassParams*, IKPLClassFactory*) {
        return makeObject<CDOMActionArray>();
    }
    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }
    int32_t getTargetType() const override { return eDOMActionArray; }
    shared_ptr<IKPLCollectionEnum<shared_ptr<IDOMTarget>>> getActions() const override {
        return m_actions->getEnumerator();
    }
    uint64_t getActionCount() const override { return m_actions->getCount(); }
    void clearActions() override { m_actions->clear(); }
    bool appendAction(const shared_ptr<IDOMTarget>& action) override { return m_actions->append(action); }

private:
    // Created together with the object, which is why the methods use it without a null check.
    shared_ptr<Actions> m_actions = Actions::create();
};

}  // namespace

// Declared outside the unnamed namespace so that it has external linkage and the call below can
// link to its definition.
void registerDOMAnnotationKinds(IKPLClassFactory* factory);

// Makes the annotation support classes known to the factory, which then creates them by class ID.
// Each ID must be paired with createObject of the same class, or a request for one kind would
// yield another. A null factory is ignored.
void registerDOMAnnotationClasses(IKPLClassFactory* factory) {
    if (!factory) return;
    registerDOMAnnotationKinds(factory);
    factory->registerClass(CDOMAnnotationAppearance::classID(), &CDOMAnnotationAppearance::createObject);
    factory->registerClass(CDOMAnnotationAppearanceManager::classID(), &CDOMAnnotationAppearanceManager::createObject);
    factory->registerClass(CDOMAnnotationBorder::classID(), &CDOMAnnotationBorder::createObject);
    factory->registerClass(CDOMAnnotationWidgetAppearanceCharacteristics::classID(),
                           &CDOMAnnotationWidgetAppearanceCharacteristics::createObject);
    factory->registerClass(CDOMPageAnnotationManager::classID(), &CDOMPageAnnotationManager::createObject);
}

// Does the same for targets and actions, separately from the annotation classes, so a factory that
// needs both must be passed to both functions.
void registerDOMTargetClasses(IKPLClassFactory* factory) {
    if (!factory) return;
    factory->registerClass(CDOMExternalTarget::classID(), &CDOMExternalTarget::createObject);
    factory->registerClass(CDOMInternalTarget::classID(), &CDOMInternalTarget::createObject);
    factory->registerClass(CDOMPageTarget::classID(), &CDOMPageTarget::createObject);
    factory->registerClass(CDOMPageRectTarget::classID(), &CDOMPageRectTarget::createObject);
    factory->registerClass(CDOMActionLaunch::classID(), &CDOMActionLaunch::createObject);
    factory->registerClass(CDOMActionArray::classID(), &CDOMActionArray::createObject);
}

}  // namespace KPL
