/*
 * Gives the pack tests a session with a private temporary directory, ready-made colour spaces and
 * profiles, in-memory streams and frames, and readers for what the encoders produce. A test
 * typically feeds rows to a writer over a memory stream, takes the bytes back and hands them to
 * readPNG, readTIFF or readJPEG. Those decode with libpng, libtiff and libjpeg directly, so the
 * result is judged independently of the library under test, and they report failure through an
 * error string in the returned record. Warnings are gathered through one process-wide slot, which
 * allows one live collector at a time.
 */
#include <algorithm>
#include "packtest.h"

#include <dirent.h>

#include <cstdio>

#include <jpeglib.h>
#include <lcms2.h>
#include <png.h>
#include <tiffio.h>
#include <unistd.h>

#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "dombase.h"
#include "domfunction.h"
#include "kplcolormanager.h"
#include "kplbuffer.h"
#include "kplstreamclasses.h"
#include "kpltempstore.h"

namespace KPL::packtest {

shared_ptr<IDOMColorSpace> makeSpace(int32_t type, uint8_t components) {
    return makeObject<CTestSpace>(type, components);
}

namespace {

// Takes over the profile handle and closes it, so callers must not use p afterwards. The first
// save has no buffer and just reports the size; the second fills a buffer of that size.
Bytes saveProfile(cmsHPROFILE p) {
    cmsUInt32Number n = 0;
    cmsSaveProfileToMem(p, nullptr, &n);
    Bytes out(n);
    cmsSaveProfileToMem(p, out.data(), &n);
    cmsCloseProfile(p);
    // The header's creation date comes from the clock: fix it, so that two
    // profiles made a second apart are still the same bytes.
    if (out.size() >= 36) std::fill(out.begin() + 24, out.begin() + 36, uint8_t(0));
    return out;
}

}  // namespace

Bytes grayProfile() {
    cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
    cmsHPROFILE p = cmsCreateGrayProfile(cmsD50_xyY(), gamma);
    // The profile holds its own copy of the curve, so the curve can be freed before the profile is
    // saved.
    cmsFreeToneCurve(gamma);
    return saveProfile(p);
}

Bytes srgbProfile() { return saveProfile(cmsCreate_sRGBProfile()); }

// Makes a CMYK output profile that has a header but no conversion tables: enough to be recognised
// and embedded, not to convert colours. A nonzero minimumSize adds a filler tag of that many
// bytes, so the file, with its header and tag table on top, is larger than asked.
Bytes cmykProfile(size_t minimumSize) {
    cmsHPROFILE p = cmsCreateProfilePlaceholder(nullptr);
    cmsSetDeviceClass(p, cmsSigOutputClass);
    cmsSetColorSpace(p, cmsSigCmykData);
    cmsSetPCS(p, cmsSigLabData);
    cmsSetProfileVersion(p, 4.3);
    Bytes filler(minimumSize, 0x5a);
    // The bytes run 3, 10, 17 and so on, and repeat after 256, so a block that is lost or moved by
    // a distance other than a multiple of 256 shows up in a comparison.
    for (size_t i = 0; i < filler.size(); ++i) filler[i] = uint8_t(i * 7 + 3);
    if (!filler.empty()) cmsWriteRawTag(p, cmsTagSignature(0x7a7a7a7a), filler.data(), cmsUInt32Number(filler.size()));
    return saveProfile(p);
}

Bytes cmykBuiltIn() {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    getBuiltInCMYKProfile(data, length);
    // Copies the range, so the caller's bytes do not depend on the library's storage.
    return Bytes(data, data + length);
}

// --- Fixture ---------------------------------------------------------------------

PackTest::PackTest() {
    // The order matters: the classes are registered with the factory before the session is created
    // from it.
    m_factory = createClassFactory();
    registerStreamClasses(m_factory.get());
    registerDOMClasses(m_factory.get());
    m_session = createSession(m_factory.get());
    // An unset and an empty TMPDIR are treated alike, and both fall back to /tmp.
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/kplpack-XXXXXX";
    // mkdtemp writes the final name over the X characters, so it needs a writable buffer with a
    // terminating zero rather than the string itself.
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) ADD_FAILURE() << "mkdtemp";
    m_dir = buf.data();
    CTempStoreSettings small;
    small.memoryLimit = 64 * 4096;  // spills to disk early, so both paths run
    // The store works inside m_dir, which is why the destructor has to let go of the session
    // before it empties that directory.
    m_session->setTempStore(IKPLTempStore::create(m_factory.get(), m_dir, small));
}

