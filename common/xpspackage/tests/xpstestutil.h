// Helpers of the XPS package tests: a session, packages written to files and
// the archives read back (entries, raw data, zipinfo, unzip and xmllint).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "../../../controller/streams/tests/streamtestutil.h"
#include "kplsession.h"
#include "kpltempstore.h"
#include "kplzip.h"
#include "xpsoutpackage.h"

namespace xpstest {

// Runs cmd through a shell and returns what it wrote to standard output; standard error is
// captured where the caller adds 2>&1. status is -1 when the pipe cannot be opened, otherwise the
// wait status from pclose, so 0 means success but another value is not the plain exit code.
inline std::string runCommand(const std::string& cmd, int& status) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    status = pclose(p);
    return out;
}

inline bool haveTool(const char* name) {
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Counts matches that do not overlap, since the search resumes behind each match: "aa" is found
// once in "aaa". what must not be empty, because the search moves on by its length.
inline int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

class XPSFixture : public ::testing::Test {
protected:
    // The members below are initialised in the constructor, which gtest runs before SetUp, so
    // their initialisers already run before initUri.
    void SetUp() override { ASSERT_TRUE(KPL::initUri()); }
    void TearDown() override { KPL::finishUri(); }

    KPL::shared_ptr<KPL::IKPLClassFactory> factory = streamtest::makeFactory();
    KPL::IKPLClassFactory* f() { return factory.get(); }
    streamtest::TempDir dir;
    // Declared after factory and dir because makeSession uses both: members are initialised in
    // declaration order, and session is destroyed before the other two.
    KPL::shared_ptr<KPL::ISession> session = makeSession();

    KPL::shared_ptr<KPL::ISession> makeSession() {
        KPL::shared_ptr<KPL::ISession> s = KPL::createSession(factory.get());
        s->setTempDirectory(dir.path());
        return s;
    }
    KPL::shared_ptr<KPL::IInputStream> mem(const std::string& s) {
        return KPL::IInputStream::createFromMemory(f(), s.data(), int32_t(s.size()), true, false);
    }
    KPL::shared_ptr<KPL::IOutputStream> fileOutput(const std::string& path) {
        return KPL::IOutputStream::createToFile(f(), path, 0);
    }
    // A new package writing to the file (or to a scratch file).
    KPL::shared_ptr<TulnOrvo::IXPSPackage> newPackage(bool openXps, const std::string& path = std::string()) {
        // Calls without a path share one scratch file name, which suits tests that do not look at
        // the written archive.
        return TulnOrvo::CXPSPackage::create(session, openXps,
                                             fileOutput(path.empty() ? dir.file("scratch.xps") : path));
    }

    // Reads an archive written by a test.
    class ArchiveReader {
    public:
        ArchiveReader(XPSFixture& fixture, const std::string& path) : m_fixture(fixture) {
            // The null third argument means the archive has no output and is opened for reading.
            m_zip = KPL::IZip::create(fixture.session->getTempStore(),
                                      KPL::IInputStream::createFromFile(fixture.f(), path), nullptr);
        }
        std::vector<std::string> names() {
            KPL::CKPLVector<KPL::KPLSysString> n;
            m_zip->getEntryNames(n);
            std::vector<std::string> out;
            for (const auto& s : n) out.emplace_back(s);
            return out;
        }
        // Returns the data of a whole part. A part stored in pieces is asked for by its part name,
        // without a piece suffix, which is how expectValidPackage uses it.
        std::string content(const std::string& name) {
            KPL::shared_ptr<KPL::IInputStream> s = m_zip->openEntry(name);
            EXPECT_TRUE(s->tryOpen());
            std::vector<uint8_t> v = streamtest::readAll(*s);
            s->close();
            return std::string(v.begin(), v.end());
        }
        // Returns the bytes as stored in the archive, together with the compression flag and
        // checksum. This lets a test show that a copied entry was carried over unchanged; the two
        // sizes are dropped.
        std::string raw(const std::string& name, bool& compressed, uint32_t& crc) {
            uint64_t csize = 0, usize = 0;
            KPL::shared_ptr<KPL::IInputStream> s = m_zip->openRawEntry(name, compressed, csize, usize, crc);
            EXPECT_TRUE(s->tryOpen());
            std::vector<uint8_t> v = streamtest::readAll(*s);
            s->close();
            return std::string(v.begin(), v.end());
        }
        KPL::IZip* zip() { return m_zip.get(); }

    private:
        XPSFixture& m_fixture;
        KPL::shared_ptr<KPL::IZip> m_zip;
    };

    std::string zipinfo(const std::string& path) {
        // A missing tool fails the test here with a hint, but the function still runs on. The path
        // goes into single quotes, so it must not contain one.
        EXPECT_TRUE(haveTool("zipinfo")) << "zipinfo is missing (scripts/install-deps.sh installs unzip)";
        int status = 0;
        return runCommand("zipinfo -v '" + path + "' 2>&1", status);
    }
    // The compression method zipinfo -v names for an entry.
    static std::string zipMethod(const std::string& info, const std::string& name) {
        const std::string marker = "Central directory entry #";
        // Handles one central directory section per round. When no further marker follows, next is
        // npos, the section runs to the end of the text and the loop ends.
        for (size_t at = info.find(marker); at != std::string::npos;) {
            size_t next = info.find(marker, at + 1);
            std::string section = info.substr(at, next == std::string::npos ? std::string::npos : next - at);
            // The entry name is taken from the first text after the section's dashed line; padding
            // at its end is cut before the comparison.
            size_t dashes = section.find("---");
            size_t lineStart = section.find('\n', dashes);
            size_t nameStart = section.find_first_not_of(" \n", lineStart);
            size_t nameEnd = section.find('\n', nameStart);
            std::string entry = section.substr(nameStart, nameEnd - nameStart);
            while (!entry.empty() && entry.back() == ' ') entry.pop_back();
            if (entry == name) {
                size_t m = section.find("compression method:");
                if (m == std::string::npos) return "?";
                // 19 is the length of "compression method:". The value runs from the first
                // character that is not a space to the end of that line.
                size_t v = section.find_first_not_of(' ', m + 19);
                return section.substr(v, section.find('\n', v) - v);
            }
            at = next;
        }
        return "missing";
    }
    // unzip -t passes, and every XML entry passes xmllint.
    void expectValidPackage(const std::string& path) {
        // These assertions return from this function alone, so a calling test continues after the
        // failure is recorded.
        ASSERT_TRUE(haveTool("unzip")) << "unzip is missing (scripts/install-deps.sh installs it)";
        ASSERT_TRUE(haveTool("xmllint")) << "xmllint is missing (scripts/install-deps.sh installs libxml2-utils)";
        int status = 0;
        std::string log = runCommand("unzip -t '" + path + "' 2>&1", status);
        EXPECT_EQ(status, 0) << log;
        ArchiveReader archive(*this, path);
        std::vector<std::string> parts;
        for (const std::string& entry : archive.names()) {
            // Pieces are checked as the part they make up.
            std::string name = entry;
            // Maps a piece to its part: "a.xml/[0].piece" and "a.xml/[1].last.piece" both become
            // "a.xml", which is then added to parts once.
            size_t piece = name.rfind("/[");
            if (piece != std::string::npos && name.size() > 6 && name.compare(name.size() - 6, 6, ".piece") == 0)
                name = name.substr(0, piece);
            if (std::find(parts.begin(), parts.end(), name) == parts.end()) parts.push_back(name);
        }
        for (const std::string& name : parts) {
            std::string text = archive.content(name);
            if (text.compare(0, 5, "<?xml") != 0 && text.compare(0, 1, "<") != 0) continue;
            std::string file = dir.file("lint.xml");
            // The temporary stream is destroyed at the end of this statement, which flushes and
            // closes the file before xmllint reads it.
            std::ofstream(file, std::ios::binary) << text;
            std::string out = runCommand("xmllint --noout '" + file + "' 2>&1", status);
            EXPECT_EQ(status, 0) << name << ": " << out;
            std::remove(file.c_str());
        }
    }
};

}  // namespace xpstest
