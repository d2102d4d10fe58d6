// The interactive form over generated stores: loading the field tree (cycles
// cut, duplicates, widgets and fields told apart by the field stores),
// writing Fields and Kids back, inherited attributes up the chain, the field
// and widget entries with their edge cases, setters that compare before
// writing, appearance characteristics and XFA packets.
#include <functional>
#include <vector>

#include "domclassids.h"
#include "domcolorspace.h"
#include "formsimpl.h"
#include "kpltempstore.h"
#include "interactivesupport.h"
#include "kplstream.h"

namespace interactivetest {
namespace {

using namespace TulnOrvo;

// Both storeAt and far use this number, so a far reference made here names the same document as
// the stores and can be matched to them by object number alone.
constexpr uint64_t kDoc = 7;
// The page is 792 high and 612 wide. The height matters when a widget is written, because the top
// of a rectangle is counted down from 792.
const PDFRect kLetter{0, 0, 792, 612};

using Store = KPL::shared_ptr<CObjectStore>;

// A store whose root is the dictionary under (number 0) of the document.
Store storeAt(int32_t number, const Dict& d) {
    // The dictionary is handed over, not copied by this helper. The number is reserved for the
    // root first, and setRoot then stores the dictionary under that same reference.
    auto store = KPL::makeObject<CObjectStore>(factory(), kDoc);
    KPL::shared_ptr<IPDFReference> r = IPDFReference::create(PDFReferenceId{number, 0});
    store->reserveReference(r);
    store->setRoot(d, r);
    return store;
}

// Source and target document are both kDoc. Whether the reference ends up as a field or a widget
// is not visible here: it depends on whether the tree holds a field store with this number.
Obj far(int32_t number) { return IPDFFarReference::create(PDFFarReferenceId{kDoc, kDoc, number, 0}); }

// Builds a widget that no form has loaded. The form's lookups still find it, because they go by
// its reference: widgetAt(20) stands for whichever widget the tree lists as object 20. With
// storeOut the caller gets the store behind it and can look at the raw dictionary after a setter.
KPL::shared_ptr<IWidgetAnnotation> widgetAt(int32_t number, std::initializer_list<std::pair<const char*, Obj>> more = {},
                                            Store* storeOut = nullptr) {
    Dict d = D(more);
    // Subtype is put last and so replaces one from the caller, while a Rect from the caller is
    // kept.
    d->put("Subtype", N("Widget"));
    if (!d->get("Rect")) d->put("Rect", A({I(72), I(648), I(216), I(720)}));
    Store s = storeAt(number, d);
    if (storeOut) *storeOut = s;
    auto catalog = KPL::createInstance<KPL::IDOMCatalog>(factory(), KPL::DOMClassID::CDOMCatalog);
    auto a = IAnnotation::createFromStore(root(), catalog, s, kLetter, 1);
    auto w = KPL::dynamicCast<IWidgetAnnotation>(a);
    // A failed expectation does not stop the helper, so after a wrong annotation type the caller
    // gets null.
    EXPECT_TRUE(w) << "a Widget is made as a widget annotation";
    return w;
}

// The input of one form. A reference in Fields or Kids whose number has a store in fields loads as
// a field; other far references load as widgets, and need no store of their own. Fill form and
// fields before calling make.
struct Tree {
    Store form;
    FieldStores fields;
    KPL::shared_ptr<IForm> make() { return IForm::create(root(), form, fields); }
};

// The form is a temporary that is gone after getFields, so the returned field has to work without
// it. Each such field has number 50, which means that tests adding several of them to one form
// tell them apart by partial name, not by number. The field has no parent, so what it reads is its
// own entry and nothing inherited.
KPL::shared_ptr<IFormField> field(const Dict& d, Store* out = nullptr) {
    // A lone field: the form of one top-level field.
    Tree t;
    Store s = storeAt(50, d);
    if (out) *out = s;
    t.form = storeAt(1, D({{"Fields", A({far(50)})}}));
    t.fields.push_back(s);
    auto fields = t.make()->getFields();
    // Not fatal, hence the check for an empty list before the first element is taken.
    EXPECT_EQ(1u, fields.size());
    return fields.empty() ? nullptr : fields[0];
}

std::vector<std::string> strings(const FieldValues& v) {
    std::vector<std::string> out;
    for (const auto& s : v) out.emplace_back(std::string_view(s));
    return out;
}

// Runs the call and turns its failure into a number that fits in a table. 0 means that nothing was
// thrown, and one test uses it that way to show a value is accepted. An exception other than
// IKPLError passes through.
int errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const KPL::IKPLError& e) {
        return e.getErrorCode();
    }
    return 0;
}

// Gives the first parameter of the error as UTF-8. An empty result means either no error or an
// empty parameter, so compare it with a non-empty text.
std::string parameterOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const KPL::IKPLError& e) {
        return std::string(std::string_view(KPL::toUTF8SysString(e.getParameter(0))));
    }
    return "";
}

// Returns the dictionary the store holds now, or null if the root is no dictionary. Call it again
// after each setter instead of keeping entries, unless the test compares object identity.
Dict rootOf(const KPL::shared_ptr<IPDFObjectStore>& s) { return KPL::dynamicCast<IPDFDictionary>(s->getRoot()); }

// --- Loading and writing ----------------------------------------------------------------------

TEST(Form, NewFormIsEmptyAndWritesAnEmptyFields) {
    auto form = IForm::create(root());
    EXPECT_TRUE(form->getFields().empty());
    EXPECT_TRUE(form->getWidgets().empty());
    EXPECT_FALSE(form->getNeedAppearances());
    EXPECT_TRUE(form->getXFAPackets().empty());
    // getObjectStoreForWriting belongs to the private interface, so the tests reach it by
    // dynamic_cast. The raw pointer does not keep the form alive.
    auto out = dynamic_cast<IFormPrivate*>(form.get())->getObjectStoreForWriting();
    // An empty form still gets a Fields entry: it is written as an empty array, not left out.
    EXPECT_EQ("[]", text(rootOf(out)->get("Fields")));
    EXPECT_KPL_ERROR(KPL::KPL_ERR_BAD_ARGUMENTS, IForm::create(nullptr));
}