// The encoder's local pointer is dropped on return; the caller holds just the writer, and reaches
// the output through the stream it passed in.
shared_ptr<IImageFrameWriter> PackTest::makeWriter(EncoderMaker make, const shared_ptr<IOutputStream>& stream,
                                                   const shared_ptr<IDOMImageProperties>& props) const {
    shared_ptr<IImageEncoder> encoder;
    make(encoder, m_session, stream, props);
    shared_ptr<IImageFrameWriter> w;
    encoder->createFrameWriter(w);
    return w;
}

shared_ptr<IDOMColorSpace> PackTest::gray() const { return IDOMColorSpaceDeviceGray::create(f()); }
shared_ptr<IDOMColorSpace> PackTest::rgb() const { return IDOMColorSpaceDeviceRGB::create(f()); }
shared_ptr<IDOMColorSpace> PackTest::cmyk() const { return IDOMColorSpaceDeviceCMYK::create(f()); }
shared_ptr<IDOMColorSpace> PackTest::sgray() const { return IDOMColorSpacesGray::create(f()); }
shared_ptr<IDOMColorSpace> PackTest::srgb() const { return IDOMColorSpacesRGB::create(f()); }

// Builds in three layers: a stream over the bytes, a profile object reading that stream, and the
// colour space on top.
shared_ptr<IDOMColorSpace> PackTest::iccSpace(const Bytes& profile) const {
    return IDOMColorSpaceICCBased::create(f(), IDOMICCProfile::create(f(), memoryInput(f(), profile), 0, sysStr("")),
                                          nullptr);
}

// Any type other than sGray, CMYK included, gets the default RGB profile.
Bytes PackTest::defaultProfile(int32_t spaceType) const {
    shared_ptr<IColorManager> cm = IColorManager::create(f());
    shared_ptr<IDOMICCProfile> p =
        spaceType == eDOMColorSpacesGray ? cm->getDefaultGrayProfile() : cm->getDefaultRGBProfile();
    CKPLBuffer b;
    EXPECT_TRUE(readStreamToBuffer(p->getStream(), b, 0));
    return Bytes(b.data(), b.data() + b.length());
}

// The table lists the entries one after another, with one byte per component of the base space, so
// an RGB palette of 256 colours takes 768 bytes.
shared_ptr<IDOMColorSpace> PackTest::indexed(const shared_ptr<IDOMColorSpace>& base, const Bytes& table) const {
    CKPLVector<uint8_t> t;
    for (uint8_t b : table) t.push_back(b);
    return IDOMColorSpaceIndexed::createFromTable(f(), base, t);
}

// Builds the palette from a function instead of a table, so that a test can choose the bounds of
// the index through the function's domain. The bounds are passed on as given, including fractional
// or reversed ones.
shared_ptr<IDOMColorSpace> PackTest::indexedOverDomain(const shared_ptr<IDOMColorSpace>& base, float low,
                                                       float high) const {
    IDOMExponentialFunction::Data record;
    record.domain = {low, high};
    // One output per base component, so that each looked-up index yields a complete colour of the
    // base space.
    record.numOutputs = base->getNumComponents();
    shared_ptr<IDOMFunction> lookup = createInstance<IDOMExponentialFunction>(f(), &record);
    EXPECT_TRUE(lookup);
    return IDOMColorSpaceIndexed::create(f(), base, lookup);
}

// Releases the session first, as its temp store may still have files in the directory. The
// clean-up handles a flat directory: unlink does not remove subdirectories, and rmdir fails on a
// directory that still has entries, so tests should put plain files in m_dir.
PackTest::~PackTest() {
    m_session.reset();
    if (DIR* d = opendir(m_dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") ::unlink((m_dir + "/" + n).c_str());
        }
        closedir(d);
    }
    ::rmdir(m_dir.c_str());
}

// --- Streams -----------------------------------------------------------------------

CMemoryOutput::CMemoryOutput(IKPLClassFactory* f) : m_stream(CIORAMemoryStream::create(f)) {}

