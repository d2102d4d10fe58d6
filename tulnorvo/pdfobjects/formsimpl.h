// The interactive form's classes: fields and the form over their stores,
// widget annotations and their appearance characteristics.
#pragma once

#include <map>
#include <set>
#include <tuple>
#include <string_view>
#include <vector>

#include "annotationsimpl.h"
#include "domcolor.h"
#include "domfont.h"
#include "kplstring.h"
#include "pdfinteractive.h"

namespace TulnOrvo {

// The field entries a field and a widget read from their own dictionary.
namespace fieldentries {
IFormField::eFieldType fieldType(const KPL::shared_ptr<IPDFDictionary>& dictionary);
bool values(const KPL::shared_ptr<IPDFDictionary>& dictionary, IPDFObjectStore& store, std::string_view key,
            FieldValues& out);
bool defaultAppearance(const KPL::shared_ptr<IPDFDictionary>& dictionary, IPDFObjectStore& store,
                       KPL::KPLSysString& out);
IFormField::eQuadding quadding(CObjectStoreDictImplementation& object);
bool options(const KPL::shared_ptr<IPDFDictionary>& dictionary, IPDFObjectStore& store, FieldOptions& out);
// V or DV: none removes, one a name (button) or text string, more an array.
void setValues(CObjectStoreDictImplementation& object, std::string_view key, const FieldValues& values,
               bool button);
void setOptions(CObjectStoreDictImplementation& object, const FieldOptions& options);
void setFlags(CObjectStoreDictImplementation& object, int32_t flags);
}  // namespace fieldentries

using FieldList = KPL::CKPLVector<KPL::shared_ptr<IFormField>, 1>;
using WidgetReferences = KPL::CKPLVector<KPL::shared_ptr<IAnnotationReference>, 1>;
using FieldStores = KPL::CKPLVector<KPL::shared_ptr<IPDFObjectStore>, 1>;
// The copies of the stores met while a form is copied, by the store copied.
using StoreCopies = std::map<const IPDFObjectStore*, KPL::shared_ptr<IPDFObjectStore>>;

// The far-reference ids of the field stores on the path being loaded.
struct CFieldLoadPath {
    using Key = std::tuple<uint64_t, uint64_t, int32_t, int32_t>;
    std::set<Key> onPath;
    std::map<Key, KPL::shared_ptr<IPDFObjectStore>> byRoot;
    int depth = 0;
};

// Loads the fields and widgets an array of far references names (Fields,
// Kids); entries naming a field on the path are taken as absent.
void loadFieldArray(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IPDFObjectStore>& store,
                    const KPL::shared_ptr<IPDFObject>& array, const FieldStores& fieldStores, CFieldLoadPath& path,
                    FieldList& fields, WidgetReferences& widgets);

class CFormField : public IFormField, public IFormFieldPrivate, public CObjectStoreDictImplementation {
public:
    void load(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IPDFObjectStore>& store,
              const FieldStores& fieldStores, CFieldLoadPath& path);

    KPL::shared_ptr<IFormField> clone() override;
    // The subtree copied over copies of its stores (a store shared in the
    // subtree stays shared in the copy); ids and widgets kept.
    KPL::shared_ptr<IFormField> cloneWithStores(StoreCopies& copies);
    eFieldType getFieldType() override;
    bool getFieldFlags(uint32_t& flags) override;
    void setFieldFlags(int32_t flags) override;
    FieldList getKids() override;
    WidgetReferences getWidgets() override;
    uint64_t getUniqueId() override;
    void clearKids() override;
    void addKid(const KPL::shared_ptr<IFormField>& field) override;
    void removeKid(const KPL::shared_ptr<IFormField>& field) override;
    bool containsField(const KPL::shared_ptr<IFormField>& field) override;
    void clearWidgets() override;
    void addWidget(const KPL::shared_ptr<IAnnotationReference>& widget) override;
    void addWidget(const KPL::shared_ptr<IWidgetAnnotation>& widget) override;
    void removeWidget(const KPL::shared_ptr<IAnnotationReference>& widget) override;
    void removeWidget(const KPL::shared_ptr<IWidgetAnnotation>& widget) override;
    bool containsWidget(const KPL::shared_ptr<IAnnotationReference>& widget) override;
    bool containsWidget(const KPL::shared_ptr<IWidgetAnnotation>& widget) override;
    KPL::KPLSysString getPartialName() override;
    void setPartialName(std::string_view utf8) override;
    bool getValue(FieldValues& values) override;
    void setValue(std::string_view utf8) override;
    void setValue(const FieldValues& values) override;
    bool getDefaultValue(FieldValues& values) override;
    void setDefaultValue(std::string_view utf8) override;
    void setDefaultValue(const FieldValues& values) override;
    bool getDefaultAppearance(KPL::KPLSysString& da) override;
    void setDefaultAppearance(std::string_view utf8) override;
    eQuadding getQuadding() override;
    void setQuadding(int32_t quadding) override;
    bool getOptions(FieldOptions& options) override;
    void setOptions(const FieldOptions& options) override;
    KPL::KPLSysString getAlternateName() override;
    void setAlternateName(std::string_view utf8) override;

