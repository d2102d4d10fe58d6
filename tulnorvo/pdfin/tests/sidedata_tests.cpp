// Data beside the pages that cannot be read (a /Metadata stream, a script or
// a form field's appearance without /Length, or with a damaged filter) is
// left out with a warning naming it: the document opens with its pages, which
// are those of the same file with that data whole.
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "domdump.h"
#include "roottest.h"
#include "testbytes.h"
#include "tulnio.h"

namespace TulnOrvo::test {
namespace {

// The warnings reported while it lives.
class WarningLog {
public:
    // Registers this object's own address as the user pointer. The mutex member makes the class
    // impossible to copy or move, so that address holds until the destructor clears the callback.
    WarningLog() { KPL::setWarningCallback(&WarningLog::note, this); }
    // Sets the callback to none instead of restoring an earlier one, so logs must not be nested:
    // the end of an inner log would silence the outer one.
    ~WarningLog() { KPL::setWarningCallback(nullptr, nullptr); }
    std::string text() {
        // The copy is made under the lock, so a warning arriving on another thread cannot change
        // the string while it is being read.
        std::lock_guard<std::mutex> l(m_lock);
        return m_text;
    }

private:
    // Static, because the callback is a plain function pointer; the log comes back through the
    // user pointer. Each warning becomes one line, "function: message", so a test can search for
    // the message without knowing which function reported it.
    static int note(void* user, const char* function, const char* message) {
        auto* log = static_cast<WarningLog*>(user);
        std::lock_guard<std::mutex> l(log->m_lock);
        log->m_text += std::string(function) + ": " + message + "\n";
        return 0;
    }
    std::mutex m_lock;
    std::string m_text;
};

const char kXmp[] =
    "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'/><?xpacket end='w'?>";

// A stream object whose /Length is left out.
std::string withoutLength(const std::string& entries, const std::string& data) {
    // Only the dictionary entry is missing: the data still stands between the stream and endstream
    // keywords.
    return "<< " + entries + " >>\nstream\n" + data + "\nendstream";
}

// A one-page file with a blue square and the given catalog entries, page
// entries and further objects (numbered from 6).
std::string sideDataFile(const std::string& catalog, const std::string& page, const std::vector<std::string>& more) {
    // The position in this list is the object number, so the first entry is object 1 and the Info
    // dictionary is object 5. An entry added here would shift the "6 0 R" and "7 0 R" written in
    // the test cases.
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R " + catalog + " >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Contents 4 0 R " + page + " >>",
        KPL::test::pdfStream("", "0 0 1 rg 10 10 80 80 re f"),
        "<< /Title (Olvand PDF Output Test Suite) >>"};
    objects.insert(objects.end(), more.begin(), more.end());
    return KPL::test::pdfWithTable(KPL::test::numberedFromOne(objects), "/Root 1 0 R /Info 5 0 R");
}

class SideDataTest : public RootTest {
protected:
    // The dump of page 1 of the file, opened through the PDF input.
    std::string pageDump(const std::string& name, const std::string& bytes) {
        const std::string path = scratch.sub(name);
        // The temporary stream is closed at the end of this statement, so the bytes are on disk
        // before the file is opened.
        std::ofstream(path, std::ios::binary) << bytes;
        KPL::shared_ptr<IDocumentAssembly> assembly;
        std::string text;
        // EXPECT is used because ASSERT returns without a value, which a function returning a
        // string does not allow; the null checks below do the stopping.
        EXPECT_EQ(errorCodeOf([&] { assembly = IInput::create(root, eFormatPDF, nullptr)->open(std::string_view(path)); },
                              &text),
                  0)
            << text;
        if (!assembly) return "(no assembly)";
        KPL::shared_ptr<KPL::IDOMFixedPage> content;
        EXPECT_EQ(errorCodeOf(
                      [&] {
                          // The job metadata is asked for as well as the page, so side data that
                          // cannot be read must not make either call fail.
                          EXPECT_TRUE(assembly->getJobMetadata());
                          KPL::shared_ptr<IDocument> document = assembly->getDocument(0);
                          EXPECT_EQ(document->getNumPages(), 1u);
                          content = document->getPage(0)->getContent();
                      },
                      &text),
                  0)
            << text;
        return content ? std::string(KPL::dumpDOMTree(content.get())) : "(no content)";
    }
};

TEST_F(SideDataTest, AnUnreadableStreamBesideThePagesIsLeftOutWithAWarning) {
    const std::string badFlate = KPL::test::zlibCompress(std::string(400, 'x')).substr(0, 12) + std::string(16, '\xff');
    // Both lists fill the object numbers from 6 on and must be equally long. In the script case
    // the catalog points to 6, whose /JS points to 7, the broken stream, so the warning names
    // "Stream 7 0 R".
    struct Case {
        const char* name;
        std::string catalog, page;
        std::vector<std::string> broken, whole;
        const char* warning;
    } cases[] = {
        {"metadata without /Length", "/Metadata 6 0 R", "",
         {withoutLength("/Type /Metadata /Subtype /XML", kXmp)},
         {KPL::test::pdfStream("/Type /Metadata /Subtype /XML", kXmp)},
         "The document's /Metadata stream cannot be read"},
        {"metadata with a damaged filter", "/Metadata 6 0 R", "",
         {KPL::test::pdfStream("/Type /Metadata /Subtype /XML /Filter /FlateDecode", badFlate)},
         {KPL::test::pdfStream("/Type /Metadata /Subtype /XML /Filter /FlateDecode", KPL::test::zlibCompress(kXmp))},
         "The document's /Metadata stream cannot be read"},
        {"script without /Length", "/Names << /JavaScript << /Names [(a) 6 0 R] >> >>", "",
         {"<< /S /JavaScript /JS 7 0 R >>", withoutLength("", "app.alert(1);")},
         {"<< /S /JavaScript /JS 7 0 R >>", KPL::test::pdfStream("", "app.alert(1);")},
         "Stream 7 0 R cannot be read"},
        {"field appearance without /Length", "/AcroForm << /Fields [6 0 R] >>", "/Annots [6 0 R]",
         {"<< /Type /Annot /Subtype /Widget /FT /Btn /T (b) /F 4 /Rect [0 0 20 20] /P 3 0 R /AP << /N 7 0 R >> >>",
          withoutLength("/Type /XObject /Subtype /Form /BBox [0 0 20 20]", "")},
         {"<< /Type /Annot /Subtype /Widget /FT /Btn /T (b) /F 4 /Rect [0 0 20 20] /P 3 0 R /AP << /N 7 0 R >> >>",
          KPL::test::pdfStream("/Type /XObject /Subtype /Form /BBox [0 0 20 20]", "")},
         "Stream 7 0 R cannot be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole file is read before the log exists, so no warning about it can satisfy the
        // check below.
        const std::string whole = pageDump("whole.pdf", sideDataFile(c.catalog, c.page, c.whole));
        // A new log for each case keeps a warning of an earlier case from counting for this one.
        WarningLog log;
        const std::string broken = pageDump("broken.pdf", sideDataFile(c.catalog, c.page, c.broken));
        EXPECT_EQ(broken, whole);
        // Equal dumps alone would also pass if both were a placeholder such as "(no content)". The
        // filled square must appear as a path.
        EXPECT_NE(broken.find("Path"), std::string::npos) << broken;
        EXPECT_NE(log.text().find(c.warning), std::string::npos) << log.text();
    }
}

}  // namespace
}  // namespace TulnOrvo::test