shared_ptr<IOutputStream> CMemoryOutput::stream() const { return m_stream; }

// The cast relies on the constructor having created exactly this stream class. The result is a
// copy, so it shows what was written up to this call and does not change with later writes.
Bytes CMemoryOutput::bytes() const {
    auto* m = dynamic_cast<CIORAMemoryStream*>(m_stream.get());
    return Bytes(m->data(), m->data() + m->size());
}

namespace {
// Counts every call, refused ones too. A block that would pass the limit is refused whole, so
// bytes never holds part of one. With failAfter 10 and 8 bytes held, a block of 2 is stored and a
// block of 3 returns -2.
int sinkWrite(void* user, const void* buffer, int32_t length) {
    auto* sink = static_cast<CSinkOutput*>(user);
    ++sink->writes;
    // Has to come before the cast to size_t, which would turn a negative length into a huge one.
    if (length < 0) return -1;
    if (sink->bytes.size() + size_t(length) > sink->failAfter) return -2;
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    sink->bytes.insert(sink->bytes.end(), p, p + length);
    return 0;
}
}  // namespace

// The stream keeps the address of this object as its user pointer, so the object must stay where
// it is and outlive any writing to the stream.
CSinkOutput::CSinkOutput(IKPLClassFactory* f, size_t failAfterBytes)
    : failAfter(failAfterBytes), m_stream(IOutputStream::createToUserStream(f, sinkWrite, this)) {}

// The length is passed as an int32_t, so the input has to stay below 2 GiB.
shared_ptr<IInputStream> memoryInput(IKPLClassFactory* f, const Bytes& bytes) {
    return IInputStream::createFromMemory(f, bytes.data(), int32_t(bytes.size()), true, false);
}

shared_ptr<IDOMImageProperties> properties(const std::map<std::u16string, std::u16string>& values) {
    shared_ptr<IDOMImageProperties> p;
    CDOMImageProperties::create(p);
    // The map is sorted, so properties are set in key order whatever order the test listed them
    // in.
    for (const auto& [k, v] : values) p->setString(kplStr(k), kplStr(v));
    return p;
}

CMemoryFrame::CMemoryFrame(shared_ptr<IDOMColorSpace> space, uint32_t width, uint32_t height, uint8_t bpc,
                           int32_t extra, Bytes rows, double resolution)
    : m_space(std::move(space)), m_width(width), m_height(height), m_bpc(bpc), m_extra(extra),
      m_rows(std::move(rows)), m_resolution(resolution) {
    // Catches a test whose sample bytes do not fit its stated size, before readScanLine copies
    // from them. The product is taken in size_t so that it cannot wrap at 32 bits.
    EXPECT_EQ(m_rows.size(), size_t(getRawBytesPerRow()) * height);
}

// The channel count has to include the extra channel: two 8-bit gray pixels with alpha make 4
// bytes.
uint32_t CMemoryFrame::getRawBytesPerRow() const {
    return uint32_t(imageScanLineSize(m_width, getNumChannels(), m_bpc));
}

// Serves the rows once, from top to bottom, and cannot rewind. A buffer larger than a row is
// accepted and its tail left alone. A call that throws does not advance rowsRead, so the same row
// can be asked for again.
void CMemoryFrame::readScanLine(uint8_t* buffer, uint64_t size) {
    const uint32_t n = getRawBytesPerRow();
    if (rowsRead >= m_height || size < n) throwKPLError(KPL_ERR_IMAGE_DECODE, "test", __LINE__);
    std::memcpy(buffer, m_rows.data() + size_t(rowsRead++) * n, n);
}

// Starts at the frame's current position, so it expects a frame nobody has read from yet. An error
// from the frame passes through to the test.
Bytes readAllRows(IImageFrame& frame) {
    const uint32_t n = frame.getRawBytesPerRow();
    Bytes out(size_t(n) * frame.getHeight());
    for (uint32_t y = 0; y < frame.getHeight(); ++y) frame.readScanLine(out.data() + size_t(y) * n, n);
    return out;
}

// Gives the same bytes for the same seed on every run, and a longer request begins with the bytes
// of a shorter one. The arithmetic is unsigned, so its wrapping is well defined.
Bytes pattern(size_t n, uint32_t seed) {
    Bytes v(n);
    uint32_t x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23, because the low bits of such a generator repeat after very few
        // steps.
        v[i] = uint8_t(x >> 16);
    }
    return v;
}

