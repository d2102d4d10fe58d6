// Image XObjects kept encoded: the PDF reader offers each XObject to the
// device before Do runs it; an image becomes a unit-square path node whose
// brush paints the image's still-encoded data (the filters the DOM knows stay
// on the data, only those in front of them are run), masked by its stencil
// mask or soft mask. The interpreter then does not decode it at all.
// Images made from one stream are shared by every later use on the job.
#include <cmath>
#include <cstring>
#include <string>

#include "domderivedimages.h"
#include "domdvdevice.h"
#include "domdvinstance.h"
#include "domdvoptionalcontent.h"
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
const char* const kPlace = "tuln\\domdv\\domdvpassthrough";

[[noreturn]] void fail(int code, int line) { domdvFail(code, kPlace, line); }
[[noreturn]] void failWith(int code, int line, const char* message) { domdvFailWith(code, kPlace, line, message); }
// What of an image's entries cannot be made into one: the text completes
// "Image 5 0 R cannot be drawn (...)".
[[noreturn]] void damaged(int line, const std::string& why) { domdvFailWith(KPL_ERR_GENERAL, kPlace, line, why.c_str()); }

using Handle = CTulnPtr<object>;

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
    return -1;
}

// The dictionary keys an image brush does not carry as extras.
bool isStandardImageKey(const char* key) {
    static const char* const keys[] = {"Type",   "Subtype",   "Width",     "Height",    "ColorSpace",
                                       "BitsPerComponent", "Intent", "ImageMask", "Mask", "Decode",
                                       "Interpolate", "Alternates", "SMask", "SMaskInData", "Name",
                                       "StructParent", "Matte", "OC", "Length", "Filter",
                                       "DecodeParms", "F", "FFilter", "FDecodeParms", "DL"};
    for (const char* k : keys)
        if (std::strcmp(k, key) == 0) return true;
    return false;
}

struct StreamImage {
    shared_ptr<IDOMImage> image;
    RectTmpl<double> natural;
};

// The work of one XObject on one builder.
class CImageXObject {
public:
    CImageXObject(CDomDvInstance& builder, CDomDevice& device)
        : m_builder(builder), m_device(device), m_acc(device.getObjectAccessor()), m_ctx(device.getContext()),
          m_f(device.getFactory()) {}

    shared_ptr<IDOMImageBrush> createBrush(VmValue stream, const DomDvMatrix& placement, bool& softMask,
                                           bool alternate);

private:
    VmValue dictOf(VmValue stream) {
        if (!stream || !pdfIsStream(stream)) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        const VmValue d = pdfStreamOf(stream)->dict;
        if (!vmIsType(d, VT_DICT)) fail(KPL_ERR_UNDEFINED, __LINE__);
        return d;
    }
    Handle entry(VmValue dict, int sysName) { return m_acc.getDictEntry(dict, sysName); }
    // Looked up in the dictionary itself, references left as they are.
    VmValue direct(VmValue dict, int sysName) { return dictGetSysName(m_ctx, vmDictOf(dict), sysName); }
    bool isTrue(VmValue v) { return v && v != VM_EMPTY && vmLiteral(v) == VM_TRUE; }
    // An integer entry with its default; error 2 when present and not an integer.
    int32_t intEntry(VmValue dict, int sysName, int32_t fallback) {
        Handle v = entry(dict, sysName);
        if (v.empty()) return fallback;
        if (!vmIsInt(v.get()))
            damaged(__LINE__, std::string("its /") + nameText(nameSystem(m_ctx, sysName)) + " is not a whole number");
        return vmIntOf(v.get());
    }
    CKPLVector<float> numbers(VmValue array) {
        CKPLVector<float> out;
        for (int32_t i = 0; i < vmObj(array)->length; ++i) {
            Handle e = m_acc.resolve(objArrayGet(vmArr(array), i));
            out.push_back(float(m_acc.getNumber(e.get())));
        }
        return out;
    }

