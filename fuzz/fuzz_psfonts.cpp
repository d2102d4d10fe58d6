// Font programs and the text showing operators: the input is PostScript that
// defines fonts (Type 1 charstrings in the clear or in an eexec section,
// Type 3 procedures, Type 42 sfnts) and shows, measures and appends their
// glyphs on a recording device whose trace goes nowhere. The driver is
// fuzz_psexec's.
#include "devrecord.h"
#include "filters.h"
#include "fonts.h"
#include "graphics.h"

namespace {

void discard(void*, const char*, size_t) {}

const DevRecordOptions kPage = {0, 7, discard, nullptr, nullptr};

void registerAll() {
    gsRegister();
    filterInstall();
    fontsRegister();
}

}  // namespace

#define PSEXEC_BEFORE_INITIALISE() registerAll()
#define PSEXEC_AFTER_START(ctx) devRecordInstall(ctx, &kPage)
#define PSEXEC_PRELUDE "initgraphics "
#include "fuzz_psexec.cpp"
