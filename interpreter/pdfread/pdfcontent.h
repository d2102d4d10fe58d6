// The content-stream machinery shared by the content operators: the content
// state of a running stream, the PDF graphics state block that q and Q save,
// and the helpers that hand work to the interpreter.
#pragma once

#include <initializer_list>
#include <string>

#include "colour.h"
#include "pdfprivate.h"
#include "vmsubsystems.h"

// The fill or stroke colour of a content state. The record is the colour
// as the colour operators set it up, laid out as the graphics state's
// current colour (its family word also carries PDFC_INHERITED, pdfforms.h);
// painting copies it into the graphics state (pdfInstallColour). The space
// is the one the record was made from (ICC forms kept); values hold the
// operands of a pattern colour, whose instance is made when it is painted.
struct PdfColour {
    VmValue space;   // counted name or array
    VmValue values;  // counted array: components and the pattern dictionary, or VM_NULL
    int32_t serial;  // changes with every change of the colour
    uint32_t spare;
    ColourRecord record;
};

// The part of the state that q saves and Q restores.
struct PdfGsBlock {
    PdfGsBlock* next;  // the saved list
    uint8_t fillOverprint, strokeOverprint, overprintMode, textRender;
    uint8_t alphaIsShape, textKnockout, softMask, spare;
    float fillAlpha, strokeAlpha;
    int32_t blendMode;
    PdfColour fill, stroke;
    float tm[6];   // text matrix
    float tlm[6];  // text line matrix: where the line started (Td, TD, T*, ', " move from it)
    float charSpacing, wordSpacing, hScale, leading, rise, fontSize;
    VmValue fontName;  // the /Font resource name of Tf (counted name) or VM_NULL
    VmValue font;      // the font resource of Tf (counted) or VM_NULL
    VmValue intent;    // rendering intent name or VM_NULL
    VmValue blackPoint;  // the black-point-compensation setting (UseBlackPtComp name) or VM_NULL
    int32_t softMaskNumber;  // the soft mask in force (0 none), as the devices know it
};

// The transparency state as the device chain takes it (control 0x14001).
struct PdfTransparencyBlock {
    uint8_t alphaIsShape, textKnockout, flags, reserved;
    int32_t blendMode;
    float fillAlpha, strokeAlpha;
    int32_t softMask;
};
static_assert(sizeof(PdfTransparencyBlock) == 20, "the devices read 20 bytes");

enum : uint32_t {
    PCS_TEXT = 0x1,
    PCS_ICC = 0x2,
    PCS_ANSWER2 = 0x4,
    PCS_QUERY8 = 0x8,
    PCS_DICTOPERAND = 0x10,
    PCS_TAKEMATRIX = 0x20,
    PCS_SOFTMASKIMAGE = 0x80,
    PCS_TWOPASS = 0x200,  // the chain was rearranged for a page of two transparency passes
    PCS_INLINE = 0x400,
    PCS_QUERY800 = 0x800,
    PCS_SKIPCONTENT = 0x2000,
    PCS_ALLANNOTS = 0x4000,
    PCS_ALLAPPEARANCES = 0x8000,  // an annotation pass that paints every appearance stream
    PCS_NOGRAPHICSINTEXT = 0x10000,
    PCS_INHERITED = 0x20000,
};

enum PdfContentKind : uint8_t { PCK_PAGE = 1, PCK_GROUP = 2, PCK_STREAM = 4, PCK_ANNOTS = 8 };

struct PdfScanMode {
    int8_t c4, c26;
    int8_t high[32];
};