    shared_ptr<IDOMColorSpace> imageSpace(VmValue stream, VmValue written, bool softMask);
    // A warning naming the image of the stream: "Image 5 0 R: " and why.
    void warn(VmValue stream, const std::string& why) {
        const VmPdfStream* st = pdfStreamOf(stream);
        reportWarningMessage("TulnOrvo::CImageXObject",
                             ("Image " + std::to_string(st->objNum) + " " + std::to_string(st->gen) + " R: " + why).c_str());
    }
    StreamImage fromStream(VmValue stream, bool stencil, bool softMask);
    StreamImage makeFromStream(VmValue stream, bool stencil, bool softMask, const shared_ptr<IDOMColorSpace>& space,
                               bool imageMask);
    void collectFilters(VmValue stream, IDOMPDFImage::DecodeParamsList& params, IDOMPDFImage::FilterList& kinds,
                        shared_ptr<IInputStream>& data, const shared_ptr<IDOMColorSpace>& space);
    Handle filterParameters(VmValue dict, uint32_t index);
    shared_ptr<IDOMPDFImage::IDecodeParams> parametersOf(int32_t kind, VmValue dict, uint32_t index,
                                                          const shared_ptr<IDOMColorSpace>& space);
    bool canUseJPEG(const shared_ptr<IInputStream>& data, const CKPLVector<float>& decode, bool colourKey,
                    const shared_ptr<IDOMColorSpace>& space, const IDOMPDFImage::DCTParams& dct);
    shared_ptr<IPDFDictionary> extrasOf(VmValue dict);
    CKPLVector<shared_ptr<IDOMPDFAlternateImage>> alternatesOf(VmValue value);

    CDomDvInstance& m_builder;
    CDomDevice& m_device;
    IPdfObjectAccessor& m_acc;
    VmContext* m_ctx;
    IKPLClassFactory* m_f;
};

// --- The image's colour space ------------------------------------------------------------------

