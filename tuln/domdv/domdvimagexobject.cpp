// Image XObjects kept encoded: the PDF reader offers each XObject to the
// device before Do runs it; an image becomes a unit-square path node whose
// brush paints the image's still-encoded data (the filters the DOM knows stay
// on the data, only those in front of them are run), masked by its stencil
// mask or soft mask. The interpreter then does not decode it at all.
#include <cmath>
#include <cstring>
#include <string>

#include "domderivedimages.h"
#include "domdvdevice.h"
#include "domdvinstance.h"
#include "domform.h"
#include "pdfobjects.h"
#include "pdfstructure.h"
#include "domimagefilters.h"
#include "domimageproperties.h"
#include "dompdfimage.h"
#include "graphics.h"
#include "kplerror.h"
#include "kplstring.h"
#include "kplimageframe.h"
#include "orvojob.h"
#include "pdfcontent.h"
#include "pdfobjectaccessor.h"
#include "pdfread.h"
#include "vmcore.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace TulnOrvo {

using namespace KPL;

namespace {
// Decides whether an XObject about to be drawn is an image and, if so, adds a node for it with the
// filters the DOM knows still on its data. passThroughXObject drives this: it checks the notice,
// has createImageXObjectBrush make the brush, applies the graphics state to a unit-square path and
// appends that to the current container. The brush gets the image and its masks from
// createImageFromStream, which has collectImageFilters split the filter list. The device keeps the
// accessor for the current PDF file that these steps read through. Damaged entries throw, and
// passThroughXObject turns that into a warning.
const char* const kPlace = "tuln\\domdv\\domdvpassthrough";

// The line is passed in by the caller, since __LINE__ written in the body would give the same
// place for every failure.
[[noreturn]] void fail(int code, int line) { domdvFail(code, kPlace, line); }
[[noreturn]] void failWith(int code, int line, const char* message) { domdvFailWith(code, kPlace, line, message); }
// What of an image's entries cannot be made into one: the text completes
// "Image 5 0 R cannot be drawn (...)".
[[noreturn]] void damaged(int line, const std::string& why) { domdvFailWith(KPL_ERR_GENERAL, kPlace, line, why.c_str()); }

using Handle = CTulnPtr<object>;
static_assert(SN_Do == kDomDvDoNotice, "the reader's Do event carries the system name of Do");

// The filters a DOM PDF image decodes itself, by system name.
int32_t passedKind(VmContext* ctx, uint64_t name) {
    struct Entry {
        int sysName;
        int32_t kind;
    };
    static const Entry kinds[] = {{SN_DCTDecode, eDITDCT},         {SN_JBIG2Decode, eDITJBIG2},
                                  {SN_JPXDecode, eDITJPX},         {SN_CCITTFaxDecode, eDITCCITTFax},
                                  {SN_FlateDecode, eDITFlate},     {SN_LZWDecode, eDITLZW},
                                  {SN_RunLengthDecode, eDITRunLength}};
    for (const Entry& e : kinds)
        if (vmLiteral(name) == nameSystem(ctx, e.sysName)) return e.kind;
    // -1 stands for a filter the DOM is not given: collectImageFilters ends its backward scan
    // there, and the reader runs that filter and those in front of it.
    return -1;
}

// The dictionary keys an image brush does not carry as extras.
bool isStandardImageKey(const char* key) {
    // A key on this list is dropped by collectImageDictionaryExtras; one that is not is carried to
    // the brush as an extra. The comparison is exact, case included. Metadata is not listed
    // because it travels as an extra, with handling of its own.
    static const char* const keys[] = {"Type",   "Subtype",   "Width",     "Height",    "ColorSpace",
                                       "BitsPerComponent", "Intent", "ImageMask", "Mask", "Decode",
                                       "Interpolate", "Alternates", "SMask", "SMaskInData", "Name",
                                       "StructParent", "Matte", "OC", "Length", "Filter",
                                       "DecodeParms", "F", "FFilter", "FDecodeParms", "DL"};
    for (const char* k : keys)
        if (std::strcmp(k, key) == 0) return true;
    return false;
}

// The image dictionary of a stream: 16 for no stream, 2 for none.
VmValue dictOf(VmValue stream) {
    if (!stream) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!pdfIsStream(stream)) fail(KPL_ERR_UNDEFINED, __LINE__);
    const VmValue d = pdfStreamOf(stream)->dict;
    if (!vmIsType(d, VT_DICT)) fail(KPL_ERR_UNDEFINED, __LINE__);
    return d;
}
// Looked up in the dictionary itself, references left as they are.
VmValue direct(VmContext* ctx, VmValue dict, int sysName) { return dictGetSysName(ctx, vmDictOf(dict), sysName); }
// A missing entry counts as false, whether it comes as 0 or as VM_EMPTY, and so does a value of
// another type.
bool isTrue(VmValue v) { return v && v != VM_EMPTY && vmLiteral(v) == VM_TRUE; }
// An integer entry with its default; error 2 when present and not an integer.
int32_t intEntry(IPdfObjectAccessor& acc, VmContext* ctx, VmValue dict, int sysName, int32_t fallback) {
    // The fallback serves a missing entry alone. One of the wrong type ends the image through
    // damaged, with the entry's name in the text.
    Handle v = acc.getDictEntry(dict, sysName);
    if (v.empty()) return fallback;
    if (!vmIsInt(v.get()))
        damaged(__LINE__, std::string("its /") + nameText(nameSystem(ctx, sysName)) + " is not a whole number");
    return vmIntOf(v.get());
}
CKPLVector<float> numbers(IPdfObjectAccessor& acc, VmValue array) {
    CKPLVector<float> out;
    for (double v : readRealArray(acc, array)) out.push_back(float(v));
    return out;
}
// A warning naming the image of the stream: "Image 5 0 R: " and why.
void warn(VmValue stream, const std::string& why) {
    const VmPdfStream* st = pdfStreamOf(stream);
    reportWarningMessage("TulnOrvo::CDomDvInstance",
                         ("Image " + std::to_string(st->objNum) + " " + std::to_string(st->gen) + " R: " + why).c_str());
}