    KPL::shared_ptr<IPDFObjectStore> getObjectStoreForWriting(const KPL::shared_ptr<IPDFObject>& parent) override;
    KPL::shared_ptr<IPDFObjectStore> getObjectStore() override;
    void removeActions() override;

    // A far reference to the root of the field's store; error 2 without one.
    KPL::shared_ptr<IPDFFarReference> rootReference();

private:
    void checkStore();
    uint64_t m_id = 0;
    FieldList m_kids;
    WidgetReferences m_widgets;
};

class CForm : public IForm, public IFormPrivate, public CObjectStoreDictImplementation {
public:
    void load(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IPDFObjectStore>& store,
              const FieldStores& fieldStores);

    KPL::shared_ptr<IForm> clone() override;
    FieldList getFields() override;
    WidgetReferences getWidgets() override;
    void clearFields() override;
    void addField(const KPL::shared_ptr<IFormField>& field) override;
    void removeField(const KPL::shared_ptr<IFormField>& field) override;
    void clearWidgets() override;
    void addWidget(const KPL::shared_ptr<IAnnotationReference>& widget) override;
    void addWidget(const KPL::shared_ptr<IWidgetAnnotation>& widget) override;
    void removeWidget(const KPL::shared_ptr<IAnnotationReference>& widget) override;
    void removeWidget(const KPL::shared_ptr<IWidgetAnnotation>& widget) override;
    bool containsField(const KPL::shared_ptr<IFormField>& field) override;
    FieldList getFieldAncestors(const KPL::shared_ptr<IFormField>& field) override;
    bool containsWidget(const KPL::shared_ptr<IAnnotationReference>& widget) override;
    bool containsWidget(const KPL::shared_ptr<IWidgetAnnotation>& widget) override;
    FieldList getWidgetFieldChain(const KPL::shared_ptr<IAnnotationReference>& widget) override;
    FieldList getWidgetFieldChain(const KPL::shared_ptr<IWidgetAnnotation>& widget) override;
    IFormField::eFieldType getInheritedFieldType(const KPL::shared_ptr<IWidgetAnnotation>& widget) override;
    uint32_t getInheritedFieldFlags(const KPL::shared_ptr<IWidgetAnnotation>& widget) override;
    KPL::KPLSysString getInheritedDefaultAppearance(const KPL::shared_ptr<IWidgetAnnotation>& widget) override;
    FieldValues getInheritedValue(const KPL::shared_ptr<IWidgetAnnotation>& widget) override;
    FieldValues getInheritedDefaultValue(const KPL::shared_ptr<IWidgetAnnotation>& widget) override;
    FieldValues getInheritedValue(const KPL::shared_ptr<IFormField>& field) override;
    FieldValues getInheritedDefaultValue(const KPL::shared_ptr<IFormField>& field) override;
    FieldOptions getInheritedOptions(const KPL::shared_ptr<IWidgetAnnotation>& widget) override;
    IFormField::eQuadding getInheritedQuadding(const KPL::shared_ptr<IWidgetAnnotation>& widget) override;
    bool getNeedAppearances() override;
    void setNeedAppearances(bool need) override;
    XFAPackets getXFAPackets() override;
    void setXFAPackets(const XFAPackets& packets) override;