shared_ptr<IDOMColorSpace> CImageXObject::imageSpace(VmValue stream, VmValue written, bool softMask) {
    Handle space = m_acc.resolve(written);
    if (space.empty()) damaged(__LINE__, "its /ColorSpace cannot be read");
    const VmValue s = space.get();
    // A soft mask's gray is the mask itself: the content's default spaces are not for it.
    if (softMask && vmIsName(s))
        if (shared_ptr<IDOMColorSpace> d = m_device.getDeviceColourSpace(vmLiteral(s))) return d;
    // As the reader gives it to the devices: resource names looked up,
    // lookups and tint transforms read, defaults applied, ICC profiles
    // registered once per stream, the calibrated spaces as written.
    PdfContentState* cs = pdfCurrentState(m_ctx);
    if (!cs) fail(KPL_ERR_UNDEFINED, __LINE__);
    const VmValue converted = pdfConvertColourSpaceTagged(m_ctx, cs, s);
    if (vmIsCode(converted)) failWith(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Unable to create color space from PDF color space");
    Handle held;
    held.setContext(m_ctx);
    held.assignRaw(converted);
    std::string why;
    if (pdfRepairIndexedSpace(m_ctx, converted, &why)) warn(stream, why);
    shared_ptr<IDOMColorSpace> r = m_device.getColourSpace(converted);
    if (!r) fail(KPL_ERR_UNDEFINED, __LINE__);
    return r;
}

// --- Filters ---------------------------------------------------------------------------------------

Handle CImageXObject::filterParameters(VmValue dict, uint32_t index) {
    Handle p = entry(dict, SN_DecodeParms);
    if (p.empty()) p = entry(dict, SN_DP);
    if (p.empty()) return {};
    const VmValue v = p.get();
    if (vmIsType(v, VT_DICT)) {
        if (index == 0) return p;
        failWith(KPL_ERR_GENERAL, __LINE__,
                 "Requested a filter parameter dictionary other than the first, and /DP does not point to an array");
    }
    if (!vmIsType(v, VT_ARRAY)) damaged(__LINE__, "its /DecodeParms is neither a dictionary nor an array");
    if (int64_t(index) >= vmObj(v)->length) return {};
    Handle e = m_acc.resolve(objArrayGet(vmArr(v), index));
    if (e.empty() || vmLiteral(e.get()) == VM_NULL) return {};
    if (vmIsType(e.get(), VT_STRING) && m_acc.getString(e.get()) == KPLSysString("null")) return {};
    if (!vmIsType(e.get(), VT_DICT)) damaged(__LINE__, "an element of its /DecodeParms is not a dictionary");
    return e;
}

shared_ptr<IDOMPDFImage::IDecodeParams> CImageXObject::parametersOf(int32_t kind, VmValue dict, uint32_t index,
                                                                     const shared_ptr<IDOMColorSpace>& space) {
    if (kind == eDITRunLength || kind == eDITJPX) return {};
    Handle p = filterParameters(dict, index);
    const VmValue d = p.get();
    auto integer = [&](int sysName, int32_t fallback) { return d ? intEntry(d, sysName, fallback) : fallback; };
    auto flag = [&](int sysName, bool fallback) {
        if (!d) return fallback;
        Handle v = entry(d, sysName);
        if (v.empty()) return fallback;
        return fallback ? vmLiteral(v.get()) != VM_FALSE : vmLiteral(v.get()) == VM_TRUE;
    };
    switch (kind) {
    case eDITFlate:
    case eDITLZW:
        return IDOMPDFImage::FlateLZWParams::create(integer(SN_Predictor, 1), integer(SN_Colors, 1),
                                                    integer(SN_BitsPerComponent, 8), integer(SN_Columns, 1),
                                                    integer(SN_EarlyChange, 1));
    case eDITDCT: {
        if (!space) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        return IDOMPDFImage::DCTParams::create(integer(SN_ColorTransform, space->getNumComponents() == 3 ? 1 : 0));
    }
    case eDITCCITTFax:
        return IDOMPDFImage::CCITTFaxParams::create(integer(SN_K, 0), flag(SN_EndOfLine, false),
                                                    flag(SN_EncodedByteAlign, false), integer(SN_Columns, 1728),
                                                    integer(SN_Rows, 0), flag(SN_EndOfBlock, true),
                                                    flag(SN_BlackIs1, false));
    case eDITJBIG2: {
        shared_ptr<IInputStream> globals;
        if (d) {
            Handle g = entry(d, SN_JBIG2Globals);
            if (!g.empty()) {
                if (!pdfIsStream(g.get())) damaged(__LINE__, "its /JBIG2Globals is not a stream");
                globals = m_acc.getStreamData(g.get(), 0);
            }
        }
        return IDOMPDFImage::JBIG2Params::create(globals);
    }
    default: return {};
    }
}

void CImageXObject::collectFilters(VmValue stream, IDOMPDFImage::DecodeParamsList& params,
                                   IDOMPDFImage::FilterList& kinds, shared_ptr<IInputStream>& data,
                                   const shared_ptr<IDOMColorSpace>& space) {
    const VmValue dict = dictOf(stream);
    CKPLVector<uint64_t, 1> names = m_acc.getStreamFilters(stream);
    // The tail of filters the DOM knows stays on the data.
    uint32_t first = uint32_t(names.size());
    while (first > 0 && passedKind(m_ctx, names[first - 1]) >= 0) --first;
    for (uint32_t i = first; i < names.size(); ++i) {
        const int32_t kind = passedKind(m_ctx, names[i]);
        kinds.push_back(kind);
        params.push_back(parametersOf(kind, dict, i, space));
    }
    int32_t stop = 0;
    if (kinds.empty()) {
        kinds.push_back(eDITNone);
        params.push_back({});
    } else {
        stop = nameSystemIndex(m_ctx, vmLiteral(names[first]));
    }
    // The data of a damaged stage the reader runs end where it failed: what
    // decoded before goes on to the DOM's own filters.
    std::string fault;
    data = m_acc.getStreamDataUpToFault(stream, stop, fault);
    if (!data) fail(KPL_ERR_IO, __LINE__);
    if (!fault.empty())
        warn(stream, (fault == "the data" ? std::string("its data cannot all be read")
                                          : "its data fail in their " + fault + " filter") +
                         "; what decodes before the fault is painted");
}

bool CImageXObject::canUseJPEG(const shared_ptr<IInputStream>& data, const CKPLVector<float>& decode, bool colourKey,
                               const shared_ptr<IDOMColorSpace>& space, const IDOMPDFImage::DCTParams& dct) {
    if (!data || !space) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const uint32_t n = space->getNumComponents();
    if (n == 4 || colourKey) return false;
    for (uint32_t i = 0; i + 1 < decode.size(); i += 2)
        if (decode[i] != 0.0f || decode[i + 1] != 1.0f) return false;
    if (dct.colorTransform != (n == 3 ? 1 : 0)) return false;
    try {
        shared_ptr<IInputStream> copy = IInputStream::cloneStream(data, m_f);
        shared_ptr<IDOMJPEGImage> jpeg = IDOMJPEGImage::createDefault(m_f, copy);
        shared_ptr<IImageFrame> frame = jpeg ? jpeg->getImageFrame(m_f) : nullptr;
        shared_ptr<IDOMColorSpace> own = frame ? frame->getColorSpace() : nullptr;
        return own && own->equals(space, false);
    } catch (const IKPLError& e) {
        if (isPanic(e) || e.getErrorCode() == KPL_ERR_JOB_ABORTED) throw;
        return false;
    }
}

// --- One stream as a DOM image ---------------------------------------------------------------------------

StreamImage CImageXObject::fromStream(VmValue stream, bool stencil, bool softMask) {
    if (!stream) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const VmValue dict = dictOf(stream);
    const bool imageMask = isTrue(entry(dict, SN_ImageMask).get());
    shared_ptr<IDOMColorSpace> space;
    if (imageMask) {
        space = m_device.getDeviceGray();
    } else {
        Handle cs = entry(dict, SN_ColorSpace);
        if (!cs.empty()) space = imageSpace(stream, cs.get(), softMask);
    }
    // The same stream under the same space gives the same image.
    const VmPdfStream* st = pdfStreamOf(stream);
    CDomDevice::XObjectImageKey key{uint32_t(st->objNum), uint32_t(st->gen), uint32_t(stencil) | uint32_t(softMask) << 1,
                                    space.get()};
    const bool cacheable = st->objNum > 0;
    if (cacheable)
        if (const CDomDevice::XObjectImage* known = m_device.findXObjectImage(key)) return {known->image, known->natural};
    StreamImage made = makeFromStream(stream, stencil, softMask, space, imageMask);
    if (cacheable) m_device.addXObjectImage(key, {made.image, made.natural});
    return made;
}

StreamImage CImageXObject::makeFromStream(VmValue stream, bool stencil, bool softMask,
                                          const shared_ptr<IDOMColorSpace>& space, bool imageMask) {
    const VmValue dict = dictOf(stream);
    IDOMPDFImage::DecodeParamsList params;
    IDOMPDFImage::FilterList kinds;
    shared_ptr<IInputStream> data;
    collectFilters(stream, params, kinds, data, space);
    bool jpx = false, dct = false;
    for (int32_t k : kinds) {
        jpx = jpx || k == eDITJPX;
        dct = dct || k == eDITDCT;
    }
    if (!space && !jpx) damaged(__LINE__, "it has no /ColorSpace");

    // Decode array. A JPX image's applies too (without /ColorSpace, to the
    // space its data give, when it has as many pairs); one of another length
    // is ignored there.
    CKPLVector<float> decode;
    {
        Handle d = entry(dict, SN_Decode);
        if (!d.empty()) {
            if (!vmIsType(d.get(), VT_ARRAY)) damaged(__LINE__, "its /Decode is not an array");
            decode = numbers(d.get());
            // A JPX soft mask without a space has nothing to check its Decode against: it is ignored.
            if (!space) {
                if (softMask || !jpx) decode.clear();
            } else if (decode.size() != 2 * size_t(space->getNumComponents())) {
                if (!jpx)
                    damaged(__LINE__, "its /Decode has " + std::to_string(decode.size()) + " values where its colour space needs " +
                                          std::to_string(2 * space->getNumComponents()));
                decode.clear();
            }
        }
    }
    auto indexedTopIsZero = [&]() {
        float lo = 0, hi = 0;
        if (!space->getComponentRange(0, lo, hi)) fail(KPL_ERR_UNDEFINED, __LINE__);
        return hi == 0.0f;
    };
    if (!decode.empty() && space && space->getColorSpaceType() == eDOMColorSpaceIndexed && indexedTopIsZero())
        decode.clear();

    // A stencil's samples mark where nothing is painted in the DOM's terms: inverted.
    bool invert = false;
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
                if (!space->getComponentRange(uint8_t(k), lo, hi)) lo = 0, hi = 1;
                decode.push_back(hi);
                decode.push_back(lo);
            }
        }
    }

    // Colour-key mask.
    CKPLVector<uint16_t> key;
    if (space) {
        Handle m = entry(dict, SN_Mask);
        if (!m.empty() && vmIsType(m.get(), VT_ARRAY)) {
            const CKPLVector<float> values = numbers(m.get());
            const size_t n = space->getNumComponents();
            if (values.size() != n && values.size() != 2 * n)
                damaged(__LINE__, "its colour-key /Mask has " + std::to_string(values.size()) +
                                      " values where its colour space needs " + std::to_string(n) + " or " +
                                      std::to_string(2 * n));
            for (float v : values) {
                const double t = std::trunc(double(v));
                const uint16_t k = uint16_t(t < 0 ? 0 : t > 65535 ? 65535 : t);
                key.push_back(k);
                if (values.size() == n) key.push_back(k);
            }
        }
    }

    Handle bpcValue = entry(dict, SN_BitsPerComponent);
    uint8_t bpc = 0;
    if (!bpcValue.empty() && vmIsInt(bpcValue.get())) bpc = uint8_t(vmIntOf(bpcValue.get()));
    else if (imageMask || jpx) bpc = 1;
    else damaged(__LINE__, "it has no whole /BitsPerComponent");
    if (jpx) bpc = 0;
    const int32_t width = intEntry(dict, SN_Width, -1), height = intEntry(dict, SN_Height, -1);
    if (width <= 0 || height <= 0) damaged(__LINE__, "its /Width or /Height is not above 0");
    const int32_t smaskInData = intEntry(dict, SN_SMaskInData, 0);
    if (smaskInData < 0 || smaskInData > 2)
        damaged(__LINE__, "its /SMaskInData is " + std::to_string(smaskInData) + " (0, 1 or 2 is meant)");

    shared_ptr<IDOMImage> image;
    if (dct && kinds.size() == 1) {
        auto* dctParams = dynamic_cast<IDOMPDFImage::DCTParams*>(params[0].get());
        if (dctParams && canUseJPEG(data, decode, !key.empty(), space, *dctParams))
            image = IDOMJPEGImage::createDefault(m_f, data);
    }
    if (!image) {
        const OrvoDomPage* page = orvoDomPageOf(m_ctx);
        image = IDOMPDFImage::create(m_f, data, kinds, params, space, uint32_t(width), uint32_t(height), bpc, decode,
                                     key, smaskInData, false,
                                     page ? reinterpret_cast<const void*>(uintptr_t(page->sourceID)) : nullptr);
    }
    if (!image) fail(KPL_ERR_DOM_CREATE, __LINE__);
    shared_ptr<IImageFrame> frame = image->getImageFrame(m_f);
    if (!frame) fail(KPL_ERR_DOM_CREATE, __LINE__);
    const double xres = frame->getXResolution() > 0 ? frame->getXResolution() : 96.0;
    const double yres = frame->getYResolution() > 0 ? frame->getYResolution() : 96.0;
    StreamImage out;
    out.natural = RectTmpl<double>(0, 0, width / xres * 96.0, height / yres * 96.0);
    if (invert) image = IDOMFilteredImage::createWithFilter(m_f, image, IDOMImageInverterFilter::create(m_f));
    if (!image) fail(KPL_ERR_DOM_CREATE, __LINE__);
    const VmPdfStream* st = pdfStreamOf(stream);
    if (shared_ptr<IDOMImageProperties> props = image->getImageProperties()) {
        props->setInt(kplStr(u"XObjectNum"), st->objNum);
        props->setInt(kplStr(u"XObjectGen"), st->gen);
    }
    out.image = image;
    return out;
}

