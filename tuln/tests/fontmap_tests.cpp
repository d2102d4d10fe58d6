// The font map of installed fonts and its hand-over to the interpreter: the
// map file written and read again, the incremental scan (counted opens), the
// records of collections and of files that hold no font, the reset of a
// corrupt map, and findfont of an installed name in a job of the bridge.
#include <sys/stat.h>
#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>

#include "fontmap.h"
#include "fontsamples.h"
#include "kplerror.h"
#include "tulninstanceimpl.h"
#include "tulnorvo.h"
#include "testbytes.h"
#include "tulntest.h"
#include "vmcore.h"

namespace KPL::test {
namespace {

using samples::Bytes;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void put(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

void put(const std::string& path, const std::string& text) { put(path, Bytes(text.begin(), text.end())); }

// The small test font with its names made from the four letters (in place of "Test").
Bytes namedFont(IKPLClassFactory* f, const char (&four)[5]) {
    Bytes b = samples::makeTestTrueType(f);
    for (size_t i = 0; i + 4 <= b.size(); ++i)
        if (std::memcmp(&b[i], "Test", 4) == 0) std::memcpy(&b[i], four, 4);
    return b;
}

void setTime(const std::string& path, time_t t) {
    struct utimbuf u {t, t};
    ASSERT_EQ(::utime(path.c_str(), &u), 0) << path;
}

class FontMapTest : public ::testing::Test {
protected:
    // The root object is the class factory with the font library.
    shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create("", "", {});
    IKPLClassFactory* f() const { return dynamic_cast<IKPLClassFactory*>(root.get()); }
    shared_ptr<IInputStream> memoryStream(const std::string& bytes) const {
        return IInputStream::createFromMemory(f(), bytes.data(), int32_t(bytes.size()), true, true);
    }

    FontMapTest() {
        char base[] = "/tmp/orvo-fontmap-XXXXXX";
        const char* made = ::mkdtemp(base);
        m_dir = made ? made : "";
        ::mkdir((m_dir + "/data").c_str(), 0755);
        ::mkdir((m_dir + "/data/fonts").c_str(), 0755);
        ::mkdir((m_dir + "/cache").c_str(), 0755);
        fonts = m_dir + "/data/fonts/";
        map = m_dir + "/cache/FontMap";
    }
    ~FontMapTest() override { std::system(("rm -rf '" + m_dir + "'").c_str()); }

    // One run: the map made from its file, the folders scanned, the file written back.
    void run() {
        CFontMap m(f(), map, false);
        m.scanFontFolders();
        m.writeMapFile();
    }
    // The map as the file gives it.
    CFontMap::NameTable read() { return CFontMap(f(), map, false).names(); }

    std::string m_dir, fonts, map;
};

// Collects the warnings reported while alive.
class Warnings {
public:
    Warnings() { setWarningCallback(&Warnings::note, this); }
    ~Warnings() { setWarningCallback(nullptr, nullptr); }
    bool has(const std::string& text) const {
        for (const std::string& m : messages)
            if (m == text) return true;
        return false;
    }
    std::vector<std::string> messages;

private:
    static int note(void* user, const char*, const char* message) {
        static_cast<Warnings*>(user)->messages.emplace_back(message);
        return 0;
    }
};

TEST_F(FontMapTest, TheMapFileAndItsHandOver) {
    // The user's font folder is the test's own; the system's are scanned as well.
    ScopedEnv data("XDG_DATA_HOME", (m_dir + "/data").c_str());
    put(fonts + "a.ttf", namedFont(f(), "MapA"));
    put(fonts + "b.ttf", namedFont(f(), "MapB"));
    put(fonts + "pair.ttc", samples::makeCollection({namedFont(f(), "MapC"), namedFont(f(), "MapD")}));
    put(fonts + "readme.txt", std::string("no font here\n"));
    // Older than any map file the test writes.
    for (const char* name : {"a.ttf", "b.ttf", "pair.ttc", "readme.txt"}) setTime(fonts + name, std::time(nullptr) - 120);
    const std::string dejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

    struct Case {
        const char* what;
        std::function<void()> check;
    };
    const std::vector<Case> cases = {
        {"the first run writes the map file",
         [&] {
             run();
             const std::string text = slurp(map);
             EXPECT_NE(text.find("MapA-Regular\r\n" + fonts + "a.ttf\r\n"), std::string::npos) << text;
             EXPECT_NE(text.find("MapA Regular\r\n" + fonts + "a.ttf\r\n"), std::string::npos);
             // The system's fonts are in it as well.
             const CFontMap::NameTable names = read();
             ASSERT_TRUE(names.count("DejaVuSans"));
             EXPECT_EQ(names.at("DejaVuSans").path, dejaVu);
             EXPECT_EQ(names.at("DejaVuSans").face, -1);
         }},
        {"a second run opens no font file and leaves the file alone",
         [&] {
             const std::string before = slurp(map);
             setTime(map, std::time(nullptr) - 10);
             struct stat was {};
             ::stat(map.c_str(), &was);
             const uint64_t opened = CFontMap::fontFilesOpened();
             run();
             EXPECT_EQ(CFontMap::fontFilesOpened(), opened);
             struct stat now {};
             ::stat(map.c_str(), &now);
             EXPECT_EQ(now.st_mtime, was.st_mtime) << "the map was written again";
             EXPECT_EQ(slurp(map), before);
         }},
        {"a touched file is read again, a removed one dropped",
         [&] {
             setTime(map, std::time(nullptr) - 60);
             put(fonts + "a.ttf", namedFont(f(), "MapE"));  // replaced by a newer file
             setTime(fonts + "a.ttf", std::time(nullptr) - 30);
             std::remove((fonts + "b.ttf").c_str());
             const uint64_t opened = CFontMap::fontFilesOpened();
             run();
             EXPECT_EQ(CFontMap::fontFilesOpened(), opened + 1);
             const CFontMap::NameTable names = read();
             EXPECT_FALSE(names.count("MapA-Regular"));
             ASSERT_TRUE(names.count("MapE-Regular"));
             EXPECT_EQ(names.at("MapE-Regular").path, fonts + "a.ttf");
             EXPECT_FALSE(names.count("MapB-Regular"));
             EXPECT_EQ(slurp(map).find(fonts + "b.ttf"), std::string::npos);
         }},
        {"a collection's faces carry their index",
         [&] {
             const std::string text = slurp(map);
             EXPECT_NE(text.find("MapC-Regular\r\n" + fonts + "pair.ttc,0\r\n"), std::string::npos) << text;
             EXPECT_NE(text.find("MapD-Regular\r\n" + fonts + "pair.ttc,1\r\n"), std::string::npos);
             const CFontMap::NameTable names = read();
             ASSERT_TRUE(names.count("MapD Regular"));
             EXPECT_EQ(names.at("MapD Regular").face, 1);
         }},
        {"a file without a font is a -No Font- record",
         [&] {
             EXPECT_NE(slurp(map).find("-No Font-\r\n" + fonts + "readme.txt\r\n"), std::string::npos);
             EXPECT_FALSE(CFontMap(f(), map, false).files().at(fonts + "readme.txt"));
         }},
        {"a corrupt map is reset with its warning",
         [&] {
             put(map, std::string("MapA-Regular\r\n") + fonts + "a.ttf\r\nOdd-Line-Out\n");
             Warnings warnings;
             CFontMap m(f(), map, false);
             EXPECT_TRUE(warnings.has("Corrupted font map encountered - resetting.")) << warnings.messages.size();
             EXPECT_TRUE(m.names().empty());
             EXPECT_TRUE(m.changed());
             // The next run rebuilds it.
             m.scanFontFolders();
             m.writeMapFile();
             EXPECT_TRUE(read().count("MapE-Regular"));
         }},
        {"findfont of an installed name works in a job of the interpreter",
         [&] {
             shared_ptr<CTulnInstance> instance = CTulnInstance::create(shared_ptr<ISession>(root));
             const std::string pdf = pdfWithTable(
                 numberedFromOne({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                  "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>"}),
                 "/Root 1 0 R");
             CTulnInstance::PdfInputSettings s;
             s.stream = dynamicCast<IRAInputStream>(memoryStream(pdf));
             s.sourceId = 11;
             s.fontFolder = m_dir + "/cache/";
             ASSERT_EQ(instance->beginPDFInputJob(nullptr, s), 1);
             VmContext* c = instance->getInterpreterContext();
             // An installed name is a font resource; findfont defines it from its file (a face of a
             // collection by its index; a full name gives the face of that name).
             const std::pair<const char*, const char*> fonts[] = {{"DejaVuSans", "DejaVuSans"},
                                                                  {"DejaVu Sans", "DejaVuSans"},
                                                                  {"WenQuanYiMicroHeiMono", "WenQuanYiMicroHeiMono"}};
             for (const auto& [name, fontName] : fonts) {
                 SCOPED_TRACE(name);
                 try {
                     instance->sendPostScript(("(" + std::string(name) +
                                               ") cvn findfont dup /FontName get exch /FontType get\n")
                                                  .c_str());
                 } catch (const IKPLError& e) {
                     FAIL() << e.what() << "\n" << instance->getMessageLog();
                 }
                 ASSERT_GE(vmStackCount(c), 2);
                 EXPECT_EQ(vmArg(c, 0), vmInt(42));
                 const VmValue n = vmArg(c, 1);
                 ASSERT_TRUE(vmIsName(n));
                 EXPECT_EQ(std::string(nameText(n), nameLength(n)), fontName);
                 vmPop(c, 2);
             }
             // The test's own fonts are resources too (without glyph names they are no base fonts).
             instance->sendPostScript("/MapE-Regular /Font resourcestatus /MapB-Regular /Font resourcestatus\n");
             ASSERT_GE(vmStackCount(c), 4);
             EXPECT_EQ(vmArg(c, 0), VM_FALSE);  // removed from the folder
             EXPECT_EQ(vmArg(c, 1), VM_TRUE);
             vmPop(c, 4);
             instance->endJob();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.check();
        } catch (const IKPLError& e) {
            ADD_FAILURE() << e.what();
        }
        if (HasFailure()) return;
    }
}

// The scan of a folder: the first file (in byte order) that brings a name keeps it, every other file
// of the folder, a hidden one too, is a record (of its names or "-No Font-"), and a "-No Font-" file
// that is gone is simply dropped, the map then written again.
TEST_F(FontMapTest, TheScanKeepsTheFirstFileOfANameAndRecordsEveryFile) {
    put(fonts + "a.ttf", namedFont(f(), "Same"));
    put(fonts + "b.ttf", namedFont(f(), "Same"));
    put(fonts + ".uuid", std::string("0b8c1e4a\n"));
    put(fonts + "notes.txt", std::string("no font\n"));
    for (const char* name : {"a.ttf", "b.ttf", ".uuid", "notes.txt"}) setTime(fonts + name, std::time(nullptr) - 120);
    {
        CFontMap m(f(), map, false);
        m.scanFolders({fonts});
        m.writeMapFile();
    }
    setTime(map, std::time(nullptr) - 60);
    struct Case {
        const char* what;
        std::function<void(const CFontMap&)> check;
    };
    const Case cases[] = {
        {"the first file keeps the name",
         [&](const CFontMap& m) {
             ASSERT_TRUE(m.find("Same-Regular"));
             EXPECT_EQ(m.find("Same-Regular")->path, fonts + "a.ttf");
             EXPECT_TRUE(m.files().at(fonts + "a.ttf"));
             EXPECT_FALSE(m.files().at(fonts + "b.ttf"));  // it brought no name of its own
         }},
        {"a hidden file is a -No Font- record",
         [&](const CFontMap& m) {
             ASSERT_TRUE(m.files().count(fonts + ".uuid"));
             EXPECT_FALSE(m.files().at(fonts + ".uuid"));
             EXPECT_NE(slurp(map).find("-No Font-\r\n" + fonts + ".uuid\r\n"), std::string::npos);
         }},
        {"a -No Font- file that is gone is dropped",
         [&](const CFontMap&) {
             std::remove((fonts + "notes.txt").c_str());
             CFontMap m(f(), map, false);
             m.scanFolders({fonts});
             EXPECT_TRUE(m.changed());
             EXPECT_FALSE(m.files().count(fonts + "notes.txt"));
             m.writeMapFile();
             EXPECT_EQ(slurp(map).find("notes.txt"), std::string::npos);
             EXPECT_TRUE(read().count("Same-Regular"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CFontMap m(f(), map, false);
        c.check(m);
    }
}

// The map file's lines: each of CR LF, LF CR, CR and LF ends one, and so does the end of the file; a
// path ends in ",N" for a face only when the text after the comma reads whole as a number.
TEST_F(FontMapTest, ReadingTheMapFileKeepsItsRecordsRules) {
    put(map, std::string("A\r\n/x/a.ttf\n\rB\r/x/b,c.ttf\nC\n/x/c.ttc,2\r\n-No Font-\r\n/x/none\r\nD\n/x/d.ttc,\nA\n/x/a2.ttf"));
    const CFontMap m(f(), map, false);
    const CFontMap::NameTable& names = m.names();
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names.at("A").path, "/x/a2.ttf");  // a later record wins when reading
    EXPECT_EQ(names.at("B").path, "/x/b,c.ttf");
    EXPECT_EQ(names.at("B").face, -1);
    EXPECT_EQ(names.at("C").path, "/x/c.ttc");
    EXPECT_EQ(names.at("C").face, 2);
    EXPECT_EQ(names.at("D").path, "/x/d.ttc");  // an empty number reads as 0
    EXPECT_EQ(names.at("D").face, 0);
    EXPECT_FALSE(m.files().at("/x/none"));
    EXPECT_FALSE(m.changed());
    // An empty map file reads as empty tables; the missing one is made.
    std::remove(map.c_str());
    const CFontMap fresh(f(), map, false);
    EXPECT_TRUE(fresh.names().empty());
    struct stat st {};
    EXPECT_EQ(::stat(map.c_str(), &st), 0);
    // Neither a factory nor a path: error 2; a map file that cannot be made: 11.
    EXPECT_EQ(errorCodeOf([&] { CFontMap(nullptr, map, false); }), KPL_ERR_UNDEFINED);
    EXPECT_EQ(errorCodeOf([&] { CFontMap(f(), "", false); }), KPL_ERR_UNDEFINED);
    EXPECT_EQ(errorCodeOf([&] { CFontMap(f(), m_dir + "/no/such/folder/FontMap", false); }), KPL_ERR_IO);
}

}  // namespace
}  // namespace KPL::test

namespace KPL::test {
namespace {

// The program bound next to each installed font file: a face index of -1
// writes no /Index, 0 writes it; a PFB file is run decoded with none of the
// sfnt text; names travel as hexadecimal (the file) and as an escaped literal.
TEST(FontFileResource, TheDefiningProgramOfEachKind) {
    const std::string enumCMaps =
        "    /EnumCMaps\n    {\n      [16#3000A 16#30001] \n      {\n        1 index 1 index known { exch pop exit }{ pop } ifelse\n"
        "      } forall\n    } bind\n";
    auto sfnt = [&](const std::string& index) {
        return "currentglobal true setglobal\n"
               "/VDXFontCIDSystemInfo where\n{\n  <41622d43> cvn\n  <<\n    3 -1 roll /VDXFontCIDSystemInfo get\n"
               "    /CIDSystemInfo exch\n    /File (%vdxfont%41622d43)\n    /CIDFont true\n" +
               (index.empty() ? "" : "    /Index " + index + "\n") + enumCMaps +
               "  >> definesfntfontset 0 get /CIDFont defineresource pop\n}\n{\n"
               "  (%font%Ab-C) status\n  {\n    pop pop pop pop\n    (%font%Ab-C) run\n  }\n  {\n    <41622d43> cvn\n"
               "    <<\n      /File (%vdxfont%41622d43)\n      /CIDSystemInfo null\n" +
               (index.empty() ? "" : "      /Index " + index + "\n") + enumCMaps +
               "    >> definesfntfontset 0 get /Font defineresource pop\n  } ifelse\n} ifelse\nsetglobal\n";
    };
    EXPECT_EQ(CTulnInstance::fontFileResourceText("Ab-C", -1, false), sfnt(""));
    EXPECT_EQ(CTulnInstance::fontFileResourceText("Ab-C", 0, false), sfnt("0"));
    EXPECT_EQ(CTulnInstance::fontFileResourceText("Ab-C", 3, false), sfnt("3"));
    EXPECT_EQ(CTulnInstance::fontFileResourceText("Ab-C", 2, true),
              "currentglobal true setglobal\n(%vdxfont%41622d43) (r) file /PFBDecode filter cvx exec\nsetglobal\n");
    // A name that could end the literal is escaped there; the file name stays hexadecimal.
    const std::string odd = CTulnInstance::fontFileResourceText("A)(x", -1, false);
    EXPECT_EQ(odd.find("(%font%A)(x)"), std::string::npos) << odd;
    EXPECT_NE(odd.find("<41292878> cvn"), std::string::npos) << odd;
}

}  // namespace
}  // namespace KPL::test