struct PdfContentState {
    PdfContentState* link;
    uint8_t phase, kind, paintPhase, showClass;
    uint8_t setupDone, pendingClip, strokePending, fillPending;
    uint8_t compatDepth, installed, patternCell, spare2;  // patternCell: the state runs a tiling cell
    int32_t compatCount;
    uint32_t flags;
    int32_t vmMode;
    int32_t pageAnswer;
    PdfGsBlock gs;
    PdfGsBlock* saved;
    int32_t savedCount;
    float userUnit;
    int32_t pageNumber;
    VmValue file;  // the PDF file object (counted)
    PdfResourceSet* resources;
    VmValue defaultSpaces[3];  // counted: DefaultGray, DefaultRGB, DefaultCMYK
    VmValue contents;          // /Contents (counted) or VM_NULL
    int32_t contentsIndex;
    VmValue page;              // the page dictionary (counted) or VM_NULL
    VmValue contentFile;       // counted or VM_NULL
    int32_t objNum, gen;
    VmValue group;             // counted or VM_NULL
    float btMatrix[6];
    VmValue filter, decodeParms, matrix, bbox;  // PDFexec operands (counted) or VM_NULL
    VmValue image;             // the image dictionary being painted (counted) or VM_NULL
    // The colour record images paint with, and the space (counted) and
    // profile number it was made for; set up once an image needs it. The
    // record's own profile as the space gave it (the devices may add one).
    PdfColour imageColour;
    int32_t imageProfile;
    int32_t imageOwnProfile;
    bool haveImageColour;
    uint32_t requests[3];      // marked-content word, notification word, event mask
    int32_t eventSeq;
    PdfScanMode scan;
    int64_t saveDepth;         // operand count after the page's VM save, -1 none
    float baseMatrix[6];
    int32_t installedSerial;   // serial of the colour last put into the graphics state
    int32_t passCount;
    // Transparency passes: the word the devices set when they want a
    // second pass (its address goes down with control 0x1401F), and the
    // node unlinked for the first pass with the node it was under.
    int32_t passWanted;
    int32_t unlinkedWord;
    struct DeviceNode* unlinked;
    struct DeviceNode* unlinkedAbove;
    VmValue work;              // a procedure being run for the state (counted) or VM_NULL
    VmValue annots;            // the annotation pass: the list (counted) or VM_NULL
    int32_t annotIndex;
    bool appearanceOpen;       // all appearances: control 39 sent, its 40 not yet
    uint32_t appearanceNesting;  // the graphics-state nesting the appearance began at
    float pageMatrix[6];       // the current matrix the annotation pass starts with
    VmValue formData;          // PDFpage's /FDF: [subtypes field...] (counted) or VM_NULL
    VmValue fieldValue;        // the text of the field an appearance shows (counted) or VM_NULL
    int32_t quadding;          // the field's /Q, 0 when none
    float fieldWidth;          // with a quadding: the device width of the annotation's /Rect
    // Page states: what the graphics state had when the page started, for the
    // /Default values of gs: four transfers, black generation, undercolour
    // removal, halftone dictionary and halftone (counted).
    VmValue pageDefaults[8];
    int32_t haveDefaults;
    // Transparency (pdftransparency.cpp). The last block sent is kept by the
    // outermost state: the devices hold one compositing state per page.
    uint8_t groupStage;         // 2 no group begun, 3 set-up sent, 4 done
    uint8_t groupFlags;         // 0x40: the group being run is a soft mask
    uint8_t fillTransparent, strokeTransparent;
    int32_t transparencyFlags;  // 0x1 fills, 0x2 strokes, 0x4 non-separable, 0x8 in a group, 0x10 in a soft mask
    int32_t groupFamily;        // colour family of the enclosing group, 0 none
    const uint8_t* inheritedFlags;  // flags a content run starts from instead of its parent's, or null
    PdfTransparencyBlock lastSent;
    uint8_t haveLastSent;
    // The operator whose frames run (not counted: PDFDict holds it), or 0.
    VmValue runningOperator;
    // The font dictionary being loaded while its substitute is looked for
    // (not counted: the loader's frame holds it), or 0: the current-font
    // record a host operator of the substitution reads.
    VmValue loadingFont;
    // The object number of the font Tf, gs or the font state is about to
    // load (-1: a direct dictionary), for its PDF font record.
    int32_t fontObject;
};