// --- Extras and alternates ---------------------------------------------------------------------------------

shared_ptr<IPDFDictionary> CImageXObject::extrasOf(VmValue dict) {
    if (!vmIsType(dict, VT_DICT)) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const OrvoDomPage* page = orvoDomPageOf(m_ctx);
    const uint64_t store = page ? page->sourceID : 0;
    shared_ptr<IPDFDictionary> out;
    VmDictStorage* st = vmDictOf(dict)->storage;
    for (uint32_t i = 0; st && i < st->capacity; ++i) {
        const VmValue k = st->keys[i];
        if (!vmIsName(k) || isStandardImageKey(nameText(k))) continue;
        if (!out) out = IPDFDictionary::create(m_f, 4);
        const VmValue value = st->values[i];
        shared_ptr<IPDFObject> converted;
        if (std::strcmp(nameText(k), "Metadata") == 0) {
            Handle m = m_acc.resolve(value);
            if (!m.empty() && pdfIsStream(m.get())) {
                converted = m_acc.readObject(m.get(), store, false, false);
                if (auto* s = dynamic_cast<IPDFDictionary*>(converted.get())) {
                    s->put("Type", IPDFName::create(m_f, "Metadata"));
                    s->put("Subtype", IPDFName::create(m_f, "XML"));
                }
            }
        } else {
            converted = m_acc.readObject(value, store, false, false);
        }
        if (converted) out->put(std::string_view(nameText(k)), converted);
        st = vmDictOf(dict)->storage;  // the reader may resolve in place
    }
    return out;
}