// The image's colour space as the reader gives it to the devices: resource
// names looked up, lookups and tint transforms read, defaults applied, ICC
// profiles registered once per stream, the calibrated spaces as written.
shared_ptr<IDOMColorSpace> imageSpace(CDomDevice& device, VmContext* ctx, VmValue stream, VmValue written,
                                      bool softMask) {
    IPdfObjectAccessor& acc = device.getObjectAccessor();
    Handle space = acc.resolve(written);
    if (space.empty()) damaged(__LINE__, "its /ColorSpace cannot be read");
    const VmValue s = space.get();
    // A soft mask's gray is the mask itself: the content's default spaces are not for it.
    if (softMask && vmIsName(s))
        if (shared_ptr<IDOMColorSpace> d = device.getDeviceColourSpace(vmLiteral(s))) return d;
    PdfContentState* cs = pdfCurrentState(ctx);
    if (!cs) fail(KPL_ERR_UNDEFINED, __LINE__);
    // The result is either an error code or the space, so the code test has to come before the
    // value goes into the handle.
    const VmValue converted = pdfConvertColourSpaceTagged(ctx, cs, s);
    if (vmIsCode(converted)) damaged(__LINE__, "its /ColorSpace cannot be made into a colour space");
    Handle held;
    held.setContext(ctx);
    held.assignRaw(converted);
    std::string why;
    // Repaired before the DOM space is made from it, so the DOM gets the repaired table. The image
    // is kept and a warning tells of the repair.
    if (pdfRepairIndexedSpace(ctx, converted, &why)) warn(stream, why);
    shared_ptr<IDOMColorSpace> r = device.getColourSpace(converted);
    if (!r) damaged(__LINE__, "its /ColorSpace has no DOM colour space");
    return r;
}

}  // namespace

// --- Filters ---------------------------------------------------------------------------------------

CTulnPtr<object> CDomDvInstance::getFilterParameters(VmValue dict, uint32_t index) {
    if (!vmIsType(dict, VT_DICT)) fail(KPL_ERR_UNDEFINED, __LINE__);
    if (!m_device) fail(KPL_ERR_UNDEFINED, __LINE__);
    IPdfObjectAccessor& acc = m_device->getObjectAccessor();
    // /DP is the short form of the key, asked for when /DecodeParms gives nothing. An empty handle
    // as the result means that the filter works with its defaults.
    Handle p = acc.getDictEntry(dict, SN_DecodeParms);
    if (p.empty()) p = acc.getDictEntry(dict, SN_DP);
    if (p.empty()) return {};
    const VmValue v = p.get();
    if (vmIsType(v, VT_DICT)) {
        // A lone dictionary belongs to the first filter. With two filters and one dictionary,
        // asking for index 1 is an error and not a silent default.
        if (index == 0) return p;
        failWith(KPL_ERR_GENERAL, __LINE__,
                 "Requested a filter parameter dictionary other than the first, and /DP does not point to an array");
    }
    if (!vmIsType(v, VT_ARRAY)) damaged(__LINE__, "its /DecodeParms is neither a dictionary nor an array");
    // An array shorter than the filter list is accepted: with [null] and two filters, index 0
    // finds null and index 1 lies past the end, and both mean no parameters.
    if (int64_t(index) >= vmObj(v)->length) return {};
    Handle e = acc.resolve(objArrayGet(vmArr(v), index));
    if (e.empty() || vmLiteral(e.get()) == VM_NULL) return {};
    // The word null written as a string is taken for null too, where another string is damage.
    if (vmIsType(e.get(), VT_STRING) && acc.getString(e.get()) == KPLSysString("null")) return {};
    if (!vmIsType(e.get(), VT_DICT)) damaged(__LINE__, "an element of its /DecodeParms is not a dictionary");
    return e;
}

// Missing entries take PDF's defaults: no predictor, one colour, 8 bits, one column, early change
// on. getFilterParameters fails when there is no device, so m_device can be used once it has
// returned.
shared_ptr<IDOMPDFImage::FlateLZWParams> CDomDvInstance::createFlateLZWParams(VmValue dict, uint32_t index) {
    if (!vmIsType(dict, VT_DICT)) fail(KPL_ERR_UNDEFINED, __LINE__);
    Handle p = getFilterParameters(dict, index);
    IPdfObjectAccessor& acc = m_device->getObjectAccessor();
    auto integer = [&](int sysName, int32_t fallback) {
        return p.empty() ? fallback : intEntry(acc, m_ctx, p.get(), sysName, fallback);
    };
    const int32_t predictor = integer(SN_Predictor, 1), colors = integer(SN_Colors, 1);
    const int32_t bits = integer(SN_BitsPerComponent, 8), columns = integer(SN_Columns, 1);
    return IDOMPDFImage::FlateLZWParams::create(predictor, colors, bits, columns, integer(SN_EarlyChange, 1));
}

shared_ptr<IDOMPDFImage::DCTParams> CDomDvInstance::createDCTParams(VmValue dict, uint32_t index,
                                                                   const shared_ptr<IDOMColorSpace>& space) {
    if (!vmIsType(dict, VT_DICT)) fail(KPL_ERR_UNDEFINED, __LINE__);
    Handle p = getFilterParameters(dict, index);
    if (!space) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // PDF's default: data of three components get the colour transform, others do not. A
    // /ColorTransform in the parameters wins over it.
    const int32_t fallback = space->getNumComponents() == 3 ? 1 : 0;
    return IDOMPDFImage::DCTParams::create(
        p.empty() ? fallback : intEntry(m_device->getObjectAccessor(), m_ctx, p.get(), SN_ColorTransform, fallback));
}