inline PdfContentState*& pdfCurrentState(VmContext* ctx) {
    return *reinterpret_cast<PdfContentState**>(&ctx->g->pdfRead);
}
inline PdfFile* pdfStateFile(PdfContentState* cs) { return pdfFileOf(cs->file); }
// The PDF file object of the content running now, or 0 outside PDF content.
inline VmValue pdfCurrentFile(VmContext* ctx) {
    const PdfContentState* cs = pdfCurrentState(ctx);
    return cs ? cs->file : 0;
}
// Runs a string of the file as PostScript (restricted; under repair its
// references are resolved by R): 2, typecheck for another value, stackoverflow.
int pdfPushProcString(VmContext* ctx, VmValue string);

// Names with characters C++ cannot spell: their system-name indices.
enum : int { SN_fstar = 1610, SN_Fstar = 1611, SN_bstar = 1612, SN_Bstar = 1613, SN_Wstar = 1614, SN_Tstar = 1627,
             SN_quote = 1630, SN_dquote = 1631 };

// The scanner's character classes, kept and set for PDF work.
PdfScanMode pdfScanModeEnter(VmContext* ctx);
void pdfScanModeRestore(VmContext* ctx, const PdfScanMode& m);

// The executable name of a system name, for procedures handed to the interpreter.
inline VmValue pdfExecName(VmContext* ctx, int sysName) { return nameSystem(ctx, sysName) | VM_EXECBIT; }
inline VmValue pdfExecNamed(VmContext* ctx, const char* text) { return nameFromCString(ctx, text) | VM_EXECBIT; }
// An executable array of the values (references taken).
VmValue pdfProcedure(VmContext* ctx, std::initializer_list<VmValue> items);
VmValue pdfProcedure(VmContext* ctx, const VmValue* items, size_t count);
// Makes PostScript text an executable string (a step returns it to have it run).
VmValue pdfProcText(VmContext* ctx, const char* text);

// Runs the object (a procedure or executable string) through the interpreter
// from an operator: pushes a frame that hands it to the execution loop (2).
int pdfRunObject(VmContext* ctx, VmValue object);
// A step hands an object to the execution loop, which does not own it: the
// slot keeps it (releasing what it held before) until the step's frame goes.
VmValue pdfKeep(VmContext* ctx, VmValue& slot, VmValue object);
// Six numbers as a new array.
VmValue pdfMatrixArray(VmContext* ctx, const float* m);
// A pattern resource as makepattern takes it (a tiling pattern with its
// PaintProc, a shading pattern with its shading): a new reference.
VmValue pdfPreparePattern(VmContext* ctx, PdfContentState* cs, VmValue pattern);
// A shading (dictionary or mesh stream) as shfill and shading patterns take
// it: functions converted, stream data as /DataSource: a new reference.
// A function of the file as a procedure: {function execfunction} (a new
// reference), the function compiled once to check it; typecheck or its error.
VmValue pdfMakeFunctionProc(VmContext* ctx, PdfFile* pf, VmValue function);
VmValue pdfPrepareShading(VmContext* ctx, PdfContentState* cs, VmValue shading, bool keepBackground);
// The shading fill of sh: << /PatternType 2 /Shading shading >> (the shading
// counted again) on the operand stack and the "@PDFopexec" frame whose step
// paints it over the clip region pushed; 2, or an error.
int pdfPushShadingFill(VmContext* ctx, VmValue shading);
// The step sh pushes: paints the pattern dictionary on the operand stack
// (<< /PatternType 2 /Shading ... >>) over the clip, on the content state's
// painting phase (0 to start).
VmValue pdfShadingFillStep(VmFrame* f);
// A colour-space operand (a name of the resources, a device name with its
// default, or an array) in interpreter form: a new reference. CalGray,
// CalRGB and Lab become CIEBasedA and CIEBasedABC spaces at every depth.
VmValue pdfConvertColourSpace(VmContext* ctx, PdfContentState* cs, VmValue space);
// The same as the devices take it: ICC-based spaces as [/ICCBased number
// alternate] when the device registered the profile.
VmValue pdfConvertColourSpaceTagged(VmContext* ctx, PdfContentState* cs, VmValue space);
// pdfConvertColourSpace, with the number of the registered profile of an
// ICC-based space, or of the ICC-based base of an Indexed space (-1 when none
// or when the profile is nested otherwise) for the colour of an image.
VmValue pdfConvertColourSpaceProfile(VmContext* ctx, PdfContentState* cs, VmValue space, int32_t* profile);
// The PostScript text that makes the Lab template of a resource set.
extern const char* const pdfLabTemplateText;
// The number of components of a space in interpreter form (-1 unknown).
int pdfSpaceComponents(VmContext* ctx, VmValue space);
// A damaged Indexed space in interpreter form ([/Indexed base hival lookup],
// also inside an [/ICCBased n ...] tag): a high value past 255 (what an
// 8-bit index reaches) or past the colours its lookup string holds is
// lowered to both, in place. True, with what was done in *why, when it was.
bool pdfRepairIndexedSpace(VmContext* ctx, VmValue space, std::string* why);
// A function (dictionary or stream) as the interpreter takes it.
VmValue pdfConvertFunction(VmContext* ctx, PdfFile* pf, VmValue v);