// Sets every property before beginWriting, which must stay last: it starts the image with the
// values set so far.
void setUp(IImageFrameWriter& w, uint32_t width, uint32_t height, uint8_t bpc, int32_t extra, double xres,
           double yres, const shared_ptr<IDOMColorSpace>& space) {
    w.setWidth(width);
    w.setHeight(height);
    w.setBPC(bpc);
    w.setExtraChannelType(extra);
    w.setXResolution(xres);
    w.setYResolution(yres);
    w.setColorSpace(space);
    w.beginWriting();
}

// The rows must lie back to back. The writer gets a bare pointer for each row, so rowBytes has to
// match the row size it derives from its own settings, and data must hold rowBytes * height bytes.
void writeRows(IImageFrameWriter& w, const Bytes& data, uint32_t rowBytes, uint32_t height) {
    for (uint32_t y = 0; y < height; ++y) w.writeScanLine(data.data() + size_t(y) * rowBytes);
    w.flush();
}

// Passes when fn throws an SDK error with this code and, if parameter is given, with this first
// parameter. Other kinds of exception are not caught here and reach the test framework.
void expectError(const std::function<void()>& fn, int code, const char* parameter) {
    try {
        fn();
    } catch (const IKPLError& e) {
        EXPECT_EQ(e.getErrorCode(), code) << e.what() << " " << toUTF8SysString(e.getParameter(0));
        if (parameter) {
            EXPECT_EQ(toUTF8SysString(e.getParameter(0)), parameter);
        }
        return;
    }
    // Reached when fn returned normally, since the handler above returns on its own.
    ADD_FAILURE() << "no SDK error, expected " << code;
}

namespace {
// Guards the slot and the additions to the collector's list, as warnings may be raised on several
// threads.
std::mutex g_warningsLock;
CWarnings* g_warnings = nullptr;
int collectWarning(void*, const char* function, const char* message) {
    std::lock_guard<std::mutex> g(g_warningsLock);
    if (g_warnings) g_warnings->list.emplace_back(function, message);
    return 0;
}
}  // namespace

// A newer collector takes the slot over from an older one, and the end of either empties it, so
// collectors should not overlap.
CWarnings::CWarnings() {
    std::lock_guard<std::mutex> g(g_warningsLock);
    g_warnings = this;
    setWarningCallback(collectWarning, nullptr);
}

CWarnings::~CWarnings() {
    // Unhooks the callback first and clears the slot second. A callback already under way either
    // finishes its entry under the lock or finds the slot empty, and so does not touch a list that
    // is gone.
    setWarningCallback(nullptr, nullptr);
    std::lock_guard<std::mutex> g(g_warningsLock);
    g_warnings = nullptr;
}

// Both texts must match in full. The list is read without the lock, so ask once the code that may
// warn has finished.
bool CWarnings::has(const std::string& function, const std::string& message) const {
    for (const auto& w : list)
        if (w.first == function && w.second == message) return true;
    return false;
}

// --- PNG -------------------------------------------------------------------------------