// With no parameters these are PDF's defaults: one-dimensional Group 3 coding (K 0), 1728 columns,
// an unstated row count (0) and an end-of-block pattern expected.
shared_ptr<IDOMPDFImage::CCITTFaxParams> CDomDvInstance::createCCITTFaxParams(VmValue dict, uint32_t index) {
    if (!vmIsType(dict, VT_DICT)) fail(KPL_ERR_UNDEFINED, __LINE__);
    Handle p = getFilterParameters(dict, index);
    IPdfObjectAccessor& acc = m_device->getObjectAccessor();
    auto integer = [&](int sysName, int32_t fallback) {
        return p.empty() ? fallback : intEntry(acc, m_ctx, p.get(), sysName, fallback);
    };
    // True only for the boolean true; EndOfBlock false only for the boolean false.
    auto flag = [&](int sysName, bool fallback) {
        if (p.empty()) return fallback;
        Handle v = acc.getDictEntry(p.get(), sysName);
        if (v.empty()) return fallback;
        // A value of another type leaves the fallback standing: /EndOfBlock 0 still gives true and
        // /BlackIs1 1 still gives false.
        return fallback ? vmLiteral(v.get()) != VM_FALSE : vmLiteral(v.get()) == VM_TRUE;
    };
    const int32_t k = integer(SN_K, 0);
    const bool endOfLine = flag(SN_EndOfLine, false), byteAlign = flag(SN_EncodedByteAlign, false);
    const int32_t columns = integer(SN_Columns, 1728), rows = integer(SN_Rows, 0);
    const bool endOfBlock = flag(SN_EndOfBlock, true);
    return IDOMPDFImage::CCITTFaxParams::create(k, endOfLine, byteAlign, columns, rows, endOfBlock,
                                                flag(SN_BlackIs1, false));
}

shared_ptr<IDOMPDFImage::JBIG2Params> CDomDvInstance::createJBIG2Params(VmValue dict, uint32_t index) {
    if (!vmIsType(dict, VT_DICT)) fail(KPL_ERR_UNDEFINED, __LINE__);
    Handle p = getFilterParameters(dict, index);
    shared_ptr<IInputStream> globals;
    // Without parameters or without /JBIG2Globals the globals stay null and the parameter object
    // is still made. An entry that is there but is no stream counts as damage.
    if (!p.empty()) {
        IPdfObjectAccessor& acc = m_device->getObjectAccessor();
        Handle g = acc.getDictEntry(p.get(), SN_JBIG2Globals);
        if (!g.empty()) {
            if (!pdfIsStream(g.get())) damaged(__LINE__, "its /JBIG2Globals is not a stream");
            globals = acc.getStreamData(g.get(), 0);
        }
    }
    return IDOMPDFImage::JBIG2Params::create(globals);
}

// Splits the filter list in two. [ASCII85Decode FlateDecode DCTDecode] gives first = 1: the reader
// runs ASCII85 and the DOM gets Flate and DCT. [FlateDecode ASCII85Decode] gives first = 2, as the
// DOM does not know the last filter, and the reader runs both. kinds and params grow in step, one
// params entry per kind, and createImageFromStream relies on that when it pairs them by index.
void CDomDvInstance::collectImageFilters(VmValue stream, IDOMPDFImage::DecodeParamsList& params,
                                         IDOMPDFImage::FilterList& kinds, shared_ptr<IInputStream>& data,
                                         const shared_ptr<IDOMColorSpace>& space) {
    if (!stream) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_device || !m_ctx) fail(KPL_ERR_UNDEFINED, __LINE__);
    const VmValue dict = dictOf(stream);
    IPdfObjectAccessor& acc = m_device->getObjectAccessor();
    CKPLVector<uint64_t, 1> names = acc.getStreamFilters(stream);
    // From the last filter back: the tail the DOM knows stays on the data.
    uint32_t first = uint32_t(names.size());
    while (first > 0 && passedKind(m_ctx, names[first - 1]) >= 0) --first;
    // i counts in the full filter list, because the /DecodeParms array is matched with that list
    // and not with the tail.
    for (uint32_t i = first; i < names.size(); ++i) {
        const int32_t kind = passedKind(m_ctx, names[i]);
        kinds.push_back(kind);
        switch (kind) {
        case eDITFlate:
        case eDITLZW: params.push_back(createFlateLZWParams(dict, i)); break;
        case eDITDCT: params.push_back(createDCTParams(dict, i, space)); break;
        case eDITCCITTFax: params.push_back(createCCITTFaxParams(dict, i)); break;
        case eDITJBIG2: params.push_back(createJBIG2Params(dict, i)); break;
        default: params.push_back({}); break;  // RunLengthDecode and JPXDecode have none
        }
    }
    int32_t stop = 0;
    if (kinds.empty()) {
        // With no filter left for the DOM, one eDITNone entry stands for plain data, and stop
        // stays 0 so that the reader runs the whole list.
        kinds.push_back(eDITNone);
        params.push_back({});
    } else {
        stop = nameSystemIndex(m_ctx, vmLiteral(names[first]));
    }
    // The data of a damaged stage the reader runs end where it failed: what
    // decoded before goes on to the DOM's own filters.
    std::string fault;
    data = acc.getStreamDataUpToFault(stream, stop, fault);
    if (!data) fail(KPL_ERR_IO, __LINE__);
    // fault is empty after a full read. Otherwise it names the failing filter, or holds the words
    // "the data" when no filter is to blame, which needs a sentence of its own.
    if (!fault.empty())
        warn(stream, (fault == "the data" ? std::string("its data cannot all be read")
                                          : "its data fail in their " + fault + " filter") +
                         "; what decodes before the fault is painted");
}

// Tells whether the JPEG can stand as it is, with nothing in the dictionary that would change its
// colours. A no is not an error: createImageFromStream then builds a PDF image, which takes the
// Decode, the colour key and the filter parameters as arguments.
bool CDomDvInstance::canUseJPEGImage(const shared_ptr<IInputStream>& data, const CKPLVector<float>& decode,
                                     bool colourKey, const shared_ptr<IDOMColorSpace>& space,
                                     const IDOMPDFImage::DCTParams& dct) {
    if (!data || !space) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const uint32_t n = space->getNumComponents();
    if (n == 4) return false;
    // Only the identity passes: [0 1 0 1 0 1] does, [1 0] does not, and an empty array means the
    // default. A gray stencil with the default Decode arrives here as [1 0] and is refused.
    for (uint32_t i = 0; i + 1 < decode.size(); i += 2)
        if (decode[i] != 0.0f || decode[i + 1] != 1.0f) return false;
    if (colourKey) return false;
    // createDefault is given no transform, so the one asked for has to be the default: on for
    // three components, off otherwise.
    if (dct.colorTransform != (n == 3 ? 1 : 0)) return false;
    IKPLClassFactory* f = getFactory();
    try {
        // The trial reads from a clone, since the caller builds the real image from data
        // afterwards and needs it unread.
        shared_ptr<IInputStream> copy = IInputStream::cloneStream(data, f);
        shared_ptr<IDOMJPEGImage> jpeg = IDOMJPEGImage::createDefault(f, copy);
        shared_ptr<IImageFrame> frame = jpeg ? jpeg->getImageFrame(f) : nullptr;
        shared_ptr<IDOMColorSpace> own = frame ? frame->getColorSpace() : nullptr;
        // A JPEG whose frame has no colour space, or one unlike the dictionary's, does not fit.
        return own && own->equals(space, false);
    } catch (const IKPLError& e) {
        // The user's abort is not a JPEG that does not fit.
        if (isPanic(e) || e.getErrorCode() == KPL_ERR_JOB_ABORTED) throw;
        return false;
    }
}