TEST(Form, FieldsAndWidgetsAreToldApartByTheFieldStores) {
    // Fields [widget 20, field 10, direct dictionary, integer]: the widget and
    // field load; the others are not part of the form and leave Fields.
    Tree t;
    // Only 10 gets a field store. That is all that separates it from 20 in Fields, so 20 is loaded
    // as a widget.
    t.fields.push_back(storeAt(10, D({{"T", S("f")}, {"FT", N("Tx")}})));
    t.form = storeAt(1, D({{"Fields", A({far(20), far(10), D({{"T", S("direct")}}), I(3)})}, {"DA", S("/Helv 0 Tf")}}));
    auto form = t.make();
    ASSERT_EQ(1u, form->getFields().size());
    ASSERT_EQ(1u, form->getWidgets().size());
    EXPECT_EQ("f", std::string(std::string_view(form->getFields()[0]->getPartialName())));
    auto out = dynamic_cast<IFormPrivate*>(form.get())->getObjectStoreForWriting();
    const auto fields = KPL::dynamicCast<IPDFArray>(rootOf(out)->get("Fields"));
    // Four entries went in and two come out. The size is asserted first because the lines below
    // index the array.
    ASSERT_EQ(2u, fields->getSize());
    // [W, F] comes back as [F, W]; DA travels unchanged.
    EXPECT_EQ(10, KPL::dynamicCast<IPDFFarReference>(fields->get(0))->getFarReference().objectNumber);
    EXPECT_EQ(20, KPL::dynamicCast<IPDFFarReference>(fields->get(1))->getFarReference().objectNumber);
    EXPECT_EQ("(/Helv 0 Tf)", text(rootOf(out)->get("DA")));
    // The form's own store keeps what it had; a second write is a new copy.
    EXPECT_EQ(4u, KPL::dynamicCast<IPDFArray>(rootOf(t.form)->get("Fields"))->getSize());
    auto again = dynamic_cast<IFormPrivate*>(form.get())->getObjectStoreForWriting();
    EXPECT_NE(out.get(), again.get());
}

TEST(Form, AFieldThatIsItsOwnDescendantLoadsOnce) {
    // 10 -> 11 -> 10 and 11 -> 11: the repeated entries are taken as absent.
    Tree t;
    // Loading goes 10, then its kid 11. Among the kids of 11, both 10 and 11 are already on the
    // path from the top and are dropped; 30 has no field store and becomes a widget. That leaves
    // 11 with no kids and one widget. Without the cut the descent would not end.
    t.fields.push_back(storeAt(10, D({{"T", S("a")}, {"Kids", A({far(11)})}})));
    t.fields.push_back(storeAt(11, D({{"T", S("b")}, {"Kids", A({far(10), far(11), far(30)})}})));
    t.form = storeAt(1, D({{"Fields", A({far(10)})}}));
    auto form = t.make();
    ASSERT_EQ(1u, form->getFields().size());
    auto kids = form->getFields()[0]->getKids();
    ASSERT_EQ(1u, kids.size());
    EXPECT_TRUE(kids[0]->getKids().empty());
    EXPECT_EQ(1u, kids[0]->getWidgets().size());
}

TEST(Form, FieldWritingRebuildsKidsAndSetsParentWhenGiven) {
    Tree t;
    // Kids lists widget 20 before field 11, so the written order shows that the array is rebuilt
    // with fields first. Parent is a plain reference, which makes it distinguishable from the far
    // reference passed in later.
    t.fields.push_back(storeAt(10, D({{"T", S("p")}, {"Kids", A({far(20), far(11)})}, {"Parent", ref(99)}})));
    t.fields.push_back(storeAt(11, D({{"T", S("k")}})));
    t.form = storeAt(1, D({{"Fields", A({far(10)})}}));
    auto form = t.make();
    auto p = form->getFields()[0];
    auto* priv = dynamic_cast<IFormFieldPrivate*>(p.get());
    // With a null parent the field keeps the Parent it had. A widget behaves differently: written
    // without a parent, it loses the entry.
    auto out = priv->getObjectStoreForWriting(nullptr);
    EXPECT_EQ("99 0 R", text(rootOf(out)->get("Parent")));
    const auto kids = KPL::dynamicCast<IPDFArray>(rootOf(out)->get("Kids"));
    ASSERT_EQ(2u, kids->getSize());
    EXPECT_EQ(11, KPL::dynamicCast<IPDFFarReference>(kids->get(0))->getFarReference().objectNumber);
    EXPECT_EQ(20, KPL::dynamicCast<IPDFFarReference>(kids->get(1))->getFarReference().objectNumber);
    // A given parent replaces the old entry, so 99 0 R becomes the far reference.
    out = priv->getObjectStoreForWriting(far(1));
    EXPECT_EQ(TulnOrvo::ePDFFarReference, rootOf(out)->get("Parent")->getType());
    // A field with neither kids nor widgets writes an empty Kids.
    auto k = p->getKids()[0];
    EXPECT_EQ("[]", text(rootOf(dynamic_cast<IFormFieldPrivate*>(k.get())->getObjectStoreForWriting(nullptr))->get("Kids")));
}

// --- Adding, removing, looking up -------------------------------------------------------------

TEST(Form, PartialNamesMustDifferByteForByte) {
    auto form = IForm::create(root());
    // A field without T counts as having the empty name, so one unnamed field is accepted and a
    // second is a duplicate.
    form->addField(field(D({})));
    EXPECT_EQ(KPL::KPL_ERR_DUPLICATE_FIELD_NAME, errorOf([&] { form->addField(field(D({}))); }));
    form->addField(field(D({{"T", S("Name")}})));
    // Name and name differ in one byte and may stand side by side; the second name is refused. The
    // list ends with three fields: the unnamed one, Name and name.
    form->addField(field(D({{"T", S("name")}})));
    EXPECT_EQ(KPL::KPL_ERR_DUPLICATE_FIELD_NAME, errorOf([&] { form->addField(field(D({{"T", S("name")}}))); }));
    EXPECT_EQ(3u, form->getFields().size());
    // The kids of a field follow the same rule as the top level, each list for itself.
    auto parent = field(D({{"T", S("p")}}));
    parent->addKid(field(D({})));
    EXPECT_EQ(KPL::KPL_ERR_DUPLICATE_FIELD_NAME, errorOf([&] { parent->addKid(field(D({}))); }));
}