void pdfColourRelease(VmContext* ctx, PdfColour* c);
// DeviceGray black, the colour a content stream starts with.
void pdfColourInit(VmContext* ctx, PdfColour* c);
void pdfColourCopy(VmContext* ctx, PdfColour* dst, const PdfColour* src);  // takes references
void pdfGsBlockRelease(VmContext* ctx, PdfGsBlock* b);
void pdfGsBlockCopy(VmContext* ctx, PdfGsBlock* dst, const PdfGsBlock* src);  // takes references
void pdfGsBlockInit(VmContext* ctx, PdfGsBlock* b);

// Puts a space in interpreter form into a colour record: an ICC form
// ([/ICCBased number alternate]) gives the record its profile number and
// its alternate; the family is checked and the space validated, the
// separation name and the DeviceN colorant table set up. The components are
// left to setcolor. On an error the record is as it was. 0 or an error.
int pdfSetRecordSpace(VmContext* ctx, VmValue space, ColourRecord* record);
// Pushes the step that installs the fill (0) or stroke (1) colour record
// into the graphics state and the device chain: 2, or an error.
int pdfInstallColour(VmContext* ctx, PdfContentState* cs, int stroke);
int32_t pdfNextSerial();

// The colour of fill (0) or stroke (1) into the graphics state: 0 when it is
// there already, or the procedure (a counted executable array) that sets it.
VmValue pdfColourProcedure(VmContext* ctx, PdfContentState* cs, int stroke);
// The fill (0) or stroke (1) overprint flag and the mode alone, or 0 when the graphics state has them.
VmValue pdfOverprintProcedure(VmContext* ctx, PdfContentState* cs, int stroke);

// Sends a control call down the device chain.
int pdfControl(VmContext* ctx, int code, void* block, size_t size);
// The operator event for the device chain (control 0x10903): 0, 10 (skip) or an error.
int pdfContentEvent(VmContext* ctx, PdfContentState* cs, int sysName, VmValue value);
// The text-object guard of Do, sh and painting.
int pdfTextGuard(VmContext* ctx, PdfContentState* cs, const char* message);

// Runs a stream's content (PDFexec): the procedure that does it later.
VmValue pdfMakeExecProc(VmContext* ctx, PdfFile* pf, VmValue stream, VmValue resources, VmValue group, int appendPop);

// The annotation pass (pdfannots.cpp): the list of the page's annotations
// (or, with WantAllAnnotations, of all their appearance streams), and the
// procedure that draws one of them (0 when it is not drawn).
VmValue pdfAnnotationList(VmContext* ctx, PdfFile* pf, VmValue page, bool all);
// Pushes the annotation pass of a page (a content state of kind 8, linked to
// the current one with the link flag): 2, 0 when the page has no
// annotations to draw, or an error.
int pdfAnnotationPassBegin(VmContext* ctx, VmValue file, int32_t pageNumber, VmValue formData, bool link, bool all);
VmValue pdfAnnotationProcedure(VmContext* ctx, PdfContentState* cs, VmValue element);