// --- One stream as a DOM image ---------------------------------------------------------------------------

shared_ptr<IDOMImage> CDomDvInstance::createImageFromStream(VmValue stream, RectTmpl<double>& natural, bool stencil,
                                                           bool softMask) {
    // stencil and softMask tell what the caller uses the image for; they are not read from its
    // dictionary, so a /Mask stream is a stencil by its role. The steps build on each other: the
    // DCT parameters need the colour space, the filter kinds decide whether that space may be
    // missing, and its component count sets the length of the Decode and of the colour key.
    if (!stream) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_device || !m_ctx) fail(KPL_ERR_UNDEFINED, __LINE__);
    const VmValue dict = dictOf(stream);
    IPdfObjectAccessor& acc = m_device->getObjectAccessor();
    IKPLClassFactory* f = getFactory();
    const bool imageMask = isTrue(acc.getDictEntry(dict, SN_ImageMask).get());
    shared_ptr<IDOMColorSpace> space;
    // An image mask has its samples taken as device gray, and a /ColorSpace in its dictionary is
    // not looked at.
    if (imageMask) {
        space = m_device->getDeviceGray();
    } else {
        Handle cs = acc.getDictEntry(dict, SN_ColorSpace);
        if (!cs.empty()) space = imageSpace(*m_device, m_ctx, stream, cs.get(), softMask);
    }

    IDOMPDFImage::DecodeParamsList params;
    IDOMPDFImage::FilterList kinds;
    shared_ptr<IInputStream> data;
    collectImageFilters(stream, params, kinds, data, space);
    bool jpx = false, dct = false;
    for (int32_t k : kinds) {
        jpx = jpx || k == eDITJPX;
        dct = dct || k == eDITDCT;
    }
    // JPX data can bring a colour space of their own, so they alone go on with a null space. The
    // code below has to test space before using it.
    if (!space && !jpx) damaged(__LINE__, "it has no /ColorSpace");

    // Decode array. A JPX image's applies too, as other readers apply it
    // (without /ColorSpace, to the space its data give, when it has as many
    // pairs); one of another length is ignored there, and replaced by the
    // default elsewhere, as other readers draw such an image.
    CKPLVector<float> decode;
    {
        Handle d = acc.getDictEntry(dict, SN_Decode);
        if (!d.empty()) {
            if (!vmIsType(d.get(), VT_ARRAY)) damaged(__LINE__, "its /Decode is not an array");
            decode = numbers(acc, d.get());
            // A JPX soft mask without a space has nothing to check its Decode against: it is ignored.
            if (!space) {
                if (softMask || !jpx) decode.clear();
            } else if (decode.size() != 2 * size_t(space->getNumComponents())) {
                // RGB needs six values: with two, the image gets this warning, and decode is left
                // empty, which means the default from here on.
                if (!jpx)
                    warn(stream, "its /Decode has " + std::to_string(decode.size()) +
                                     " values where its colour space needs " +
                                     std::to_string(2 * space->getNumComponents()) + "; the default Decode is used");
                decode.clear();
            }
        }
    }
    // A range that ends at 0 is a palette with the single index 0. Its pair would be 0 0, the same
    // either way round, so a Decode can say nothing there, not even an inversion.
    auto indexedTopIsZero = [&]() {
        float lo = 0, hi = 0;
        if (!space->getComponentRange(0, lo, hi)) fail(KPL_ERR_UNDEFINED, __LINE__);
        return hi == 0.0f;
    };
    if (!decode.empty() && space && space->getColorSpaceType() == eDOMColorSpaceIndexed && indexedTopIsZero()) decode.clear();

    // A stencil's samples mark where nothing is painted in the DOM's terms: inverted.
    bool invert = false;
    // There are two ways to invert. Where a Decode can express it, the pairs are reversed: [0 1]
    // becomes [1 0], and without a Decode the range is written top first, 1 0 for gray or 15 0 for
    // a palette that ends at 15. Without a space, for JPX data and for a one-entry palette, invert
    // asks for a filter around the finished image.
    if (stencil) {
        if (!space || jpx) {
            invert = true;
        } else if (!decode.empty()) {
            for (size_t i = 0; i + 1 < decode.size(); i += 2) std::swap(decode[i], decode[i + 1]);
        } else if (space->getColorSpaceType() == eDOMColorSpaceIndexed && indexedTopIsZero()) {
            invert = true;
        } else {
            for (uint32_t k = 0; k < space->getNumComponents(); ++k) {
                float lo = 0, hi = 1;
                // Both bounds are set again, as the failed call may have changed them.
                if (!space->getComponentRange(uint8_t(k), lo, hi)) lo = 0, hi = 1;
                decode.push_back(hi);
                decode.push_back(lo);
            }
        }
    }

    // Colour-key mask: a value per component stands for its pair.
    CKPLVector<uint16_t> key;
    // An array under /Mask is the colour key. A stream there is a stencil mask and is left to
    // createImageXObjectBrush.
    if (space) {
        Handle m = acc.getDictEntry(dict, SN_Mask);
        if (!m.empty() && vmIsType(m.get(), VT_ARRAY)) {
            const std::vector<double> values = readRealArray(acc, m.get());
            const size_t n = space->getNumComponents();
            // Both lengths end as pairs of low and high: for three components [255 0 0] becomes
            // 255 255 0 0 0 0, while six values are taken as they are.
            if (values.size() != n && values.size() != 2 * n)
                damaged(__LINE__, "its colour-key /Mask has " + std::to_string(values.size()) +
                                      " values where its colour space needs " + std::to_string(n) + " or " +
                                      std::to_string(2 * n));
            for (double v : values) {
                // Toward zero, in 16 bits; a value past 32 bits keeps its low bits rather than overflowing.
                const double t = std::trunc(v);
                // The range test comes before the cast, because converting a double that does not
                // fit into int32_t is undefined. 4294967301 takes the second way, where fmod
                // leaves 5.
                const int32_t whole = std::isfinite(t) && std::fabs(t) < 2147483648.0 ? int32_t(t)
                                                                                        : int32_t(int64_t(std::fmod(t, 4294967296.0)));
                // Keeps the low 16 bits: -1 becomes 65535 and 70000 becomes 4464.
                const uint16_t k = uint16_t(whole);
                key.push_back(k);
                if (values.size() == n) key.push_back(k);
            }
        }
    }

    Handle bpcValue = acc.getDictEntry(dict, SN_BitsPerComponent);
    uint8_t bpc = 0;
    // Anything but an integer counts as missing, which is accepted for image masks and JPX data
    // alone; they get 1.
    if (!bpcValue.empty() && vmIsInt(bpcValue.get())) bpc = uint8_t(vmIntOf(bpcValue.get()));
    else if (imageMask || jpx) bpc = 1;
    else damaged(__LINE__, "it has no whole /BitsPerComponent");
    // JPX data state their own depth, so the DOM gets 0 whatever the dictionary says.
    if (jpx) bpc = 0;
    // A missing size comes back as -1 and falls to the same test as a zero or negative one.
    const int32_t width = intEntry(acc, m_ctx, dict, SN_Width, -1), height = intEntry(acc, m_ctx, dict, SN_Height, -1);
    // The sizes go to the DOM unsigned: none at or below 0 reaches it.
    if (width <= 0 || height <= 0) damaged(__LINE__, "its /Width or /Height is not above 0");
    const int32_t smaskInData = intEntry(acc, m_ctx, dict, SN_SMaskInData, 0);
    if (smaskInData < 0 || smaskInData > 2)
        damaged(__LINE__, "its /SMaskInData is " + std::to_string(smaskInData) + " (0, 1 or 2 is meant)");

    shared_ptr<IDOMImage> image;
    // With DCT as the only filter left, the data are a JPEG file as they stand. With another
    // filter still on them they could not be opened as one.
    if (dct && kinds.size() == 1) {
        auto* dctParams = dynamic_cast<IDOMPDFImage::DCTParams*>(params[0].get());
        if (dctParams && canUseJPEGImage(data, decode, !key.empty(), space, *dctParams))
            image = IDOMJPEGImage::createDefault(f, data);
    }
    if (!image)
        image = IDOMPDFImage::create(f, data, kinds, params, space, uint32_t(width), uint32_t(height), bpc, decode, key,
                                     smaskInData, false,
                                     reinterpret_cast<const void*>(uintptr_t(m_device->getObjectStore())));
    if (!image) fail(KPL_ERR_DOM_CREATE, __LINE__);
    // The frame is asked for here to learn the resolution, and an image that cannot give one fails
    // now, before a brush is built on it.
    shared_ptr<IImageFrame> frame = image->getImageFrame(f);
    if (!frame) fail(KPL_ERR_DOM_CREATE, __LINE__);
    // A frame without a resolution is taken at the DOM's own.
    const double xres = frame->getXResolution() > 0 ? frame->getXResolution() : 96.0;
    const double yres = frame->getYResolution() > 0 ? frame->getYResolution() : 96.0;
    // The size is in units of 1/96 inch: 600 samples at 300 per inch give 600 / 300 * 96 = 192.
    // The counts are the dictionary's, not the frame's.
    natural = RectTmpl<double>(0, 0, width / xres * 96.0, height / yres * 96.0);
    if (invert) image = IDOMFilteredImage::createWithFilter(f, image, IDOMImageInverterFilter::create(f));
    if (!image) fail(KPL_ERR_DOM_CREATE, __LINE__);
    const VmPdfStream* st = pdfStreamOf(stream);
    // Set on the outermost image: an inverted one carries the object number on its filter wrapper,
    // not just on the image inside.
    if (shared_ptr<IDOMImageProperties> props = image->getImageProperties()) {
        props->setInt(kplStr(u"XObjectNum"), st->objNum);
        props->setInt(kplStr(u"XObjectGen"), st->gen);
    }
    return image;
}