TEST(Form, RemovalErrorsAndWidgetDuplicates) {
    Tree t;
    // The tree is 10 > 11 > widget 20, with widget 21 beside 10 at the top. Each widget therefore
    // has exactly one direct owner, which the removal cases depend on.
    t.fields.push_back(storeAt(10, D({{"T", S("p")}, {"Kids", A({far(11)})}})));
    t.fields.push_back(storeAt(11, D({{"T", S("k")}, {"Kids", A({far(20)})}})));
    t.form = storeAt(1, D({{"Fields", A({far(10), far(21)})}}));
    auto form = t.make();
    auto p = form->getFields()[0];
    auto kid = p->getKids()[0];
    auto w20 = kid->getWidgets()[0];
    auto w21 = form->getWidgets()[0];
    struct Case {
        const char* what;
        std::function<void()> call;
        int code;
    };
    // Removing and adding work on the direct list of the object called, so an item deeper down is
    // reported as not found. Null is a bad argument for the adding and removing calls but
    // KPL_ERR_UNDEFINED for the two contains calls. The null pointers are typed because addWidget
    // and containsWidget take more than one kind of pointer. The lambdas hold the locals by
    // reference and must run inside this test.
    const Case cases[] = {
        {"a kid is no top-level field", [&] { form->removeField(kid); }, KPL::KPL_ERR_FIELD_NOT_FOUND},
        {"a grandchild is no kid", [&] { p->removeKid(field(D({}))); }, KPL::KPL_ERR_FIELD_NOT_FOUND},
        {"a field's widget is no top-level widget", [&] { form->removeWidget(w20); }, KPL::KPL_ERR_WIDGET_NOT_FOUND},
        {"the widget of a kid is not the parent's own", [&] { p->removeWidget(w20); }, KPL::KPL_ERR_WIDGET_NOT_FOUND},
        {"a widget twice at the top", [&] { form->addWidget(w21); }, KPL::KPL_ERR_DUPLICATE_WIDGET},
        {"a widget twice on a field", [&] { kid->addWidget(w20); }, KPL::KPL_ERR_DUPLICATE_WIDGET},
        {"null field", [&] { form->removeField(nullptr); }, KPL::KPL_ERR_BAD_ARGUMENTS},
        {"null reference", [&] { form->addWidget(KPL::shared_ptr<IAnnotationReference>()); }, KPL::KPL_ERR_BAD_ARGUMENTS},
        {"containsField of null", [&] { form->containsField(nullptr); }, KPL::KPL_ERR_UNDEFINED},
        {"containsWidget of a null widget", [&] { form->containsWidget(KPL::shared_ptr<IWidgetAnnotation>()); },
         KPL::KPL_ERR_UNDEFINED},
    };
    // The text is printed on a mismatch, since all cases share this one line.
    for (const Case& c : cases) EXPECT_EQ(c.code, errorOf(c.call)) << c.what;
    // Nothing changed on the way.
    EXPECT_EQ(1u, p->getKids().size());
    EXPECT_EQ(1u, form->getWidgets().size());
    // Unlike removal, containsWidget searches the whole subtree: 20 hangs on kid 11 and is found
    // from the form and from 10, though both refused to remove it above.
    EXPECT_TRUE(form->containsWidget(w20));
    EXPECT_TRUE(p->containsWidget(w20));
    form->removeWidget(w21);
    EXPECT_TRUE(form->getWidgets().empty());
}

TEST(Form, ClonesKeepTheIdentityOfTheirField) {
    Tree t;
    t.fields.push_back(storeAt(10, D({{"T", S("p")}, {"Kids", A({far(11)})}})));
    t.fields.push_back(storeAt(11, D({{"T", S("k")}, {"Kids", A({far(20)})}})));
    t.form = storeAt(1, D({{"Fields", A({far(10)})}}));
    auto form = t.make();
    auto kid = form->getFields()[0]->getKids()[0];
    // A field clone is a second handle on the same dictionary, with the same id. The form
    // therefore recognises it in lookups, and a rename through the clone shows in the field it
    // came from.
    auto copy = kid->clone();
    EXPECT_EQ(kid->getUniqueId(), copy->getUniqueId());
    EXPECT_TRUE(form->containsField(copy));
    // The ancestors of 11 are just 10; the field itself is not in the list. A top-level field
    // gives an empty list, while a field outside the tree is an error, so the two cases can't be
    // confused.
    ASSERT_EQ(1u, form->getFieldAncestors(copy).size());
    EXPECT_TRUE(form->getFieldAncestors(form->getFields()[0]).empty());
    EXPECT_EQ(KPL::KPL_ERR_FIELD_NOT_FOUND, errorOf([&] { form->getFieldAncestors(field(D({}))); }));
    // A form clone edits its own lists.
    auto formCopy = form->clone();
    // Clearing the copy leaves the original list at one field, so the two forms do not share the
    // list.
    formCopy->clearFields();
    EXPECT_EQ(1u, form->getFields().size());
    copy->setPartialName("renamed");
    EXPECT_EQ("renamed", std::string(std::string_view(kid->getPartialName())));
}

// A form copy edits copies of the stores: NeedAppearances, XFA and field
// actions removed from the copy stay in the original, and a kid listed
// under two fields still shares one dictionary in the copy.
TEST(Form, CloneEditsItsOwnStores) {
    Tree t;
    // Kid 12 is listed under 10 and under 11 and loads below both. Only a repeat on the way down
    // from the top is cut; the same field on two separate branches is kept.
    t.fields.push_back(storeAt(10, D({{"T", S("p")}, {"A", D({{"S", N("JavaScript")}})}, {"Kids", A({far(12)})}})));
    t.fields.push_back(storeAt(11, D({{"T", S("q")}, {"Kids", A({far(12)})}})));
    t.fields.push_back(storeAt(12, D({{"T", S("k")}, {"AA", D({})}})));
    t.form = storeAt(1, D({{"Fields", A({far(10), far(11)})}, {"NeedAppearances", B(true)}, {"XFA", S("x")}}));
    auto form = t.make();
    auto copy = form->clone();
    ASSERT_EQ(2u, copy->getFields().size());
    copy->setNeedAppearances(false);
    copy->setXFAPackets({});
    auto top = copy->getFields()[0];
    // removeActions takes entries out of the dictionary in place, so the original keeps its A and
    // AA only because clone copied the stores.
    dynamic_cast<IFormFieldPrivate*>(top.get())->removeActions();
    dynamic_cast<IFormFieldPrivate*>(top->getKids()[0].get())->removeActions();
    EXPECT_FALSE(copy->getNeedAppearances());
    // An empty packet list removes XFA from the copy. The checks below read the dictionaries the
    // original was built from.
    EXPECT_FALSE(rootOf(dynamic_cast<IFormPrivate*>(copy.get())->getObjectStoreForWriting())->get("XFA"));
    EXPECT_TRUE(form->getNeedAppearances());
    EXPECT_TRUE(rootOf(t.form)->get("XFA"));
    EXPECT_TRUE(rootOf(t.fields[0])->get("A"));
    EXPECT_TRUE(rootOf(t.fields[2])->get("AA"));
    // Ids kept; the shared kid is one copied dictionary.
    EXPECT_EQ(form->getFields()[0]->getUniqueId(), top->getUniqueId());
    // Renamed through the first field and read through the second. Had clone copied 12 once for
    // each parent, the second would still say k.
    top->getKids()[0]->setPartialName("renamed");
    EXPECT_EQ("renamed", std::string(std::string_view(copy->getFields()[1]->getKids()[0]->getPartialName())));
    EXPECT_EQ("k", std::string(std::string_view(form->getFields()[1]->getKids()[0]->getPartialName())));
}

// --- Inherited attributes ---------------------------------------------------------------------