CKPLVector<shared_ptr<IDOMPDFAlternateImage>> CImageXObject::alternatesOf(VmValue value) {
    CKPLVector<shared_ptr<IDOMPDFAlternateImage>> out;
    if (!vmIsType(value, VT_ARRAY)) return out;
    for (int32_t i = 0; i < vmObj(value)->length; ++i) {
        Handle e = m_acc.resolve(objArrayGet(vmArr(value), i));
        if (!vmIsType(e.get(), VT_DICT)) continue;
        Handle image = m_acc.getDictEntryByKey(e.get(), "Image");
        if (image.empty() || !pdfIsStream(image.get())) continue;
        try {
            bool ignored = false;
            shared_ptr<IDOMImageBrush> b = createBrush(image.get(), DomDvMatrix(), ignored, true);
            const bool printing = isTrue(m_acc.getDictEntryByKey(e.get(), "DefaultForPrinting").get());
            // The alternate's own optional content decides it per event.
            const VmValue oc = dictGetSysName(m_ctx, vmDictOf(e.get()), SN_OC);
            out.push_back(IDOMPDFAlternateImage::create(
                m_f, b, printing, oc == VM_EMPTY ? nullptr : domdvOptionalContentMembership(m_ctx, oc, m_device)));
        } catch (const IKPLError& err) {
            if (isPanic(err) || err.getErrorCode() == KPL_ERR_JOB_ABORTED) throw;
        }
    }
    return out;
}

