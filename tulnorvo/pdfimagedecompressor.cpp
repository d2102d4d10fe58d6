// The PDF image decompressor, the cached image and the root object's image
// services over its image cache.
#include "pdfimagedecompressor.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <zlib.h>

#include "domcolorspace.h"
#include "kplerror.h"
#include "kplhash.h"
#include "kplstreamclasses.h"
#include "kpltempstore.h"
#include "tulninstance.h"
#include "tulnorvoimpl.h"

namespace TulnOrvo {

namespace {

const char* const kPlace = "tulnorvo\\pdfimagedecompressor";
[[noreturn]] void fail(int code, int line) { KPL::throwKPLError(code, kPlace, line); }
// Like fail(), but puts a text into the error's parameter 0, which needs the error object built by
// hand before the throw.
[[noreturn]] void failWith(int code, int line, const char* text) {
    KPL::CKPLError e(code, kPlace, line);
    e.setParameterUTF8(0, text);
    throw e;
}

// A variable that is set but empty counts as not set.
bool envSet(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

std::string number(const char* format, long long value) {
    char b[32];
    std::snprintf(b, sizeof b, format, value);
    return b;
}

// The bytes zlib data inflate to, at most limit: to their end, to a break
// in them, or to where the source runs out (as the Flate input stream reads
// them).
uint64_t inflatedLength(const KPL::shared_ptr<KPL::IInputStream>& source, uint64_t limit) {
    if (!source || !source->tryOpen()) KPL::throwKPLError(KPL::KPL_ERR_IO, kPlace, __LINE__);
    z_stream z{};
    if (inflateInit(&z) != Z_OK) KPL::throwOutOfMemory();
    // Declared once inflateInit has succeeded, so inflateEnd runs on the way out, including when a
    // panic is rethrown below.
    struct End {
        z_stream* z;
        ~End() { inflateEnd(z); }
    } end{&z};
    std::vector<uint8_t> in(1 << 18), out(1 << 18);
    uint64_t total = 0;
    bool sourceEnded = false;
    try {
        while (total < limit) {
            // New input is fetched when zlib has used up the last chunk. A read of 0 bytes marks
            // the source as ended but still goes on to inflate, which may hold output it has not
            // yet handed over.
            if (z.avail_in == 0 && !sourceEnded) {
                const int32_t n = source->read(in.data(), uint32_t(in.size()));
                if (n < 0) break;
                sourceEnded = n == 0;
                z.next_in = in.data();
                z.avail_in = uInt(n);
            }
            // The same output buffer is reused for each round, since the bytes are counted and
            // then dropped.
            z.next_out = out.data();
            z.avail_out = uInt(out.size());
            const int r = inflate(&z, Z_NO_FLUSH);
            total += out.size() - z.avail_out;
            // Z_BUF_ERROR means zlib could make no progress. With the source not yet ended that is
            // a call for more input, so the loop goes on; with the source ended and no input left,
            // the data were cut short and the count stops there.
            if (r == Z_OK || (r == Z_BUF_ERROR && !(z.avail_in == 0 && sourceEnded))) continue;
            break;  // the end, a break, or the source ran out inside the data
        }
    } catch (const KPL::IKPLError& e) {
        // A source that fails to read ends the data there, as it does for the stream.
        if (KPL::isPanic(e)) throw;
    }
    // The last round can overshoot by up to one output buffer: with a limit of 1000, a first round
    // yielding 262144 bytes still returns 1000.
    return std::min(total, limit);
}

// Gives the decode parameters of the filter at index as type P. A missing entry, a null one or one
// of another type throws, so callers use the result unchecked. The record still owns the object.
template <class P>
P* paramsOf(const KPL::IDOMPDFImage::Data& record, uint32_t index) {
    if (index >= record.decodeParams.size()) fail(KPL::KPL_ERR_VECTOR_ACCESS, __LINE__);
    auto* p = dynamic_cast<P*>(record.decodeParams[index].get());
    if (!p) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return p;
}

}  // namespace

// --- Decompressor ----------------------------------------------------------------------------

KPL::shared_ptr<CPDFImageDecompressor> CPDFImageDecompressor::create(CTulnOrvo* root,
                                                                     const KPL::IDOMPDFImage::Data& record) {
    if (!root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::shared_ptr<CPDFImageDecompressor> d = KPL::makeObject<CPDFImageDecompressor>();
    d->m_root = root;
    d->m_record = record;
    return d;
}

// A lone Flate filter is inflated anew for each reader, so there is no decoded result worth
// keeping in the cache. Either variable turns caching on for it, but QV_USE_INTERPRETER_FOR_FLATE
// also sends the decoding through the interpreter.
bool CPDFImageDecompressor::shouldCache() const {
    const bool singleFlate = m_record.filterTypes.size() == 1 && m_record.filterTypes[0] == KPL::eDITFlate;
    return !singleFlate || envSet("QV_USE_INTERPRETER_FOR_FLATE") || envSet("QV_SHOULD_CACHE_FLATE");
}

// Identifies the image by the hash of an image object built from the record. The result is kept,
// and 0 stands for "not computed yet".
uint64_t CPDFImageDecompressor::getHash() {
    std::lock_guard<std::recursive_mutex> l(m_lock);
    if (m_hash) return m_hash;
    const KPL::IDOMPDFImage::Data& r = m_record;
    KPL::shared_ptr<KPL::IDOMPDFImage> image;
    try {
        if (r.uniqueId != 0 && r.streamHash != 0) {
            // The record already carries its stream's hash: an image made from
            // it hashes without reading (and decoding) the stream again.
            KPL::IDOMPDFImage::Data copy = r;
            image = KPL::createInstance<KPL::IDOMPDFImage>(m_root, &copy);
        } else {
            image = KPL::IDOMPDFImage::create(m_root, r.stream, r.filterTypes, r.decodeParams, r.colorSpace, r.width,
                                              r.height, r.bitsPerComponent, r.decode, r.colorKeyMask, r.smaskInData,
                                              r.decodedData, r.sourceReference);
        }
    } catch (const KPL::IKPLError& e) {
        if (e.getErrorCode() == KPL::KPL_ERR_PANIC) throw;
        // A failure short of a panic leaves no image, so it surfaces below as the one image decode
        // error.
        image.reset();
    }
    KPL::shared_ptr<KPL::IDOMHashable> hashable = KPL::objectCast<KPL::IDOMHashable>(image);
    uint64_t h = 0;
    if (!hashable || !hashable->computeHash(h)) fail(KPL::KPL_ERR_IMAGE_DECODE, __LINE__);
    // A computed hash of 0 becomes 1, as a stored 0 would have it computed again on each call.
    m_hash = h ? h : 1;
    return m_hash;
}

// Decoding and counting work on a clone of the record's stream, so that one pass does not start
// where another stopped.
KPL::shared_ptr<KPL::IInputStream> CPDFImageDecompressor::clonedSource() const {
    if (!m_root || !m_record.stream) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::shared_ptr<KPL::IInputStream> c = KPL::IInputStream::cloneStream(m_record.stream, m_root);
    if (!c) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return c;
}

// Tells whether the image can be inflated here without an interpreter: one filter, Flate, and no
// override in the environment.
bool CPDFImageDecompressor::inProcess() const {
    if (m_record.filterTypes.size() != 1 || m_record.filterTypes[0] != KPL::eDITFlate) return false;
    if (envSet("QV_USE_INTERPRETER_FOR_FLATE")) return false;
    // Called for its check alone: a lone Flate filter without fitting parameters throws here
    // instead of being handed to the interpreter.
    paramsOf<KPL::IDOMPDFImage::FlateLZWParams>(m_record, 0);
    return true;
}

// Writes the first maxCount filters as PostScript names and parameter dictionaries, paired by
// position. Callers that want the JPX data itself decoded by getJPXColorInfo pass one less than
// the filter count, which leaves the last filter off. An unknown filter type throws.
void CPDFImageDecompressor::buildFilterLists(uint32_t maxCount, KPL::ITulnInstance* instance,
                                             KPL::CKPLVector<KPL::KPLSysString, 1>& names,
                                             KPL::CKPLVector<KPL::KPLSysString, 1>& parameters) const {
    names.clear();
    parameters.clear();
    const uint32_t count = std::min<uint32_t>(maxCount, uint32_t(m_record.filterTypes.size()));
    for (uint32_t i = 0; i < count; ++i) {
        std::string name, text;
        switch (m_record.filterTypes[i]) {
        case KPL::eDITDCT:
            name = "/DCTDecode";
            text = "<< /ColorTransform " +
                   number("%u ", (long long)uint32_t(paramsOf<KPL::IDOMPDFImage::DCTParams>(m_record, i)->colorTransform)) +
                   ">>";
            break;
        case KPL::eDITJBIG2: {
            name = "/JBIG2Decode";
            auto* p = paramsOf<KPL::IDOMPDFImage::JBIG2Params>(m_record, i);
            // The globals travel as a stream of their own: the instance gets a clone and gives
            // back a path, which the dictionary opens with the file operator. Without globals the
            // parameter text stays empty.
            if (p->globals) {
                KPL::shared_ptr<KPL::IInputStream> globals = KPL::IInputStream::cloneStream(p->globals, m_root);
                if (!globals || !instance) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
                const KPL::KPLSysString path = instance->addDecompressionStream(globals);
                text = "<</JBIG2Globals (" + std::string(path) + ") (r) file >>";
            }
            break;
        }
        case KPL::eDITJPX: {
            name = "/JPXDecode";
            const bool indexed =
                m_record.colorSpace && KPL::objectCast<KPL::IDOMColorSpaceIndexed>(m_record.colorSpace);
            // An indexed image is announced with a 256-entry Indexed space over DeviceGray whose
            // lookup is a newly made string; its own palette is not passed on. Other images get an
            // empty dictionary.
            text = std::string("<<") + (indexed ? "/ColorSpace [ /Indexed /DeviceGray 255 256 string ] " : "") + ">>";
            break;
        }
        case KPL::eDITCCITTFax: {
            name = "/CCITTFaxDecode";
            auto* p = paramsOf<KPL::IDOMPDFImage::CCITTFaxParams>(m_record, i);
            // Entries are written where they differ from the filter's defaults. K of -1 and 2480
            // columns, the rest at default, give "<< /K -1 /Columns 2480 >>"; 1728 columns would
            // leave /Columns out.
            text = "<< ";
            if (p->k != 0) text += "/K " + number("%i ", p->k);
            if (p->endOfLine) text += "/EndOfLine true ";
            if (p->encodedByteAlign) text += "/EncodedByteAlign true ";
            if (p->columns != 1728) text += "/Columns " + number("%u ", (long long)uint32_t(p->columns));
            if (p->rows != 0) text += "/Rows " + number("%u ", (long long)uint32_t(p->rows));
            if (!p->endOfBlock) text += "/EndOfBlock false ";
            if (p->blackIs1) text += "/BlackIs1 true ";
            text += ">>";
            break;
        }
        case KPL::eDITFlate:
        case KPL::eDITLZW: {
            name = m_record.filterTypes[i] == KPL::eDITFlate ? "/FlateDecode" : "/LZWDecode";
            auto* p = paramsOf<KPL::IDOMPDFImage::FlateLZWParams>(m_record, i);
            text = "<< ";
            // Predictor 1 means no prediction, and the sample layout matters just to a predictor.
            // Predictor 15 with 3 colors, 8 bits and 640 columns gives "<< /Predictor 15 /Colors 3
            // /Columns 640 >>".
            if (p->predictor != 1) {
                text += "/Predictor " + number("%u ", (long long)uint32_t(p->predictor));
                if (p->predictor > 1) {
                    if (p->colors != 1) text += "/Colors " + number("%u ", (long long)uint32_t(p->colors));
                    if (p->bitsPerComponent != 8)
                        text += "/BitsPerComponent " + number("%u ", (long long)uint32_t(p->bitsPerComponent));
                    if (p->columns != 1) text += "/Columns " + number("%u ", (long long)uint32_t(p->columns));
                }
            }
            if (m_record.type == KPL::eDITLZW && p->earlyChange == 0) text += "/EarlyChange 0 ";
            text += ">>";
            break;
        }
        case KPL::eDITRunLength: name = "/RunLengthDecode"; break;
        default: fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        }
        // Pushed together for each filter, even with an empty text, so that both lists keep the
        // same length.
        names.push_back(KPL::KPLSysString(name));
        parameters.push_back(KPL::KPLSysString(text));
    }
}

// Has an interpreter read the color space and bit depth out of JPX data and stores them in the
// record. Callers hold m_lock.
void CPDFImageDecompressor::probe() {
    // Set before the work, so a probe that throws is not run again; later calls go by what the
    // record holds.
    m_probed = true;
    if (!m_root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::shared_ptr<CPooledTuln> lent = m_root->getTulnPool().acquire();
    KPL::shared_ptr<KPL::ITulnInstance> instance = lent->getInstance();
    KPL::CKPLVector<KPL::KPLSysString, 1> names, parameters;
    const uint32_t count = uint32_t(m_record.filterTypes.size());
    // The filters ahead of the last one must be undone before the JPX data can be looked at. With
    // a single filter both lists stay empty.
    if (count >= 2) buildFilterLists(count - 1, instance.get(), names, parameters);
    KPL::shared_ptr<KPL::IDOMColorSpace> space;
    int32_t bits = 0;
    instance->getJPXColorInfo(clonedSource(), names, parameters, space, bits, 0, nullptr);
    // The depth must be at least 1 and fit the record's uint8_t, where 256 would turn into 0.
    if (bits < 1 || bits > 255) fail(KPL::KPL_ERR_IMAGE_DECODE, __LINE__);
    // A color space the record brought along wins over the one in the data, while the depth is
    // replaced by the one found.
    if (!m_record.colorSpace) m_record.colorSpace = space;
    m_record.bitsPerComponent = uint8_t(bits);
}

// The first request for a JPX image runs the probe, even if the record names a space. Still having
// none afterwards is an error, so the result is not null.
KPL::shared_ptr<KPL::IDOMColorSpace> CPDFImageDecompressor::getColorSpace() {
    std::lock_guard<std::recursive_mutex> l(m_lock);
    if (isJPX() && !m_probed) probe();
    if (!m_record.colorSpace) fail(KPL::KPL_ERR_IMAGE_DECODE, __LINE__);
    return m_record.colorSpace;
}

uint8_t CPDFImageDecompressor::getBitsPerComponent() {
    std::lock_guard<std::recursive_mutex> l(m_lock);
    if (isJPX() && !m_probed) probe();
    if (m_record.bitsPerComponent == 0) fail(KPL::KPL_ERR_IMAGE_DECODE, __LINE__);
    return m_record.bitsPerComponent;
}

// Bytes in one decoded row, rounded up to whole bytes: 1001 pixels of 1 bit and 1 component give
// (1001 + 7) / 8 = 126. The getters used here lock m_lock again, which is why it is a recursive
// mutex.
uint32_t CPDFImageDecompressor::getScanLineSize() {
    std::lock_guard<std::recursive_mutex> l(m_lock);
    const uint32_t components = getColorSpace()->getNumComponents();
    return (uint32_t(getBitsPerComponent()) * m_record.width * components + 7) / 8;
}

// Returns a stream of the decoded samples by one of three routes: the record's stream as it is
// when no filter applies, an inflating stream for a lone Flate filter, or the interpreter's
// output. The first and last are kept in m_decoded, and callers get clones of it.
KPL::shared_ptr<KPL::IInputStream> CPDFImageDecompressor::getDecodedStream() {
    std::lock_guard<std::recursive_mutex> l(m_lock);
    if (!m_root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    auto cloneOfDecoded = [&] {
        KPL::shared_ptr<KPL::IInputStream> c = KPL::IInputStream::cloneStream(m_decoded, m_root);
        if (!c) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        return c;
    };
    if (m_decoded) return cloneOfDecoded();
    if (m_record.type == KPL::eDITNone || m_record.filterTypes.empty()) {
        m_decoded = m_record.stream;
        if (!m_decoded) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        return cloneOfDecoded();
    }
    if (inProcess()) {
        auto* p = paramsOf<KPL::IDOMPDFImage::FlateLZWParams>(m_record, 0);
        KPL::shared_ptr<KPL::IInputStream> s = KPL::IInputStream::createFromFlateCompressed(m_root, clonedSource());
        if (!s) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        // The inflating stream is handed out without being kept, so each call inflates from the
        // start. Predictor 1 changes no bytes and needs no further stream around it.
        if (p->predictor == 1) return s;
        return KPL::CPredictInputStream::create(m_root, s, uint8_t(p->predictor), uint8_t(p->colors),
                                                uint8_t(p->bitsPerComponent), p->columns);
    }
    KPL::shared_ptr<CPooledTuln> lent = m_root->getTulnPool().acquire();
    KPL::shared_ptr<KPL::ITulnInstance> instance = lent->getInstance();
    KPL::CKPLVector<KPL::KPLSysString, 1> names, parameters;
    // Here the whole filter list goes to the interpreter, together with the byte count the samples
    // should come to: 300 bytes a row and 50 rows make 15000.
    buildFilterLists(uint32_t(m_record.filterTypes.size()), instance.get(), names, parameters);
    const int64_t expected = int64_t(getScanLineSize()) * int64_t(m_record.height);
    KPL::shared_ptr<KPL::IKPLTempStoreObject> object = instance->decompress(names, parameters, clonedSource(), expected);
    KPL::shared_ptr<KPL::IRAInputStream> reader = object ? object->createReader() : nullptr;
    if (!reader) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // Kept only after the interpreter has delivered, so a failed attempt leaves m_decoded empty
    // and the next call tries again.
    m_decoded = reader;
    return cloneOfDecoded();
}

// Counts the whole rows the data really hold, at most the image's height. The count is shared
// through the root by hash, so images with equal data are decoded for it once. first is set to
// true just for the call that recorded the count.
uint32_t CPDFImageDecompressor::getDecodedRowCount(bool& first) {
    first = false;
    if (!m_root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const uint64_t hash = getHash();
    uint32_t rows = 0;
    // May wait while another thread counts the same hash. This happens before m_lock is held for
    // the count: waiting with it held could block the very thread that is counting on this object.
    if (m_root->findOrClaimDecodedRows(hash, rows)) return rows;
    // Counted here: the claim goes back with the count, or on a failure.
    struct Claim {
        CTulnOrvo* root;
        uint64_t hash;
        ~Claim() { root->releaseDecodedRows(hash); }
    } claim{m_root, hash};
    // Declared after the claim, so it is released first. By the time the claim goes, the count has
    // been recorded, and waiting threads find it.
    std::lock_guard<std::recursive_mutex> l(m_lock);
    const uint64_t line = getScanLineSize(), height = m_record.height;
    // With no bytes to count, the height is returned as it is and no count is recorded.
    if (line == 0 || height == 0) return m_record.height;
    const uint64_t expected = line * height;
    const bool raw = m_record.type == KPL::eDITNone || m_record.filterTypes.empty();
    if (!raw && inProcess()) {
        // A lone Flate filter: inflated once here without keeping the bytes
        // (the frames inflate again as they read); its predictor keeps the rows.
        auto* p = paramsOf<KPL::IDOMPDFImage::FlateLZWParams>(m_record, 0);
        uint64_t bytes = 0;
        // From 10 up, predictors are the PNG ones, which put a tag byte before each row. With 3
        // colors, 8 bits and 100 columns a row is 300 bytes, stored as 301; 3010 inflated bytes
        // are 10 rows, or 3000 bytes of samples. The extra row in the limit makes up for the
        // division rounding down when the expected size is no multiple of the row.
        if (p->predictor >= 10) {
            const uint64_t row = (uint64_t(std::max(p->colors, 1)) * uint64_t(std::max(p->bitsPerComponent, 1)) *
                                      uint64_t(std::max(p->columns, 1)) + 7) / 8;
            const uint64_t rows = inflatedLength(clonedSource(), (expected / row + 1) * (row + 1)) / (row + 1);
            bytes = rows * row;
        } else {
            // Without tag bytes the inflated length is already the length of the samples.
            bytes = inflatedLength(clonedSource(), expected);
        }
        // A row cut short does not count: 3100 bytes at 300 a row give 10 rows. Surplus data are
        // capped at the height.
        rows = uint32_t(std::min<uint64_t>(height, bytes / line));
        first = m_root->addDecodedRows(hash, rows);
        return rows;
    }
    const bool throughInterpreter = !raw;
    KPL::shared_ptr<KPL::IInputStream> decoded = getDecodedStream();
    if (!decoded || !decoded->tryOpen()) fail(KPL::KPL_ERR_IO, __LINE__);
    uint64_t bytes = 0;
    // The interpreter's output is kept whole: its length tells.
    auto* kept = throughInterpreter ? dynamic_cast<KPL::IRAInputStream*>(decoded.get()) : nullptr;
    const int64_t length = kept ? kept->getLength() : -1;
    // A decoded stream that cannot tell its length falls back to being read through.
    if (length >= 0) {
        bytes = uint64_t(length);
    } else {
        // Raw samples are read through once.
        std::vector<uint8_t> chunk(1 << 18);
        // Stops at the expected size, so data trailing the image are not read; an error or an
        // early end keeps what was counted so far.
        while (bytes < expected) {
            const int32_t n = decoded->read(chunk.data(), int32_t(std::min<uint64_t>(chunk.size(), expected - bytes)));
            if (n <= 0) break;
            bytes += uint64_t(n);
        }
    }
    rows = uint32_t(std::min<uint64_t>(height, bytes / line));
    first = m_root->addDecodedRows(hash, rows);
    return rows;
}

// Returns the soft mask held inside the JPX data. The first call has an interpreter write it to a
// temp object; later ones clone the kept reader.
KPL::shared_ptr<KPL::IInputStream> CPDFImageDecompressor::getSoftMaskStream() {
    std::lock_guard<std::recursive_mutex> l(m_lock);
    auto cloneOfMask = [&] {
        KPL::shared_ptr<KPL::IInputStream> c = KPL::IInputStream::cloneStream(m_softMask, m_root);
        if (!c) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        return c;
    };
    if (m_softMask) return cloneOfMask();
    if (!m_root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::shared_ptr<CPooledTuln> lent = m_root->getTulnPool().acquire();
    KPL::shared_ptr<KPL::ITulnInstance> instance = lent->getInstance();
    KPL::shared_ptr<KPL::IKPLTempStore> store = m_root->getTempStore();
    KPL::shared_ptr<KPL::IKPLTempStoreObject> object = store ? store->createTempObject() : nullptr;
    // Reader and writer belong to the same temp object: the interpreter fills it through one, and
    // the mask is read back through the other.
    KPL::shared_ptr<KPL::IRAInputStream> reader = object ? object->createReader() : nullptr;
    KPL::shared_ptr<KPL::IRAOutputStream> writer = object ? object->createWriter() : nullptr;
    if (!reader || !writer) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::CKPLVector<KPL::KPLSysString, 1> names, parameters;
    const uint32_t count = uint32_t(m_record.filterTypes.size());
    if (count >= 2) buildFilterLists(count - 1, instance.get(), names, parameters);
    // The space and depth reported here are the probe's business.
    KPL::shared_ptr<KPL::IDOMColorSpace> space;
    int32_t bits = 0;
    // The same call as in probe(), but with the record's smaskInData and a writer in place of 0
    // and null, which is what asks for the mask.
    instance->getJPXColorInfo(clonedSource(), names, parameters, space, bits, m_record.smaskInData, writer);
    // Set after the call has returned, so a failure does not leave a partly written mask to be
    // handed out later.
    m_softMask = reader;
    return cloneOfMask();
}

// --- Cached image ----------------------------------------------------------------------------

KPL::shared_ptr<CCachedImage> CCachedImage::create(CTulnOrvo* root, const KPL::shared_ptr<KPL::IDOMImage>& source) {
    KPL::shared_ptr<CCachedImage> c = KPL::makeObject<CCachedImage>();
    c->init(root, source);
    return c;
}

// Sets up an empty row cache: a frame to read the source from, a temp object to hold rows, and a
// table of where each row lies in it. No row is read yet.
void CCachedImage::init(CTulnOrvo* root, const KPL::shared_ptr<KPL::IDOMImage>& source) {
    if (!root || !source) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    m_root = root;
    m_source = source;
    m_frame = source->getImageFrame(root);
    if (!m_frame) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    m_nextRow = 0;
    m_randomAccess = m_frame->isRandomAccess();
    m_rowCount = m_frame->getHeight();
    m_rowSize = m_frame->getRawBytesPerRow();
    KPL::shared_ptr<KPL::IKPLTempStore> store = root->getTempStore();
    KPL::shared_ptr<KPL::IKPLTempStoreObject> object = store ? store->createTempObject() : nullptr;
    if (!object) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    m_input = object->createReader();
    m_output = object->createWriter();
    if (!m_input || !m_output) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    m_output->open();
    m_input->open();
    m_offsets.clear();
    // An offset of -1 marks a row that is not stored yet.
    m_offsets.resize(m_rowCount, int64_t(-1));
}

// Appends the row and notes its place. Rows lie in the order they were first read, not by number:
// at 300 bytes a row, reading row 5 and then row 2 puts row 5 at 0 and row 2 at 300.
void CCachedImage::store(uint32_t row, const uint8_t* buffer) {
    const int64_t at = m_output->getLength();
    if (at < 0 || !m_output->setPos(at)) fail(KPL::KPL_ERR_READ, __LINE__);
    if (m_output->write(buffer, m_rowSize) != int32_t(m_rowSize)) fail(KPL::KPL_ERR_IO, __LINE__);
    // The row is read back through a separate reader, so the bytes must leave the writer before
    // the offset announces them.
    m_output->flush();
    m_offsets[row] = at;
}

// Serves a stored row from the temp object, and otherwise moves the source frame to the row, reads
// it and stores it. m_nextRow is the row the frame delivers next and has to follow each read and
// skip. The lock covers the frame, both streams and the offsets, which share their positions
// between callers.
void CCachedImage::readScanLine(uint32_t row, uint8_t* buffer, uint64_t size) {
    std::lock_guard<std::mutex> l(m_lock);
    if (!buffer || size < m_rowSize) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_frame || !m_source || !m_input || !m_output)
        failWith(KPL::KPL_ERR_GENERAL, __LINE__, "Internal Error: Bad state");
    if (row >= m_offsets.size()) fail(KPL::KPL_ERR_VECTOR_ACCESS, __LINE__);
    if (m_offsets[row] >= 0) {
        if (!m_input->setPos(m_offsets[row])) fail(KPL::KPL_ERR_READ, __LINE__);
        uint32_t got = 0;
        // A read may deliver less than asked for, so it is repeated until the row is complete; an
        // end before that is an error.
        while (got < m_rowSize) {
            const int32_t n = m_input->read(buffer + got, m_rowSize - got);
            if (n <= 0) fail(KPL::KPL_ERR_READ, __LINE__);
            got += uint32_t(n);
        }
        return;
    }
    // A frame moves forward only, so going back takes a new one from the source. This concerns
    // random access frames, whose skipped rows were not stored; a sequential frame stores the rows
    // it passes, and those are served above.
    if (m_randomAccess && row < m_nextRow) {
        m_frame = m_source->getImageFrame(m_root);
        m_nextRow = 0;
    }
    if (m_nextRow < row) {
        if (m_randomAccess) {
            m_frame->skipScanLines(row - m_nextRow);
            m_nextRow = row;
        } else {
            // Rows on the way are read into the caller's buffer as scratch space and stored, since
            // this frame will not deliver them again. The wanted row overwrites the buffer at the
            // end.
            for (; m_nextRow < row; ++m_nextRow) {
                m_frame->readScanLine(buffer, size);
                if (m_offsets[m_nextRow] < 0) store(m_nextRow, buffer);
            }
        }
    }
    if (m_nextRow != row) failWith(KPL::KPL_ERR_GENERAL, __LINE__, "Internal Error: Cached image positioning logic confused");
    m_frame->readScanLine(buffer, size);
    ++m_nextRow;
    store(row, buffer);
}

// --- The root object's image services ---------------------------------------------------------

KPL::shared_ptr<IPDFImageDecompressor> CTulnOrvo::getPDFImageDecompressor(const KPL::IDOMPDFImage::Data& record) {
    if (!record.sourceReference) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::CKPLLock l(m_imageCacheLock);
    KPL::shared_ptr<CPDFImageDecompressor> fresh = CPDFImageDecompressor::create(this, record);
    const uint64_t hash = fresh->getHash();
    KPL::shared_ptr<KPL::IRCObject> found;
    if (m_imageCache.find(hash, found)) {
        if (!found) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        // Decompressors and cached images share one cache, so the type is checked, and an entry of
        // the other kind does not count as a match.
        if (auto* cached = dynamic_cast<CPDFImageDecompressor*>(found.get()))
            return KPL::shared_ptr<IPDFImageDecompressor>(cached);
    }
    if (fresh->shouldCache()) {
        // A JPX image's space and depth may come from its data (the probe runs
        // here): its record's depth of 0 would make it cost nothing.
        const uint64_t components = fresh->getColorSpace()->getNumComponents();
        const uint64_t bits = fresh->getRecord().bitsPerComponent;
        const uint64_t cost = (bits * record.width * components + 7) / 8 * record.height;
        m_imageCache.add(hash, fresh, cost);
    }
    return fresh;
}

// Looks without waiting or claiming; rows is left alone when there is no count.
bool CTulnOrvo::findDecodedRows(uint64_t hash, uint32_t& rows) {
    std::lock_guard<std::mutex> l(m_decodedRowsLock);
    auto it = m_decodedRows.find(hash);
    if (it == m_decodedRows.end()) return false;
    rows = it->second;
    return true;
}

// Returns true with a known count, or false with the claim on the hash. A caller that gets false
// must call releaseDecodedRows, or later callers for that hash wait forever.
bool CTulnOrvo::findOrClaimDecodedRows(uint64_t hash, uint32_t& rows) {
    std::unique_lock<std::mutex> l(m_decodedRowsLock);
    for (;;) {
        auto it = m_decodedRows.find(hash);
        if (it != m_decodedRows.end()) {
            rows = it->second;
            return true;
        }
        if (m_countingRows.insert(hash).second) return false;
        // After waking, both steps run again: the count may be there, or the claim was given up
        // without one, and then one of the waiting threads takes it over.
        m_decodedRowsCounted.wait(l);
    }
}

void CTulnOrvo::releaseDecodedRows(uint64_t hash) {
    {
        std::lock_guard<std::mutex> l(m_decodedRowsLock);
        m_countingRows.erase(hash);
    }
    // Threads waiting for different hashes share this condition, so waking just one could pick a
    // thread that still has to wait.
    m_decodedRowsCounted.notify_all();
}

bool CTulnOrvo::addDecodedRows(uint64_t hash, uint32_t rows) {
    std::lock_guard<std::mutex> l(m_decodedRowsLock);
    // A long run of images: the counts start again rather than grow without end.
    if (m_decodedRows.size() >= 65536) m_decodedRows.clear();
    // False when a count for the hash is already there; that one stays.
    return m_decodedRows.emplace(hash, rows).second;
}

// Returns the row cache for a key, or an empty pointer when the image is not to be cached, in
// which case the caller has to read the source itself.
KPL::shared_ptr<ICachedImage> CTulnOrvo::getCachedImage(uint64_t key, const KPL::shared_ptr<KPL::IDOMImage>& source,
                                                        bool cacheImmediately) {
    KPL::CKPLLock l(m_imageCacheLock);
    KPL::shared_ptr<KPL::IRCObject> found;
    if (m_imageCache.find(key, found)) {
        if (!found) failWith(KPL::KPL_ERR_GENERAL, __LINE__, "Internal Error: NULL cached image encountered");
        if (auto* cached = dynamic_cast<CCachedImage*>(found.get())) return KPL::shared_ptr<ICachedImage>(cached);
    }
    // Images asked for rarely are not worth storing: with a minimum of 3, the first two requests
    // for a key return empty. cacheImmediately skips both the test and the counting.
    if (!cacheImmediately && ++m_requestCounts[key] < m_minimumRequests) return {};
    if (!source) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // This frame serves to measure the image; the cached image gets its own from the source.
    KPL::shared_ptr<KPL::IImageFrame> frame = source->getImageFrame(this);
    if (!frame) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const uint64_t cost = uint64_t(frame->getHeight()) * frame->getRawBytesPerRow();
    const uint64_t limit = m_imageCache.getCostLimit();
    // An image larger than the whole cache is turned down before any temp storage is made for it.
    // A limit of 0 means there is none.
    if (limit && cost > limit) return {};
    KPL::shared_ptr<CCachedImage> image = CCachedImage::create(this, source);
    m_imageCache.add(key, image, cost);
    return image;
}

// Removes the decompressors that belong to the owner, and the cached images whoever they were made
// for, as those are not compared with the owner key.
void CTulnOrvo::discardCachedImages(const void* ownerKey) {
    if (!ownerKey) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // Removal works from a copy of the entries, so the cache does not change while it is being
    // walked. Declared before the lock, the copy is destroyed after it is released, so objects
    // whose last reference it holds are not destroyed under the lock.
    std::vector<std::pair<uint64_t, KPL::shared_ptr<KPL::IRCObject>>> snapshot;
    KPL::CKPLLock l(m_imageCacheLock);
    m_imageCache.forEachOldestFirst([&](uint64_t key, const KPL::shared_ptr<KPL::IRCObject>& object, uint64_t) {
        snapshot.emplace_back(key, object);
    });
    for (auto it = snapshot.rbegin(); it != snapshot.rend(); ++it) {
        if (auto* d = dynamic_cast<CPDFImageDecompressor*>(it->second.get())) {
            if (d->getOwnerKey() == ownerKey) m_imageCache.remove(it->first);
        } else if (dynamic_cast<CCachedImage*>(it->second.get())) {
            m_imageCache.remove(it->first);
        }
    }
}

}  // namespace TulnOrvo