TEST(Form, InheritedAttributesUpTheChain) {
    // 10 (FT Tx, Ff 4096, Q 2, DA, V, Opt) > 11 (Q 5, Ff 1.0) > widget 20; widget 21 on top.
    Tree t;
    // The top of the chain has a usable value for each attribute, so what the widget gets shows
    // whether the levels below it were skipped or taken.
    t.fields.push_back(storeAt(10, D({{"T", S("p")},
                                      {"FT", N("Ch")},
                                      {"Ff", I(0x20000)},
                                      {"Q", I(2)},
                                      {"DA", S("/Helv 9 Tf 0 g")},
                                      {"V", S("pv")},
                                      {"DV", N("pdv")},
                                      {"Opt", A({S("a"), A({S("e"), S("b")})})},
                                      {"Kids", A({far(11)})}})));
    // Neither entry here is usable: Q 5 is outside 0 to 2 and Ff is a real. The search passes over
    // both and goes on to 10, which gives Q 2 and the flags 0x20000.
    t.fields.push_back(storeAt(11, D({{"T", S("k")}, {"Q", I(5)}, {"Ff", R(1.0)}, {"Kids", A({far(20)})}})));
    // The form's DA is the last resort. Widget 20 gets the one from 10, and only widget 21, which
    // has no field above it, reaches this one.
    t.form = storeAt(1, D({{"Fields", A({far(10), far(21)})}, {"DA", S("/Cour 7 Tf")}}));
    auto form = t.make();
    auto w = widgetAt(20);
    EXPECT_EQ(IFormField::eFieldTypeChoice, form->getInheritedFieldType(w));
    EXPECT_EQ(0x20000u, form->getInheritedFieldFlags(w));
    EXPECT_EQ("/Helv 9 Tf 0 g", std::string(std::string_view(form->getInheritedDefaultAppearance(w))));
    EXPECT_EQ(std::vector<std::string>{"pv"}, strings(form->getInheritedValue(w)));
    // DV is the name pdv, and names are read as strings just like text strings.
    EXPECT_EQ(std::vector<std::string>{"pdv"}, strings(form->getInheritedDefaultValue(w)));
    EXPECT_EQ(IFormField::eQuaddingRight, form->getInheritedQuadding(w));
    auto options = form->getInheritedOptions(w);
    ASSERT_EQ(2u, options.size());
    // The second option is the pair (e) (b): the export value comes first and the shown text
    // second, so b is the text.
    EXPECT_EQ("b", std::string(std::string_view(options[1].displayText)));
    // The chain holds the fields above the widget, here 11 and 10, and not the widget.
    EXPECT_EQ(2u, form->getWidgetFieldChain(w).size());
    // The widget's own values win.
    auto own = widgetAt(20, {{"V", A({S("x"), I(3), S("y")})}, {"Q", I(1)}, {"DA", I(12)}});
    EXPECT_EQ((std::vector<std::string>{"x", "y"}), strings(form->getInheritedValue(own)));
    EXPECT_EQ(IFormField::eQuaddingCentered, form->getInheritedQuadding(own));
    EXPECT_EQ("", std::string(std::string_view(form->getInheritedDefaultAppearance(own))));
    // A field's inherited value.
    auto kid = form->getFields()[0]->getKids()[0];
    EXPECT_EQ(std::vector<std::string>{"pv"}, strings(form->getInheritedValue(kid)));

    // The top-level widget: no chain, the form's DA, no field type at all.
    auto top = widgetAt(21);
    EXPECT_TRUE(form->getWidgetFieldChain(top).empty());
    EXPECT_EQ("/Cour 7 Tf", std::string(std::string_view(form->getInheritedDefaultAppearance(top))));
    // With nothing to inherit, quadding falls back to left and the flags to 0. The field type has
    // no default, so asking for it is an error with a text as its first parameter.
    EXPECT_EQ(IFormField::eQuaddingLeft, form->getInheritedQuadding(top));
    EXPECT_EQ(0u, form->getInheritedFieldFlags(top));
    EXPECT_EQ(KPL::KPL_ERR_GENERAL, errorOf([&] { form->getInheritedFieldType(top); }));
    EXPECT_EQ("No field type for widget found in field parents", parameterOf([&] { form->getInheritedFieldType(top); }));
    // A widget of another document.
    EXPECT_EQ(KPL::KPL_ERR_WIDGET_NOT_FOUND, errorOf([&] { form->getInheritedValue(widgetAt(77)); }));
}

TEST(Form, FlagsStoredAsRealsOrIndirectly) {
    // Ff as a real on every level: 0. An indirect Ff is read by a widget, not by a field.
    Tree t;
    // 4096.0 is a whole number, but flags count only when stored as an integer. Both levels are
    // passed over and the result is the default 0.
    t.fields.push_back(storeAt(10, D({{"T", S("p")}, {"Ff", R(4096.0)}, {"Kids", A({far(20)})}})));
    t.form = storeAt(1, D({{"Fields", A({far(10)})}}));
    auto form = t.make();
    EXPECT_EQ(0u, form->getInheritedFieldFlags(widgetAt(20, {{"Ff", R(2.0)}})));
    uint32_t flags = 0;
    // A field reports a real Ff as missing, by returning false, where the inherited lookup gives
    // 0.
    EXPECT_FALSE(form->getFields()[0]->getFieldFlags(flags));

    Store ws;
    auto w = widgetAt(30, {{"Ff", ref(31)}}, &ws);
    // The object goes into the widget's store after the widget was made. This works because the
    // reference is resolved when the flags are read.
    putObject(ws, 31, I(4096));
    EXPECT_TRUE(w->getFieldFlags(flags));
    EXPECT_EQ(4096u, flags);
    Store fs;
    auto f = field(D({{"Ff", ref(31)}}), &fs);
    putObject(fs, 31, I(4096));
    // flags still holds 4096 from the widget, so the return value alone tells that the field did
    // not follow the reference.
    EXPECT_FALSE(f->getFieldFlags(flags));
}

// --- Entries ----------------------------------------------------------------------------------

