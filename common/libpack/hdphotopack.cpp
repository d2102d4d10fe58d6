/*
 * Decodes HD Photo images through jxrlib, keeping its work on damaged data inside child processes.
 * The decoder first scans the file's directory for a colour profile, then reads the stream into
 * memory, lets a child try the container and opens it in this process. Its frame readers share
 * that opened state, copy the image information, and settle colour space, sample depth and row
 * layout before any pixel is decoded. The first row read decodes the whole image into memory
 * shared with a child; rows are then converted one by one. SDK errors raised inside jxrlib's
 * stream procedures are held in the adapter and rethrown once jxrlib has returned.
 */
#include "hdphotopack.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <vector>

#include "domclassids.h"
#include "domcolorspace.h"
#include "kplcolormanager.h"
#include "packcolour.h"

extern "C" {
#include <JXRGlue.h>
}
#undef min
#undef max

namespace KPL {

namespace {
constexpr const char* kPlace = "common\\libpack\\hdphotopack";
constexpr const char* kReaderInit = "KPL::CWMPImageFrameReader::init";
// Bounds both the stream read ahead into memory and the decoded image.
constexpr uint64_t kMaxImage = uint64_t(1) << 30;
constexpr uint32_t kTagICCProfile = 34675;

[[noreturn]] void undecodable(int line) { Pack::fail(KPL_ERR_IMAGE_DECODE, kPlace, line); }

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
// Each byte is widened before its shift: a plain int would overflow when a top byte of 0x80 or
// more moves up by 24 bits.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Passes n bytes from the stream's position; false when fewer were passed.
bool skipExactly(IInputStream& stream, int64_t n) { return n >= 0 && (n == 0 || stream.skip(n) == n); }

}  // namespace

// True means the directory was read, with or without a profile in it; an empty profile then says
// there was none. The stream is left closed on success, so the caller has to open it again.
bool readHDPhotoTIFFInfo(IKPLClassFactory* factory, const shared_ptr<IInputStream>& stream,
                         shared_ptr<IDOMICCProfile>& profile) {
    profile.reset();
    if (!stream || !stream->tryOpen()) return false;
    uint8_t header[8];
    if (!stream->completeRead(header, 8)) return false;
    if (header[0] != 'I' || header[1] != 'I' || header[2] != 0xBC || header[3] >= 2) return false;
    const uint32_t directory = le32(header + 4);
    const int64_t pos = stream->getPos();
    // The directory's offset counts from the start of the file, while the stream is only skipped
    // forward. An offset of 32 at position 8 skips 24 bytes; an offset of 4 gives -4 and is
    // refused.
    if (pos < 0 || !skipExactly(*stream, int64_t(directory) - pos)) return false;
    uint8_t countBytes[2];
    if (!stream->completeRead(countBytes, 2)) return false;
    const uint32_t count = le16(countBytes);
    uint32_t profileLength = 0, profileOffset = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t entry[12];
        if (!stream->completeRead(entry, 12)) return false;
        // Bytes 4 to 7 of an entry hold its count, here the profile's length, and bytes 8 to 11
        // the offset of its data. Should the tag occur twice, the later entry wins.
        if (le16(entry) == kTagICCProfile) {
            profileLength = le32(entry + 4);
            profileOffset = le32(entry + 8);
        }
    }
    // Closing and opening again brings the stream back to its start, which also works for a stream
    // without random access.
    stream->close();
    if (profileOffset == 0) return true;
    if (!stream->tryOpen()) return false;
    // The profile must lie inside the file before its bytes are allocated.
    auto ra = dynamicCast<IRAInputStream>(stream);
    // A length of -1 means unknown. The range test is then passed over, and a profile that is cut
    // short is found by completeRead below.
    const int64_t length = ra ? ra->getLength() : -1;
    // The upper limit lets the length be passed on as an int32_t. The sum is made in 64 bits, so
    // an offset near 4 GiB cannot wrap round to a small value.
    if (profileLength == 0 || profileLength > 0x7FFFFFFF ||
        (length >= 0 && uint64_t(profileOffset) + profileLength > uint64_t(length)))
        return false;
    if (!skipExactly(*stream, profileOffset)) return false;
    std::vector<uint8_t> bytes;
    // When the stream's length is unknown, a false length of up to 2 GiB can reach this point, so
    // a failed allocation is treated as an unreadable file.
    try {
        bytes.resize(profileLength);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (!stream->completeRead(bytes.data(), profileLength)) return false;
    try {
        shared_ptr<IInputStream> data =
            IInputStream::createFromMemory(factory, bytes.data(), int32_t(profileLength), true, true);
        profile = data ? IDOMICCProfile::create(factory, data, profileLength, KPLSysString()) : nullptr;
    } catch (const IKPLError& e) {
        // A panic goes on to the caller; another error costs a warning and makes the file
        // unreadable.
        if (isPanic(e)) throw;
        reportWarningMessage("KPL::readHDPhotoTIFFInfo", "Failed to create ICC stream from HDPhoto!");
        return false;
    }
    stream->close();
    return true;
}

// --- jxrlib's stream ----------------------------------------------------------------

// A WMPStream over an SDK stream: jxrlib calls the procedures with the
// address of the record, which starts the adapter.
struct CWMPStreamAdapter {
    WMPStream ws{};
    shared_ptr<IInputStream> stream;
    shared_ptr<IRAInputStream> ra;
    // The position as jxrlib sees it. The stream procedures must keep it in step with the stream,
    // since wsSetPos works out forward skips from it.
    uint64_t pos = 0;
    // The procedures make their SDK calls through this member, so that an exception does not
    // travel through jxrlib's C code.
    Pack::CPendingError pending;
    // The whole stream read ahead, once the decoding child is to run: the
    // child then touches no SDK object (nor a lock another thread may hold).
    std::vector<uint8_t> memory;
    bool inMemory = false;
};

static_assert(offsetof(CWMPStreamAdapter, ws) == 0, "jxrlib's record starts the adapter");

namespace {

CWMPStreamAdapter* adapterOf(WMPStream* me) { return reinterpret_cast<CWMPStreamAdapter*>(me); }

ERR wsRead(WMPStream* me, void* pv, size_t cb) {
    CWMPStreamAdapter* a = adapterOf(me);
    // The sum is unsigned and wraps on overflow, which shows as a result smaller than the
    // position.
    if (a->pos + cb < a->pos) return WMP_errBufferOverflow;
    if (a->inMemory) {
        // As over the stream: what is there is copied, a short read still fails.
        const size_t have = a->pos < a->memory.size() ? size_t(a->memory.size() - a->pos) : 0;
        const size_t n = std::min(cb, have);
        if (n) std::memcpy(pv, a->memory.data() + a->pos, n);
        a->pos += n;
        return n == cb ? WMP_errSuccess : WMP_errFileIO;
    }
    bool complete = false;
    a->pending.run([&] {
        uint8_t* p = static_cast<uint8_t*>(pv);
        size_t left = cb;
        while (left > 0) {
            // The stream's read returns an int32_t, so a request is cut to 1 GiB and the loop asks
            // for the rest. A result of 0 or less ends the loop with complete still false.
            const int32_t n = a->stream->read(p, uint32_t(std::min<size_t>(left, 0x40000000)));
            if (n <= 0) return;
            p += n;
            left -= size_t(n);
            a->pos += uint64_t(n);
        }
        complete = true;
    });
    a->pending.absorbUnlessPanic();
    // A short read must not leave jxrlib decoding the buffer's old bytes.
    return complete ? WMP_errSuccess : WMP_errFileIO;
}

// Seeks in memory, by random access, by reopening and skipping from the start when going back, or
// by skipping ahead. The stored position changes only on success.
ERR wsSetPos(WMPStream* me, size_t offset) {
    CWMPStreamAdapter* a = adapterOf(me);
    if (a->inMemory) {
        // An offset equal to the size is allowed: it is the end of the data, where wsEOS answers
        // true.
        if (offset > a->memory.size()) return WMP_errFileIO;
        a->pos = offset;
        return WMP_errSuccess;
    }
    bool done = false;
    a->pending.run([&] {
        if (a->ra) {
            done = a->ra->setPos(int64_t(offset));
        } else if (offset < a->pos) {
            a->stream->close();
            done = a->stream->tryOpen() && skipExactly(*a->stream, int64_t(offset));
        } else {
            done = skipExactly(*a->stream, int64_t(offset - a->pos));
        }
    });
    a->pending.absorbUnlessPanic();
    if (!done) return WMP_errFileIO;
    a->pos = offset;
    return WMP_errSuccess;
}

ERR wsGetPos(WMPStream* me, size_t* pos) {
    *pos = size_t(adapterOf(me)->pos);
    return WMP_errSuccess;
}

Bool wsEOS(WMPStream* me) {
    CWMPStreamAdapter* a = adapterOf(me);
    if (a->inMemory) return a->pos >= a->memory.size();
    bool end = false;
    a->pending.run([&] { end = a->stream->atEnd(); });
    a->pending.absorbUnlessPanic();
    return end;
}

// The adapter serves decoding alone, so a write is reported as a file error.
ERR wsWrite(WMPStream*, const void*, size_t) { return WMP_errFileIO; }
// The adapter belongs to the decoder, which frees it once.
ERR wsClose(WMPStream**) { return WMP_errSuccess; }


// Reads the whole stream into the adapter's memory (at most 1 GiB) and keeps
// the position; false when it cannot.
bool readAhead(CWMPStreamAdapter& a) {
    // A second call costs nothing: init() has already filled the memory, so the call in decode()
    // returns here.
    if (a.inMemory) return true;
    const uint64_t at = a.pos;
    if (wsSetPos(&a.ws, 0) != WMP_errSuccess) return false;
    bool complete = false;
    a.pending.run([&] {
        std::vector<uint8_t> bytes;
        uint8_t chunk[65536];
        for (;;) {
            const int32_t n = a.stream->read(chunk, sizeof chunk);
            // A result of 0 or less ends the data. Passing the limit leaves the lambda before
            // complete is set, and the bytes gathered so far are dropped.
            if (n <= 0) break;
            if (bytes.size() + size_t(n) > kMaxImage) return;
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
        a.memory = std::move(bytes);
        complete = true;
    });
    a.pending.absorbUnlessPanic();
    if (!complete) return false;
    // Set before the last seek, so that wsSetPos restores the old position in the memory and not
    // in the stream. The seek fails if that position lies past the bytes that were read.
    a.inMemory = true;
    a.pos = 0;
    return wsSetPos(&a.ws, size_t(at)) == WMP_errSuccess;
}

// How long a decoding child may take before it is stopped.
constexpr int kChildSeconds = 60;

// Waits for the child; true when it ended with status 0 in time.
bool childSucceeded(pid_t child) {
    const time_t start = std::time(nullptr);
    // The wait starts at 0.2 ms and doubles while it is below 20 ms, ending at 25.6 ms. A quick
    // child is noticed soon and a slow one is not polled hard.
    timespec pause{0, 200000};
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(child, &status, WNOHANG);
        // A child ended by a signal has not exited in this sense, so a crash counts as failure
        // just as a nonzero status does.
        if (r == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (r < 0 && errno != EINTR) return false;
        if (std::time(nullptr) - start > kChildSeconds) {
            // SIGKILL cannot be caught or ignored. The blocking wait afterwards collects the
            // child, which would otherwise stay behind as a zombie; it is repeated when a signal
            // interrupts it.
            kill(child, SIGKILL);
            while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            return false;
        }
        nanosleep(&pause, nullptr);
        if (pause.tv_nsec < 20000000) pause.tv_nsec *= 2;
    }
}


// Runs the work in a child process (jxrlib asserts and crashes on damaged
// data rather than failing); true when the child ended well in time.
// The child touches only memory: the work must not use SDK objects.
template <class F>
bool survivesInChild(F&& work) {
    // The child works on its own copy of memory, so nothing it changes reaches the parent except
    // through a shared mapping and the exit status. A failed fork gives -1 and counts as failure.
    const pid_t child = fork();
    if (child == 0) {
        // _exit skips the parent's handlers and destructors. A crash ends
        // the child by its signal, quietly.
        for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) signal(sig, SIG_DFL);
        bool ok = false;
        // An exception must not leave this block, or the child would go on running the parent's
        // code. It ends as status 1 instead.
        try {
            ok = work();
        } catch (...) {
        }
        _exit(ok ? 0 : 1);
    }
    return child > 0 && childSucceeded(child);
}

}  // namespace

// Owned by the decoder and used by its frame readers, which hold the decoder and so keep this
// alive.
struct CWMPDecodeState {
    CWMPStreamAdapter adapter;
    PKImageDecode* decoder = nullptr;
    int64_t fileLength = -1;
    // The image information as the container gave it, copied by every reader.
    CWMImageInfo info{};
    CWMIStrCodecParam params{};