// --- Extras and alternates ---------------------------------------------------------------------------------

shared_ptr<IPDFDictionary> CDomDvInstance::collectImageDictionaryExtras(VmValue dict) {
    if (!vmIsType(dict, VT_DICT)) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_device) fail(KPL_ERR_UNDEFINED, __LINE__);
    IPdfObjectAccessor& acc = m_device->getObjectAccessor();
    IKPLClassFactory* f = getFactory();
    const uint64_t store = m_device->getObjectStore();
    shared_ptr<IPDFDictionary> out;
    VmDictStorage* st = vmDictOf(dict)->storage;
    // The walk goes over the slots of the hash table; unused ones drop out because their key is
    // not a name.
    for (uint32_t i = 0; st && i < st->capacity; ++i) {
        const VmValue k = st->keys[i];
        if (!vmIsName(k) || isStandardImageKey(nameText(k))) continue;
        // Made at the first extra key, so a null result means that there was none.
        if (!out) out = IPDFDictionary::create(f, 4);
        const VmValue value = st->values[i];
        shared_ptr<IPDFObject> converted;
        // Metadata are carried only when they are a stream, and their /Type and /Subtype are
        // written afresh. A value of another kind is left out.
        if (std::strcmp(nameText(k), "Metadata") == 0) {
            Handle m = acc.resolve(value);
            if (!m.empty() && pdfIsStream(m.get())) {
                converted = acc.readObject(m.get(), store, false, false);
                if (auto* s = dynamic_cast<IPDFDictionary*>(converted.get())) {
                    s->put("Type", IPDFName::create(f, "Metadata"));
                    s->put("Subtype", IPDFName::create(f, "XML"));
                }
            }
        } else {
            converted = acc.readObject(value, store, false, false);
        }
        if (converted) out->put(std::string_view(nameText(k)), converted);
        st = vmDictOf(dict)->storage;  // the reader may resolve in place
    }
    return out;
}