TEST(FormField, EntryReadings) {
    struct Case {
        const char* what;
        Dict d;
        std::function<void(IFormField&)> check;
    };
    // An entry of the wrong type is not treated alike everywhere. FT as a string gives the unknown
    // type, Q outside 0 to 2 counts as not set, DA as a number is present but empty, and V as a
    // number is absent.
    const Case cases[] = {
        {"FT /Btn", D({{"FT", N("Btn")}}), [](IFormField& f) { EXPECT_EQ(IFormField::eFieldTypeButton, f.getFieldType()); }},
        {"FT (Btn)", D({{"FT", S("Btn")}}), [](IFormField& f) { EXPECT_EQ(IFormField::eFieldTypeUnknown, f.getFieldType()); }},
        {"FT /Btnx", D({{"FT", N("Btnx")}}), [](IFormField& f) { EXPECT_EQ(IFormField::eFieldTypeUnknown, f.getFieldType()); }},
        {"FT /Sig", D({{"FT", N("Sig")}}), [](IFormField& f) { EXPECT_EQ(IFormField::eFieldTypeSignature, f.getFieldType()); }},
        {"Q 1", D({{"Q", I(1)}}), [](IFormField& f) { EXPECT_EQ(IFormField::eQuaddingCentered, f.getQuadding()); }},
        {"Q 3", D({{"Q", I(3)}}), [](IFormField& f) { EXPECT_EQ(IFormField::eQuaddingNotSet, f.getQuadding()); }},
        {"Q -1", D({{"Q", I(-1)}}), [](IFormField& f) { EXPECT_EQ(IFormField::eQuaddingNotSet, f.getQuadding()); }},
        {"no Q", D({}), [](IFormField& f) { EXPECT_EQ(IFormField::eQuaddingNotSet, f.getQuadding()); }},
        {"DA 12", D({{"DA", I(12)}}),
         [](IFormField& f) {
             // Starts as x to show that the call clears the string and does not just leave it
             // alone.
             KPL::KPLSysString da("x");
             EXPECT_TRUE(f.getDefaultAppearance(da));
             EXPECT_TRUE(da.empty());
         }},
        {"no DA", D({}),
         [](IFormField& f) {
             KPL::KPLSysString da;
             EXPECT_FALSE(f.getDefaultAppearance(da));
         }},
        {"V [(a) 3 (b)]", D({{"V", A({S("a"), I(3), S("b")})}}),
         [](IFormField& f) {
             // Elements that are not strings are skipped and the others keep their order, so (a) 3
             // (b) reads as a, b.
             FieldValues v;
             EXPECT_TRUE(f.getValue(v));
             EXPECT_EQ((std::vector<std::string>{"a", "b"}), strings(v));
         }},
        {"V []", D({{"V", A({})}}),
         [](IFormField& f) {
             // An empty array is a value without strings and returns true, whereas the number in
             // the next case returns false.
             FieldValues v;
             EXPECT_TRUE(f.getValue(v));
             EXPECT_TRUE(v.empty());
         }},
        {"V 5", D({{"V", I(5)}}),
         [](IFormField& f) {
             FieldValues v;
             EXPECT_FALSE(f.getValue(v));
         }},
        {"V /On", D({{"V", N("On")}}),
         [](IFormField& f) {
             FieldValues v;
             EXPECT_TRUE(f.getValue(v));
             EXPECT_EQ(std::vector<std::string>{"On"}, strings(v));
         }},
        {"Opt pairs and singles", D({{"Opt", A({S("x"), A({S("e1"), S("Shown 1")}), A({S("e2")}), I(7)})}}),
         [](IFormField& f) {
             // Four entries give two options. (x) is shown text without an export value, and (e1)
             // (Shown 1) is export value, then text. The array with one element and the number 7
             // are dropped.
             FieldOptions o;
             EXPECT_TRUE(f.getOptions(o));
             ASSERT_EQ(2u, o.size());
             EXPECT_EQ("x", std::string(std::string_view(o[0].displayText)));
             EXPECT_TRUE(o[0].exportValue.empty());
             EXPECT_EQ("Shown 1", std::string(std::string_view(o[1].displayText)));
             EXPECT_EQ("e1", std::string(std::string_view(o[1].exportValue)));
         }},
    };
    for (const Case& c : cases) {
        // Names the case in failures raised inside the lambda, which carry no text of their own.
        SCOPED_TRACE(c.what);
        auto f = field(c.d);
        c.check(*f);
    }
}

TEST(FormField, ValueAsIndirectStringAndStream) {
    Store s;
    auto f = field(D({{"V", ref(60)}, {"DV", ref(61)}}), &s);
    // Both objects are put after the field was made, and the references are followed on reading.
    putObject(s, 60, S("indirect"));
    const char bytes[] = "stream text";
    // The length 11 covers the text and leaves out the zero that ends the array.
    putObject(s, 61, IPDFStream::create(factory(), KPL::IInputStream::createFromMemory(factory(), bytes, 11, true, false), 0));
    FieldValues v;
    EXPECT_TRUE(f->getValue(v));
    EXPECT_EQ(std::vector<std::string>{"indirect"}, strings(v));
    // v still holds the first result here. The expected list has one element, so reading replaces
    // the content and does not append.
    EXPECT_TRUE(f->getDefaultValue(v));
    EXPECT_EQ(std::vector<std::string>{"stream text"}, strings(v));
}

TEST(FormField, SettersCompareBeforeWriting) {
    Store s;
    auto f = field(D({{"FT", N("Btn")}, {"V", N("On")}}), &s);
    // A check box's empty value removes V.
    f->setValue("");
    EXPECT_FALSE(rootOf(s)->get("V"));
    // Each step clears the mark first, so that the next check sees only the effect of its own
    // setter.
    s->clearRootDirty();
    // -1 means not set. Q is already missing, so there is nothing to change.
    f->setQuadding(-1);
    EXPECT_FALSE(s->rootIsDirty()) << "setQuadding(-1) without Q marks nothing";
    f->setQuadding(1);
    EXPECT_TRUE(s->rootIsDirty());
    s->clearRootDirty();
    f->setQuadding(1);
    EXPECT_FALSE(s->rootIsDirty());
    // Two equal strings stay two; the list is stored as an array in the given order without
    // removing repeats.
    f->setValue(FieldValues{KPL::KPLSysString("a"), KPL::KPLSysString("a")});
    // Keeping this pointer holds the old array alive, so a new array can't get the same address.
    // Equal addresses below therefore prove that the entry was not replaced.
    const Obj stored = rootOf(s)->get("V");
    EXPECT_EQ("[(a) (a)]", text(stored));
    f->setValue(FieldValues{KPL::KPLSysString("a"), KPL::KPLSysString("a")});
    EXPECT_EQ(stored.get(), rootOf(s)->get("V").get());
    // CFieldOption takes the shown text first and the export value second, while the stored pair
    // is the other way round: (e) (Shown). The second option has no export value and a text
    // outside ASCII, which has to come back as the same UTF-8 bytes.
    f->setOptions({CFieldOption{KPL::KPLSysString("Shown"), KPL::KPLSysString("e")},
                   CFieldOption{KPL::KPLSysString("\xc3\xa9t\xc3\xa9"), {}}});
    EXPECT_EQ("[(e) (Shown)]", text(KPL::dynamicCast<IPDFArray>(rootOf(s)->get("Opt"))->get(0)));
    FieldOptions back;
    ASSERT_TRUE(f->getOptions(back));
    EXPECT_EQ("\xc3\xa9t\xc3\xa9", std::string(std::string_view(back[1].displayText)));
    // The byte FF can't occur in UTF-8, so the text can't be converted and the call fails.
    EXPECT_EQ(KPL::KPL_ERR_INVALID_UNICODE,
              errorOf([&] { f->setOptions({CFieldOption{KPL::KPLSysString("\xff"), {}}}); }));
    f->setFieldFlags(4096);
    uint32_t flags = 0;
    EXPECT_TRUE(f->getFieldFlags(flags));
    EXPECT_EQ(4096u, flags);
    // On a text field one value is a text string, the empty one included.
    auto t = field(D({{"FT", N("Tx")}}), &s);
    // The same call removes V on a button field above. On a text field the empty string is a value
    // and stays as ().
    t->setValue("");
    EXPECT_EQ("()", text(rootOf(s)->get("V")));
    Store withActions;
    auto a = field(D({{"A", D({})}, {"AA", D({})}, {"T", S("kept")}}), &withActions);
    withActions->clearRootDirty();
    dynamic_cast<IFormFieldPrivate*>(a.get())->removeActions();
    // A caller that relies on the dirty mark to save changes will not notice this one.
    EXPECT_FALSE(withActions->rootIsDirty()) << "removed in place, nothing marked";
    EXPECT_FALSE(rootOf(withActions)->get("A"));
    EXPECT_FALSE(rootOf(withActions)->get("AA"));
    EXPECT_TRUE(rootOf(withActions)->get("T"));
}

