// The generated PCL XL jobs read through the PJL parser, the stream header
// and the operator loop's attribute lists, in place and in copy mode; and
// every prefix of each job ending in an error, never a crash or a hang.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "kpltempstore.h"
#include "pxlattributes.h"
#include "pxloperators.h"
#include "pxlstream.h"
#include "roottest.h"
#include "tulnpjl.h"

namespace TulnOrvo::test {
namespace {

std::string readJob(const std::string& name) {
    std::ifstream in(std::string(ORVO_PXL_JOBS) + "/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

int userRead(void* user, void* buffer, uint32_t size, uint32_t* produced, bool* atEnd) {
    auto* u = static_cast<std::pair<std::string, size_t>*>(user);
    const size_t n = std::min<size_t>({size, 7, u->first.size() - u->second});
    std::memcpy(buffer, u->first.data() + u->second, n);
    u->second += n;
    *produced = uint32_t(n);
    *atEnd = u->second == u->first.size();
    return 0;
}

class PxlJobWalkTest : public RootTest {
protected:
    KPL::shared_ptr<KPL::IInputPushbackStream> memoryStream(const std::string& bytes) {
        KPL::shared_ptr<KPL::IInputPushbackStream> s = KPL::IInputPushbackStream::create(
            f(), KPL::IInputStream::createFromMemory(f(), bytes.data(), int32_t(bytes.size()), true, false), true);
        s->open();
        return s;
    }

    // The operators of every session, "|" between sessions; the reader is
    // given the input after the job's PJL and header.
    std::string walk(const KPL::shared_ptr<KPL::IInputPushbackStream>& input, CPxlStream& reader) {
        KPL::shared_ptr<CPjlParser> pjl = CPjlParser::create(root);
        if (pjl->parse(input) != IPJLParser::eLangPCLXL) return "no PCL XL";
        std::string out;
        reader.setByteOrder(true);
        const CPxlStreamHeader header = readPxlStreamHeader(reader);
        reader.setByteOrder(header.littleEndian);
        CPxlAttributeList attributes;
        for (;;) {
            const uint32_t tag = attributes.readOperator(reader);
            const CPxlOperatorEntry* entry = findPxlOperator(tag);
            out += std::string(out.empty() || out.back() == '|' ? "" : " ") + (entry ? pxlOperatorName(*entry) : "?");
            attributes.clearAttributes(reader);
            if (tag != 0x42) continue;
            out += "|";
            // After a session: more PJL, the end of the job, or another session.
            if (reader.atEnd()) break;
            if (CPjlParser::skipUEL(input.get())) {
                if (pjl->parse(input) == IPJLParser::eLangEndOfJob) break;
                readPxlStreamHeader(reader);
            }
        }
        return out;
    }
};

const char* const kRectangles =
    "BeginSession OpenDataSource BeginPage SetColorSpace SetPenSource SetBrushSource Rectangle SetBrushSource "
    "Rectangle SetBrushSource Rectangle EndPage CloseDataSource EndSession|";
const char* const kPaths =
    "BeginSession OpenDataSource BeginPage SetColorSpace SetPenSource SetBrushSource NewPath SetCursor LinePath "
    "PaintPath SetBrushSource SetPenSource SetPenWidth NewPath SetCursor LinePath PaintPath SetPenSource "
    "SetBrushSource Ellipse EndPage CloseDataSource EndSession|";
const char* const kSession =
    "BeginSession OpenDataSource BeginPage SetColorSpace SetPenSource SetBrushSource Rectangle EndPage "
    "CloseDataSource EndSession|";

struct JobCase {
    const char* name;
    std::string operators;
};
const JobCase kJobs[] = {
    {"rectangles.pxl", kRectangles},
    {"paths.pxl", kPaths},
    {"paths-high-byte-first.pxl", kPaths},
    {"two-sessions.pxl", std::string(kSession) + kSession},
};

TEST_F(PxlJobWalkTest, OperatorsInPlace) {
    for (const JobCase& c : kJobs) {
        SCOPED_TRACE(c.name);
        const std::string job = readJob(c.name);
        ASSERT_FALSE(job.empty());
        KPL::shared_ptr<KPL::IInputPushbackStream> input = memoryStream(job);
        KPL::shared_ptr<CPxlStream> reader = KPL::makeObject<CPxlStream>();
        reader->open(root, input, true);
        EXPECT_EQ(walk(input, *reader), c.operators);
        EXPECT_TRUE(input->atEnd());
    }
}

TEST_F(PxlJobWalkTest, CopyModeCopiesWhatItReads) {
    for (const JobCase& c : kJobs) {
        SCOPED_TRACE(c.name);
        std::pair<std::string, size_t> user(readJob(c.name), 0);
        KPL::shared_ptr<KPL::IInputPushbackStream> input =
            KPL::IInputPushbackStream::create(f(), KPL::IInputStream::createFromUserStream(f(), userRead, &user), true);
        input->open();
        KPL::shared_ptr<KPL::IKPLTempStoreObject> temp = root->getTempStore()->createTempObject();
        KPL::shared_ptr<KPL::IRAOutputStream> writer = temp->createWriter();
        writer->open();
        KPL::shared_ptr<KPL::IRAInputStream> copy = temp->createReader();
        copy->open();
        KPL::shared_ptr<CPxlStream> reader = KPL::makeObject<CPxlStream>();
        reader->openWithCopy(root, input, true, copy, writer);
        EXPECT_EQ(walk(input, *reader), c.operators);
        // The copy holds every byte the reader consumed: the job from its
        // stream header to its last EndSession (the PJL is read around it).
        const size_t start = user.first.find(" HP-PCL XL") - 1;
        const std::string expected = user.first.substr(start, user.first.rfind("\x42\x1b%-12345X") + 1 - start);
        ASSERT_EQ(writer->getPos(), int64_t(expected.size()));
        std::string got(expected.size(), '\0');
        ASSERT_TRUE(copy->setPos(0));
        ASSERT_TRUE(copy->completeRead(got.data(), uint32_t(got.size())));
        EXPECT_EQ(got, expected);
    }
}

TEST_F(PxlJobWalkTest, EveryPrefixEndsInAnError) {
    for (const JobCase& c : kJobs) {
        SCOPED_TRACE(c.name);
        const std::string job = readJob(c.name);
        for (size_t cut = 1; cut < job.size(); ++cut) {
            KPL::shared_ptr<KPL::IInputPushbackStream> input = memoryStream(job.substr(0, cut));
            KPL::shared_ptr<CPxlStream> reader = KPL::makeObject<CPxlStream>();
            reader->open(root, input, true);
            int code = 0;
            std::string operators;
            try {
                operators = walk(input, *reader);
            } catch (const KPL::IKPLError& e) {
                code = e.getErrorCode();
            }
            // A cut in the PJL in front is a job without PCL XL; one after a
            // session leaves the sessions before it whole.
            if (code == 0) {
                const bool whole = operators == "no PCL XL" ||
                                   (!operators.empty() && operators.back() == '|' && c.operators.rfind(operators, 0) == 0);
                EXPECT_TRUE(whole) << "cut at " << cut << ": " << operators;
            } else {
                // 11: embedded data cut short fails its skip.
                EXPECT_TRUE(code == 123 || code == 125 || code == 11) << "cut at " << cut << ": error " << code;
            }
        }
    }
}

}  // namespace
}  // namespace TulnOrvo::test