    KPL::shared_ptr<IPDFObjectStore> getObjectStoreForWriting() override;
    KPL::shared_ptr<IPDFObjectStore> getObjectStore() override;

private:
    FieldValues inheritedValues(const KPL::shared_ptr<IWidgetAnnotation>& widget, bool defaultValue);
    FieldValues inheritedFieldValues(const KPL::shared_ptr<IFormField>& field, bool defaultValue);
    FieldList m_fields;
    WidgetReferences m_widgets;
};

class CWidgetAppearanceCharacteristics : public IWidgetAppearanceCharacteristics,
                                         public IWidgetAppearanceCharacteristicsPriv {
public:
    // R when an integer, the colours and captions of MK; error 16 for a null argument.
    static KPL::shared_ptr<CWidgetAppearanceCharacteristics> readFromDictionary(
        const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IPDFDictionary>& mk,
        const KPL::shared_ptr<IPDFObjectStore>& store);

    int32_t getRotation() override { return m_rotation; }
    void setRotation(int32_t degrees) override;
    KPL::shared_ptr<KPL::IDOMColor> getBorderColor() override { return m_border; }
    void setBorderColor(const KPL::shared_ptr<KPL::IDOMColor>& color) override;
    KPL::shared_ptr<KPL::IDOMColor> getBackgroundColor() override { return m_background; }
    void setBackgroundColor(const KPL::shared_ptr<KPL::IDOMColor>& color) override;
    KPL::KPLSysString getNormalCaption() override { return m_normal; }
    void setNormalCaption(std::string_view utf8) override { m_normal = KPL::KPLSysString(utf8); }
    KPL::KPLSysString getRolloverCaption() override { return m_rollover; }
    void setRolloverCaption(std::string_view utf8) override { m_rollover = KPL::KPLSysString(utf8); }
    KPL::KPLSysString getAlternateCaption() override { return m_alternate; }
    void setAlternateCaption(std::string_view utf8) override { m_alternate = KPL::KPLSysString(utf8); }
    KPL::shared_ptr<IPDFDictionary> createDictionary() override;

    KPL::shared_ptr<ITulnOrvo> m_root;

private:
    int32_t m_rotation = 0;
    KPL::shared_ptr<KPL::IDOMColor> m_border, m_background;
    KPL::KPLSysString m_normal, m_rollover, m_alternate;
};

class CWidgetAnnotation : public CAnnotationCommon<IWidgetAnnotation> {
public:
    void createBasicAppearances(const KPL::shared_ptr<IForm>& form, std::string_view onStateName,
                                const KPL::shared_ptr<KPL::IDOMFont>& font, uint32_t fontIndex,
                                int32_t pushButtonValue) override;
    IFormField::eFieldType getFieldType() override;
    KPL::KPLSysString getPartialName() override { return getTextStringEntry("T"); }
    void setPartialName(std::string_view utf8) override;
    eHighlightMode getHighlightMode() override;
    void setHighlightMode(eHighlightMode mode) override;
    bool getFieldFlags(uint32_t& flags) override;
    void setFieldFlags(int32_t flags) override;
    KPL::shared_ptr<IWidgetAppearanceCharacteristics> getAppearanceCharacteristics() override;
    void setAppearanceCharacteristics(const KPL::shared_ptr<IWidgetAppearanceCharacteristics>& mk) override;
    bool getValue(FieldValues& values) override;
    void setValue(std::string_view utf8) override;
    void setValue(const FieldValues& values) override;
    bool getDefaultValue(FieldValues& values) override;
    void setDefaultValue(std::string_view utf8) override;
    void setDefaultValue(const FieldValues& values) override;
    bool getDefaultAppearance(KPL::KPLSysString& da) override;
    void setDefaultAppearance(std::string_view utf8) override;
    IFormField::eQuadding getQuadding() override;
    void setQuadding(int32_t quadding) override;
    bool getOptions(FieldOptions& options) override;
    void setOptions(const FieldOptions& options) override;
    int32_t getTopIndex() override { return getIntegerEntry("TI", 0); }
    void setTopIndex(int32_t index) override { setIntegerEntry("TI", index, 0); }
    KPL::CKPLVector<uint32_t, 1> getSelectedIndices() override;
    void setSelectedIndices(const KPL::CKPLVector<uint32_t, 1>& indices) override;
    KPL::shared_ptr<IPDFObject> getAction() override;
    void setAction(const KPL::shared_ptr<IPDFObject>& action) override { setObjectEntry("A", action); }
    KPL::shared_ptr<IPDFObject> getAdditionalActions() override;
    void setAdditionalActions(const KPL::shared_ptr<IPDFObject>& actions) override { setObjectEntry("AA", actions); }
    KPL::KPLSysString getAlternateName() override { return getTextStringEntry("TU"); }
    void setAlternateName(std::string_view utf8) override;

