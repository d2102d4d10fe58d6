// Hostile PJL: the PJL parser over the input bytes as a job. After each
// language result one byte is passed and parsing goes on, so that every
// statement, sniff and PRESCRIBE block of the input is met. Seeds:
// corpus/pjl (written by hand from the parser's test jobs).
#include "fuzzcommon.h"
#include "tulnorvo.h"
#include "tulnpjl.h"

using namespace KPL;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create("", "", {});
    if (size == 0) return 0;
    fuzz::guarded([&] {
        shared_ptr<IInputStream> memory = IInputStream::createFromMemory(fuzz::factory(), data, int32_t(size), false, false);
        shared_ptr<IInputPushbackStream> s = IInputPushbackStream::create(fuzz::factory(), memory, true);
        s->open();
        shared_ptr<TulnOrvo::CPjlParser> parser = TulnOrvo::CPjlParser::create(root);
        for (;;) {
            const int64_t before = s->getPos();
            int language = TulnOrvo::IPJLParser::eLangEndOfJob;
            bool failed = false;
            fuzz::guarded([&] {
                failed = true;
                language = parser->parse(s);
                failed = false;
            });
            if (s->getPos() < before) fuzz::finding("the PJL parser moved the stream backwards");
            if (!failed && language == TulnOrvo::IPJLParser::eLangEndOfJob) break;
            if (s->atEnd() || s->readByte() < 0) break;
        }
        (void)parser->getAttributeValues("SET", "");
        (void)parser->clone();
    });
    return 0;
}