// --- The brush of an image XObject -----------------------------------------------------------------------

shared_ptr<IDOMImageBrush> CImageXObject::createBrush(VmValue stream, const DomDvMatrix& placement, bool& softMaskFlag,
                                                      bool alternate) {
    if (!stream) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const VmValue dict = dictOf(stream);
    const bool imageMask = isTrue(direct(dict, SN_ImageMask));
    const RectTmpl<double> unit(0, 0, 1, 1);
    StreamImage image = fromStream(stream, imageMask, false);
    shared_ptr<IPDFDictionary> extras = extrasOf(dict);

    StreamImage stencil;
    shared_ptr<IPDFDictionary> stencilExtras;
    Handle mask = entry(dict, SN_Mask);
    if (!mask.empty() && pdfIsStream(mask.get())) {
        if (imageMask) damaged(__LINE__, "it is an image mask and has a /Mask");
        stencil = fromStream(mask.get(), true, false);
        stencilExtras = extrasOf(dictOf(mask.get()));
    }

    StreamImage soft;
    shared_ptr<IPDFDictionary> softExtras;
    shared_ptr<IDOMColor> matte;
    auto* pdfImage = dynamic_cast<IDOMPDFImage*>(image.image.get());
    if (!pdfImage || pdfImage->getSMaskInData() == 0) {
        Handle smask = entry(dict, SN_SMask);
        if (!smask.empty() && pdfIsStream(smask.get())) {
            if (imageMask) damaged(__LINE__, "it is an image mask and has a /SMask");
            soft = fromStream(smask.get(), false, true);
            if (!soft.image) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
            const VmValue smaskDict = dictOf(smask.get());
            Handle m = entry(smaskDict, SN_Matte);
            if (!m.empty()) {
                if (!vmIsType(m.get(), VT_ARRAY)) damaged(__LINE__, "its soft mask's /Matte is not an array");
                const CKPLVector<float> values = numbers(m.get());
                shared_ptr<IImageFrame> frame = image.image->getImageFrame(m_f);
                shared_ptr<IDOMColorSpace> space = frame ? frame->getColorSpace() : nullptr;
                if (!space) fail(KPL_ERR_UNDEFINED, __LINE__);
                shared_ptr<IImageFrame> maskFrame = soft.image->getImageFrame(m_f);
                // The colours are un-blended pixel by pixel over the mask: a
                // mask of another size (which the format forbids with a
                // matte) leaves them as they are, and the page its image.
                const bool sameSize = maskFrame && maskFrame->getWidth() == frame->getWidth() &&
                                      maskFrame->getHeight() == frame->getHeight();
                if (values.size() != space->getNumComponents()) {
                    // The colours cannot be un-blended: they paint as they are, under the mask.
                    warn(stream, "its soft mask's /Matte has " + std::to_string(values.size()) +
                                     " values where its colour space has " +
                                     std::to_string(space->getNumComponents()) + "; the /Matte is ignored");
                } else if (!sameSize) {
                    reportWarningMessage("TulnOrvo::CImageXObject::createBrush",
                                         "The soft mask's Matte is ignored: the mask is not the image's size");
                } else {
                    matte = createInstance<IDOMColor>(m_f);
                    if (!matte) fail(KPL_ERR_DOM_CREATE, __LINE__);
                    matte->setColorSpace(space, true);
                    for (uint32_t i = 0; i < values.size(); ++i) matte->setComponent(uint8_t(i), values[i]);
                }
            }
            softExtras = extrasOf(smaskDict);
        }
    }

    shared_ptr<IDOMImageBrush> brush;
    const DomDvMatrix identity;
    if (imageMask) {
        const shared_ptr<IDOMBrush>& fill = m_builder.getFillBrush();
        if (!fill) fail(KPL_ERR_UNDEFINED, __LINE__);
        brush = IDOMMaskedBrush::create(m_f, image.image, m_builder.transformBrush(fill, placement), image.natural, unit,
                                        identity, 1.0f, {}, nullptr, extras);
    } else if (soft.image) {
        shared_ptr<IDOMImage> painted = image.image;
        if (matte) painted = IDOMFilteredImage::createWithFilter(m_f, painted, IDOMImageMatteRemoverFilter::create(m_f, matte, soft.image));
        shared_ptr<IDOMImageBrush> paint =
            IDOMImageBrush::create(m_f, painted, image.natural, unit, identity, 1.0f, 0, {}, nullptr, extras);
        brush = IDOMMaskedBrush::create(m_f, soft.image, paint, soft.natural, unit, identity, 1.0f, {}, nullptr,
                                        softExtras);
        softMaskFlag = true;
    } else if (stencil.image) {
        shared_ptr<IDOMImageBrush> paint =
            IDOMImageBrush::create(m_f, image.image, image.natural, unit, identity, 1.0f, 0, {}, nullptr, extras);
        brush = IDOMMaskedBrush::create(m_f, stencil.image, paint, stencil.natural, unit, identity, 1.0f, {}, nullptr,
                                        stencilExtras);
    } else {
        brush = IDOMImageBrush::create(m_f, image.image, image.natural, unit, identity, 1.0f, 0, {}, nullptr, extras);
    }
    if (!brush) fail(KPL_ERR_DOM_CREATE, __LINE__);
    if (!alternate) {
        // The renderer decides the image's own optional content per event, as it decides groups'.
        const VmValue oc = direct(dict, SN_OC);
        if (oc != VM_EMPTY) brush->setOptionalContentDetails(domdvOptionalContentMembership(m_ctx, oc, m_device));
        Handle alternates = entry(dict, SN_Alternates);
        if (!alternates.empty()) {
            CKPLVector<shared_ptr<IDOMPDFAlternateImage>> list = alternatesOf(alternates.get());
            if (!list.empty()) brush->setAlternates(list);
        }
    }
    return brush;
}

}  // namespace