    // A word of the text layout: glyph entries (advances in ems), or a line
    // break of its own.
    struct CFormWord {
        struct Entry {
            uint32_t codePoint;
            float advance;
        };
        bool newline = false;
        std::vector<Entry> glyphs;

        float fullWidth() const;
        // The width after the leading white space; leading = full - visible.
        float getVisibleWidth() const;
        float leadingWidth() const;
        // The longest leading run that fits the width into first, the rest
        // into second; error 99 for a line break.
        void split(double width, CFormWord& first, CFormWord& second) const;
    };

    // The colour of the first g, rg or k operator (its last 1, 3 or 4
    // numbers); none when there is none or too few numbers.
    static KPL::shared_ptr<KPL::IDOMColor> parseDefaultAppearanceColor(KPL::IKPLClassFactory* factory,
                                                                       std::string_view da);
    // "/Name size Tf" from the first "/"; error 99 with the font-details text otherwise.
    static void parseDefaultAppearanceFont(std::string_view da, KPL::KPLSysString& fontName, float& fontSize);
    // Words at the text's line-break opportunities, carriage returns as words
    // of their own, advances from the font library of the root object.
    static void splitTextIntoWords(KPL::IKPLClassFactory* factory, std::vector<CFormWord>& words,
                                   const KPL::U32String& text, const KPL::shared_ptr<KPL::IDOMFont>& font,
                                   uint32_t fontIndex);

    // The rotated appearance form with its content group; the box in points.
    void createAppearanceForm(KPL::shared_ptr<KPL::IDOMForm>& form, KPL::shared_ptr<KPL::IDOMGroup>& content,
                              KPL::RectTmpl<double>& box);
    // The text brush from DA (black without a colour) and the MK background brush.
    void getAppearanceBrushes(const KPL::shared_ptr<IForm>& form, KPL::shared_ptr<KPL::IDOMBrush>& text,
                              KPL::shared_ptr<KPL::IDOMBrush>& background);
    void createTextAppearance(const KPL::shared_ptr<IForm>& form, const KPL::shared_ptr<KPL::IDOMFont>& font,
                              uint32_t fontIndex);
    void createButtonAppearances(const KPL::shared_ptr<IForm>& form, std::string_view onStateName,
                                 const KPL::shared_ptr<KPL::IDOMFont>& font, uint32_t fontIndex,
                                 int32_t pushButtonValue);
    void createCheckBoxAppearances(const KPL::shared_ptr<IForm>& form, std::string_view onStateName);
    void createRadioButtonAppearances(const KPL::shared_ptr<IForm>& form, std::string_view onStateName);
    void createComboBoxAppearance(const KPL::shared_ptr<IForm>& form, const KPL::shared_ptr<KPL::IDOMFont>& font,
                                  uint32_t fontIndex);
    void createListBoxAppearance(const KPL::shared_ptr<IForm>& form, const KPL::shared_ptr<KPL::IDOMFont>& font,
                                 uint32_t fontIndex);
    // One push-button appearance of the kind (0 normal, 1 rollover, 2 down),
    // its caption centred at the size (DOM units).
    void createPushButtonAppearance(const KPL::shared_ptr<IForm>& form, int32_t kind,
                                    const KPL::shared_ptr<KPL::IDOMFont>& font, int32_t fontAttribute, float size);
    // The text-field lines into the target, from the first baseline y.
    void layOutText(KPL::IKPLClassFactory* f, std::vector<CFormWord>& words, bool multiline, int32_t q, double avail,
                    double left, double y, float fs, float lh, const KPL::shared_ptr<KPL::IDOMBrush>& brush,
                    const KPL::shared_ptr<KPL::IDOMFont>& font, uint32_t fontIndex,
                    const KPL::shared_ptr<KPL::IDOMGroup>& target);

protected:
    ORVO_ANNOTATION_SAME(CWidgetAnnotation)
    // Parent when given, else none.
    void writeKind(const KPL::shared_ptr<IPDFDictionary>& d, const KPL::shared_ptr<IPDFObject>& parent,
                   const PDFRect&, float) override;
};

}  // namespace TulnOrvo