namespace {
// One record serves as both the read source and the error target, so libpng gets the same pointer
// for the two roles.
struct PNGSource {
    const Bytes* file;
    size_t pos;
    char message[256];
};
void pngTestRead(png_structp png, png_bytep out, size_t n) {
    auto* s = static_cast<PNGSource*>(png_get_io_ptr(png));
    // libpng expects all n bytes or no return at all; png_error leaves through pngTestError and
    // its jump.
    if (s->pos + n > s->file->size()) png_error(png, "read past the end");
    std::memcpy(out, s->file->data() + s->pos, n);
    s->pos += n;
}
// An error handler for libpng must not return. The text is copied first, cut to 255 characters if
// it is longer, so that it is still there after the jump.
void pngTestError(png_structp png, png_const_charp msg) {
    auto* s = static_cast<PNGSource*>(png_get_error_ptr(png));
    std::snprintf(s->message, sizeof s->message, "%s", msg);
    png_longjmp(png, 1);
}
void pngTestWarning(png_structp, png_const_charp) {}

// Reads into info; false with the message on a libpng error.
__attribute__((noinline)) bool pngDecode(png_structp png, png_infop pinfo, PNGInfo* info) {
    // An error in any later libpng call lands here a second time. Local variables may then be
    // stale, so this path just returns; what was read before the error stays in info, which
    // belongs to the caller.
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_info(png, pinfo);
    png_uint_32 w, h;
    int depth, type, interlace, compression, filter;
    png_get_IHDR(png, pinfo, &w, &h, &depth, &type, &interlace, &compression, &filter);
    info->width = w;
    info->height = h;
    info->bitDepth = depth;
    info->colorType = type;
    png_uint_32 xr, yr;
    int unit;
    if (png_get_pHYs(png, pinfo, &xr, &yr, &unit)) {
        info->hasPHYs = true;
        info->xppm = xr;
        info->yppm = yr;
        info->physUnit = unit;
    }
    int intent;
    if (png_get_sRGB(png, pinfo, &intent)) {
        info->hasSRGB = true;
        info->srgbIntent = intent;
    }
    png_charp name;
    int ctype;
    png_bytep profile;
    png_uint_32 plen;
    // The name and the profile point into libpng's own storage, so they are copied before readPNG
    // destroys the structures.
    if (png_get_iCCP(png, pinfo, &name, &ctype, &profile, &plen)) {
        info->hasICC = true;
        info->iccName = name;
        info->icc.assign(profile, profile + plen);
    }
    png_colorp pal;
    int npal;
    if (png_get_PLTE(png, pinfo, &pal, &npal))
        for (int i = 0; i < npal; ++i) info->palette.push_back({pal[i].red, pal[i].green, pal[i].blue});
    // No conversions are requested, so rows keep the layout of the file: packed below 8 bits, high
    // byte first at 16. Three 8-bit RGBA pixels give 12 bytes.
    const size_t rowBytes = png_get_rowbytes(png, pinfo);
    info->rows.resize(rowBytes * h);
    for (png_uint_32 y = 0; y < h; ++y) png_read_row(png, info->rows.data() + y * rowBytes, nullptr);
    // Reads on to the end chunk, so a file cut off after its pixels still counts as an error.
    png_read_end(png, nullptr);
    return true;
}
}  // namespace

PNGInfo readPNG(const Bytes& file) {
    PNGInfo info;
    PNGSource src{&file, 0, {}};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &src, pngTestError, pngTestWarning);
    png_infop pinfo = png_create_info_struct(png);
    png_set_read_fn(png, &src, pngTestRead);
    // The fallback text keeps error nonempty on every failure, so an empty error means success.
    if (!pngDecode(png, pinfo, &info)) info.error = src.message[0] ? src.message : "libpng error";
    png_destroy_read_struct(&png, &pinfo, nullptr);
    return info;
}

// --- TIFF ------------------------------------------------------------------------------

namespace {
// libtiff would otherwise print its messages to stderr.
void tiffQuiet(const char*, const char*, va_list) {}
}

// Goes through a file named read.tif in dir and removes it again, so two reads in the same
// directory must not run at once. The message handlers it sets are global to libtiff and stay in
// place afterwards.
TIFFInfo readTIFF(const Bytes& file, const std::string& dir) {
    TIFFInfo info;
    const std::string path = dir + "/read.tif";
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    }
    TIFFSetErrorHandler(tiffQuiet);
    TIFFSetWarningHandler(tiffQuiet);
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t) {
        info.error = "TIFFOpen failed";
        ::unlink(path.c_str());
        return info;
    }
    info.bigTiff = TIFFIsBigTIFF(t);
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &info.width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &info.height);
    // The Defaulted calls fill in the TIFF default when a tag is absent, such as one sample per
    // pixel. The plain calls leave the field of info as it was.
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &info.samples);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &info.bits);
    TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &info.photometric);
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &info.compression);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &info.planar);
    info.hasPredictor = TIFFGetField(t, TIFFTAG_PREDICTOR, &info.predictor) == 1;
    uint16_t count = 0;
    uint16_t* kinds = nullptr;
    // The array belongs to libtiff and is gone after TIFFClose, so its values are copied; the same
    // holds for the ICC profile below.
    if (TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &count, &kinds) == 1) info.extraSamples.assign(kinds, kinds + count);
    TIFFGetField(t, TIFFTAG_XRESOLUTION, &info.xres);
    TIFFGetField(t, TIFFTAG_YRESOLUTION, &info.yres);
    TIFFGetFieldDefaulted(t, TIFFTAG_RESOLUTIONUNIT, &info.resUnit);
    uint32_t iccLength = 0;
    void* icc = nullptr;
    if (TIFFGetField(t, TIFFTAG_ICCPROFILE, &iccLength, &icc) == 1) {
        info.hasICC = true;
        info.icc.assign(static_cast<uint8_t*>(icc), static_cast<uint8_t*>(icc) + iccLength);
    }
    TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &info.rowsPerStrip);
    const tmsize_t rowBytes = TIFFScanlineSize(t);
    info.rows.resize(size_t(rowBytes) * info.height);
    // Reads sample plane 0. With contiguous samples that is the complete row; with separate planes
    // it is the first plane. After a failed row the remaining ones stay zero, and the file is
    // still closed and removed.
    for (uint32_t y = 0; y < info.height; ++y)
        if (TIFFReadScanline(t, info.rows.data() + size_t(y) * rowBytes, y, 0) != 1) {
            info.error = "TIFFReadScanline failed";
            break;
        }
    TIFFClose(t);
    ::unlink(path.c_str());
    return info;
}

