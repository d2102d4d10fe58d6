// File-spec strings: splitting and joining, the candidate host
// paths (drive cases with a given drive set), resolution against folders
// that exist on this host, and URIs both ways.
#include <fstream>
#include <string>
#include <vector>

#include "kplerror.h"
#include "kplfilespec.h"
#include "streamtestutil.h"

namespace KPL::test {
namespace {

using Fragments = std::vector<std::string>;

Fragments plain(const PathFragments& f) { return Fragments(f.begin(), f.end()); }
std::string str(const KPLSysString& s) { return std::string(s); }

// Collects the warnings reported while it lives.
class Warnings {
public:
    Warnings() { setWarningCallback(&Warnings::take, this); }
    ~Warnings() { setWarningCallback(nullptr, nullptr); }
    bool has(const std::string& function, const std::string& message) const {
        for (const auto& w : list)
            if (w.first == function && w.second == message) return true;
        return false;
    }
    std::vector<std::pair<std::string, std::string>> list;

private:
    static int take(void* user, const char* function, const char* message) {
        static_cast<Warnings*>(user)->list.emplace_back(function, message);
        return 0;
    }
};

// Replaces the host's drives and current directory while it lives.
class Host {
public:
    static inline DriveSet drives = 0;
    static inline std::string cwd;
    Host(DriveSet d, std::string dir) {
        drives = d;
        cwd = std::move(dir);
        FileSpecHost h;
        h.existingDrives = [] { return drives; };
        h.currentDirectory = [](KPLSysString& out) {
            out = sysStr(cwd);
            return !cwd.empty();
        };
        m_old = setFileSpecHost(h);
    }
    ~Host() { setFileSpecHost(m_old); }

private:
    FileSpecHost m_old;
};

constexpr DriveSet drive(char letter) { return DriveSet(1) << (letter - 'A'); }

TEST(FileSpecPaths, SplittingAndJoining) {
    const struct {
        std::string text;
        char separator;
        bool ok;
        Fragments fragments;
        std::string joined;
    } cases[] = {
        {"", '/', false, {}, ""},
        {"a/b", '/', true, {"a", "b"}, "a\\b"},
        {"/a", '/', true, {"", "a"}, "\\a"},
        {"/", '/', true, {""}, ""},
        {"a//b", '/', true, {"a", "", "b"}, "a\\\\b"},  // an empty middle fragment
        {"a/b/", '/', true, {"a", "b"}, "a\\b"},        // a trailing separator adds nothing
        {"a\\/b/c", '/', true, {"a\\/b", "c"}, "a\\/b\\c"},
        {"a\\\\/b", '/', true, {"a\\\\", "b"}, "a\\\\\\b"},  // two backslashes escape each other
        {"a\\b", '\\', true, {"a", "b"}, "a\\b"},           // the backslash as separator escapes nothing
        {"x\\", '/', true, {"x\\"}, "x\\"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        PathFragments f{"left over"};
        EXPECT_EQ(splitPathFragments(c.text, c.separator, f), c.ok);
        EXPECT_EQ(plain(f), c.fragments);
        EXPECT_EQ(str(joinPathFragments(f)), c.joined);
    }
    EXPECT_EQ(joinPathFragmentsWithDrive('c', {"", "dir", "f"}), "c:\\dir\\f");
}

TEST(FileSpecPaths, CandidatesInTheOrderToTryThem) {
    const struct {
        std::string spec, base;
        DriveSet drives;
        Fragments candidates;
    } cases[] = {
        {"/c/docs/a.pdf", "", drive('C'), {"c:\\docs\\a.pdf", "\\\\c\\docs\\a.pdf"}},
        {"/c/docs/a.pdf", "", drive('D'), {"\\\\c\\docs\\a.pdf", "c:\\docs\\a.pdf"}},
        {"/C/docs/a.pdf", "", 0, {"\\\\C\\docs\\a.pdf", "c:\\docs\\a.pdf"}},
        {"../x.pdf", "C:\\work\\in", 0, {"C:\\work\\x.pdf"}},
        {"./x.pdf", "D:\\p", 0, {"D:\\p\\x.pdf"}},
        {"a/./b/../c.pdf", "/data/in", 0, {"\\data\\in\\a\\c.pdf"}},
        {"a//b/", "/t", 0, {"\\t\\a\\\\b"}},
        {"//srv/x", "", drive('C') | drive('D'), {"c:\\srv\\x", "d:\\srv\\x", "\\\\\\srv\\x"}},
        {"//srv/x", "", 0, {"\\\\\\srv\\x"}},
        {"/srv/share/x", "", drive('S'), {"\\\\srv\\share\\x"}},
        {"/z/", "", drive('Z'), {"z:"}},  // the drive itself; two fragments make no share
        {"/x", "", 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec + " in " + c.base);
        PathFragments out{"left over"};
        getCandidateHostPathsForFileSpecStr(out, c.base, c.spec, c.drives);
        EXPECT_EQ(plain(out), c.candidates);
    }
}

TEST(FileSpecPaths, CandidateFailuresWarnAndGiveNone) {
    const struct {
        std::string spec, base, message;
    } cases[] = {
        {"", "/t", "Could not split file spec into paths"},
        {"../../../x.pdf", "C:\\a", "Relative path goes past the file system root!\n"},
        {"x.pdf", "", "Cannot split path  into fragments!\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        Warnings w;
        PathFragments out{"left over"};
        getCandidateHostPathsForFileSpecStr(out, c.base, c.spec, drive('C'));
        EXPECT_TRUE(out.empty());
        EXPECT_TRUE(w.has("KPL::getCandidateHostPathsForFileSpecStr", c.message)) << w.list.size();
    }
    // A drive that exists is reported as such.
    Warnings w;
    PathFragments out;
    getCandidateHostPathsForFileSpecStr(out, "", "/c/x/y", drive('C'));
    EXPECT_TRUE(w.has("KPL::getCandidateHostPathsForFileSpecStr", "Drive c exists"));
}

TEST(FileSpecPaths, ThisHostHasNoDrives) {
    PathFragments out;
    getCandidateHostPathsForFileSpecStr(out, "", "/c/docs/a.pdf");
    EXPECT_EQ(plain(out), (Fragments{"\\\\c\\docs\\a.pdf", "c:\\docs\\a.pdf"}));
    getCandidateHostPathsForFileSpecStr(out, "", "//srv/x");
    EXPECT_EQ(plain(out), (Fragments{"\\\\\\srv\\x"}));
}

TEST(FileSpecPaths, HostPathsToURIsAndURIsToFileSpecStrings) {
    const struct {
        std::string path, uri;
    } toURI[] = {
        {"C:\\a b\\x.pdf", "file:///C:/a%20b/x.pdf"},
        {"\\\\srv\\share\\x", "file://srv/share/x"},
        {"/data/x.pdf", "file:///data/x.pdf"},
        {"\\data\\x.pdf", "file:///data/x.pdf"},
        {"rel\\x.pdf", "rel/x.pdf"},
        {"\\\\", "//"},  // no share: too short
        {"d\xC3\xA9j\xC3\xA0 vu", "d%c3%a9j%c3%a0%20vu"},
        {"100%", "100%"},
        {"", ""},
    };
    for (const auto& c : toURI) EXPECT_EQ(str(hostPathToURI(c.path)), c.uri) << c.path;

    const struct {
        std::string uri, spec;
    } toSpec[] = {
        {"file:///C:/dir/x.pdf", "/C/dir/x.pdf"},
        {"file://srv/share/x", "/srv/share/x"},
        {"file:///data/x.pdf#page=2", "/data/x.pdf"},
        {"a%2Fb%zz", "a/b%zz"},
        {"a%2fb%4", "a/b%4"},
        {"file:///C:", "/C:"},
        {"file://", ""},
        {"/d:/x", "/d/x"},
        {"%66ile:///C:/x", "/C/x"},  // decoded before "file://" is looked for
        {"http://host/p%20q", "http://host/p q"},
    };
    for (const auto& c : toSpec) EXPECT_EQ(str(uriToFileSpecStr(c.uri)), c.spec) << c.uri;
}

TEST(FileSpecPaths, URIRoundTrips) {
    // Root paths of this host come back as they went.
    for (std::string path : {"/data/x.pdf", "/d\xC3\xA9j\xC3\xA0/a b#c.pdf"}) {
        const std::string back(uriToFileSpecStr(hostPathToURI(path)));
        if (path.find('#') == std::string::npos)
            EXPECT_EQ(back, path);
        else
            EXPECT_EQ(back, path.substr(0, path.find('#')));  // a "#" starts the fragment
    }
    // A drive's file-spec string goes to a drive path, a URI and back.
    PathFragments candidates;
    getCandidateHostPathsForFileSpecStr(candidates, "", "/C/a b/x.pdf", drive('C'));
    ASSERT_FALSE(candidates.empty());
    EXPECT_EQ(candidates[0], "c:\\a b\\x.pdf");
    EXPECT_EQ(hostPathToURI(candidates[0]), "file:///c:/a%20b/x.pdf");
    EXPECT_EQ(uriToFileSpecStr(hostPathToURI(candidates[0])), "/c/a b/x.pdf");
    // A share.
    EXPECT_EQ(uriToFileSpecStr(hostPathToURI("\\\\srv\\share\\x y")), "/srv/share/x y");
}

class ResolveTest : public ::testing::Test {
protected:
    ResolveTest() {
        mkdir((dir.path() + "/sub").c_str(), 0700);
        std::ofstream(dir.path() + "/x y.pdf") << "%PDF-1.7\n";
    }
    ~ResolveTest() override { rmdir((dir.path() + "/sub").c_str()); }
    bool resolve(const std::string& spec, const std::string& base, bool allowUNC = true) {
        KPLString wide;
        EXPECT_TRUE(convertUTF8SysStringToKPLString(base, wide));
        uri = "unchanged";
        exists = !exists;
        return IFileSpecAsFileReference::resolveToURI(uri, spec, exists, wide, allowUNC);
    }
    streamtest::TempDir dir;
    KPLSysString uri;
    bool exists = false;
};

TEST_F(ResolveTest, RelativeFileSpecStringsAgainstAFolderOfThisHost) {
    const std::string folderURI = std::string(hostPathToURI(dir.path()));
    EXPECT_EQ(folderURI, "file://" + dir.path());
    const struct {
        std::string spec;
        bool exists;
        std::string tail;  // of the URI after the folder's, then of the path it names
    } cases[] = {
        {"x y.pdf", true, "x%20y.pdf"},
        {"sub/../x y.pdf", true, "x%20y.pdf"},
        {"./sub", true, "sub"},
        {"missing.pdf", false, "missing.pdf"},
        {"sub/x y.pdf", false, "sub/x%20y.pdf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        ASSERT_TRUE(resolve(c.spec, dir.path()));
        EXPECT_EQ(exists, c.exists);
        EXPECT_EQ(str(uri), folderURI + "/" + c.tail);
        // Back as a file-spec string it is the path of this host.
        EXPECT_EQ(str(uriToFileSpecStr(uri)), str(uriToFileSpecStr(folderURI + "/" + c.tail)));
        EXPECT_EQ(std::string(uriToFileSpecStr(uri)).substr(0, dir.path().size() + 1), dir.path() + "/");
    }
    // An empty base stands for the current directory.
    Host host(0, dir.path());
    ASSERT_TRUE(resolve("x y.pdf", ""));
    EXPECT_TRUE(exists);
    EXPECT_EQ(str(uri), folderURI + "/x%20y.pdf");
}

TEST_F(ResolveTest, SchemesSharesDrivesAndRefusals) {
    // Letters before "://" make a URI, which is its own answer.
    ASSERT_TRUE(resolve("http://example.com/a b.pdf", dir.path()));
    EXPECT_TRUE(exists);
    EXPECT_EQ(uri, "http://example.com/a%20b.pdf");
    ASSERT_TRUE(resolve("://x", dir.path()));
    EXPECT_TRUE(exists);
    // A digit among them makes a relative path.
    ASSERT_TRUE(resolve("ab1://x y", dir.path()));
    EXPECT_FALSE(exists);
    EXPECT_EQ(str(uri), str(hostPathToURI(dir.path())) + "/ab1://x%20y");

    // Only share candidates: none is tested, the first is the answer.
    for (bool allowUNC : {false, true}) {
        ASSERT_TRUE(resolve("/srv/share/x", dir.path(), allowUNC));
        EXPECT_FALSE(exists);
        EXPECT_EQ(uri, "file://srv/share/x");
    }
    {
        // A drive that exists comes first; it is still not found on this host.
        Host host(drive('C'), dir.path());
        ASSERT_TRUE(resolve("/c/docs/a.pdf", dir.path()));
        EXPECT_FALSE(exists);
        EXPECT_EQ(uri, "file:///c:/docs/a.pdf");
    }

    Warnings w;
    EXPECT_FALSE(resolve("/x", dir.path()));
    EXPECT_TRUE(w.has("KPL::IFileSpecAsFileReference::resolveToURI", "No candidate paths generated!\n"));
    EXPECT_EQ(uri, "unchanged");
    EXPECT_FALSE(exists);
    EXPECT_FALSE(resolve("../../../../../../../../../../../../../../../../x", dir.path()));

    // A base that is not Unicode.
    const KPLString broken(1, char16_t(0xD800));
    EXPECT_FALSE(IFileSpecAsFileReference::resolveToURI(uri, "x.pdf", exists, broken, true));
    EXPECT_TRUE(w.has("KPL::IFileSpecAsFileReference::resolveToURI",
                      "Unable to convert filespec and/or current directory to UTF-8"));

    // A candidate that is not UTF-8 is not asked for, but still named.
    ASSERT_TRUE(resolve("\xFF.pdf", dir.path()));
    EXPECT_FALSE(exists);
    EXPECT_EQ(str(uri), str(hostPathToURI(dir.path())) + "/%ff.pdf");
    EXPECT_TRUE(w.has("KPL::pathExists", "Could not convert UTF8 path to UTF16"));
}

TEST(FileSpecPaths, ExistenceOnThisHost) {
    streamtest::TempDir dir;
    std::ofstream(dir.path() + "/f") << "x";
    EXPECT_TRUE(pathExists(dir.path()));
    EXPECT_TRUE(pathExists(dir.path() + "/f"));
    EXPECT_FALSE(pathExists(dir.path() + "/g"));
    // Backslashes are this host's slashes; shares are never there.
    std::string back = dir.path() + "/f";
    for (char& c : back)
        if (c == '/') c = '\\';
    EXPECT_TRUE(pathExists(back));
    EXPECT_FALSE(pathExists("\\\\" + back));
    EXPECT_FALSE(pathExists(""));
    EXPECT_FALSE(pathExists(dir.path() + "/f" + std::string(1, '\0') + "g"));
}

}  // namespace
}  // namespace KPL::test
