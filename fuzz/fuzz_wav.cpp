// WAVE audio: the input is parsed as a WAVE stream (from memory or from a
// stream that trickles) and the sample stream read to its end; the same
// bytes, after a control byte that picks format, depth and channels, are
// the raw samples behind a generated WAVE stream, read the same way.
#include "domwav.h"
#include "fuzzcommon.h"
#include "kplsession.h"

using namespace KPL;

namespace {

ISession* session() {
    static shared_ptr<ISession> s = createSession(fuzz::factory());
    return s.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    fuzz::Sources sources(data, size);
    fuzz::guarded([&] {
        WavAudioStreamParser parser;
        if (parser.parse(session(), sources.fromBits(size ? data[0] : 0)))
            fuzz::exercise(parser.getSampleStream(), uint32_t(size));
    });
    if (size < 1) return 0;
    fuzz::guarded([&] {
        static const int32_t kBits[] = {8, 16, 32, 12, 24, 0, 64, 1};
        const uint8_t control = data[0];
        const int32_t format = control & 7;  // 5 to 7 are no format
        const int32_t bits = kBits[(control >> 3) & 7];
        const int32_t channels = 1 + ((control >> 6) & 3);
        // The declared length may be less or more than the samples there are.
        const uint64_t declared = (control & 0x80) ? size - 1 : (size - 1) / 2;
        uint64_t length = 0;
        shared_ptr<IInputStream> wave = makeWaveStream(fuzz::factory(), sources.make(fuzz::SourceKind::Memory), declared,
                                                       format, 22050, channels, bits, &length);
        if (wave) fuzz::exercise(wave, control);
    });
    return 0;
}