// --- JPEG ------------------------------------------------------------------------------

namespace {
// mgr must remain the first member, because jpegTestExit gets a pointer to it and casts that back
// to the whole record. The message has the size that format_message requires.
struct JPEGTestErrors {
    jpeg_error_mgr mgr;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};
// Replaces libjpeg's default handler, which would end the process. It must not return, so it saves
// the text and jumps.
void jpegTestExit(j_common_ptr c) {
    auto* e = reinterpret_cast<JPEGTestErrors*>(c->err);
    c->err->format_message(c, e->message);
    longjmp(e->jump, 1);
}
void jpegTestQuiet(j_common_ptr) {}

__attribute__((noinline)) bool jpegDecode(jpeg_decompress_struct* c, JPEGTestErrors* err, const Bytes* file,
                                          JPEGInfo* info) {
    // Set before the decompressor is created, since creating it can already raise an error.
    if (setjmp(err->jump)) return false;
    jpeg_create_decompress(c);
    jpeg_mem_src(c, file->data(), (unsigned long)file->size());
    // Has to precede jpeg_read_header, or the APP markers are skipped and marker_list stays empty.
    // The ICC reader further down also depends on the saved APP2 markers. The limit of 0xFFFF
    // keeps each marker whole.
    for (int m = 0; m < 16; ++m) jpeg_save_markers(c, JPEG_APP0 + m, 0xFFFF);
    jpeg_read_header(c, TRUE);
    info->width = c->image_width;
    info->height = c->image_height;
    info->jpegColorSpace = c->jpeg_color_space;
    info->jfif = c->saw_JFIF_marker;
    info->densityUnit = c->density_unit;
    info->xDensity = c->X_density;
    info->yDensity = c->Y_density;
    info->adobe = c->saw_Adobe_marker;
    if (c->saw_Adobe_marker) info->adobeTransform = c->Adobe_transform;
    info->progressive = c->progressive_mode;
    for (jpeg_saved_marker_ptr m = c->marker_list; m; m = m->next)
        info->markers.emplace_back(m->marker, Bytes(m->data, m->data + m->data_length));
    // libjpeg allocates the profile with malloc and leaves freeing it to the caller.
    JOCTET* icc = nullptr;
    unsigned int iccLength = 0;
    if (jpeg_read_icc_profile(c, &icc, &iccLength)) {
        info->hasICC = true;
        info->icc.assign(icc, icc + iccLength);
        std::free(icc);
    }
    // The first value of table 0 is its DC step, a quick sign of the quality used; the slot is
    // null when the file defines no such table.
    if (c->quant_tbl_ptrs[0]) info->quant0 = c->quant_tbl_ptrs[0]->quantval[0];
    jpeg_start_decompress(c);
    info->components = c->output_components;
    info->outColorSpace = c->out_color_space;
    // Computed after jpeg_start_decompress, which settles the output width and component count.
    const size_t rowBytes = size_t(c->output_width) * c->output_components;
    info->rows.resize(rowBytes * c->output_height);
    // jpeg_read_scanlines advances output_scanline, so the row address is worked out anew on each
    // pass.
    while (c->output_scanline < c->output_height) {
        JSAMPROW row = info->rows.data() + rowBytes * c->output_scanline;
        jpeg_read_scanlines(c, &row, 1);
    }
    jpeg_finish_decompress(c);
    return true;
}
}  // namespace