CKPLVector<shared_ptr<IDOMPDFAlternateImage>> CDomDvInstance::createAlternateImages(VmValue value) {
    if (!value) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_device) fail(KPL_ERR_UNDEFINED, __LINE__);
    CKPLVector<shared_ptr<IDOMPDFAlternateImage>> out;
    // Anything but an array gives an empty list and no error. In the same spirit the loop passes
    // over elements that are no dictionary or have no image stream.
    if (!vmIsType(value, VT_ARRAY)) return out;
    IPdfObjectAccessor& acc = m_device->getObjectAccessor();
    for (int32_t i = 0; i < vmObj(value)->length; ++i) {
        Handle e = acc.resolve(objArrayGet(vmArr(value), i));
        if (!vmIsType(e.get(), VT_DICT)) continue;
        Handle image = acc.getDictEntryByKey(e.get(), "Image");
        if (image.empty() || !pdfIsStream(image.get())) continue;
        shared_ptr<IDOMImageBrush> b;
        try {
            bool unused = false;
            // The last argument keeps the recursion one level deep: the inner call reads no
            // /Alternates, so images that name each other cannot loop. The placement is the
            // identity, and the soft mask flag goes unused because no node is made for an
            // alternate.
            b = createImageXObjectBrush(image.get(), DomDvMatrix(), unused, true);
        } catch (const IKPLError& err) {
            // A broken alternate is left out; the user's abort is not a broken alternate.
            if (isPanic(err) || err.getErrorCode() == KPL_ERR_JOB_ABORTED) throw;
            continue;
        }
        const bool printing = isTrue(acc.getDictEntryByKey(e.get(), "DefaultForPrinting").get());
        // The alternate's own optional content decides it per event.
        const VmValue oc = direct(m_ctx, e.get(), SN_OC);
        out.push_back(IDOMPDFAlternateImage::create(getFactory(), b, printing,
                                                    oc == VM_EMPTY ? nullptr : m_device->getOptionalContentDetails(oc)));
    }
    return out;
}

// --- The brush of an image XObject -----------------------------------------------------------------------

shared_ptr<IDOMImageBrush> CDomDvInstance::createImageXObjectBrush(VmValue stream, const DomDvMatrix& placement,
                                                                  bool& softMaskFlag, bool alternate) {
    // When several kinds of masking meet, the order of choice is image mask, soft mask, stencil
    // mask, plain image. softMaskFlag is set to true here but never cleared, so the caller has to
    // start it at false.
    if (!stream) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_device || !m_ctx) fail(KPL_ERR_UNDEFINED, __LINE__);
    const VmValue dict = dictOf(stream);
    IPdfObjectAccessor& acc = m_device->getObjectAccessor();
    IKPLClassFactory* f = getFactory();
    const bool imageMask = isTrue(direct(m_ctx, dict, SN_ImageMask));
    const RectTmpl<double> unit(0, 0, 1, 1);
    RectTmpl<double> natural;
    shared_ptr<IDOMImage> image = createImageFromStream(stream, natural, imageMask, false);
    shared_ptr<IPDFDictionary> extras = collectImageDictionaryExtras(dict);

    shared_ptr<IDOMImage> stencil;
    RectTmpl<double> stencilNatural;
    shared_ptr<IPDFDictionary> maskExtras;
    Handle mask = acc.getDictEntry(dict, SN_Mask);
    // Only a stream is a stencil mask; an array under the same key is the colour key and has gone
    // into the image already.
    if (!mask.empty() && pdfIsStream(mask.get())) {
        if (imageMask) damaged(__LINE__, "it is an image mask and has a /Mask");
        stencil = createImageFromStream(mask.get(), stencilNatural, true, false);
        maskExtras = collectImageDictionaryExtras(dictOf(mask.get()));
    }

    shared_ptr<IDOMImage> soft;
    RectTmpl<double> softNatural;
    shared_ptr<IDOMColor> matte;
    auto* pdfImage = dynamic_cast<IDOMPDFImage*>(image.get());
    // An image whose data bring their own soft mask (/SMaskInData 1 or 2) has its /SMask left
    // unread, so two soft masks never compete.
    if (!pdfImage || pdfImage->getSMaskInData() == 0) {
        Handle smask = acc.getDictEntry(dict, SN_SMask);
        if (!smask.empty() && pdfIsStream(smask.get())) {
            if (imageMask) damaged(__LINE__, "it is an image mask and has a /SMask");
            // Made in the soft mask role and not as a stencil, so its samples are not inverted.
            soft = createImageFromStream(smask.get(), softNatural, false, true);
            if (!soft) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
            const VmValue smaskDict = dictOf(smask.get());
            Handle m = acc.getDictEntry(smaskDict, SN_Matte);
            // A /Matte that cannot un-blend the colours leaves them as they
            // are, under the mask: the image is not lost over it.
            if (!m.empty() && !vmIsType(m.get(), VT_ARRAY)) {
                warn(stream, "its soft mask's /Matte is not an array; the /Matte is ignored");
            } else if (!m.empty()) {
                const CKPLVector<float> values = numbers(acc, m.get());
                shared_ptr<IImageFrame> frame = image->getImageFrame(f);
                shared_ptr<IDOMColorSpace> space = frame ? frame->getColorSpace() : nullptr;
                if (!space) fail(KPL_ERR_UNDEFINED, __LINE__);
                // The colours are un-blended pixel by pixel over the mask: a
                // mask of another size (which the format forbids with a
                // matte) leaves them as they are, and the page its image.
                shared_ptr<IImageFrame> maskFrame = soft->getImageFrame(f);
                if (values.size() != space->getNumComponents()) {
                    warn(stream, "its soft mask's /Matte has " + std::to_string(values.size()) +
                                     " values where its colour space has " +
                                     std::to_string(space->getNumComponents()) + "; the /Matte is ignored");
                } else if (!maskFrame || maskFrame->getWidth() != frame->getWidth() ||
                           maskFrame->getHeight() != frame->getHeight()) {
                    reportWarningMessage("TulnOrvo::CDomDvInstance::createImageXObjectBrush",
                                         "The soft mask's Matte is ignored: the mask is not the image's size");
                } else {
                    // matte stays null unless the value count and the mask size both fit, and a
                    // null matte keeps the remover filter out further down. The space is set
                    // before the components, which are values in it.
                    matte = createInstance<IDOMColor>(f);
                    if (!matte) fail(KPL_ERR_DOM_CREATE, __LINE__);
                    matte->setColorSpace(space, true);
                    for (uint32_t i = 0; i < values.size(); ++i) matte->setComponent(uint8_t(i), values[i]);
                }
            }
            // An image with both masks is painted through the soft one, so its extras replace
            // those collected for the stencil mask.
            maskExtras = collectImageDictionaryExtras(smaskDict);
        }
    }

    // Every brush: its image's natural size onto the unit square; extras,
    // optional content and alternates are attached afterwards.
    const DomDvMatrix identity;
    auto imageBrush = [&](const shared_ptr<IDOMImage>& painted, const shared_ptr<IPDFDictionary>& with) {
        shared_ptr<IDOMImageBrush> b = IDOMImageBrush::create(f, painted, natural, unit, identity, 1.0f, 0, {}, nullptr, nullptr);
        if (!b) fail(KPL_ERR_DOM_CREATE, __LINE__);
        b->setImageDictionary(with);
        return b;
    };
    // The viewbox is the mask's own natural size, which may differ from the image's: a mask of 100
    // by 100 still covers an image of 300 by 300, since each is mapped onto the same unit square.
    auto maskedBrush = [&](const shared_ptr<IDOMImage>& maskImage, const RectTmpl<double>& viewbox,
                           const shared_ptr<IDOMBrush>& paint, const shared_ptr<IPDFDictionary>& with) {
        shared_ptr<IDOMImageBrush> b =
            IDOMMaskedBrush::create(f, maskImage, paint, viewbox, unit, identity, 1.0f, {}, nullptr, nullptr);
        if (!b) fail(KPL_ERR_DOM_CREATE, __LINE__);
        b->setImageDictionary(with);
        return b;
    };
    shared_ptr<IDOMImageBrush> brush;
    if (imageMask) {
        // An image mask has no colours of its own: its samples are the mask and the current fill
        // is the paint. This is the one case that uses placement, to fit the fill to where the
        // unit square will lie.
        const shared_ptr<IDOMBrush>& fill = getFillBrush();
        if (!fill) fail(KPL_ERR_UNDEFINED, __LINE__);
        brush = maskedBrush(image, natural, transformBrush(fill, placement), extras);
    } else if (soft) {
        shared_ptr<IDOMImage> painted = image;
        // The un-blending works on the image under the mask and needs the same soft mask that the
        // brush then applies.
        if (matte) painted = IDOMFilteredImage::createWithFilter(f, painted, IDOMImageMatteRemoverFilter::create(f, matte, soft));
        brush = maskedBrush(soft, softNatural, imageBrush(painted, extras), maskExtras);
        // Tells the caller that the graphics state's mask has to go. A stencil mask leaves the
        // flag alone, so that mask then stays on the node.
        softMaskFlag = true;
    } else if (stencil) {
        brush = maskedBrush(stencil, stencilNatural, imageBrush(image, extras), maskExtras);
    } else {
        brush = imageBrush(image, extras);
    }
    if (!alternate) {
        // The renderer decides the image's own optional content per event, as it decides groups'.
        const VmValue oc = direct(m_ctx, dict, SN_OC);
        if (oc != VM_EMPTY) brush->setOptionalContentDetails(m_device->getOptionalContentDetails(oc));
        // An alternate gets none of this: createAlternateImages takes the /OC from the alternate's
        // own dictionary, and following /Alternates there would recurse.
        Handle alternates = acc.getDictEntry(dict, SN_Alternates);
        if (!alternates.empty()) brush->setAlternateImages(createAlternateImages(alternates.get()));
    }
    return brush;
}

