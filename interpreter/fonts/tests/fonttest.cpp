/*
 * Sets up the job that font tests run in and reads font files as bytes. Constructing a job
 * registers the subsystems once per process, fills the device table, then starts the traced job on
 * it. Test data reaches the interpreter through userdict.
 */
#include "fonttest.h"

#include <fstream>
#include <iterator>
#include <mutex>

#include "filters.h"
#include "vmcore.h"

namespace fonttest {

void registerOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        gfxtest::registerOnce();
        filterInstall();
        fontsRegister();
    });
}

FontJobDevices::FontJobDevices() {
    registerOnce();
    vmPdfJobDevices(devices, &host.record, nullptr);
}

vmtest::JobOptions FontJobDevices::options() const {
    vmtest::JobOptions o;
    o.devices = devices;
    return o;
}

// The devices base comes first in the class, so its table is filled before options() reads it.
FontJob::FontJob() : TraceJob(0, 7, 200, 200, FontJobDevices::options()) {}

void FontJob::defineStrings(const char* name, const std::vector<uint8_t>& bytes, size_t piece) {
    VmContext* c = ctx();
    // Rounds up: 65535 bytes in pieces of 65534 make two strings, the last of one byte. piece must
    // not be zero.
    const size_t n = (bytes.size() + piece - 1) / piece;
    VmArray* a = vmNewArray(c, int64_t(n), 0);
    ASSERT_NE(a, nullptr);
    for (size_t i = 0; i < n; ++i) {
        const size_t len = std::min(piece, bytes.size() - i * piece);
        VmString* s = vmNewStringFrom(c, bytes.data() + i * piece, len, 0);
        ASSERT_NE(s, nullptr);
        a->elems[i] = vmVal(s);
    }
    ASSERT_EQ(dictPut(c, c->userdict, nameFromCString(c, name), vmVal(a)), 0);
}

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened yields an empty vector.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string base35Dir() { return "/usr/share/fonts/type1/urw-base35/"; }

}  // namespace fonttest