JPEGInfo readJPEG(const Bytes& file) {
    JPEGInfo info;
    jpeg_decompress_struct c;
    JPEGTestErrors err;
    // jpeg_std_error fills in every handler, so the two replacements have to come after it.
    c.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpegTestExit;
    err.mgr.output_message = jpegTestQuiet;
    err.message[0] = 0;
    if (!jpegDecode(&c, &err, &file, &info)) info.error = err.message;
    jpeg_destroy_decompress(&c);
    return info;
}

namespace {
__attribute__((noinline)) bool jpegEncode(jpeg_compress_struct* c, JPEGTestErrors* err, const JPEGMaker* m,
                                          const Bytes* pixels, unsigned char** out, unsigned long* size) {
    if (setjmp(err->jump)) return false;
    jpeg_create_compress(c);
    jpeg_mem_dest(c, out, size);
    c->image_width = m->width;
    c->image_height = m->height;
    c->input_components = m->components;
    // Any component count other than 1 or 3 is taken as CMYK.
    c->in_color_space = m->components == 1 ? JCS_GRAYSCALE : m->components == 3 ? JCS_RGB : JCS_CMYK;
    // The defaults depend on the input colour space, so that is set first, and the settings that
    // override a default come after. A negative jpegSpace keeps the library's choice.
    jpeg_set_defaults(c);
    if (m->jpegSpace >= 0) jpeg_set_colorspace(c, J_COLOR_SPACE(m->jpegSpace));
    // Can switch the JFIF header off but does not force it on where libjpeg left it out, as it
    // does for CMYK.
    c->write_JFIF_header = m->jfif ? c->write_JFIF_header : FALSE;
    c->density_unit = UINT8(m->densityUnit);
    if (m->xDensity) c->X_density = m->xDensity;
    if (m->yDensity) c->Y_density = m->yDensity;
    jpeg_set_quality(c, m->quality, TRUE);
    // The scan script depends on the components and their colour space, so it is chosen once those
    // are final.
    if (m->progressive) jpeg_simple_progression(c);
    jpeg_start_compress(c, TRUE);
    // Extra markers and the ICC profile are allowed only between jpeg_start_compress and the first
    // row.
    for (const auto& [code, data] : m->markers) jpeg_write_marker(c, code, data.data(), unsigned(data.size()));
    if (!m->icc.empty()) jpeg_write_icc_profile(c, m->icc.data(), unsigned(m->icc.size()));
    const size_t rowBytes = size_t(m->width) * m->components;
    while (c->next_scanline < c->image_height) {
        // libjpeg's row type is not const, though the compressor does not write to its input.
        JSAMPROW row = const_cast<JSAMPLE*>(pixels->data() + rowBytes * c->next_scanline);
        jpeg_write_scanlines(c, &row, 1);
    }
    jpeg_finish_compress(c);
    return true;
}
}  // namespace

Bytes JPEGMaker::encode(const Bytes& pixels) const {
    jpeg_compress_struct c;
    JPEGTestErrors err;
    c.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpegTestExit;
    err.mgr.output_message = jpegTestQuiet;
    // A null pointer and a zero size make jpeg_mem_dest allocate the buffer itself; it is not
    // freed with the compressor, hence the free below.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    Bytes result;
    err.message[0] = 0;
    if (jpegEncode(&c, &err, this, &pixels, &out, &size)) {
        result.assign(out, out + size);
    } else {
        ADD_FAILURE() << "libjpeg: " << err.message;
    }
    jpeg_destroy_compress(&c);
    std::free(out);
    return result;
}

// Returns decibels for 8-bit samples. If every byte differs by 1, the mean square is 1 and the
// result about 48.1. Buffers that are empty or of different sizes score 0, so a threshold test
// fails on them, and identical ones score 99 in place of infinity.
double psnr(const Bytes& a, const Bytes& b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    if (sum == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 / (sum / double(a.size())));
}

}  // namespace KPL::packtest