// --- Widgets ----------------------------------------------------------------------------------

TEST(Widget, OwnEntries) {
    struct Case {
        const char* what;
        // An initializer_list only refers to its elements. It stays valid here because the array
        // below is initialized in place with braces, which makes the elements live as long as the
        // array. Copying a Case out of it, for instance into a longer-lived vector, would leave
        // the list dangling.
        std::initializer_list<std::pair<const char*, Obj>> entries;
        IWidgetAnnotation::eHighlightMode mode;
    };
    // Invert is the default: a missing H, an unknown name and a string instead of a name all read
    // as invert.
    const Case modes[] = {{"H /P", {{"H", N("P")}}, IWidgetAnnotation::eHighlightPush},
                          {"H /N", {{"H", N("N")}}, IWidgetAnnotation::eHighlightNone},
                          {"no H", {}, IWidgetAnnotation::eHighlightInvert},
                          {"H /X", {{"H", N("X")}}, IWidgetAnnotation::eHighlightInvert},
                          {"H (P)", {{"H", S("P")}}, IWidgetAnnotation::eHighlightInvert}};
    for (const Case& c : modes) EXPECT_EQ(c.mode, widgetAt(20, c.entries)->getHighlightMode()) << c.what;

    // Of 2, -1, 0 and 3.0 only 2 and 0 are taken. Negative numbers and reals are dropped, and the
    // stored order is kept, not sorted.
    auto w = widgetAt(20, {{"I", A({I(2), I(-1), I(0), R(3.0)})}, {"TI", I(4)}, {"A", D({{"S", N("URI")}})}});
    auto indices = w->getSelectedIndices();
    ASSERT_EQ(2u, indices.size());
    EXPECT_EQ(2u, indices[0]);
    EXPECT_EQ(0u, indices[1]);
    EXPECT_EQ(4, w->getTopIndex());
    EXPECT_TRUE(w->getAction());
    EXPECT_FALSE(w->getAdditionalActions());
}

TEST(Widget, AppearanceCharacteristicsReadings) {
    // The count of numbers selects the colour space: three make RGB and one makes gray. The two
    // numbers in BC fit neither, so the border has no colour.
    auto w = widgetAt(20, {{"MK", D({{"R", I(90)}, {"BG", A({I(1), I(0), I(0)})}, {"CA", S("OK")}, {"BC", A({R(0.5), R(0.5)})}})}});
    auto mk = w->getAppearanceCharacteristics();
    ASSERT_TRUE(mk);
    EXPECT_EQ(90, mk->getRotation());
    EXPECT_FALSE(mk->getBorderColor()) << "BC of two numbers is no colour";
    ASSERT_TRUE(mk->getBackgroundColor());
    EXPECT_EQ(KPL::eDOMColorSpaceDeviceRGB, mk->getBackgroundColor()->getColorSpace()->getColorSpaceType());
    EXPECT_FLOAT_EQ(1.0f, mk->getBackgroundColor()->getComponent(0));
    // The array holds no alpha, and a colour read from it is fully opaque.
    EXPECT_FLOAT_EQ(1.0f, mk->getBackgroundColor()->getAlpha());
    EXPECT_EQ("OK", std::string(std::string_view(mk->getNormalCaption())));
    EXPECT_TRUE(mk->getRolloverCaption().empty());
    // Rotation has to be an integer, so 90.0 reads as 0, the same as a missing R.
    EXPECT_EQ(0, widgetAt(20, {{"MK", D({{"R", R(90.0)}})}})->getAppearanceCharacteristics()->getRotation());
    // Captions have to be strings; the name OK gives an empty caption.
    EXPECT_TRUE(widgetAt(20, {{"MK", D({{"CA", N("OK")}})}})->getAppearanceCharacteristics()->getNormalCaption().empty());
    // Without MK the result is null. An MK with unusable entries still gives an object, as the two
    // lines above rely on.
    EXPECT_FALSE(widgetAt(20)->getAppearanceCharacteristics());
    // Colours: an empty array, a reference among the numbers and a name are no colour; one number is gray.
    auto colours = widgetAt(20, {{"MK", D({{"BC", A({})}, {"BG", A({I(1), far(7), I(0)})}})}})->getAppearanceCharacteristics();
    EXPECT_FALSE(colours->getBorderColor());
    EXPECT_FALSE(colours->getBackgroundColor());
    auto gray = widgetAt(20, {{"MK", D({{"BC", A({R(0.25)})}, {"BG", N("Red")}})}})->getAppearanceCharacteristics();
    ASSERT_TRUE(gray->getBorderColor());
    EXPECT_EQ(KPL::eDOMColorSpaceDeviceGray, gray->getBorderColor()->getColorSpace()->getColorSpaceType());
    EXPECT_FALSE(gray->getBackgroundColor());
}