// --- The device's side ----------------------------------------------------------------------------------

IPdfObjectAccessor& CDomDevice::getObjectAccessor() {
    VmContext* ctx = getContext();
    PdfContentState* cs = pdfCurrentState(ctx);
    const uint64_t file = cs ? cs->file : 0;
    if (!file) fail(KPL_ERR_UNDEFINED, __LINE__);
    // One accessor is kept per PDF file and reused until the content state names another. The
    // reference returned is good until then, so do not hold it across a change of file.
    if (m_accessor && m_accessorFile == file) return *m_accessor;
    // Dropped before the new one is made, so a failure below leaves no accessor of the old file
    // behind. m_accessorFile is set last, once the new one is ready.
    m_accessor.reset();
    shared_ptr<ISession> session;
    // The running job's session is preferred; the root object is asked when the job has none.
    if (OrvoPrivate* p = orvoPrivateOf(ctx)) session = shared_ptr<ISession>(p->session);
    if (!session) session = dynamicCast<ISession>(getRootObject());
    if (!session) fail(KPL_ERR_UNDEFINED, __LINE__);
    m_accessor = IPdfObjectAccessor::create(session, ctx, file, false);
    if (!m_accessor) fail(KPL_ERR_UNDEFINED, __LINE__);
    if (const OrvoDomPage* page = orvoDomPageOf(ctx); page && page->inputStream)
        m_accessor->setSourceStream(page->inputStream);
    m_accessorFile = file;
    return *m_accessor;
}

void CDomDevice::setObjectAccessor(const shared_ptr<IPdfObjectAccessor>& accessor) {
    if (!accessor) fail(KPL_ERR_UNDEFINED, __LINE__);
    m_accessor = accessor;
    m_accessorFile = 0;
}

bool CDomDevice::hasObjectAccessor() const {
    // Tests for the file that getObjectAccessor demands, but without an error, so that callers
    // such as createCalculatorFunction can go another way outside PDF content.
    const PdfContentState* cs = m_ctx ? pdfCurrentState(m_ctx) : nullptr;
    return cs && cs->file;
}

// --- The builder's side ------------------------------------------------------------------------------------