// --- The device's side ----------------------------------------------------------------------------------

IPdfObjectAccessor& CDomDevice::getObjectAccessor() {
    VmContext* ctx = getContext();
    PdfContentState* cs = pdfCurrentState(ctx);
    const uint64_t file = cs ? cs->file : 0;
    if (!file) fail(KPL_ERR_UNDEFINED, __LINE__);
    if (m_accessor && m_accessorFile == file) return *m_accessor;
    // Another file: nothing made for the last one applies.
    m_xobjectImages.clear();
    m_accessor.reset();
    shared_ptr<ISession> session;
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
    m_xobjectImages.clear();
    m_accessor = accessor;
    m_accessorFile = 0;
}

bool CDomDevice::hasObjectAccessor() const {
    const PdfContentState* cs = m_ctx ? pdfCurrentState(m_ctx) : nullptr;
    return cs && cs->file;
}

const CDomDevice::XObjectImage* CDomDevice::findXObjectImage(const XObjectImageKey& key) const {
    auto it = m_xobjectImages.find(key);
    return it == m_xobjectImages.end() ? nullptr : &it->second;
}

void CDomDevice::addXObjectImage(const XObjectImageKey& key, const XObjectImage& image) {
    m_xobjectImages[key] = image;
}

// --- The builder's side ------------------------------------------------------------------------------------