TEST(Widget, AppearanceCharacteristicsWrittenAsMK) {
    auto mk = IWidgetAppearanceCharacteristics::create(root());
    // Any multiple of 90 in the list is accepted, the negative one and the one above 360 included.
    // 0 from errorOf means no error.
    for (int32_t r : {-90, 0, 450}) EXPECT_EQ(0, errorOf([&] { mk->setRotation(r); })) << r;
    EXPECT_EQ(KPL::KPL_ERR_BAD_ARGUMENTS, errorOf([&] { mk->setRotation(45); }));
    // The loop left the rotation at 450. Back at 0 it is the default, which is not written, so
    // both dictionaries are empty.
    mk->setRotation(0);
    auto* priv = dynamic_cast<IWidgetAppearanceCharacteristicsPriv*>(mk.get());
    EXPECT_EQ(0u, priv->createDictionary()->getLength());
    EXPECT_EQ(0u, priv->createMKDictionary()->getLength());
    // The last three of the four numbers are the components: BC is written as 1 0 0.
    mk->setBorderColor(KPL::IDOMColor::createWith3Components(factory(), KPL::IDOMColorSpaceDeviceRGB::create(factory()), 1, 1, 0, 0));
    mk->setNormalCaption("Go");
    // A colour outside the three device spaces is refused and the member keeps its colour.
    auto srgb = KPL::IDOMColor::createWith3Components(factory(), KPL::IDOMColorSpacesRGB::create(factory()), 1, 0, 1, 0);
    EXPECT_EQ(KPL::KPL_ERR_BAD_ARGUMENTS, errorOf([&] { mk->setBorderColor(srgb); }));
    EXPECT_EQ(KPL::KPL_ERR_BAD_ARGUMENTS, errorOf([&] { mk->setBackgroundColor(srgb); }));
    EXPECT_FALSE(mk->getBackgroundColor());
    EXPECT_EQ(KPL::eDOMColorSpaceDeviceRGB, mk->getBorderColor()->getColorSpace()->getColorSpaceType());
    Store s;
    auto w = widgetAt(20, {}, &s);
    w->setAppearanceCharacteristics(mk);
    const Dict written = KPL::dynamicCast<IPDFDictionary>(rootOf(s)->get("MK"));
    ASSERT_TRUE(written);
    EXPECT_EQ((std::vector<double>{1, 0, 0}), numbers(written->get("BC")));
    // Components are written as reals even when they are whole numbers.
    EXPECT_EQ(TulnOrvo::ePDFReal, KPL::dynamicCast<IPDFArray>(written->get("BC"))->get(0)->getType());
    EXPECT_EQ("(Go)", text(written->get("CA")));
    // R is left out because the rotation is 0.
    EXPECT_FALSE(written->get("R"));
    // Null removes the entry; it does not leave an empty MK behind.
    w->setAppearanceCharacteristics(nullptr);
    EXPECT_FALSE(rootOf(s)->get("MK"));
    // Made directly and not through create, so it was given no root(). Building a dictionary then
    // fails with an error.
    auto orphan = KPL::makeObject<CWidgetAppearanceCharacteristics>();
    EXPECT_EQ(KPL::KPL_ERR_GENERAL, errorOf([&] { orphan->createDictionary(); }));
}

TEST(Widget, SettersWriteTheWidgetsOwnDictionary) {
    Store s;
    auto w = widgetAt(20, {{"H", N("P")}, {"TI", I(2)}}, &s);
    // Invert is what a missing H means, so setting it removes the entry instead of writing a name.
    w->setHighlightMode(IWidgetAnnotation::eHighlightInvert);
    EXPECT_FALSE(rootOf(s)->get("H"));
    // The cast makes a value outside the enumeration, which the setter has to check for itself.
    EXPECT_EQ(KPL::KPL_ERR_BAD_ARGUMENTS, errorOf([&] { w->setHighlightMode(IWidgetAnnotation::eHighlightMode(5)); }));
    // 0 is the default of TI and is stored by removing it, like invert for H.
    w->setTopIndex(0);
    EXPECT_FALSE(rootOf(s)->get("TI"));
    // Without its own FT a single value is a text string; with FT Btn a name.
    w->setValue("On");
    EXPECT_EQ("(On)", text(rootOf(s)->get("V")));
    // s now refers to the store of this second widget, and the checks below look at its
    // dictionary.
    auto b = widgetAt(21, {{"FT", N("Btn")}}, &s);
    b->setValue("On");
    EXPECT_EQ("/On", text(rootOf(s)->get("V")));
    // An empty selection is written as an empty array. It does not remove I, in contrast to the
    // defaults of H and TI above.
    b->setSelectedIndices({});
    EXPECT_EQ("[]", text(rootOf(s)->get("I")));
    const Obj action = D({{"S", N("URI")}, {"URI", S("x")}});
    b->setAction(action);
    s->clearRootDirty();
    // A new dictionary with the same entries, so the comparison has to go by content and not by
    // address.
    b->setAction(D({{"S", N("URI")}, {"URI", S("x")}}));
    EXPECT_FALSE(s->rootIsDirty()) << "an equal action is not written again";
}

TEST(Widget, WritingSetsRectAndParentRule) {
    Store s;
    auto w = widgetAt(20, {{"Parent", ref(10)}, {"P", ref(3)}}, &s);
    // x, y, width and height in units of 1/96 inch, counted from the top left of the page.
    w->setRect(KPL::RectTmpl<double>(96, 96, 192, 96));
    auto* priv = dynamic_cast<IAnnotationPrivate*>(w.get());
    auto out = priv->getObjectStoreForWriting(nullptr, kLetter, 1);
    // One unit is 0.75 points at scale 1. Left is 96 * 0.75 = 72 and right (96 + 192) * 0.75 =
    // 216. The top is 792 - 72 = 720 and the bottom 792 - (96 + 96) * 0.75 = 648, since the
    // vertical axis is turned over.
    EXPECT_EQ((std::vector<double>{72, 648, 216, 720}), numbers(rootOf(out)->get("Rect")));
    EXPECT_FALSE(rootOf(out)->get("Parent")) << "written without a Parent object: none";
    // The reference to the page is dropped too; the written dictionary does not carry the old one
    // along.
    EXPECT_FALSE(rootOf(out)->get("P"));
    out = priv->getObjectStoreForWriting(far(10), kLetter, 2);
    // Scale 2 halves the distances before they are turned over: left 36, right 108, top 792 - 36 =
    // 756, bottom 792 - 72 = 720. This time a parent is given, so Parent is written.
    EXPECT_EQ((std::vector<double>{36, 720, 108, 756}), numbers(rootOf(out)->get("Rect")));
    EXPECT_TRUE(rootOf(out)->get("Parent"));
    // A clone is the same widget to the form, with a dictionary of its own.
    auto copy = KPL::dynamicCast<IWidgetAnnotation>(w->clone());
    ASSERT_TRUE(copy);
    EXPECT_TRUE(copy->getReference()->equals(w->getReference()));
    // A widget clone has its own dictionary, so the value does not reach w. A field clone, in
    // contrast, shares the dictionary of its field.
    copy->setValue("changed");
    FieldValues v;
    EXPECT_FALSE(w->getValue(v));
}

// --- XFA and NeedAppearances ------------------------------------------------------------------

