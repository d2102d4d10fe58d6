// The plain appearances a widget builds for itself from its field data:
// text fields (word layout and line breaking), check boxes, radio buttons,
// push buttons, combo and list boxes, with the colours and size of DA.
#include <cstdlib>
#include <memory>

#include "dombrush.h"
#include "domcolorspace.h"
#include "domglyphs.h"
#include "domgroup.h"
#include "dompath.h"
#include "fontlibrary.h"
#include "formsimpl.h"
#include "kplerror.h"
#include "kplstring.h"
#include "kpltextanalysis.h"
#include "pdfcontentdetails.h"
#include "tulnorvo.h"

namespace TulnOrvo {

namespace {

const char* const kPlace = "tulnorvo\\pdfobjects";
// noreturn lets callers end a branch or a switch case with this call, with no return or break
// after it.
[[noreturn]] void fail(int code, int line) { KPL::throwKPLError(code, kPlace, line); }
// For errors that carry their own message: the text goes into parameter 0 of a general error.
[[noreturn]] void failGeneral(int line, std::string_view text) {
    KPL::CKPLError e(KPL::KPL_ERR_GENERAL, kPlace, line);
    e.setParameterUTF8(0, text);
    throw e;
}

using Matrix = KPL::CTransformMatrix<double>;
using Rect = KPL::RectTmpl<double>;
constexpr int32_t kRelativeColorimetric = 1;
// Red, green and blue of the band behind selected rows in a list box.
constexpr float kHighlight[3] = {0.6f, 0.75f, 0.85f};

// A fixed ASCII set, independent of the locale. The unsigned parameter keeps bytes above 127 from
// turning negative in the comparisons.
bool isSpace(unsigned char c) { return c == 32 || (c >= 9 && c <= 13); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Throws on malformed UTF-8, so a bad caption or option stops the whole appearance instead of
// being drawn in part.
KPL::KPLString toUTF16(std::string_view utf8) {
    KPL::KPLString wide;
    if (!KPL::convertUTF8SysStringToKPLString(utf8, wide)) fail(KPL::KPL_ERR_INVALID_UNICODE, __LINE__);
    return wide;
}

KPL::shared_ptr<KPL::IDOMBrush> solid(KPL::IKPLClassFactory* f, const KPL::shared_ptr<KPL::IDOMColor>& color) {
    KPL::shared_ptr<KPL::IDOMBrush> brush = KPL::IDOMSolidColorBrush::create(f, color, 1.0f);
    if (!brush) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
    return brush;
}

KPL::shared_ptr<KPL::IDOMPathNode> filled(KPL::IKPLClassFactory* f, const KPL::shared_ptr<KPL::IDOMPathGeometry>& g,
                                          const KPL::shared_ptr<KPL::IDOMBrush>& brush) {
    // The identity matrix means the geometry is already in the coordinates of the node's parent.
    KPL::shared_ptr<KPL::IDOMPathNode> node = KPL::IDOMPathNode::createFilled(f, g, brush, Matrix(), nullptr, 1.0f, 1, 0);
    node->setRenderingIntent(kRelativeColorimetric);
    return node;
}

KPL::shared_ptr<KPL::IDOMPathNode> stroked(KPL::IKPLClassFactory* f, const KPL::shared_ptr<KPL::IDOMPathGeometry>& g,
                                           const KPL::shared_ptr<KPL::IDOMBrush>& brush, double thickness) {
    // The thickness is in the parent's units, which are points in these appearances. The line is
    // centred on the geometry, so half of it falls on either side.
    KPL::shared_ptr<KPL::IDOMPathNode> node = KPL::IDOMPathNode::createStroked(
        f, g, brush, Matrix(), nullptr, thickness, 10.0, 0, 0, 0, 0, 0, 0.0, KPL::DOMDashArray(), false, 1.0f, 1, 0);
    node->setRenderingIntent(kRelativeColorimetric);
    return node;
}

KPL::shared_ptr<KPL::IDOMGlyphs> run(KPL::IKPLClassFactory* f, const KPL::KPLString& text, double size,
                                     const KPL::PointTmpl<double>& origin, const KPL::shared_ptr<KPL::IDOMBrush>& fill,
                                     const KPL::shared_ptr<KPL::IDOMFont>& font, uint32_t fontIndex) {
    KPL::shared_ptr<KPL::IDOMGlyphs> glyphs =
        KPL::IDOMGlyphs::create(f, text, size, origin, fill, font, int32_t(fontIndex), 0, Matrix(), nullptr, 1.0f);
    glyphs->setRenderingIntent(kRelativeColorimetric);
    return glyphs;
}

// The widget's field flags: its own Ff, else the inherited ones (none: 0).
uint32_t flagsOf(IWidgetAnnotation& self, const KPL::shared_ptr<IForm>& form,
                 const KPL::shared_ptr<IWidgetAnnotation>& shared) {
    uint32_t flags = 0;
    // The widget's own flags replace the inherited ones entirely; the two sets are not merged.
    if (self.getFieldFlags(flags)) return flags;
    return form ? form->getInheritedFieldFlags(shared) : 0;
}

}  // namespace

// Collects numbers until the first g, rg or k and builds the colour from the ones just before it.
// In "/Helv 12 Tf 0 0 1 rg" the numbers are 12, 0, 0 and 1, and the last three give blue. With no
// such operator, or too few numbers before it, the result is null and getAppearanceBrushes falls
// back to black.
KPL::shared_ptr<KPL::IDOMColor> CWidgetAnnotation::parseDefaultAppearanceColor(KPL::IKPLClassFactory* f,
                                                                              std::string_view da) {
    KPL::CKPLVector<float> numbers;
    size_t i = 0;
    const size_t n = da.size();
    // Positions past the end count as delimiters, so an operator at the very end is recognised and
    // callers need no bounds check. Requiring a delimiter keeps a longer token that begins with g
    // from passing as the operator.
    auto delimiterAt = [&](size_t p) { return p >= n || isSpace(uint8_t(da[p])) || da[p] == '/'; };
    while (i < n) {
        const unsigned char c = uint8_t(da[i]);
        if (isSpace(c)) {
            ++i;
            continue;
        }
        if (isDigit(c) || c == '.') {
            const size_t start = i;
            while (i < n && isDigit(uint8_t(da[i]))) ++i;
            if (i < n && da[i] == '.') {
                ++i;
                while (i < n && isDigit(uint8_t(da[i]))) ++i;
            }
            // The slice is copied because strtod reads up to a terminating null, which a view into
            // da does not have.
            numbers.push_back(float(std::strtod(std::string(da.substr(start, i - start)).c_str(), nullptr)));
            continue;
        }
        size_t components = 0;
        KPL::shared_ptr<KPL::IDOMColorSpace> space;
        if (c == 'g' && delimiterAt(i + 1)) {
            components = 1;
            space = KPL::IDOMColorSpaceDeviceGray::create(f);
        } else if (c == 'r' && i + 1 < n && da[i + 1] == 'g' && delimiterAt(i + 2)) {
            components = 3;
            space = KPL::IDOMColorSpaceDeviceRGB::create(f);
        } else if (c == 'k' && delimiterAt(i + 1)) {
            components = 4;
            space = KPL::IDOMColorSpaceDeviceCMYK::create(f);
        }
        if (components) {
            if (numbers.size() < components) return nullptr;
            // Operands sit directly before their operator, so the tail of the list is taken;
            // earlier numbers, such as the font size, are skipped.
            return KPL::IDOMColor::createFromArray(f, space, 1.0f, numbers.data() + numbers.size() - components);
        }
        // Any other token, up to the next white space or "/".
        ++i;
        while (i < n && !delimiterAt(i)) ++i;
    }
    return nullptr;
}

// Reads the first "/name size Tf" of the string, so "/Helv 0 Tf" gives Helv and 0. Anything else
// throws. The name is stored before the size is checked, so after a throw the outputs may be
// partly filled.
void CWidgetAnnotation::parseDefaultAppearanceFont(std::string_view da, KPL::KPLSysString& fontName, float& fontSize) {
    // bad does not return normally, which is why the code after each check can rely on the
    // condition it tested.
    auto bad = [] { failGeneral(__LINE__, "Could not determine the font details from the Text object Default Appearance Stream"); };
    const size_t n = da.size();
    size_t i = da.find('/');
    if (i == std::string_view::npos) bad();
    const size_t nameStart = ++i;
    while (i < n && !isSpace(uint8_t(da[i]))) ++i;
    if (i >= n) bad();
    fontName = KPL::KPLSysString(da.substr(nameStart, i - nameStart));
    while (i < n && isSpace(uint8_t(da[i]))) ++i;
    if (i >= n || !(isDigit(uint8_t(da[i])) || da[i] == '.')) bad();
    const size_t numberStart = i;
    while (i < n && isDigit(uint8_t(da[i]))) ++i;
    if (i < n && da[i] == '.') {
        ++i;
        while (i < n && isDigit(uint8_t(da[i]))) ++i;
    }
    // The size has to be followed by white space, so a number running straight into other
    // characters is refused.
    if (i >= n || !isSpace(uint8_t(da[i]))) bad();
    fontSize = float(std::strtod(std::string(da.substr(numberStart, i - numberStart)).c_str(), nullptr));
    while (i < n && isSpace(uint8_t(da[i]))) ++i;
    if (i + 2 > n || da.substr(i, 2) != "Tf") bad();
}

// --- Words ------------------------------------------------------------------------------------

float CWidgetAnnotation::CFormWord::fullWidth() const {
    // Advances are in units of the font size, so the width in points is this sum times the size.
    float w = 0;
    for (const Entry& e : glyphs) w += e.advance;
    return w;
}

float CWidgetAnnotation::CFormWord::leadingWidth() const {
    float w = 0;
    for (const Entry& e : glyphs) {
        // Counting stops at the first glyph that is not white space; spaces further into the word
        // belong to its visible width.
        if (!(e.codePoint == 32 || (e.codePoint >= 9 && e.codePoint <= 13))) break;
        w += e.advance;
    }
    return w;
}

// For a word of white space alone both sums add the same numbers in the same order, so the
// difference is exactly 0. layOutText relies on that when it compares with 0.
float CWidgetAnnotation::CFormWord::getVisibleWidth() const { return fullWidth() - leadingWidth(); }

// Cuts by running width: advances of 0.5, 0.5 and 0.5 with a width of 1.2 put two glyphs in first
// and one in second. Both outputs are appended to, so pass them in empty.
void CWidgetAnnotation::CFormWord::split(double width, CFormWord& first, CFormWord& second) const {
    if (newline) failGeneral(__LINE__, "Internal Error: Carriage return being split");
    double s = 0;
    for (const Entry& e : glyphs) {
        // Once the sum has passed the width, all later glyphs follow into second, even those
        // without an advance, so the text keeps its order.
        if (s > width) {
            s += e.advance;
            second.glyphs.push_back(e);
            continue;
        }
        s += e.advance;
        (s <= width ? first : second).glyphs.push_back(e);
    }
}

// Groups the characters between break opportunities into words, each glyph with its advance, and
// turns each carriage return into a word of its own with newline set and no glyphs. "ab", a return
// and "cd" become three words. The break positions have to be ascending, since cursor moves
// through them once.
void CWidgetAnnotation::splitTextIntoWords(KPL::IKPLClassFactory* f, std::vector<CFormWord>& words,
                                           const KPL::U32String& text, const KPL::shared_ptr<KPL::IDOMFont>& font,
                                           uint32_t fontIndex) {
    words.clear();
    const KPL::shared_ptr<KPL::IFontLibrary> library = KPL::IFontLibrary::create(f);
    KPL::CKPLVector<uint32_t> breaks;
    if (!KPL::findLineBreakOpportunities(text, breaks))
        failGeneral(__LINE__, "Internal Error: Could not determine break positions while generating text appearance");
    size_t cursor = 0;
    CFormWord current;
    auto flush = [&] {
        // The push moves current away, so it is replaced by a fresh word before further use. Empty
        // words are dropped, which makes a repeated flush harmless.
        if (!current.glyphs.empty()) words.push_back(std::move(current));
        current = CFormWord();
    };
    for (uint32_t i = 0; i < text.size(); ++i) {
        const uint32_t code = uint32_t(text[i]);
        const bool atBreak = cursor < breaks.size() && breaks[cursor] == i;
        if (code == 13) {
            // The layout depends on a return standing alone, so a return without a break at its
            // position is treated as an internal error.
            if (!atBreak) failGeneral(__LINE__, "Internal Error: Expected a break for a carriage return!");
            ++cursor;
            flush();
            CFormWord newline;
            newline.newline = true;
            words.push_back(newline);
            continue;
        }
        if (atBreak) {
            ++cursor;
            flush();
        }
        // Break positions the text passed without a character on them.
        while (cursor < breaks.size() && breaks[cursor] <= i) ++cursor;
        const uint16_t glyph = library->getGlyphIndexForUnicode(font, fontIndex, code);
        KPL::IDOMGlyph::Data data;
        library->getGlyphMetrics(font, fontIndex, glyph, data);
        // The code point is kept beside the advance because the layout tests it for white space
        // and later rebuilds the line's text from it.
        current.glyphs.push_back(CFormWord::Entry{code, float(data.advance)});
    }
    flush();
}

// --- The appearances --------------------------------------------------------------------------

namespace {

using CFormWord = CWidgetAnnotation::CFormWord;

// A split for the layout: the first part holds at least the first glyph, so
// a glyph wider than the line goes on a line of its own and every line
// takes something.
void splitKeepingOne(const CFormWord& word, double width, CFormWord& first, CFormWord& second) {
    word.split(width, first, second);
    if (first.glyphs.empty() && !second.glyphs.empty()) {
        // When the word was a single glyph, this leaves second empty, so the caller has to check
        // before carrying it to the next line.
        first.glyphs.push_back(second.glyphs.front());
        second.glyphs.erase(second.glyphs.begin());
    }
}

}  // namespace

// Finds the field type, from the widget or else from the form, and hands over to the builder for
// it. The builders lock m_lock again while it is held here, so the lock has to allow re-entry by
// the same thread.
void CWidgetAnnotation::createBasicAppearances(const KPL::shared_ptr<IForm>& form, std::string_view onStateName,
                                               const KPL::shared_ptr<KPL::IDOMFont>& font, uint32_t fontIndex,
                                               int32_t pushButtonValue) {
    KPL::CKPLLock l(m_lock);
    if (!m_root || !m_store) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    IFormField::eFieldType type = getFieldType();
    if (type == IFormField::eFieldTypeUnknown) {
        // The form is needed here just for inheritance; a widget that states its own type gets
        // past this point without one.
        if (!form) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        type = form->getInheritedFieldType(KPL::shared_ptr<IWidgetAnnotation>(this));
        if (type == IFormField::eFieldTypeUnknown)
            failGeneral(__LINE__, "Could not find field type for the given field; unspecified by the form");
    }
    switch (type) {
        case IFormField::eFieldTypeButton:
            createButtonAppearances(form, onStateName, font, fontIndex, pushButtonValue);
            return;
        case IFormField::eFieldTypeText:
            createTextAppearance(form, font, fontIndex);
            return;
        case IFormField::eFieldTypeChoice: {
            // Both kinds of choice field measure or draw with the form's data and the font, so the
            // two are checked once before the choice. Text fields make the same check in their own
            // method.
            if (!form || !font) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            const auto self = KPL::shared_ptr<IWidgetAnnotation>(this);
            if (flagsOf(*this, form, self) & IFormField::kFlagCombo)
                createComboBoxAppearance(form, font, fontIndex);
            else
                createListBoxAppearance(form, font, fontIndex);
            return;
        }
        // fail does not return, so this case cannot run on into the default one.
        case IFormField::eFieldTypeSignature: fail(KPL::KPL_ERR_UNSUPPORTED, __LINE__);
        default: failGeneral(__LINE__, "Unknown field type for createBasicAppearances");
    }
}

void CWidgetAnnotation::getAppearanceBrushes(const KPL::shared_ptr<IForm>& form, KPL::shared_ptr<KPL::IDOMBrush>& text,
                                             KPL::shared_ptr<KPL::IDOMBrush>& background) {
    if (!form) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::CKPLLock l(m_lock);
    KPL::IKPLClassFactory* f = getFactory();
    // Clearing first means a null background on return says that none is set; the callers test for
    // that before filling.
    background.reset();
    const KPL::shared_ptr<IWidgetAppearanceCharacteristics> mk = getAppearanceCharacteristics();
    // The background comes from the widget's own characteristics, while the text colour below
    // comes from the inherited default appearance.
    if (mk && mk->getBackgroundColor()) background = solid(f, mk->getBackgroundColor());
    const KPL::KPLSysString da = form->getInheritedDefaultAppearance(KPL::shared_ptr<IWidgetAnnotation>(this));
    KPL::shared_ptr<KPL::IDOMColor> color = parseDefaultAppearanceColor(f, std::string_view(da));
    // Gray 0 is black, used when the default appearance names no usable colour.
    if (!color) color = KPL::IDOMColor::createWith1Component(f, KPL::IDOMColorSpaceDeviceGray::create(f), 1.0, 0.0);
    text = solid(f, color);
}

// Makes an empty form the size of the widget and a group inside it in which y runs down from the
// top left. The rectangle is in units of 1/96 inch and the box in points, so 96 by 48 becomes 72
// by 36. The transform t takes the box back onto the widget: (72, 36) lands on (96, 0).
void CWidgetAnnotation::createAppearanceForm(KPL::shared_ptr<KPL::IDOMForm>& form,
                                             KPL::shared_ptr<KPL::IDOMGroup>& content, Rect& box) {
    KPL::CKPLLock l(m_lock);
    KPL::IKPLClassFactory* f = getFactory();
    const double w = m_rect.width, h = m_rect.height, k = 4.0 / 3.0;
    int32_t rotation = 0;
    // Adding 360 before the second remainder brings negative angles into range: -90 becomes 270.
    // Angles other than 90, 180 and 270 are handled as 0.
    if (const auto mk = getAppearanceCharacteristics()) rotation = ((mk->getRotation() % 360) + 360) % 360;
    Matrix t(k, 0, 0, -k, 0, h);
    box = Rect(0, 0, w / 96 * 72, h / 96 * 72);
    if (rotation == 90) {
        // A quarter turn swaps the sides of the box. For a 96 by 48 widget the box is 36 by 72,
        // and its corner (36, 72) maps to (0, 0), so the turned box still covers the widget
        // exactly.
        t = Matrix(0, -k, -k, 0, w, h);
        box = Rect(0, 0, h / 96 * 72, w / 96 * 72);
    } else if (rotation == 180) {
        t = Matrix(-k, 0, 0, k, w, 0);
    } else if (rotation == 270) {
        t = Matrix(0, k, k, 0, 0, 0);
        box = Rect(0, 0, h / 96 * 72, w / 96 * 72);
    }
    form = KPL::IDOMForm::create(f, t, box, nullptr);
    // Undoes the upward y axis of the form, so the callers lay out text from the top down. It uses
    // box.height, so the box has to be final by now, after the rotation.
    content = KPL::IDOMGroup::create(f, Matrix(1, 0, 0, -1, 0, box.height), nullptr);
    form->appendChild(content);
}

namespace {

// The font size of DA; 0 means 12.
float fontSizeOf(const KPL::shared_ptr<IForm>& form, const KPL::shared_ptr<IWidgetAnnotation>& self) {
    // The parser asks for a place to put the name, but the font itself is passed in by the caller,
    // so the name is dropped.
    KPL::KPLSysString name;
    float size = 0;
    CWidgetAnnotation::parseDefaultAppearanceFont(std::string_view(form->getInheritedDefaultAppearance(self)), name,
                                                  size);
    return size == 0 ? 12.0f : size;
}

// The group that carries the text, as marked content tagged "Tx".
KPL::shared_ptr<KPL::IDOMGroup> textGroup(const KPL::shared_ptr<ITulnOrvo>& root) {
    KPL::shared_ptr<KPL::IDOMGroup> g = KPL::IDOMGroup::create(root.get(), Matrix(), nullptr);
    // The Tx tag is how PDF marks the variable text of a field, apart from the background around
    // it.
    g->setMarkedContentDetails(IMarkedContentDetails::create(root, "Tx", nullptr, false));
    return g;
}

// Check boxes and radio buttons: an on-state name, the brushes, and a form
// without rotation that everything is drawn straight into.
KPL::shared_ptr<KPL::IDOMForm> buttonForm(CWidgetAnnotation& widget, const KPL::shared_ptr<IForm>& form,
                                          std::string_view onStateName, const Rect& rect,
                                          KPL::shared_ptr<KPL::IDOMBrush>& text,
                                          KPL::shared_ptr<KPL::IDOMBrush>& background, Rect& box) {
    // The name is the state under which the on appearance is stored, so it cannot be empty.
    if (onStateName.empty()) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    widget.getAppearanceBrushes(form, text, background);
    // 0.75 is 72/96, from the widget's units to points. There is no flipping group here, so y runs
    // upward; the frames, diagonals and ellipses drawn are symmetric and look the same either way.
    box = Rect(0, 0, 0.75 * rect.width, 0.75 * rect.height);
    return KPL::IDOMForm::create(widget.getFactory(), Matrix(4.0 / 3.0, 0, 0, -4.0 / 3.0, 0, rect.height), box,
                                 nullptr);
}

// The "Off" appearance: the form as drawn so far.
KPL::shared_ptr<KPL::IDOMForm> offCopy(KPL::IKPLClassFactory* f, const KPL::shared_ptr<KPL::IDOMForm>& content) {
    // The deep copy is independent of the original, so marks drawn afterwards stay out of it.
    // Callers therefore take it after the frame and before the mark.
    KPL::shared_ptr<KPL::IDOMForm> copy = KPL::dynamicCast<KPL::IDOMForm>(content->cloneDeep(f));
    if (!copy) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
    return copy;
}

}  // namespace

void CWidgetAnnotation::createButtonAppearances(const KPL::shared_ptr<IForm>& form, std::string_view onStateName,
                                                const KPL::shared_ptr<KPL::IDOMFont>& font, uint32_t fontIndex,
                                                int32_t pushButtonValue) {
    KPL::CKPLLock l(m_lock);
    uint32_t flags = 0;
    if (!getFieldFlags(flags)) {
        if (!form)
            failGeneral(__LINE__, "Attempting to created button appearance, but form not provided and the "
                                  "field flags are inherited");
        // The form is required just when the widget has no flags of its own.
        flags = form->getInheritedFieldFlags(KPL::shared_ptr<IWidgetAnnotation>(this));
    }
    // Push button is tested before radio, so it wins if both flags are set; with neither, the
    // field is a check box.
    if (flags & IFormField::kFlagPushButton) {
        // The three kinds are the normal, rollover and alternate captions. pushButtonValue travels
        // on as the caption's font size.
        for (int32_t kind = 0; kind < 3; ++kind)
            createPushButtonAppearance(form, kind, font, int32_t(fontIndex), float(pushButtonValue));
    } else if (flags & IFormField::kFlagRadio) {
        createRadioButtonAppearances(form, onStateName);
    } else {
        createCheckBoxAppearances(form, onStateName);
    }
}

void CWidgetAnnotation::createCheckBoxAppearances(const KPL::shared_ptr<IForm>& form, std::string_view onStateName) {
    KPL::CKPLLock l(m_lock);
    KPL::IKPLClassFactory* f = getFactory();
    KPL::shared_ptr<KPL::IDOMBrush> text, background;
    Rect box;
    KPL::shared_ptr<KPL::IDOMForm> on = buttonForm(*this, form, onStateName, m_rect, text, background, box);
    // One rectangle serves both the fill and the frame. The fill is added first so that the frame
    // lies over it.
    const KPL::shared_ptr<KPL::IDOMPathGeometry> g = KPL::IDOMPathGeometry::createFromRect(f, box, true, Matrix());
    if (background) on->appendChild(filled(f, g, background));
    // The line is centred on the edge of the box, so 1.125 of its 2.25 points fall inside.
    on->appendChild(stroked(f, g, text, 2.25));
    // Has to stay between the frame and the cross: taken later, the unchecked state would show the
    // cross too.
    const KPL::shared_ptr<KPL::IDOMForm> off = offCopy(f, on);
    KPL::shared_ptr<KPL::IDOMPathGeometry> cross = KPL::createInstance<KPL::IDOMPathGeometry>(f);
    if (!cross) fail(KPL::KPL_ERR_DOM_CREATE, __LINE__);
    // Each entry is the start and end of one diagonal. They become two open figures of a single
    // path, so the cross is stroked in one go.
    const KPL::PointTmpl<double> corners[2][2] = {{{0, 0}, {box.width, box.height}}, {{box.width, 0}, {0, box.height}}};
    for (const auto& line : corners) {
        KPL::DOMPointVector points;
        points.push_back(line[1]);
        KPL::DOMSegmentVector segments;
        segments.push_back(KPL::IDOMPolyLineSegment::create(f, true, points));
        cross->appendFigure(KPL::IDOMPathFigure::create(f, line[0], false, false, segments));
    }
    on->appendChild(stroked(f, cross, text, 1.125));
    // Both forms are normal appearances, told apart by their state name; Off is the name PDF
    // reserves for the unchecked state.
    setAppearance(IAnnotationAppearance::create(m_root, on, IAnnotationAppearance::eAppearanceNormal, onStateName));
    setAppearance(IAnnotationAppearance::create(m_root, off, IAnnotationAppearance::eAppearanceNormal, "Off"));
}

void CWidgetAnnotation::createRadioButtonAppearances(const KPL::shared_ptr<IForm>& form, std::string_view onStateName) {
    KPL::CKPLLock l(m_lock);
    KPL::IKPLClassFactory* f = getFactory();
    KPL::shared_ptr<KPL::IDOMBrush> text, background;
    Rect box;
    KPL::shared_ptr<KPL::IDOMForm> on = buttonForm(*this, form, onStateName, m_rect, text, background, box);
    if (background) on->appendChild(filled(f, KPL::IDOMPathGeometry::createEllipse(f, box, Matrix()), background));
    Rect e = box;
    // Half of the 1.125 line width, so the outer edge of the ring just touches the box instead of
    // reaching past it.
    e.inset(0.5625, 0.5625);
    on->appendChild(stroked(f, KPL::IDOMPathGeometry::createEllipse(f, e, Matrix()), text, 1.125));
    const KPL::shared_ptr<KPL::IDOMForm> off = offCopy(f, on);
    // This adds to the first inset, so the dot's edge is 0.5625 + 3.375 = 3.9375 points inside the
    // box. The Off copy above was taken before the dot is drawn.
    e.inset(3.375, 3.375);
    on->appendChild(filled(f, KPL::IDOMPathGeometry::createEllipse(f, e, Matrix()), text));
    setAppearance(IAnnotationAppearance::create(m_root, on, IAnnotationAppearance::eAppearanceNormal, onStateName));
    setAppearance(IAnnotationAppearance::create(m_root, off, IAnnotationAppearance::eAppearanceNormal, "Off"));
}

// Gathers the size, flags, alignment and value, splits the value into words, builds the form with
// its background, and leaves the lines to layOutText. An empty value gives no words and so no
// lines, and the form then holds the background, if any, and an empty text group.
void CWidgetAnnotation::createTextAppearance(const KPL::shared_ptr<IForm>& form,
                                             const KPL::shared_ptr<KPL::IDOMFont>& font, uint32_t fontIndex) {
    KPL::CKPLLock l(m_lock);
    if (!form || !font) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::IKPLClassFactory* f = getFactory();
    const auto self = KPL::shared_ptr<IWidgetAnnotation>(this);
    const float fs = fontSizeOf(form, self);
    const bool multiline = (flagsOf(*this, form, self) & IFormField::kFlagMultiline) != 0;
    const int32_t q = getQuadding();
    const FieldValues values = form->getInheritedValue(self);
    KPL::U32String text;
    // Only the first value is shown.
    if (!values.empty() && !KPL::convertUTF8ToU32String(std::string_view(values[0]), text))
        fail(KPL::KPL_ERR_INVALID_UNICODE, __LINE__);
    std::vector<CFormWord> words;
    splitTextIntoWords(f, words, text, font, fontIndex);
    KPL::shared_ptr<KPL::IDOMBrush> textBrush, background;
    getAppearanceBrushes(form, textBrush, background);
    KPL::shared_ptr<KPL::IDOMForm> out;
    KPL::shared_ptr<KPL::IDOMGroup> content;
    Rect box;
    createAppearanceForm(out, content, box);
    if (background)
        content->appendChild(filled(f, KPL::IDOMPathGeometry::createFromRect(f, box, true, Matrix()), background));
    Rect r = box;
    r.inset(2, 2);
    KPL::shared_ptr<KPL::IDOMGroup> tx = textGroup(m_root);
    content->appendChild(tx);
    const float lh = fs * 1.2f;
    // Several lines start at the top; a single line is centred by its line height. With r.y 2,
    // r.height 16 and a size of 10, lh is 12 and y is 10 + 2 + 2 = 14.
    double y = multiline ? r.y + fs : fs + ((r.height - lh) * 0.5 + r.y);
    // Dividing by the size puts the width in the unit of the glyph advances, with which layOutText
    // compares it.
    const double avail = (r.x + r.width) / fs;
    layOutText(f, words, multiline, q, avail, r.x, y, fs, lh, textBrush, font, fontIndex, tx);
    out->setProperty("OrvoAppearanceAsIs", KPL::PValue(true));
    setAppearance(IAnnotationAppearance::create(m_root, out, IAnnotationAppearance::eAppearanceNormal, ""));
}

namespace {

// What combo and list boxes share: the appearance form, its box inset by
// 2.67 points, the background and the "Tx" text group; R is returned.
Rect choiceFrame(CWidgetAnnotation& widget, const KPL::shared_ptr<IForm>& form, KPL::shared_ptr<KPL::IDOMForm>& out,
                 KPL::shared_ptr<KPL::IDOMGroup>& tx, KPL::shared_ptr<KPL::IDOMBrush>& text) {
    KPL::IKPLClassFactory* f = widget.getFactory();
    KPL::shared_ptr<KPL::IDOMGroup> content;
    Rect box;
    // The background below fills the full box, while the returned rectangle, inset from it, is
    // where the text goes. tx is appended after the background so that the text lies on top.
    widget.createAppearanceForm(out, content, box);
    Rect r = box;
    r.inset(2.6666666666666665, 2.6666666666666665);
    KPL::shared_ptr<KPL::IDOMBrush> background;
    widget.getAppearanceBrushes(form, text, background);
    if (background)
        content->appendChild(filled(f, KPL::IDOMPathGeometry::createFromRect(f, box, true, Matrix()), background));
    tx = textGroup(widget.getRootObject());
    content->appendChild(tx);
    return r;
}

}  // namespace

void CWidgetAnnotation::createComboBoxAppearance(const KPL::shared_ptr<IForm>& form,
                                                 const KPL::shared_ptr<KPL::IDOMFont>& font, uint32_t fontIndex) {
    KPL::CKPLLock l(m_lock);
    KPL::IKPLClassFactory* f = getFactory();
    const auto self = KPL::shared_ptr<IWidgetAnnotation>(this);
    const float fs = fontSizeOf(form, self);
    const float lh = fs * 1.2f;
    const FieldValues values = form->getInheritedValue(self);
    KPL::shared_ptr<KPL::IDOMForm> out;
    KPL::shared_ptr<KPL::IDOMGroup> tx;
    KPL::shared_ptr<KPL::IDOMBrush> text;
    const Rect r = choiceFrame(*this, form, out, tx, text);
    // One run holds the first value, placed directly without layOutText, so it is not wrapped and
    // quadding has no effect. With no value the text group stays empty.
    if (!values.empty())
        tx->appendChild(run(f, toUTF16(std::string_view(values[0])), fs,
                            KPL::PointTmpl<double>(r.x, fs + (r.height - lh) * 0.5 + r.y), text, font, fontIndex));
    out->setProperty("OrvoAppearanceAsIs", KPL::PValue(true));
    setAppearance(IAnnotationAppearance::create(m_root, out, IAnnotationAppearance::eAppearanceNormal, ""));
}

// Draws a row for each option, with bands behind the selected ones. The bands are added before the
// texts so that they lie underneath.
void CWidgetAnnotation::createListBoxAppearance(const KPL::shared_ptr<IForm>& form,
                                                const KPL::shared_ptr<KPL::IDOMFont>& font, uint32_t fontIndex) {
    KPL::CKPLLock l(m_lock);
    KPL::IKPLClassFactory* f = getFactory();
    const auto self = KPL::shared_ptr<IWidgetAnnotation>(this);
    const float fs = fontSizeOf(form, self);
    const FieldOptions options = form->getInheritedOptions(self);
    const FieldValues values = form->getInheritedValue(self);
    const float lh = fs * 1.2f;
    KPL::shared_ptr<KPL::IDOMForm> out;
    KPL::shared_ptr<KPL::IDOMGroup> tx;
    KPL::shared_ptr<KPL::IDOMBrush> text;
    const Rect r = choiceFrame(*this, form, out, tx, text);
    // Stored indices take precedence. Without them, the selection is worked out by comparing the
    // field's values with the options.
    KPL::CKPLVector<uint32_t, 1> selected = getSelectedIndices();
    if (selected.empty() && !values.empty() && !options.empty())
        for (uint32_t i = 0; i < options.size(); ++i) {
            const CFieldOption& o = options[i];
            // An option without an export value is identified by its display text.
            const KPL::KPLSysString& key = o.exportValue.empty() ? o.displayText : o.exportValue;
            for (const KPL::KPLSysString& v : values)
                if (v == key) {
                    // The break after this adds an option once even when the same value is listed
                    // twice.
                    selected.push_back(i);
                    break;
                }
        }
    const int32_t ti = getTopIndex();
    if (!selected.empty()) {
        const KPL::shared_ptr<KPL::IDOMBrush> highlight = solid(
            f, KPL::IDOMColor::createWith3Components(f, KPL::IDOMColorSpaceDeviceRGB::create(f), 1.0, kHighlight[0],
                                                     kHighlight[1], kHighlight[2]));
        // yi advances in the loop header, so the rows passed over by continue still count towards
        // the position.
        float yi = float(r.y);
        for (uint32_t i = 0; i < options.size(); ++i, yi += lh) {
            bool chosen = false;
            for (uint32_t s : selected) chosen = chosen || s == i;
            if (!chosen) continue;
            // Rows are scrolled up by the top index: with ti 2 and lh 12 they move by 24, so the
            // third option starts at r.y. The texts below are shifted by the same amount, and the
            // two have to stay in step.
            const Rect band(0, double(yi) - double(ti) * lh, r.width, lh);
            tx->appendChild(filled(f, KPL::IDOMPathGeometry::createFromRect(f, band, true, Matrix()), highlight));
        }
    }
    float y = float(r.y) - float(ti) * lh;
    // All options are drawn, including those above or below the visible part; the form's box is
    // what cuts them off.
    for (const CFieldOption& o : options) {
        KPL::shared_ptr<KPL::IDOMGlyphs> g =
            run(f, toUTF16(std::string_view(o.displayText)), fs, KPL::PointTmpl<double>(r.x, double(y) + fs), text,
                font, fontIndex);
        g->setProperty("ForceEndTextObject", KPL::PValue(true));
        tx->appendChild(g);
        y += lh;
    }
    out->setProperty("OrvoAppearanceAsIs", KPL::PValue(true));
    setAppearance(IAnnotationAppearance::create(m_root, out, IAnnotationAppearance::eAppearanceNormal, ""));
}

// Builds one line per pass and adds it to target as a single run. avail and the widths are in
// units of the font size, while left, y, fs and lh are in points. next is the first word not yet
// used, and pending holds the rest of a word that was cut at the end of a line.
void CWidgetAnnotation::layOutText(KPL::IKPLClassFactory* f, std::vector<CFormWord>& words, bool multiline, int32_t q,
                                   double avail, double left, double y, float fs, float lh,
                                   const KPL::shared_ptr<KPL::IDOMBrush>& brush,
                                   const KPL::shared_ptr<KPL::IDOMFont>& font, uint32_t fontIndex,
                                   const KPL::shared_ptr<KPL::IDOMGroup>& target) {
    size_t next = 0;
    std::unique_ptr<CFormWord> pending;
    // Every line takes at least one glyph or one word, so this many lines suffice.
    size_t budget = 2 * words.size() + 2;
    for (const CFormWord& w : words) budget += w.glyphs.size();
    while ((next < words.size() || pending) && budget-- > 0) {
        // r is the room left on the line.
        double r = avail, tw = 0;
        // line holds plain pointers, into words, which does not change here, or to cut pieces.
        // parts owns those pieces until the run is built; moving a unique_ptr does not move the
        // word it points to, so the pointers stay good.
        std::vector<const CFormWord*> line;
        std::vector<std::unique_ptr<CFormWord>> parts;
        bool finished = false;
        auto take = [&](const CFormWord& w) {
            line.push_back(&w);
            // The full width is subtracted, leading space included, so r can fall below zero.
            r -= w.fullWidth();
            tw = w.getVisibleWidth() == 0 ? tw + w.leadingWidth() : w.leadingWidth();
        };
        if (pending) {
            // The rest of a cut word goes first. It is taken whole if it fits, or if it has fewer
            // than two glyphs and cannot be cut again.
            if (pending->getVisibleWidth() <= avail || pending->glyphs.size() < 2) {
                parts.push_back(std::move(pending));
                line.push_back(parts.back().get());
                r = avail - parts.back()->fullWidth();
                tw = parts.back()->leadingWidth();
                // With no room left, the line is closed before any further word is tried.
                finished = !(r > 0);
            } else {
                auto first = std::make_unique<CFormWord>(), second = std::make_unique<CFormWord>();
                splitKeepingOne(*pending, avail, *first, *second);
                parts.push_back(std::move(pending));
                line.push_back(first.get());
                r = avail - first->fullWidth();
                tw = first->leadingWidth();
                parts.push_back(std::move(first));
                // What did not fit is carried to the next line, so a very long word may run over
                // several lines.
                pending = std::move(second);
                finished = true;
            }
        }
        if (!finished) {
            // A single-line field takes all words at once, however wide, and newline words add
            // nothing because they hold no glyphs.
            if (!multiline) {
                while (next < words.size()) take(words[next++]);
            } else {
                while (next < words.size()) {
                    const CFormWord& w = words[next];
                    // The visible width is tested, so a word's leading space cannot push it to the
                    // next line: with 0.5 left, a word with 0.25 of space and 0.5 of letters still
                    // fits.
                    if (r < w.getVisibleWidth()) break;
                    ++next;
                    // The newline has been counted as used by now, so the next pass starts after
                    // it.
                    if (w.newline) break;
                    take(w);
                }
                // Cuts a word that is too wide even for an empty line. Without this step such a
                // word would be refused again on every pass. r still equals avail here, as nothing
                // has been taken.
                if (line.empty() && next < words.size() && !words[next].newline) {
                    auto first = std::make_unique<CFormWord>(), second = std::make_unique<CFormWord>();
                    splitKeepingOne(words[next++], r, *first, *second);
                    line.push_back(first.get());
                    r -= first->fullWidth();
                    tw = first->leadingWidth();
                    parts.push_back(std::move(first));
                    // An empty rest is dropped, because as pending it would cause another pass
                    // with nothing to draw.
                    if (!second->glyphs.empty()) pending = std::move(second);
                }
            }
        }
        double x = left;
        // A single line that fills or exceeds the width stays at the left, so the start of the
        // text remains in view.
        if (q != 0 && (multiline || r > 0)) {
            const double lw = avail - r - tw;
            // Quadding 1 centres and 2 aligns right. With avail 10 and one word of width 4, r is 6
            // and lw is 4, so the shift is 3 or 6; at size 12 that is 36 or 72 points.
            const double shift = q == 1 ? (avail - lw) * 0.5 : q == 2 ? avail - lw : 0;
            x += shift * fs;
        }
        // The line is rebuilt from code points and converted as a whole, so characters beyond the
        // 16-bit range become surrogate pairs.
        KPL::U32String codes;
        for (const CFormWord* w : line)
            for (const CFormWord::Entry& e : w->glyphs) codes.push_back(char32_t(e.codePoint));
        KPL::KPLString text;
        if (!KPL::convertU32StringToKPLString(codes, text)) fail(KPL::KPL_ERR_INVALID_UNICODE, __LINE__);
        target->appendChild(run(f, text, fs, KPL::PointTmpl<double>(x, y), brush, font, fontIndex));
        // A single-line field has used all its words after one pass, so its y needs no step.
        if (multiline) y += lh;
    }
}

// Builds one appearance: kind 0 normal, 1 rollover, 2 alternate, each with its own caption centred
// in the box.
void CWidgetAnnotation::createPushButtonAppearance(const KPL::shared_ptr<IForm>& form, int32_t kind,
                                                   const KPL::shared_ptr<KPL::IDOMFont>& font, int32_t fontAttribute,
                                                   float size) {
    KPL::IKPLClassFactory* f = getFactory();
    KPL::KPLSysString caption;
    int32_t rotation = 0;
    if (const auto mk = getAppearanceCharacteristics()) {
        rotation = ((mk->getRotation() % 360) + 360) % 360;
        if (kind == 0) caption = mk->getNormalCaption();
        else if (kind == 1) caption = mk->getRolloverCaption();
        else if (kind == 2) caption = mk->getAlternateCaption();
        else fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    }
    // Without a caption the rollover and alternate kinds get no appearance at all, whereas the
    // normal one is still made, so the button keeps its background.
    if (caption.empty() && (kind == 1 || kind == 2)) return;
    if (!form) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::shared_ptr<KPL::IDOMBrush> text, background;
    getAppearanceBrushes(form, text, background);
    const double w = m_rect.width, h = m_rect.height, k = 4.0 / 3.0;
    // The same mapping and box as in createAppearanceForm, worked out here again for this form; a
    // change to the rotation in one place belongs in both.
    Matrix t(k, 0, 0, -k, 0, h);
    Rect box(0, 0, w * 72 / 96, h * 72 / 96);
    if (rotation == 90) t = Matrix(0, -k, -k, 0, w, h);
    else if (rotation == 180) t = Matrix(-k, 0, 0, k, w, 0);
    else if (rotation == 270) t = Matrix(0, k, k, 0, 0, 0);
    if (rotation == 90 || rotation == 270) box = Rect(0, 0, h * 72 / 96, w * 72 / 96);
    KPL::shared_ptr<KPL::IDOMForm> out = KPL::IDOMForm::create(f, t, box, nullptr);
    KPL::shared_ptr<KPL::IDOMGroup> group = KPL::IDOMGroup::create(f, Matrix(1, 0, 0, -1, 0, box.height), nullptr);
    out->appendChild(group);
    if (background) group->appendChild(filled(f, KPL::IDOMPathGeometry::createFromRect(f, box, true, Matrix()), background));
    if (!caption.empty()) {
        // Font and size matter just for a caption, so a button without one can be built with
        // neither.
        if (!font || !(size > 0)) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        // The size is converted to points like the rectangle, so 16 becomes 12. The origin starts
        // at zero so that the bounds measured next are relative to it.
        KPL::shared_ptr<KPL::IDOMGlyphs> g = KPL::IDOMGlyphs::create(
            f, toUTF16(std::string_view(caption)), double(size) * 72 / 96, KPL::PointTmpl<double>(0, 0), text, font,
            fontAttribute, 0, Matrix(), nullptr, 1.0f);
        const Rect bounds = g->getBounds(false, false);
        if (bounds.width >= 0 && bounds.height >= 0)
        {
            // Moves the middle of the measured text to the middle of the box. With a box 90 wide
            // and bounds from 1 with width 40, the origin becomes 45 - 21 = 24 and the text covers
            // 25 to 65. Bounds of negative size skip this and leave the origin at zero.
            g->setOriginX(box.width / 2 - (bounds.x + bounds.width / 2));
            g->setOriginY(box.height / 2 - (bounds.y + bounds.height / 2));
        }
        g->setRenderingIntent(kRelativeColorimetric);
        group->appendChild(g);
    }
    // kind is passed on directly as the appearance type, so the numbers 0, 1 and 2 have to agree
    // with those that IAnnotationAppearance uses.
    setAppearance(IAnnotationAppearance::create(m_root, out, kind, ""));
}

}  // namespace TulnOrvo
