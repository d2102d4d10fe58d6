// The DOM-to-interpreter adapter: the per-job adapter state, the staged-step
// convention, the job-record queries, SDK-error conversion and the value
// operations every painter shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vmcontext.h"

struct DeviceNode;

namespace TulnOrvo {
class IPDFObject;
class IPDFArray;
}  // namespace TulnOrvo

namespace KPL {

class IKPLClassFactory;
class IKPLError;
class IKPLObject;
class IDOMNode;
class IDOMColorSpace;
class IRCObject;
class IDomTempFiles;

// Roads and output-profile bits of the paint flags.
enum : uint32_t {
    DOM_PAINT_PDFOUT = 0x1,
    DOM_PAINT_PDFX = 0x2,
    DOM_PAINT_PDFA = 0x4,
    DOM_PAINT_PSOUT = 0x800,
    DOM_PAINT_RENDER = 0x1000,
};

// The transparency parameters of a mark; also the block of control 0x14001.
struct DomTransparencyState {
    uint8_t alphaIsShape;
    uint8_t textKnockout;
    uint8_t flags;  // 0x1 fill alpha, 0x2 stroke alpha, 0x4 non-separable, 0x8 forced, 0x10 soft mask
    uint8_t reserved;
    int32_t blendMode;  // the interpreter's numbering
    float fillAlpha;
    float strokeAlpha;
    int32_t softMask;  // 0 none, else from domNewSoftMaskId
};
static_assert(sizeof(DomTransparencyState) == 20);

struct DomImageResourceMap;
struct DomResourcedForms;
struct DomFormRegistry;
struct DomComplexCounts;
struct DomImageUses;

// One per DOM-painting job, zero-filled, reached through the SDK job record.
struct DomAdapterState {
    DomTransparencyState wanted;
    DomTransparencyState sent;
    void* saveTokens;
    int32_t saveTokenSerial;
    int32_t groupDepth;
    int32_t softMaskActive;
    int32_t softMaskSerial;
    uint32_t paintFlags;
    int32_t renderingIntent;         // system-name index
    int32_t blackPointCompensation;  // system-name index
    uint8_t allowRestrictedFonts;
    uint8_t objectOption;
    uint8_t clipOption;
    uint8_t fontSetOption;
    DomImageResourceMap* imageResources;
    // The page frame's fields and those of the painters built on it.
    uint8_t transparencyOnPage;
    uint8_t knockoutInEffect;
    uint8_t rgbProcessSpace;
    uint8_t grayProcessSpace;
    uint8_t processSpaceSwitch;
    uint8_t preserveBlackInText;
    uint8_t preserveBlackInGraphics;
    uint8_t grossClipImages;
    void* optionalContent;       // TulnOrvo::IOptionalContent, not owned
    int32_t optionalContentEvent;  // 0 none, 1 view, 2 print, 3 export
    IDOMColorSpace* currentGroupSpace;  // not owned
    IDOMColorSpace* defaultGroupSpace;  // not owned
    IDOMColorSpace* processSpace;       // not owned
    uint64_t discardThreshold;
    uint64_t pageCounter;
    uint64_t discardPasses;
    uint32_t passThroughImages;
    uint64_t realSaves;  // save tokens that took a real interpreter save
    // The render road's spot colorant names whose process-name clashes get a
    // suffix (UTF-8, not owned: the bridge keeps them for the job).
    const char* const* spotRenames;
    uint32_t spotRenameCount;
    // The forms of resourced paths by their look, kept for the job.
    DomResourcedForms* resourcedForms;
    // The PDF output's captured forms, kept for the job.
    DomFormRegistry* formRegistry;
    // The PDF output's transparency-group forms begun and still open, innermost last.
    void* openGroupForms;
    // The PDF/A output's complex-node counts of the page being painted.
    DomComplexCounts* complexCounts;
    void* fontFiles;  // the job's temporary font files, removed with the state
    uint8_t unicodeRequired;  // PDF output: text must carry Unicode
    // PDF output: 8-bit frames with a mask channel are opened dilated, so that
    // resampling does not pull masked-out colour into the edge.
    uint8_t dilateMaskedImages;
    void* unicodeCIDMap;      // TulnOrvo::CUnicodeCIDMap, made and freed with the state
    VmValue currentCMapName;  // the CMap the loader is running
    // Render road: the pattern display-list limit the tiling steps set (0 none).
    int32_t patternDLLimit;
    // PostScript output: the image-use table, the image data entries
    // (DomImageDataEntries), the bytes of data they hold and the budget.
    DomImageUses* imageUses;
    void* imageDataEntries;
    uint64_t imageDataTotal;
    uint64_t imageDataBudget;
    void* type3Handles;       // the Type 3 fonts whose programs the job ran, by handle
    // PDF output: the instance's "%temp%" file system the passthrough images
    // bind their streams in (set by the bridge, owned by the state), or none.
    IDomTempFiles* tempFiles;
    // PDF output: the two switches the "dist" device reads when it opens
    // (bit 0 of the first: every mark reaches the distiller; the second: SDK numbering).
    uint8_t distSwitchA;
    uint8_t distSwitchB;
    // PDF output: the job's SDK storage (a KPL::CPDFMetadataStorage the
    // bridge holds for the job) and the distiller glue's record (owned by the
    // glue, released at the end of the job's document).
    IKPLObject* sdkStorage;
    void* distGlue;
};

// Makes the job's adapter state for a road (its paint flags) and hangs it on
// the SDK job record. 26 without a job record, 226 when it cannot be made;
// an existing state is replaced.
int domMakeAdapterState(VmContext* ctx, uint32_t paintFlags);
// The stale-font discard threshold of a "Q_STALE_FONT_DISCARD_THRESH" value:
// its decimal value, 100 when it is unset, empty, negative or not a number.
uint64_t domStaleFontDiscardThreshold(const char* text);
// The render road's pattern display-list limit of an
// "ORVO_RENDER_PATTERN_DL_LIMIT_BYTES" value: a decimal from 1 to 2^31 - 1,
// else 0 (no limit of its own).
int32_t domPatternDLLimit(const char* text);
// Frees the job's adapter state (nothing when there is none).
void domFreeAdapterState(VmContext* ctx);
// The job's adapter state, or null.
DomAdapterState* domAdapterStateOf(VmContext* ctx);
// Drops the forms of resourced paths (the state's end); how many there are.
void domFreeResourcedForms(DomAdapterState* s);
void domFreeFormRegistry(DomAdapterState* s);
// The PDF output's transparency-group forms begun and not ended (after a
// failure), given up.
void domDropOpenGroupForms(VmContext* ctx, DomAdapterState* s);
void domForgetComplexCounts(DomAdapterState* s);
// Empties the image resource map.
void domForgetImageResources(DomAdapterState* s);
size_t domResourcedFormCount(VmContext* ctx);
// Drops the Type 3 fonts whose handles the job was given (the state's end).
void domForgetType3Handles(DomAdapterState* s);

// --- Job-record queries -------------------------------------------------------------------
bool domAdapterActive(VmContext* ctx);
// The paint context's two distiller switches (0 without adapter state); 18
// without a job record.
int domPaintSwitchA(VmContext* ctx, uint32_t* out);
int domPaintSwitchB(VmContext* ctx, uint32_t* out);
int domJobGetPaintFlags(VmContext* ctx, uint32_t* out);
int domJobGetRenderingIntent(VmContext* ctx);
int domJobGetAllowRestrictedFonts(VmContext* ctx, uint8_t* out);
int domJobGetObjectOption(VmContext* ctx, uint8_t* out);
int domJobGetFontSetOption(VmContext* ctx, uint8_t* out);
int domJobGetClipOption(VmContext* ctx, uint8_t* out);
int domJobSetMessage(VmContext* ctx, const char* text);
IKPLClassFactory* domJobGetClassFactory(VmContext* ctx);
int32_t domNewSoftMaskId(VmContext* ctx);
int64_t domJobFindImageResourceId(VmContext* ctx, uint64_t hash);
bool domJobSetImageResourceId(VmContext* ctx, uint64_t hash, int64_t number);

// --- Staged steps ---------------------------------------------------------------------------
// Pushes a step frame named "OrvoDOMPage" with a zero-filled record of the
// given size; the record, or null with *error set.
void* domPushStep(VmContext* ctx, VmStepProc step, VmControlProc cleanup, size_t recordSize, int* error);
// A broken step met a stage it never stores: reports and ends the process.
[[noreturn]] void domUnknownStage(const char* function, int line, const char* text = "Unknown stage!?!\n");
// Converts a caught SDK error: a panic (code 1) is rethrown, any other error's
// text goes to message output and the answer is `code`.
int domConvertSdkError(VmContext* ctx, const IKPLError& error, int code);
// Runs body (returning a result code) and converts the SDK errors it raises.
template <typename F>
int domGuard(VmContext* ctx, int code, F&& body);

// --- Value operations -------------------------------------------------------------------------
int domPushReal(VmContext* ctx, double x);
int domPushReals(VmContext* ctx, const float* values, int count);
// xx, xy, yx, yy, dx, dy.
int domPushMatrix(VmContext* ctx, const double matrix[6]);
// Local-VM arrays (not pushed); VM_NULL with a warning when they cannot be made.
VmValue domMakeIntArray(VmContext* ctx, int count, const int32_t* values);
VmValue domMakeRealArray(VmContext* ctx, int count, const float* values);

// An SDK PostScript value (integer, real, string or array) onto the stack.
int domPushPSObject(VmContext* ctx, const TulnOrvo::IPDFObject* object);
// A local-VM array of a PostScript array; elements of other kinds become 0.
// VM_NULL when it cannot be made.
VmValue domAllocPSArray(VmContext* ctx, const TulnOrvo::IPDFArray& array);

// The interpreter's blend-mode number of a DOM blend mode.
int domConvertBlendMode(int domBlendMode);

// --- Graphics-state tracking (cheap save tokens, the transparency state) ------------------
void domInitTransparencyRecord(DomTransparencyState* record);
int domGSave(VmContext* ctx, int32_t* token);
int domGSaveRequired(VmContext* ctx);
// 0, or 2 when a restore step was pushed.
int domGRestore(VmContext* ctx, int32_t token);
int domSendTransparencyState(VmContext* ctx, bool force, bool noSave);
int domResetTransparencyState(VmContext* ctx, bool force);
int domSetOverprint(VmContext* ctx, bool overprint, bool mode);
// Whether the newest save token took a real save: 1, 0, or -1 when there is none.
int domNewestSaveTokenIsReal(VmContext* ctx);
// The number of the newest save token (0 when none).
int32_t domNewestSaveToken(VmContext* ctx);
// Frees the tokens left on the list (the job's end); their count.
int domDropSaveTokens(VmContext* ctx);

// --- Host operators -----------------------------------------------------------------------------
// Defines the adapter's eight host operators; false at the first that fails.
// Those whose painters are not built yet answer unimplemented (210).
bool domRegisterHostOperators(VmContext* ctx);
// Defines "MRQEmulateFont", the emulated stand-in of an unembedded simple
// font (the four "PXOFonts" resources it blends are not part of this build:
// without them the operator fails and the substitution takes Helvetica).
bool registerEmulateFontOperator(VmContext* ctx);
// Its parts, for the tests.
struct EmulatedFontMetrics {
    bool haveDescriptor;
    float stemV, stemH;  // 0 when not a positive number
    bool haveFontWeight;
    float fontWeight;
};
// The weight a font name's last word gives (0 none).
int weightFromFontName(std::string_view name);
// The stem value the emulated font is blended to.
float emulatedStem(const EmulatedFontMetrics& m, int nameWeight, bool preferDescriptor);
// The blend position of a stem in a design range: 0 to 1.4.
float emulatedWeightPosition(float stem, float low, float high);
// A glyph's place in the emulation fonts' widths (-1 none), and their count.
int emulationGlyphPosition(std::string_view glyph);
int emulationGlyphCount();
// Replaces the glyph identifiers of an emulation font's CharStrings and
// Subrs by the charstrings of its glyph table (FontFile at FontOffset).
int loadEmulatedCharStrings(VmContext* ctx, VmDict* font);
// Registers the page frame's devices "MaskTrackDV" and "ThreshDV" with the
// instance (domRegisterHostOperators does it too).
bool domRegisterDevices(VmContext* ctx);
// The nesting depth a "MaskTrackDV" node counts, or -1 for another node.
int domMaskTrackDepth(::DeviceNode* node);
// "OrvoDOMGetPageSize": page -> width height, in points.
int domOpGetPageSize(VmContext* ctx, VmOperator* op);
// The stale-font discard of a PDF-output page: raises the page counter and
// drops from userdict's /FontPtrMap the fonts of pages more than the
// threshold ago.
int domStaleFontDiscard(VmContext* ctx);
// "OrvoDOMPage": page -> ; pushes the page-frame step.
int domOpPage(VmContext* ctx, VmOperator* op);
// "OrvoDOMPaintNode": node -> ; paints the node as a one-node list.
int domOpPaintNode(VmContext* ctx, VmOperator* op);
// Pushes a wrapped SDK object (the value takes its own reference).
int domPushHostObject(VmContext* ctx, IRCObject* object);
// "OrvoDOMFindBase35Font" (font provider, name -> font): one of the 35
// standard fonts selected and answered as the device's DOM font.
int domOpFindBase35Font(VmContext* ctx, VmOperator* op);
// "OrvoDOMGetFonts" (count, fonts dictionary, PDF file -> array): each font
// of the dictionary loaded by the PDF reader, in the slot its key numbers, as
// the interpreter-to-DOM device's DOM font.
int domOpGetFonts(VmContext* ctx, VmOperator* op);
// A wrapped SDK object (one reference, the caller's), or VM_NULL without memory.
VmValue domMakeHostObject(VmContext* ctx, IRCObject* object);

// The process-colorant test the colour operators ask (flag 0x100 of theirs).
bool domIsProcessColorant(VmContext* ctx, const char* name, uint32_t flags);
// The SDK object a wrapped value holds, or null.
IRCObject* domHostObjectOf(VmValue v);

// --- Marked-node signals ----------------------------------------------------------------------
bool domNodeHasDeviceMarkFlag(IDOMNode* node);
int domBeginMarkedNode(VmContext* ctx);
int domEndMarkedNode(VmContext* ctx);

}  // namespace KPL

#include "domadapter_guard.h"