KPL::shared_ptr<IPDFStream> streamOf(const char* bytes) {
    // The length comes from strlen, so the ending zero is left out and the text can't contain a
    // zero byte.
    return IPDFStream::create(factory(), KPL::IInputStream::createFromMemory(factory(), bytes, int32_t(strlen(bytes)), true, false), 0);
}

std::string contentOf(const KPL::shared_ptr<KPL::IInputStream>& s) {
    KPL::KPLSysString out;
    // Reading must not use up the stream for good: the stream of packets[0] is read here and then
    // written back several times below.
    EXPECT_TRUE(KPL::readStreamToString(s, out, 0));
    return std::string(std::string_view(out));
}

TEST(Form, XFAPackets) {
    Tree t;
    // The array is read as pairs of name and stream. The last name has no stream after it and is
    // dropped, so five elements give two packets.
    t.form = storeAt(1, D({{"Fields", A({})}, {"XFA", A({S("a"), ref(40), S("b"), ref(41), S("odd")})}}));
    putObject(t.form, 40, streamOf("<a/>"));
    putObject(t.form, 41, streamOf("<b/>"));
    auto form = t.make();
    auto packets = form->getXFAPackets();
    ASSERT_EQ(2u, packets.size());
    EXPECT_EQ("b", std::string(std::string_view(packets[1].name)));
    EXPECT_EQ("<b/>", contentOf(packets[1].stream));

    Tree one;
    // A stream in place of the array is one packet with an empty name.
    one.form = storeAt(1, D({{"Fields", A({})}, {"XFA", streamOf("<whole/>")}}));
    packets = one.make()->getXFAPackets();
    ASSERT_EQ(1u, packets.size());
    EXPECT_TRUE(packets[0].name.empty());
    EXPECT_EQ("<whole/>", contentOf(packets[0].stream));

    // Written back: one unnamed packet is a reference to a stream, a named one a pair.
    auto fresh = IForm::create(root());
    // This is the store the form works on, not a copy for writing, so the effect of each setter
    // can be read from it directly.
    auto store = dynamic_cast<IFormPrivate*>(fresh.get())->getObjectStore();
    fresh->setXFAPackets({CXFAPacket{{}, packets[0].stream}});
    EXPECT_EQ(TulnOrvo::ePDFReference, rootOf(store)->get("XFA")->getType());
    EXPECT_EQ("<whole/>", contentOf(fresh->getXFAPackets()[0].stream));
    fresh->setXFAPackets({CXFAPacket{KPL::KPLSysString("n"), packets[0].stream}});
    // One named packet takes two elements, its name and its stream.
    EXPECT_EQ(2u, KPL::dynamicCast<IPDFArray>(rootOf(store)->get("XFA"))->getSize());
    EXPECT_EQ(KPL::KPL_ERR_BAD_ARGUMENTS, errorOf([&] { fresh->setXFAPackets({CXFAPacket{{}, nullptr}}); }));
    fresh->setXFAPackets({});
    EXPECT_FALSE(rootOf(store)->get("XFA"));

    // The written packets are copies in the session's temporary store.
    {
        // Passes each call on to the real store and counts the copies made, so the packets still
        // work normally while the test watches.
        struct CCountingStore : public KPL::IKPLTempStore {
            explicit CCountingStore(KPL::shared_ptr<KPL::IKPLTempStore> s) : real(std::move(s)) {}
            KPL::shared_ptr<KPL::IKPLTempStoreObject> createTempObject() override { return real->createTempObject(); }
            void createTempStreams(KPL::shared_ptr<KPL::IRAInputStream>& r, KPL::shared_ptr<KPL::IOutputStream>& w) override {
                real->createTempStreams(r, w);
            }
            KPL::shared_ptr<KPL::IRAInputStream> makeRandomAccessCopy(const KPL::shared_ptr<KPL::IInputStream>& s) override {
                // Counts requests, before it is known whether the real store succeeds.
                ++copies;
                return real->makeRandomAccessCopy(s);
            }
            KPL::shared_ptr<KPL::IKPLTempStore> real;
            int copies = 0;
        };
        // root() is used by the other tests too, so the store in place is kept here to be put
        // back.
        const KPL::shared_ptr<KPL::IKPLTempStore> before = root()->getTempStore();
        auto counting = KPL::makeObject<CCountingStore>(before);
        root()->setTempStore(counting);
        fresh->setXFAPackets({CXFAPacket{KPL::KPLSysString("x"), packets[0].stream},
                              CXFAPacket{KPL::KPLSysString("y"), packets[0].stream}});
        // Put back before the checks, because a failing ASSERT leaves the test at once and would
        // otherwise leave the counting store in the session.
        root()->setTempStore(before);
        // Both packets were given the same stream, yet each gets a copy of its own. The second one
        // is complete although the first copy has already read the source.
        EXPECT_EQ(counting->copies, 2);
        const auto written = fresh->getXFAPackets();
        ASSERT_EQ(written.size(), 2u);
        EXPECT_EQ("<whole/>", contentOf(written[1].stream));
    }

    fresh->setNeedAppearances(true);
    EXPECT_TRUE(fresh->getNeedAppearances());
    fresh->setNeedAppearances(false);
    // False is the default, so the entry is removed and not written as false.
    EXPECT_FALSE(rootOf(store)->get("NeedAppearances"));

    // A name that is no UTF-8 fails with 19 and leaves XFA as it was.
    fresh->setXFAPackets({CXFAPacket{KPL::KPLSysString("n"), packets[0].stream}});
    // Holding the array keeps its address from being reused, so the comparison below proves it is
    // the same object. The name must therefore be converted before XFA is touched.
    const Obj before = rootOf(store)->get("XFA");
    // C3 starts a two-byte sequence, and the bracket after it is no continuation byte.
    EXPECT_EQ(KPL::KPL_ERR_INVALID_UNICODE,
              errorOf([&] { fresh->setXFAPackets({CXFAPacket{KPL::KPLSysString("\xC3("), packets[0].stream}}); }));
    EXPECT_EQ(before.get(), rootOf(store)->get("XFA").get());
    // No packets on a form without XFA: nothing written, nothing marked.
    Tree none;
    none.form = storeAt(1, D({{"Fields", A({})}}));
    auto clean = none.make();
    // rootIsDirty is called on the concrete store class, hence the second cast. The assertions
    // make sure that loading alone has marked nothing; otherwise the check after the call would
    // prove nothing.
    auto cleanStore = KPL::dynamicCast<CObjectStore>(dynamic_cast<IFormPrivate*>(clean.get())->getObjectStore());
    ASSERT_TRUE(cleanStore);
    ASSERT_FALSE(cleanStore->rootIsDirty());
    clean->setXFAPackets({});
    EXPECT_FALSE(cleanStore->rootIsDirty());
    EXPECT_FALSE(rootOf(cleanStore)->get("XFA"));
}

}  // namespace
}  // namespace interactivetest