    ~CWMPDecodeState() {
        // The body of the destructor runs before the members go, so jxrlib's decoder is released
        // while the adapter it reads through still exists. The contexts are cleared first because
        // the frame readers own and end theirs.
        if (decoder) {
            decoder->WMP.ctxSC = nullptr;
            decoder->WMP.ctxSC_Alpha = nullptr;
            decoder->Release(&decoder);
        }
    }
};

// Each frame reader has its own copies of the image information and parameters, so setting the
// alpha mode or starting a codestream for one reader does not disturb another.
struct CWMPReaderState {
    CWMImageInfo info{};
    CWMIStrCodecParam params{};
    CWMImageInfo alphaInfo{};
    CWMIStrCodecParam alphaParams{};
    CTXSTRCODEC main = nullptr;
    CTXSTRCODEC alpha = nullptr;
    uint8_t* image = nullptr;
    size_t mapped = 0;  // the image is a shared mapping of this size (0: jxrlib's allocation)
    BITDEPTH_BITS depth = BD_8;
    COLORFORMAT format = Y_ONLY;
    size_t bitsPerUnit = 0;
    bool rgbOrder = true;
    // The number of rows as coded, before a quarter turn swaps width and height.
    uint32_t codeRows = 0;

    ~CWMPReaderState() {
        if (main) ImageStrDecTerm(main);
        if (alpha) ImageStrDecTerm(alpha);
        // The mapped size tells how the memory was obtained and so how it must be given back. The
        // contexts end before the image does.
        if (image && mapped) munmap(image, mapped);
        else if (image) PKFreeAligned(reinterpret_cast<void**>(&image));
    }
};

// --- Decoder ---------------------------------------------------------------------

void CWMPImageDecoder::create(shared_ptr<IImageDecoder>& out, IKPLClassFactory* factory,
                              const shared_ptr<IDOMImageProperties>& properties,
                              const shared_ptr<IInputStream>& stream) {
    CWMPImageDecoderClassParams record;
    record.stream = stream;
    record.factory = factory;
    record.properties = properties;
    Pack::createObject<CWMPImageDecoder>(out, record, KPL_ERR_IMAGE_DECODE, kPlace, __LINE__);
}

CWMPImageDecoder::CWMPImageDecoder() = default;

CWMPImageDecoder::~CWMPImageDecoder() {
    // The state goes first, since its adapter still refers to the stream that is closed next.
    m_state.reset();
    Pack::closeQuietly(m_stream);
}

bool CWMPImageDecoder::init(const CClassParams& record) {
    const auto* p = dynamic_cast<const CWMPImageDecoderClassParams*>(&record);
    // A decoder is set up once: a call after a successful init is refused.
    if (!p || m_state || !p->stream) return false;
    m_factory = p->factory;
    m_stream = p->stream;
    m_properties = p->properties;
    bool read = false;
    try {
        read = readHDPhotoTIFFInfo(m_factory, m_stream, m_profile);
    } catch (const IKPLError& e) {
        // An error that is no panic leaves read false and is handled as an unreadable directory.
        if (isPanic(e)) throw;
    }
    if (!read) {
        reportWarningMessage("KPL::CWMPImageDecoder::init", "Could not read TIFF info!");
        return false;
    }
    // readHDPhotoTIFFInfo left the stream closed, so this opens it at its start, which is the
    // position 0 given to the adapter below.
    m_stream->tryOpen();
    auto state = std::make_unique<CWMPDecodeState>();
    CWMPStreamAdapter& a = state->adapter;
    a.stream = m_stream;
    a.ra = objectCast<IRAInputStream>(m_stream);
    // Without random access fileLength stays -1, and the frame reader then passes over its range
    // tests.
    if (a.ra) state->fileLength = a.ra->getLength();
    a.ws.Close = wsClose;
    a.ws.EOS = wsEOS;
    a.ws.Read = wsRead;
    a.ws.Write = wsWrite;
    a.ws.SetPos = wsSetPos;
    a.ws.GetPos = wsGetPos;
    a.pos = 0;
    // jxrlib asserts on some damaged containers: their reading is tried in a
    // child first, over the file read into memory.
    if (!readAhead(a)) return false;
    // The probe is not released: it exists only in the child, whose exit gives back all its
    // memory. The seek and the second Initialize below repeat the work in this process.
    const bool readable = survivesInChild([&] {
        PKImageDecode* probe = nullptr;
        if (PKCodecFactory_CreateCodec(&IID_PKImageWmpDecode, reinterpret_cast<void**>(&probe)) < 0 || !probe)
            return false;
        return probe->Initialize(probe, &a.ws) == WMP_errSuccess;
    });
    if (!readable) {
        reportWarningMessage("KPL::CWMPImageDecoder::init", "The HD Photo container cannot be read");
        return false;
    }
    if (wsSetPos(&a.ws, 0) != WMP_errSuccess) return false;
    if (PKCodecFactory_CreateCodec(&IID_PKImageWmpDecode, reinterpret_cast<void**>(&state->decoder)) < 0 ||
        !state->decoder)
        return false;
    const ERR result = state->decoder->Initialize(state->decoder, &a.ws);
    // Comes before the result is looked at, so an SDK error held by a stream procedure reaches the
    // caller as itself and not as a plain false.
    a.pending.rethrow();
    if (result != WMP_errSuccess) return false;
    state->info = state->decoder->WMP.wmiI;
    state->params = state->decoder->WMP.wmiSCP;
    // Moved in last, so a failed init leaves m_state empty and the partial state is freed on
    // return.
    m_state = std::move(state);
    return true;
}

// The index is not looked at. Each call makes a new reader with its own contexts over the same
// decoder state.
void CWMPImageDecoder::getFrame(shared_ptr<IImageFrame>& out, uint32_t) {
    CWMPImageFrameReaderClassParams record;
    record.factory = m_factory;
    record.decoder = shared_ptr<CWMPImageDecoder>(this);
    Pack::createObject<CWMPImageFrameReader>(out, record, KPL_ERR_IMAGE_DECODE, kPlace, __LINE__);
}

// --- Frame reader ----------------------------------------------------------------

namespace {

// 10-bit values to 16 bits, computed in single precision and rounded half up.
struct CTenBitTable {
    uint16_t v[1024];
    CTenBitTable() {
        // The ends map to the ends: 0 gives 0 and 1023 gives 65535, while 1 gives 64.06 and
        // becomes 64.
        for (uint32_t i = 0; i < 1024; ++i) v[i] = uint16_t(float(i) * 65535.0f / 1023.0f + 0.5f);
    }
};

// Scaling by 255/31 fills the whole range, which a plain shift would not: 31 gives 255 and 16
// gives 131.6, rounded to 132.
uint8_t expand5(uint32_t v) { return uint8_t(std::lround(double(v) * 255.0 / 31.0)); }
uint8_t expand6(uint32_t v) { return uint8_t(std::lround(double(v) * 255.0 / 63.0)); }

float halfToFloat(uint16_t h) {
    // Moves exponent and fraction up by 13 bits and adds 112 to the exponent, the difference
    // between the biases 127 and 15. For 0x3C00 this gives 0x3F800000, which is 1.0. An infinity
    // comes out as 65536, which unitFloat then clamps.
    const uint32_t bits = ((uint32_t(h & 0x7FFF) << 13) + 0x38000000u) | (uint32_t(h & 0x8000) << 16);
    float f;
    std::memcpy(&f, &bits, 4);
    // Zero and the values below the normal range are treated as zero.
    return (h & 0x7C00) == 0 ? 0.0f : f;
}

// Maps 0..1 to 0..65535 and clamps what lies outside: 0.5 gives 32767.5 and rounds to 32768.
uint16_t unitFloat(float f) {
    float v = f * 65535.0f;
    if (!(v > 0.0f)) v = 0.0f;  // NaN gives 0
    if (v > 65535.0f) v = 65535.0f;
    return uint16_t(v + 0.5f);
}

uint16_t clamp16(int64_t v) { return uint16_t(v < 0 ? 0 : (v > 65535 ? 65535 : v)); }

}  // namespace

CWMPImageFrameReader::CWMPImageFrameReader() = default;
CWMPImageFrameReader::~CWMPImageFrameReader() {
    // The decoder outlives this reader and may serve others, so it must not keep a pointer to a
    // context that is about to end. Contexts of another reader are left alone.
    if (m_jxr && m_decoder) {
        PKImageDecode* d = m_decoder->state().decoder;
        if (d && d->WMP.ctxSC == m_jxr->main) d->WMP.ctxSC = nullptr;
        if (d && d->WMP.ctxSC_Alpha == m_jxr->alpha) d->WMP.ctxSC_Alpha = nullptr;
    }
    m_jxr.reset();
}

bool CWMPImageFrameReader::init(const CClassParams& record) {
    const auto* p = dynamic_cast<const CWMPImageFrameReaderClassParams*>(&record);
    if (!p || !p->decoder || m_decoder) return false;
    m_decoder = p->decoder;
    m_factory = p->factory;
    try {
        const bool ok = initFromFile();
        // Also raises an error held by a stream procedure when initFromFile merely returned false.
        m_decoder->state().adapter.pending.rethrow();
        return ok;
    } catch (const IKPLError& e) {
        // Panics and colour space errors reach the caller with their own code; other errors turn
        // into a plain failure of init.
        if (isPanic(e) || e.getErrorCode() == KPL_ERR_BAD_COLOR_SPACE) throw;
        return false;
    }
}

// Works from the container's information to the row layout and its limits, and only then starts
// the codestreams. A failure part way leaves m_jxr to free what was made.
bool CWMPImageFrameReader::initFromFile() {
    CWMPDecodeState& s = m_decoder->state();
    PKImageDecode* d = s.decoder;
    if (!d) return false;
    auto refuse = [](const char* text) {
        reportWarningMessage(kReaderInit, text);
        return false;
    };
    m_jxr = std::make_unique<CWMPReaderState>();
    CWMPReaderState& j = *m_jxr;
    j.info = s.info;
    j.params = s.params;
    j.depth = j.info.bdBitDepth;
    j.format = j.info.cfColorFormat;
    j.bitsPerUnit = j.info.cBitsPerUnit;
    j.rgbOrder = j.info.bRGB != 0;
    m_width = d->uWidth;
    m_height = d->uHeight;
    j.codeRows = d->uHeight;
    // Orientations with this bit set are quarter turns. An image coded 300 wide and 200 high is
    // then reported as 200 by 300, while codeRows stays 200.
    if (j.info.oOrientation & 4) std::swap(m_width, m_height);
    if (m_width == 0 || m_height == 0) return false;

    // The width of a stored sample, while m_bpc is the width delivered: 32-bit samples leave as 16
    // bits and 5-bit samples as 8. It stays 0 for 5-6-5, whose samples differ in width.
    uint32_t sampleBits = 0;
    switch (j.depth) {
        case BD_1: case BD_1alt: m_bpc = 1; sampleBits = 1; break;
        case BD_8: m_bpc = 8; sampleBits = 8; break;
        case BD_16: case BD_16S: case BD_16F: m_bpc = 16; sampleBits = 16; break;
        case BD_32: case BD_32S: case BD_32F: m_bpc = 16; sampleBits = 32; break;
        case BD_5: m_bpc = 8; sampleBits = 5; break;
        case BD_10: m_bpc = 16; sampleBits = 10; break;
        case BD_565: m_bpc = 8; sampleBits = 0; break;
        // The depth of 0 set here makes getBPC() fail.
        default:
            reportWarningMessage(kReaderInit, "Unsupported depth for HDPhoto!");
            m_bpc = 0;
            sampleBits = 0;
    }

    PKPixelInfo pixel{};
    pixel.pGUIDPixFmt = &d->guidPixFormat;
    // An unknown pixel format is treated as having no alpha.
    const bool known = PixelFormatLookup(&pixel, LOOKUP_FORWARD) >= 0;
    const bool hasAlpha = known && (pixel.grBit & PK_pixfmtHasAlpha);
    const bool premultiplied = known && (pixel.grBit & PK_pixfmtPreMul);
    const WmpDEMisc& misc = d->WMP.wmiDEMisc;
    // Planar alpha has a codestream of its own, so it needs both an offset and a length; other
    // alpha is interleaved with the colour samples.
    const bool planarAlpha = hasAlpha && misc.uAlphaOffset != 0 && misc.uAlphaByteCount != 0;
    const bool interleavedAlpha = hasAlpha && !planarAlpha;
    m_extraChannel = hasAlpha ? (premultiplied ? eImageExtraChannelPremultipliedAlpha : eImageExtraChannelAlpha)
                              : eImageExtraChannelNone;

    // The signed integer depths count as floating too: they are fixed-point values that may lie
    // outside 0..1. For these depths the embedded profile is ignored, and RGB data gets scRGB.
    const bool floating = j.depth == BD_16S || j.depth == BD_16F || j.depth == BD_32S || j.depth == BD_32F;
    shared_ptr<IDOMColorSpace> embedded;
    if (const shared_ptr<IDOMICCProfile>& profile = m_decoder->getProfile();
        profile && !floating && j.format != CF_RGBE) {
        const uint8_t n = IColorManager::create(m_factory)->getNumComponents(profile);
        // A profile of another channel count makes a space without alternate.
        shared_ptr<IDOMColorSpace> alternate = (n == 1 || n == 3 || n == 4) ? PackColour::deviceSpace(m_factory, n) : nullptr;
        embedded = IDOMColorSpaceICCBased::create(m_factory, profile, alternate);
    }
    shared_ptr<IDOMColorSpace> format;
    switch (j.format) {
        case Y_ONLY: format = IDOMColorSpacesGray::create(m_factory); break;
        case CMYK: format = IDOMColorSpaceDeviceCMYK::create(m_factory); break;
        case NCOMPONENT:
            // The profile may have fewer components than the image has channels: a 3-component
            // profile serves a 4-channel image. Without a usable profile, 3 channels are taken as
            // RGB and 4 or more as CMYK.
            if (embedded && j.params.cChannel >= embedded->getNumComponents())
                format = embedded;
            else if (j.params.cChannel == 3)
                format = IDOMColorSpacesRGB::create(m_factory);
            else if (j.params.cChannel >= 4)
                format = IDOMColorSpaceDeviceCMYK::create(m_factory);
            else
                return refuse("Profile-less NChannel scenario not supported!");
            break;
        case CF_RGB:
            if (floating)
                format = IDOMColorSpacescRGB::create(m_factory);
            else
                format = IDOMColorSpacesRGB::create(m_factory);
            break;
        case CF_RGBE: format = IDOMColorSpacescRGB::create(m_factory); break;
        default: break;
    }
    if (!format) return refuse("Unknown HD Photo colorspace");
    // The profile wins only if its component count matches the format's; a CMYK profile in an RGB
    // image is passed over in favour of plain RGB.
    m_space = embedded && embedded->getNumComponents() == format->getNumComponents() ? embedded : format;
    m_components = m_space->getNumComponents();
    if (m_components == 0)
        Pack::fail(KPL_ERR_BAD_COLOR_SPACE, kPlace, __LINE__, "Invalid number of components in HDPhoto color space");
    m_channels = uint8_t(m_components + (hasAlpha ? 1 : 0));

    // The stride is a row in jxrlib's buffer, rounded up to whole bytes: 10 pixels of 1 bit take 2
    // bytes. It can exceed m_rowBytes, the size of a delivered row, when pixels carry padding or
    // wider samples.
    m_stride = (uint64_t(m_width) * j.bitsPerUnit + 7) / 8;
    m_xres = d->fResX > 0 ? d->fResX : 96.0;
    m_yres = d->fResY > 0 ? d->fResY : 96.0;
    const uint64_t rowBytes = imageScanLineSize(m_width, m_channels, m_bpc);
    if (m_stride == 0 || rowBytes > 0x7FFFFFFF || m_stride * m_height > kMaxImage) return false;
    m_rowBytes = uint32_t(rowBytes);
    m_nextRow = 0;

    // The codestreams must lie inside the file (jxrlib would read past it).
    const uint64_t fileLength = s.fileLength > 0 ? uint64_t(s.fileLength) : UINT64_MAX;
    if (uint64_t(misc.uImageOffset) + misc.uImageByteCount > fileLength) return false;
    // JxrEncApp stores the file's length as the alpha plane's byte count: the
    // plane runs at most to the end of the file.
    if (planarAlpha) {
        // An offset at the end of the file leaves nothing to decode. Otherwise the count is
        // trimmed: in a file of 1000 bytes, an offset of 900 with a count of 1000 is cut to 100.
        if (misc.uAlphaOffset >= fileLength) return false;
        if (uint64_t(misc.uAlphaOffset) + misc.uAlphaByteCount > fileLength)
            d->WMP.wmiDEMisc.uAlphaByteCount = uint32_t(fileLength - misc.uAlphaOffset);
    }

    CWMPStreamAdapter& a = s.adapter;
    // ImageStrDecInit reads from the stream's current position, so the seek has to come first; the
    // alpha plane below needs the same order.
    if (wsSetPos(&a.ws, misc.uImageOffset) != WMP_errSuccess) return false;
    if (interleavedAlpha) j.params.uAlphaMode = 2;
    if (planarAlpha) {
        // The alpha samples are written into the pixels of the colour image, so each must fill
        // whole bytes of its own.
        if (sampleBits != 8 && sampleBits != 16 && sampleBits != 32)
            return refuse("Unexpected depth to have a planar alpha");
        // The pixel must have room for one sample more than its colours: 8-bit RGB with alpha
        // needs 32 bits, so a 24-bit pixel is refused.
        if (j.bitsPerUnit < uint64_t(sampleBits) * (m_components + 1u))
            return refuse("Unexpected scenario for planar alpha in HDPhoto image");
        j.params.uAlphaMode = 0;
    }
    j.params.pWStream = &a.ws;
    if (ImageStrDecInit(&j.info, &j.params, &j.main) != ICERR_OK) {
        // Cleared so that the destructor does not end a context whose start failed.
        j.main = nullptr;
        return false;
    }
    if (planarAlpha) {
        j.alphaInfo = j.info;
        j.alphaParams = j.params;
        j.alphaParams.uAlphaMode = 1;
        j.alphaInfo.cfColorFormat = Y_ONLY;
        // Leaves the colour samples of each pixel untouched: for RGB the alpha value lands in the
        // fourth place. Unit size and depth stay those of the colour image, so both codestreams
        // fill one buffer.
        j.alphaInfo.cLeadingPadding = m_components;
        if (wsSetPos(&a.ws, misc.uAlphaOffset) != WMP_errSuccess) return false;
        if (ImageStrDecInit(&j.alphaInfo, &j.alphaParams, &j.alpha) != ICERR_OK) {
            j.alpha = nullptr;
            return false;
        }
    }
    // Rows that already hold the delivered samples skip convertRow. An 8-bit RGB image stored in
    // 32-bit pixels does not qualify: its stride is 4 bytes a pixel and its delivered row 3.
    m_direct = (j.format == Y_ONLY || j.format == CMYK || j.format == CF_RGB) &&
               (j.depth == BD_1 || j.depth == BD_8 || j.depth == BD_16) && m_stride == m_rowBytes && j.rgbOrder;
    // Room for one row of 16-bit samples, with one channel to spare for the shared exponent of
    // CF_RGBE.
    if (!m_direct) m_conversion.resize(size_t((m_channels + 1u) * uint64_t(m_width) * 2));
    m_decoded = false;
    return true;
}

uint32_t CWMPImageFrameReader::getWidth() const {
    if (m_width == 0) Pack::fail(KPL_ERR_INVALID_IMAGE, kPlace, __LINE__, "Image has zero width");
    return m_width;
}

uint32_t CWMPImageFrameReader::getHeight() const {
    if (m_height == 0) Pack::fail(KPL_ERR_INVALID_IMAGE, kPlace, __LINE__, "Image has zero height");
    return m_height;
}

uint8_t CWMPImageFrameReader::getBPC() const {
    if (m_bpc == 0) Pack::fail(KPL_ERR_INVALID_IMAGE, kPlace, __LINE__, "Image has zero bits per component");
    return m_bpc;
}

shared_ptr<IDOMColorSpace> CWMPImageFrameReader::getColorSpace() const {
    if (!m_space) Pack::fail(KPL_ERR_INVALID_IMAGE, kPlace, __LINE__, "Missing image color space");
    return m_space;
}

double CWMPImageFrameReader::getXResolution() const {
    if (!(m_xres > 0)) Pack::fail(KPL_ERR_INVALID_IMAGE, kPlace, __LINE__, "Image has invalid X resolution");
    return m_xres;
}

double CWMPImageFrameReader::getYResolution() const {
    if (!(m_yres > 0)) Pack::fail(KPL_ERR_INVALID_IMAGE, kPlace, __LINE__, "Image has invalid Y resolution");
    return m_yres;
}


namespace {

// Every macroblock row of the image (and of its planar alpha) into the buffer.
bool decodeRows(CWMPReaderState& j, CWMImageBufferInfo& buffer) {
    size_t lines = 0;
    if (ImageStrDecDecode(j.main, &buffer, &lines) != ICERR_OK) return false;
    if (j.alpha) {
        lines = 0;
        if (ImageStrDecDecode(j.alpha, &buffer, &lines) != ICERR_OK) return false;
    }
    return true;
}

}  // namespace

// jxrlib's entropy decoder reads out of its tables on hostile data (a crash,
// not an error it reports), so the rows are decoded in a child process into
// a shared mapping: a child that crashes, fails or runs past a minute makes
// the image undecodable and leaves this process whole.
void CWMPImageFrameReader::decode() {
    CWMPReaderState& j = *m_jxr;
    CWMPStreamAdapter& a = m_decoder->state().adapter;
    if (!j.main) undecodable(__LINE__);
    const size_t size = size_t(m_stride * m_height);
    // The mapping must be shared: with a private one the child's rows would stay in the child and
    // this process would see zeros.
    void* image = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (image == MAP_FAILED) undecodable(__LINE__);
    j.image = static_cast<uint8_t*>(image);
    // Recorded before the decoding starts, so the destructor unmaps the memory even when the child
    // fails.
    j.mapped = size;
    CWMImageBufferInfo buffer{};
    buffer.pv = j.image;
    buffer.cLine = m_height;
    buffer.cbStride = size_t(m_stride);
    // One call decodes every macroblock row.
    buffer.uiFirstMBRow = 0;
    // A macroblock is 16 rows high and a partial one at the bottom counts in full: 200 coded rows
    // give 13.
    buffer.uiLastMBRow = (j.codeRows + 15) / 16;
    if (!readAhead(a)) {
        a.pending.rethrow();
        undecodable(__LINE__);
    }
    // The contexts advance in the child's copy alone; this process gets the finished pixels
    // through the mapping and decodes nothing itself.
    if (!survivesInChild([&] { return decodeRows(j, buffer); })) undecodable(__LINE__);
    m_decoded = true;
}

// Unpacks one row of jxrlib's samples into m_conversion, then folds a shared exponent into the
// colours and puts blue-first pixels in RGB order. On return row points into m_conversion, which
// the next call overwrites.
void CWMPImageFrameReader::convertRow(const uint8_t* source, uint8_t*& row) {
    static const CTenBitTable kTen;
    const CWMPReaderState& j = *m_jxr;
    const bool alpha = m_extraChannel != eImageExtraChannelNone;
    // Samples stored per pixel: the colours, the exponent of CF_RGBE and alpha if there is one. An
    // RGBE pixel has 4 and leaves with 3.
    const uint32_t k = m_components + (j.format == CF_RGBE ? 1u : 0u) + (alpha ? 1u : 0u);
    if (j.bitsPerUnit % 8 != 0) undecodable(__LINE__);
    const uint64_t unit = j.bitsPerUnit / 8;
    uint8_t* out8 = m_conversion.data();
    auto* out16 = reinterpret_cast<uint16_t*>(m_conversion.data());
    const uint64_t capacity = m_conversion.size();
    const bool wide = m_bpc == 16;
    if (uint64_t(m_width) * k * (wide ? 2 : 1) > capacity) undecodable(__LINE__);
    // The samples read must lie inside the pixel. Padding is fine: three 8-bit samples in a 4-byte
    // pixel pass, and the fourth byte is ignored.
    auto need = [&](uint64_t bytes) {
        if (bytes > unit) undecodable(__LINE__);
    };
    // Testing the depth once here keeps the reads in the loop below within each pixel. The packed
    // depths hold exactly three colours, so alpha is refused with them.
    switch (j.depth) {
        case BD_8: need(k); break;
        case BD_16: case BD_16S: case BD_16F: need(2ull * k); break;
        case BD_32: case BD_32S: case BD_32F: need(4ull * k); break;
        case BD_5: case BD_565:
            if (k != 3) undecodable(__LINE__);
            need(2);
            break;
        case BD_10:
            if (k != 3) undecodable(__LINE__);
            need(4);
            break;
        case BD_1: case BD_1alt: undecodable(__LINE__);
        default:
            reportWarningMessage("KPL::CWMPImageFrameReader::readScanLine", "Unexpected depth in WPF image\n");
            undecodable(__LINE__);
    }
    for (uint64_t x = 0; x < m_width; ++x) {
        const uint8_t* p = source + x * unit;
        switch (j.depth) {
            case BD_8: std::memcpy(out8 + x * k, p, k); break;
            case BD_16:
                for (uint32_t i = 0; i < k; ++i) out16[x * k + i] = le16(p + 2 * i);
                break;
            // The value 8192 stands for 1.0, so 4096 gives 32767 after the division drops its
            // fraction. Negative values become 0 and values above 1.0 become 65535.
            case BD_16S:
                for (uint32_t i = 0; i < k; ++i)
                    out16[x * k + i] = clamp16(int64_t(int16_t(le16(p + 2 * i))) * 65535 / 8192);
                break;
            case BD_16F:
                for (uint32_t i = 0; i < k; ++i) out16[x * k + i] = unitFloat(halfToFloat(le16(p + 2 * i)));
                break;
            // The divisor 65537 maps the ends exactly, as 0xFFFFFFFF is 65535 times 65537.
            case BD_32:
                for (uint32_t i = 0; i < k; ++i) out16[x * k + i] = uint16_t(le32(p + 4 * i) / 65537);
                break;
            // Here 16777216 stands for 1.0. The product needs 64 bits, since the sample may
            // already fill 32.
            case BD_32S:
                for (uint32_t i = 0; i < k; ++i)
                    out16[x * k + i] = clamp16(int64_t(int32_t(le32(p + 4 * i))) * 65535 / 16777216);
                break;
            case BD_32F:
                for (uint32_t i = 0; i < k; ++i) {
                    const uint32_t bits = le32(p + 4 * i);
                    float f;
                    std::memcpy(&f, &bits, 4);
                    out16[x * k + i] = unitFloat(f);
                }
                break;
            case BD_5: {
                const uint32_t v = le16(p);
                out8[3 * x] = expand5((v >> 10) & 31);
                out8[3 * x + 1] = expand5((v >> 5) & 31);
                out8[3 * x + 2] = expand5(v & 31);
                break;
            }
            // The middle colour has 6 bits and the outer two have 5, so it needs its own scaling
            // to reach 255.
            case BD_565: {
                const uint32_t v = le16(p);
                out8[3 * x] = expand5((v >> 11) & 31);
                out8[3 * x + 1] = expand6((v >> 5) & 63);
                out8[3 * x + 2] = expand5(v & 31);
                break;
            }
            // The three values sit in the low 30 bits, highest first; the top 2 bits are ignored.
            case BD_10: {
                const uint32_t v = le32(p);
                out16[3 * x] = kTen.v[(v >> 20) & 1023];
                out16[3 * x + 1] = kTen.v[(v >> 10) & 1023];
                out16[3 * x + 2] = kTen.v[v & 1023];
                break;
            }
            default: undecodable(__LINE__);
        }
    }
    uint32_t channels = k;
    if (j.format == CF_RGBE) {
        if (m_channels != 3 || m_bpc != 8) undecodable(__LINE__);
        // Works in place, from 4 bytes a pixel to 3. Going forward is essential: pixel x is
        // written up to byte 3x+2, before the next pixel's first byte at 4x+4.
        for (uint64_t x = 0; x < m_width; ++x) {
            const uint8_t* p = out8 + 4 * x;
            const int e = p[3];
            uint8_t rgb[3];
            for (int c = 0; c < 3; ++c) {
                // The exponent is biased by 128, and 8 more bring the byte down to a fraction. A
                // byte of 128 with exponent 128 is 128/256, or 0.5, which scales to 127.5 and
                // rounds to 128.
                double v = std::ldexp(double(p[c]), e - 136) * 255.0;
                if (!(v > 0)) v = 0;
                if (v > 255) v = 255;
                rgb[c] = uint8_t(v + 0.5);
            }
            std::memcpy(out8 + 3 * x, rgb, 3);
        }
        channels = 3;
    }
    // Swaps the first and third samples. Stepping by channels leaves an alpha sample in its place.
    if (!j.rgbOrder && m_components == 3) {
        for (uint64_t x = 0; x < m_width; ++x) {
            if (m_bpc == 8)
                std::swap(out8[x * channels], out8[x * channels + 2]);
            else if (m_bpc == 16)
                std::swap(out16[x * channels], out16[x * channels + 2]);
            else
                undecodable(__LINE__);
        }
    }
    row = m_conversion.data();
}

void CWMPImageFrameReader::readScanLine(uint8_t* buffer, uint64_t size) {
    Pack::checkRowBuffer(buffer, size, m_rowBytes, kPlace, __LINE__);
    if (!m_jxr) undecodable(__LINE__);
    // Rows are delivered once each from the top down; a call after the last one fails.
    if (m_nextRow >= m_height) undecodable(__LINE__);
    if (!m_decoded) decode();
    uint8_t* row = m_jxr->image + uint64_t(m_nextRow) * m_stride;
    // convertRow takes its source pointer by value and row by reference, so it can redirect row to
    // the converted samples while still reading the decoded ones.
    if (!m_direct) convertRow(row, row);
    if (m_bpc == 16) {
        // Samples leave high byte first.
        for (uint32_t i = 0; i + 1 < m_rowBytes; i += 2) {
            buffer[i] = row[i + 1];
            buffer[i + 1] = row[i];
        }
    } else {
        std::memcpy(buffer, row, m_rowBytes);
    }
    // Counted only after the row is delivered, so a call that failed does not pass over a row.
    ++m_nextRow;
}

}  // namespace KPL