bool CDomDvInstance::passThroughXObject(const DomDvXObjectNotice* notice) {
    // The result tells whether the XObject is dealt with. False leaves it to the interpreter and
    // is returned before anything is built; true covers an image that was placed as well as a
    // damaged one that was left out.
    if (!notice) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_device || !m_ctx) fail(KPL_ERR_UNDEFINED, __LINE__);
    const VmValue xobject = notice->xobject;
    if (notice->kind != kDomDvDoNotice || !xobject || !pdfIsStream(xobject) ||
        !vmIsType(pdfStreamOf(xobject)->dict, VT_DICT))
        return false;
    // Only the reader's latest offer names a live XObject.
    const PdfContentState* cs = pdfCurrentState(m_ctx);
    if (!cs || cs->objNum != notice->context || cs->eventSeq != notice->sequence) return false;
    // Outside PDF content there is no file to read the image from.
    if (!m_device->hasObjectAccessor()) return false;
    IPdfObjectAccessor& acc = m_device->getObjectAccessor();
    const VmValue dict = pdfStreamOf(xobject)->dict;
    Handle subtype = acc.getDictEntry(dict, SN_Subtype);
    // Form XObjects, and streams without a /Subtype name, are not for this path and go back to the
    // interpreter.
    if (subtype.empty() || !vmIsName(subtype.get()) || vmLiteral(subtype.get()) != nameSystem(m_ctx, SN_Image))
        return false;

    // The unit square onto the image's place, image row 0 at the top.
    const DomDvMatrix m = getCurrentMatrix();
    // PDF's unit square has its origin at the bottom, the image's first row is at the top, so y is
    // flipped: y becomes 1 - y before the matrix. A matrix with xx 200, yy 100, dx 50, dy 300
    // gives yy -100 and dy 100 + 300 = 400, so (0, 0) lands at (50, 400) and (0, 1) at (50, 300).
    const DomDvMatrix placement(m.xx, m.xy, -m.yx, -m.yy, m.yx + m.dx, m.yy + m.dy);
    bool softMask = false;
    shared_ptr<IDOMImageBrush> brush;
    try {
        brush = createImageXObjectBrush(xobject, placement, softMask, false);
    } catch (const IKPLError& e) {
        // These errors are not about this image, so they are passed on instead of costing the page
        // one picture.
        if (isPanic(e) || e.getErrorCode() == KPL_ERR_JOB_ABORTED || e.getErrorCode() == KPL_ERR_OUT_OF_MEMORY) throw;
        // A damaged image is left out; the rest of the page is drawn.
        const VmPdfStream* st = pdfStreamOf(xobject);
        KPLSysString why;
        const KPLString given = e.getParameter(0);
        // The error's first parameter is preferred as the reason, and its general description is
        // used when that is empty.
        convertKPLStringToUTF8(given.empty() ? e.getDescription() : given, why);
        reportWarningMessage("TulnOrvo::CDomDvInstance::passThroughXObject",
                             ("Image " + std::to_string(st->objNum) + " " + std::to_string(st->gen) +
                              " R cannot be drawn (" + std::string(why.c_str()) + "); it is left out")
                                 .c_str());
        // True although nothing is drawn: false would hand the same damaged image to the
        // interpreter.
        return true;
    }
    const VmValue intent = direct(m_ctx, dict, SN_Intent);

    IKPLClassFactory* f = getFactory();
    const RectTmpl<double> unit(0, 0, 1, 1);
    // The geometry stays the bare unit square. placement goes to the node, so that path and brush
    // are mapped together.
    shared_ptr<IDOMPathGeometry> g = IDOMPathGeometry::createFromRect(f, unit, true, DomDvMatrix());
    shared_ptr<IDOMPathNode> node = IDOMPathNode::createFilled(f, g, brush, placement, nullptr, 1.0f, 1, 0);
    if (!node) fail(KPL_ERR_DOM_CREATE, __LINE__);
    // Has to run before the opacity mask is cleared: the other way round it could put the graphics
    // state's mask back over an image that brings its own.
    applyPathCompositing(node);
    // The image's own soft mask takes the place of the graphics state's.
    if (softMask) node->setOpacityMask(nullptr);
    applyPathOverprint(node);
    GsState* gs = gsCurrent(m_ctx);
    // The image's /Intent holds for this node alone. It stands in the graphics state while the
    // properties are applied and is taken out again on the normal path and on an exception; left
    // there, it would colour later objects too.
    if (gs && intent != VM_EMPTY && vmIsName(intent)) {
        const VmValue previous = gs->intent;
        gs->intent = intent;
        try {
            applyGraphicsStateProperties(node);
        } catch (...) {
            gs->intent = previous;
            throw;
        }
        gs->intent = previous;
    } else {
        applyGraphicsStateProperties(node);
    }
    node->setEdgeMode(1);

    // An image of the structure tree: a form carrying its element stands for it.
    shared_ptr<IDOMNode> placed = node;
    const VmValue key = direct(m_ctx, dict, SN_StructParent);
    const OrvoDomPage* page = orvoDomPageOf(m_ctx);
    auto* structure = page && page->structure ? dynamic_cast<IStructurePrivate*>(static_cast<IStructure*>(page->structure))
                                              : nullptr;
    // The key was looked up without following references, so an indirect /StructParent is no
    // integer here and the node is placed without a form, as with a negative one.
    if (structure && vmIsInt(key) && vmIntOf(key) >= 0) {
        const StructureElementVector elements = structure->getParentTreeEntry(vmIntOf(key));
        // Only an entry with exactly one element can stand for the image. With none or several the
        // node goes in bare.
        if (elements.size() == 1 && elements[0]) {
            shared_ptr<IDOMForm> form = IDOMForm::create(f, DomDvMatrix(), node->getBounds(true, true), nullptr);
            if (!form) fail(KPL_ERR_DOM_CREATE, __LINE__);
            form->setStructureReference(elements[0]->getReference());
            form->setProperty("StructParent", PValue(vmIntOf(key)));
            const VmPdfStream* st = pdfStreamOf(xobject);
            const PDFFarReferenceId id{page->sourceID, page->sourceID, st->objNum, st->gen};
            form->setProperty("ObjectRef", PValue(shared_ptr<IRCObject>(IPDFFarReference::create(id))));
            form->appendChild(node);
            // The form itself is not placed: an instance pointing at it takes the node's place in
            // the container.
            shared_ptr<IDOMFormInstance> instance = createInstance<IDOMFormInstance>(f);
            if (!instance) fail(KPL_ERR_DOM_CREATE, __LINE__);
            instance->setForm(form);
            placed = instance;
        }
    }
    // Appending is the last step, so an error in any step above leaves no half-made image in the
    // container.
    if (m_states.empty()) fail(KPL_ERR_UNDEFINED, __LINE__);
    currentContainer()->appendChild(placed);
    return true;
}

}  // namespace TulnOrvo
