// The printer-job streams: UEL, TBCP and EPS preview. The first byte chooses:
// bits 0-1 the stream (UEL, TBCP, EPS, EPS closing its input), bits 2-3 the
// source (random access, push-back over it, sequential, push-back over a
// sequential one), bit 4 makes a sequential source fail halfway, the rest is
// the read pattern. The second byte is the TBCP flags. The remaining bytes
// are the job.
#include "fuzzcommon.h"

using namespace KPL;

namespace {

shared_ptr<IInputStream> source(fuzz::Sources& sources, unsigned kind, size_t size) {
    const fuzz::SourceKind sequential = kind & 4 ? fuzz::SourceKind::FailingUser : fuzz::SourceKind::User;
    switch (kind & 3) {
        case 0:
            return sources.make(fuzz::SourceKind::Memory);
        case 1:
            return IInputPushbackStream::create(fuzz::factory(), sources.make(fuzz::SourceKind::Memory), false);
        case 2:
            return sources.make(sequential, 5, size / 2);
        default:
            return IInputPushbackStream::create(fuzz::factory(), sources.make(sequential, 5, size / 2), false);
    }
}

// Splits the job at its UELs as a job reader does: a UEL stream up to the
// next UEL, then the UEL itself read from the source, and on.
void splitJobs(const shared_ptr<IInputStream>& src, uint32_t seed) {
    fuzz::Choices c(seed);
    src->open();
    for (int job = 0; job < 16; ++job) {
        shared_ptr<IInputStream> uel = IInputStream::createFromUELStream(fuzz::factory(), src);
        fuzz::guarded([&] {
            uel->open();
            fuzz::drain(*uel, c);
        });
        fuzz::guarded([&] { uel->close(); });
        uint8_t marker[9];
        if (src->read(marker, sizeof(marker)) <= 0) break;
    }
    src->close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t control = data[0];
    const int flags = data[1];
    fuzz::Sources sources(data + 2, size - 2);
    fuzz::guarded([&] {
        shared_ptr<IInputStream> src = source(sources, control >> 2, size - 2);
        switch (control & 3) {
            case 0:
                splitJobs(src, control);
                break;
            case 1:
                fuzz::exercise(IInputStream::createFromTbcpStream(fuzz::factory(), src, flags), control);
                break;
            default:
                fuzz::exercise(CEPSPreviewStream::create(fuzz::factory(), src, (control & 3) == 3), control);
                break;
        }
    });
    return 0;
}