// Optional content (pdfmarked.cpp).
int ocEvalObject(VmContext* ctx, PdfFile* pf, VmValue value, int* visibility);
int pdfPushOptionalContentDevice(VmContext* ctx, PdfFile* pf);
// With OrvoOCMode an XObject's /OC travels down the chain as a BDC /OC
// bracket (begin, `oc` the /OC entry; `sent` tells whether it went) or its
// EMC (end) instead of being judged here. 0 or an error.
int pdfSendOptionalContentBracket(VmContext* ctx, PdfContentState* cs, VmValue oc, bool begin, int32_t* sent);
void pdfMarkedInstall();

// The text seam: what Tf and the showing operators hand to the font loader
// and text engine when they come. Null until then: Tf keeps the resource
// name and size, showing consumes its operands and paints nothing.
struct PdfTextSeam {
    // (context, content state, font resource, size) -> 0, 2 or an error.
    int (*selectFont)(VmContext* ctx, PdfContentState* cs, VmValue font, float size);
    // (context, content state, string or TJ array, operator name) -> 0, 2 or an error.
    int (*show)(VmContext* ctx, PdfContentState* cs, VmValue text, int sysName);
};
extern PdfTextSeam pdfTextSeam;
// The render matrix of the text state into the current matrix (in a text object).
void pdfSetRenderMatrix(VmContext* ctx, PdfContentState* cs);
// A halftone dictionary or stream of the file made usable by sethalftone: *out a new dictionary
// (the object number, or -1 for a direct one, is its /UniqueID). 0, 10 (ignore this halftone),
// or an error.
int pdfPrepareHalftone(VmContext* ctx, PdfContentState* cs, VmValue halftone, int32_t objectNumber, VmValue* out);
// q and Q: the PDF state and the graphics state saved together, and restored
// together (the path survives the restore). 0, 2 or an error.
int pdfGsave(VmContext* ctx, PdfContentState* cs);
int pdfGrestore(VmContext* ctx, PdfContentState* cs);
// d0 and d1 outside a glyph being shown: while the glyphs of a Type 3 font are
// captured, their metrics go to the device (control 0x31); 0 or an error.
int pdfType3Metrics(VmContext* ctx, int d1, const float* values);

// Whether a CIDFont's character collection (found: its CIDSystemInfo) serves
// the one a document asks for (expected; VM_EMPTY asks for Adobe-Identity-0):
// the same Registry and Ordering strings and a Supplement no smaller. 1 or 0.
int pdfCIDSystemInfoMatch(VmContext* ctx, VmValue expected, VmValue found);
// The CMap resource instance whose /UniqueID is the key (an integer or a
// name), or VM_NULL.
VmValue cmapFindByUniqueID(VmContext* ctx, VmValue key);
// Builds the widths record of a font made for a document (its /PDFFontDict) and attaches it to
// the font's data: 0, invalidfont without a font object, typecheck for a Unicode CMap that is
// not one or a DW or DW2 of the wrong type, VMerror.
int pdfFontBuildWidths(VmContext* ctx, PdfContentState* cs, VmDict* fontDict, VmValue unicodeCMap, int32_t objectNumber,
                       uint32_t loadFlags);
// Fills the seam with the font loader and text engine (pdftextengine.cpp).
void pdfTextInstall();

