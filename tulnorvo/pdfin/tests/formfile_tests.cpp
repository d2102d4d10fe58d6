// The form of a generated suite file read through the document API, against
// what qpdf reads of the same file (tests/formsummary.py): for each widget
// of the page its field's full name, type, flags, value and quadding, all
// resolved up the field chain; and the widgets' own appearances built for
// each field kind.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "domfont.h"
#include "formfile.h"
#include "kplstream.h"
#include "page.h"
#include "roottest.h"
#include "tulnio.h"

namespace TulnOrvo::test {
namespace {

// A command that exits with an error gets "(failed) " put before its output, so a comparison fails
// and still shows what was printed. If the pipe cannot be opened the result is empty. Error output
// is not captured.
std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[4096];
        while (size_t n = fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
        if (pclose(p) != 0) out = "(failed) " + out;
    }
    return out;
}

std::string str(const KPL::KPLSysString& s) { return std::string(std::string_view(s)); }

// Holds the assembly in a member, so it lives as long as the test works with the document taken
// from it.
class FormFileTest : public RootTest {
protected:
    KPL::shared_ptr<IDocument> open(const std::string& path) {
        m_assembly = IInput::create(root, eFormatPDF, nullptr)->open(std::string_view(path));
        return m_assembly->getDocument(0);
    }
    KPL::shared_ptr<IDocumentAssembly> m_assembly;
};

// Gives the type as the file's /FT names it, so a line can be compared as text; other kinds become
// "-".
const char* typeName(IFormField::eFieldType t) {
    switch (t) {
        case IFormField::eFieldTypeButton: return "/Btn";
        case IFormField::eFieldTypeText: return "/Tx";
        case IFormField::eFieldTypeChoice: return "/Ch";
        case IFormField::eFieldTypeSignature: return "/Sig";
        default: return "-";
    }
}

TEST_F(FormFileTest, FieldsAsQpdfReadsThem) {
    const std::string path = scratch.sub("forms.pdf");
    std::ofstream(path, std::ios::binary) << formFile();
    KPL::shared_ptr<IDocument> doc = open(path);
    KPL::shared_ptr<IForm> form = doc->getForm();
    ASSERT_TRUE(form);
    auto page = doc->getPage(0);
    std::vector<std::string> mine;
    for (const auto& a : dynamic_cast<CPage*>(page.get())->getPageLevelMetadata()->annotations) {
        auto w = KPL::dynamicCast<IWidgetAnnotation>(a);
        ASSERT_TRUE(w);
        std::string name;
        // The chain runs from the outermost field inward, and empty names add no dot. Widget 21
        // has no name of its own and gets "address.street"; widget 14 is its own field and adds
        // "agree" in the step after the loop.
        for (const auto& f : form->getWidgetFieldChain(w))
            if (!f->getPartialName().empty()) name += (name.empty() ? "" : ".") + str(f->getPartialName());
        if (!w->getPartialName().empty()) name += (name.empty() ? "" : ".") + str(w->getPartialName());
        const FieldValues values = form->getInheritedValue(w);
        const int32_t object = dynamic_cast<IAnnotationPrivate*>(w.get())->getObjectStore()->getRootReference()
                                   ->getFarReference().objectNumber;
        std::ostringstream line;
        // Widget 12 gives "12 name /Tx 4096 Ada 2": name, type, flags and value come from field
        // 10, the quadding from the widget itself.
        line << object << ' ' << (name.empty() ? "-" : name) << ' ' << typeName(form->getInheritedFieldType(w)) << ' '
             << form->getInheritedFieldFlags(w) << ' ' << (values.empty() ? "-" : str(values[0])) << ' '
             << int(form->getInheritedQuadding(w));
        mine.push_back(line.str());
    }
    // The page lists widget 16 after 18, so the lines need sorting to match the script's order.
    // The sort is by text, which equals number order while all object numbers have two digits.
    std::sort(mine.begin(), mine.end());
    std::string joined;
    for (const auto& l : mine) joined += l + "\n";
    EXPECT_EQ(run("python3 " ORVO_SOURCE_DIR "/tests/formsummary.py " + path), joined);
    // Guards against an agreement of two empty lists.
    EXPECT_EQ(7u, mine.size());
}

TEST_F(FormFileTest, EveryWidgetBuildsItsAppearances) {
    const std::string path = scratch.sub("forms.pdf");
    std::ofstream(path, std::ios::binary) << formFile();
    KPL::shared_ptr<IDocument> doc = open(path);
    KPL::shared_ptr<IForm> form = doc->getForm();
    ASSERT_TRUE(form);
    std::ifstream in("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", std::ios::binary);
    ASSERT_TRUE(in) << "DejaVuSans.ttf missing (run scripts/install-deps.sh)";
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    KPL::shared_ptr<KPL::IDOMFont> font(KPL::IDOMFontOpenType::create(
        root.get(), KPL::IInputStream::createFromMemory(root.get(), bytes.data(), int32_t(bytes.size()), true, false)));
    ASSERT_TRUE(font);
    auto page = doc->getPage(0);
    // Widget object -> the appearances it builds (normal ones, by state).
    struct Expect {
        // The number just labels the trace; rows are matched to annotations by index. The states
        // must be listed in sorted order, since the built ones are sorted before the comparison.
        int32_t object;
        std::vector<std::string> states;
    };
    // The rows follow the page's /Annots order. Two states mean a button: they are the keys of its
    // /N dictionary, so 18 has "Blue" although its current state is Off.
    const Expect expected[] = {{11, {""}}, {12, {""}}, {14, {"Off", "Yes"}}, {17, {"Off", "Red"}},
                               {18, {"Blue", "Off"}}, {16, {""}}, {21, {""}}};
    const auto& annotations = dynamic_cast<CPage*>(page.get())->getPageLevelMetadata()->annotations;
    ASSERT_EQ(std::size(expected), annotations.size());
    for (size_t i = 0; i < annotations.size(); ++i) {
        SCOPED_TRACE(expected[i].object);
        auto w = KPL::dynamicCast<IWidgetAnnotation>(annotations[i]);
        ASSERT_TRUE(w);
        // The file's own appearances are removed first, so those read back below can only be newly
        // built ones.
        w->clearAppearances();
        // Picks the state that is not "Off": {"Off", "Yes"} gives index 1, "Yes"; {"Blue", "Off"}
        // gives index 0, "Blue". A widget with one unnamed appearance gets an empty string.
        const std::string on = expected[i].states.size() == 2 ? expected[i].states[expected[i].states[0] == "Off" ? 1 : 0] : "";
        w->createBasicAppearances(form, on, font, 0, 12);
        std::vector<std::string> states;
        for (const auto& a : w->getAppearances()) states.push_back(str(a->getStateName()));
        std::sort(states.begin(), states.end());
        EXPECT_EQ(expected[i].states, states);
    }
}

}  // namespace
}  // namespace TulnOrvo::test