bool CDomDvInstance::passThroughEvent(int32_t context, int32_t sequence, VmValue xobject) {
    if (!m_ctx) fail(KPL_ERR_UNDEFINED, __LINE__);
    const PdfContentState* cs = pdfCurrentState(m_ctx);
    if (!cs || cs->objNum != context || cs->eventSeq != sequence) return false;
    return passThroughXObject(xobject);
}

bool CDomDvInstance::passThroughXObject(VmValue xobject) {
    if (!m_device || !m_ctx) fail(KPL_ERR_UNDEFINED, __LINE__);
    if (!xobject || !pdfIsStream(xobject) || !vmIsType(pdfStreamOf(xobject)->dict, VT_DICT)) return false;
    // What paints nothing here is left to the interpreter, which paints nothing either.
    if (m_paintSuppressed || !m_device->hasObjectAccessor()) return false;
    IPdfObjectAccessor& acc = m_device->getObjectAccessor();
    const VmValue dict = pdfStreamOf(xobject)->dict;
    Handle subtype = acc.getDictEntry(dict, SN_Subtype);
    if (subtype.empty() || !vmIsName(subtype.get()) || vmLiteral(subtype.get()) != nameSystem(m_ctx, SN_Image))
        return false;

    // The unit square onto the image's place, image row 0 at the top.
    const DomDvMatrix m = getCurrentMatrix();
    const DomDvMatrix placement(m.xx, m.xy, -m.yx, -m.yy, m.yx + m.dx, m.yy + m.dy);
    CImageXObject maker(*this, *m_device);
    bool softMask = false;
    shared_ptr<IDOMImageBrush> brush;
    try {
        brush = maker.createBrush(xobject, placement, softMask, false);
    } catch (const IKPLError& e) {
        if (isPanic(e) || e.getErrorCode() == KPL_ERR_JOB_ABORTED || e.getErrorCode() == KPL_ERR_OUT_OF_MEMORY) throw;
        // A damaged image is left out; the rest of the page is drawn.
        const VmPdfStream* st = pdfStreamOf(xobject);
        KPLSysString why;
        const KPLString given = e.getErrorCode() == KPL_ERR_GENERAL ? e.getParameter(0) : KPLString();
        convertKPLStringToUTF8(given.empty() ? e.getDescription() : given, why);
        reportWarningMessage("TulnOrvo::CDomDvInstance::passThroughXObject",
                             ("Image " + std::to_string(st->objNum) + " " + std::to_string(st->gen) +
                              " R cannot be drawn (" + std::string(why.c_str()) + "); it is left out")
                                 .c_str());
        return true;
    }
    const VmValue intent = dictGetSysName(m_ctx, vmDictOf(dict), SN_Intent);

    IKPLClassFactory* f = getFactory();
    const RectTmpl<double> unit(0, 0, 1, 1);
    shared_ptr<IDOMPathGeometry> g = IDOMPathGeometry::createFromRect(f, unit, true, DomDvMatrix());
    shared_ptr<IDOMPathNode> node = IDOMPathNode::createFilled(f, g, brush, placement, nullptr, 1.0f, 1, 0);
    if (!node) fail(KPL_ERR_DOM_CREATE, __LINE__);
    applyPathCompositing(node);
    // The image's own soft mask takes the place of the graphics state's.
    if (softMask) node->setOpacityMask(nullptr);
    applyPathOverprint(node);
    GsState* gs = gsCurrent(m_ctx);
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
    if (m_states.empty()) fail(KPL_ERR_UNDEFINED, __LINE__);
    currentContainer()->appendChild(node);
    return true;
}

}  // namespace TulnOrvo