// Font keys (pdffontkeys.cpp). The CRC-32 of the CRC-32 of the file's name and
// the object number (each a little-endian 32-bit word); the integer key of a
// font object, 0x20000000 + the low 29 bits of it; the name of its decimal
// text (the key of CMaps and Unicode maps); the name of the 16 bytes of the
// MD5 digest of a direct dictionary's contents; the key of either kind.
uint32_t pdfObjectCrc(PdfFile* pf, int32_t objectNumber);
int32_t pdfFontKeyOf(PdfFile* pf, int32_t objectNumber);
VmValue pdfObjectKeyName(VmContext* ctx, PdfFile* pf, int32_t objectNumber);
VmValue pdfFontDirectKey(VmContext* ctx, VmValue dict);
VmValue pdfFontKey(VmContext* ctx, PdfFile* pf, int32_t objectNumber, VmValue dict);
// The file's font of a key (not counted), VM_EMPTY when it has none, typecheck
// for an entry that is no dictionary, invalidfont for one without its font.
VmValue fontFindByKey(VmContext* ctx, PdfFile* pf, VmValue key);
// The font made for an object: the object cache's, when it holds a font of
// that key, else the list's (as fontFindByKey); typecheck for a cached object
// that is no font.
VmValue pdfFontCacheLookup(VmContext* ctx, PdfFile* pf, VmValue reference, VmValue key);
// Adds a font made for the file under its key (a reference taken); 0 or VMerror.
int pdfFontListAdd(VmContext* ctx, PdfFile* pf, VmValue key, VmValue font);
// The end of a page for the fonts, before its restore: of the buckets touched
// since the last purge, the fonts the restore would take go from the list, and
// every font looked at from the font directories.
void pdfFontPurge(VmContext* ctx, PdfFile* pf);

// Transparency (pdftransparency.cpp): on when the file has the transparency
// devices and the page uses them.
bool pdfTransparencyOn(PdfContentState* cs);
// A blend-mode name, string or array of names into the state's blend mode
// (typecheck for other values; null or absent sets nothing).
int pdfSetBlendMode(VmContext* ctx, PdfContentState* cs, VmValue value);
void pdfTransparencyFlags(VmContext* ctx, PdfContentState* cs);
// Sends the state's transparency block when it differs from the last one sent (or when forced).
int pdfSendTransparency(VmContext* ctx, PdfContentState* cs, int force);
// Pushes the step that begins a transparency group, soft mask or page group
// (dictionary, or null for a page without one) and answers 2.
int pdfBeginGroup(VmContext* ctx, PdfContentState* cs, VmValue dict, int pageGroup);
// Ends the group begun by pdfBeginGroup: 0 or 2.
int pdfEndGroup(VmContext* ctx, PdfContentState* cs);
// Paints an image under its /SMask image: the mask procedure (a gray image)
// paints a luminosity soft mask; then, when the mask has /Matte, control
// 0x14007 and the matte procedure (VM_NULL for none) paint the matte colour;
// then the image procedure paints under the mask, and control 0x14006 with
// 0 ends it. References are taken; the data files are closed at the end. Answers 2.
int pdfPaintWithImageSoftMask(VmContext* ctx, VmValue maskProc, VmValue maskSource, VmValue imageProc,
                              VmValue matteProc = VM_NULL, VmValue matteSource = VM_NULL);
// Whether an image dictionary's /ColorSpace paints nothing (Separation
// /None, or a DeviceN whose colorants are all /None): *flag 1, else 0; left
// as it is without a /ColorSpace. 0 or the conversion's error.
int pdfImageIsNoneColour(VmContext* ctx, PdfContentState* cs, VmValue image, int* flag);
// The one-pixel image of a soft mask's /Matte colour in the space of the
// image (its resolved dictionary): 16-bit samples round(v x 65535) as
// /DataSource, /Decode [0 1] for each component. A new reference; typecheck
// for a /Matte of another length than the space's components, or an image without a space.
VmValue pdfImageMatteMask(VmContext* ctx, PdfContentState* cs, VmValue softMask, VmValue image);

// The operator tables of the files.
extern const VmOperatorDef kPdfStateOperators[];
extern const VmOperatorDef kPdfTextOperators[];
extern const VmOperatorDef kPdfPaintOperators[];
extern const VmOperatorDef kPdfMarkedOperators[];
