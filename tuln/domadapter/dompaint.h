// The adapter's painters: the page frame, the node dispatch, groups, path
// geometry, path painting, brushes and colour spaces. Each answers 0 (done,
// nothing pushed), 2 (a step was pushed) or an interpreter error.
#pragma once

#include <cstdint>

#include "domadapter.h"
#include "kplgeometry.h"
#include "kplrcobject.h"
#include "kplstring.h"

struct GsState;
struct FormRecord;

namespace KPL {

class IDOMNode;
class IDOMGroup;
class IDOMPathNode;
class IDOMPathGeometry;
class IDOMPathFigure;
class IDOMBrush;
class IDOMGradientBrush;
class IDOMColor;
class IDOMColorSpace;
class IDOMFixedPage;
class IDOMFunction;
class IInputStream;

// --- Node dispatch --------------------------------------------------------------------------
int domPaintNodeList(VmContext* ctx, const shared_ptr<IDOMNode>& first, const shared_ptr<IDOMNode>& parent,
                     bool detach);

// --- Groups -----------------------------------------------------------------------------------
// The 12-byte block of control 0x14003.
// The second word is read by the transparency devices as the converter index
// of the group's blending space: a component count there names whatever
// profile the colour manager holds at that index.
struct DomGroupRecord {
    int32_t blendModel;      // family code, -1 inherit, 0 alpha soft mask
    int32_t converterIndex;  // the group colour's profile index, -1 to choose by family
    uint32_t flags;          // 1 knockout, 2 isolated, 8 soft-mask group
};
static_assert(sizeof(DomGroupRecord) == 12);

// The converter index of a group record from its colour's profile index.
inline int32_t domGroupConverterIndex(int32_t profileIndex) { return profileIndex >= 1 ? profileIndex : -1; }

int domPaintGroup(VmContext* ctx, const shared_ptr<IDOMGroup>& group, bool detach);
int domPaintTransparencyGroup(VmContext* ctx, const shared_ptr<IDOMGroup>& group, bool detach, uint64_t reuseKey);
int domBeginTransparencyGroup(VmContext* ctx, const DomGroupRecord* record, const double bounds[4], uint64_t reuseKey);
int domEndTransparencyGroup(VmContext* ctx, bool softMask);

// --- Form instances --------------------------------------------------------------------------
class IDOMFormInstance;
// Paints the instance's form in place (a transparency group around a plain
// instance when it has transparency): 0, 2 or an error.
int domPaintFormInstance(VmContext* ctx, const shared_ptr<IDOMFormInstance>& instance);
class IDOMForm;
// Paints a whole form: on the PDF output captured once per job (through
// "@formdisplaylist") and placed by reference, elsewhere run as an
// interpreter form. The annotation presenter passes its own dictionary and
// the flag (captured, not placed, no save). 2 or an error.
int domPaintForm(VmContext* ctx, const shared_ptr<IDOMForm>& form, VmDict* dict, bool annotation);
// --- Annotation appearances ---------------------------------------------------------------------
class IDOMFixedPage;
// Pushes the walk over the page's annotations that hands each appearance
// (normal, rollover, down; in index order) to the presenter inside a
// gsave/grestore per annotation: 0 when the page has no annotations, 2, or an
// error. The appearance forms get their transforms back afterwards.
int domPaintAnnotations(VmContext* ctx, const shared_ptr<IDOMFixedPage>& page);
// On the PDF-output road, the appearance form captured (not placed) under a
// dictionary of ObjId, ObjGen and AppearanceStream; elsewhere nothing (0).
// 0, 2 or an error.
int domPresentAnnotationAppearance(VmContext* ctx, const shared_ptr<IDOMForm>& form, int32_t objectNumber,
                                   int32_t generation);
// Attaches a new form record to the dictionary and pushes the capturing
// device under the dictionary's Matrix and BBox; the device's identifier of
// the form goes to *idPlace. 0 or an error.
int domBeginFormCapture(VmContext* ctx, VmDict* dict, void** idPlace);
// Control 0x20016: the captured form placed under matrix x the current
// matrix; 0 when the device placed it, or an error.
int domPlaceCapturedForm(VmContext* ctx, void* id, const float matrix[6]);
// The innermost graphics state, current or saved, of a save kind (null when none).
GsState* domStateOfSaveKind(VmContext* ctx, uint32_t kind);
// The PDF output's captured forms by reuse key: found (identifier and form
// matrix), and entered (an entry of the key replaced); VMerror when it cannot be.
bool domFindRegisteredForm(const DomAdapterState* s, uint64_t key, void** id, float matrix[6]);
int domRegisterForm(VmContext* ctx, DomAdapterState* s, uint64_t key, void* id, const float matrix[6]);
// The form dictionary of a transparency group on the PDF output: FormType,
// BBox of the bounds (x, y, width, height), the unit Matrix and the Group
// (S Transparency, I, K, and CS the current colour space when asked); 0 with
// *out counted, or VMerror.
int domMakeGroupFormDict(VmContext* ctx, const double* bounds, bool isolated, bool knockout, bool withSpace,
                         VmDict** out);
// Begins the capture of a form dictionary (domBeginFormCapture) and hands
// back its form record (counted); ends a capture begun so: the capturing
// device told, the state unwound to its save. 0 or an error.
int domBeginCaptureOf(VmContext* ctx, VmDict* dict, void** id, FormRecord** record);
int domEndCaptureOf(VmContext* ctx, const FormRecord* record);
// A group's bounds (x, y, width, height) cut to the current clip's device box
// grown by 2 device units.
void domCutBoundsToClip(VmContext* ctx, double bounds[4]);
// The form's dictionary (FormType, BBox, Matrix, structure and object
// references, its PDF source's entries, optionally a PaintProc painting its
// children) in the given dictionary or a new one: 0 with *out counted, or an error.
int domMakeFormDict(VmContext* ctx, const shared_ptr<IDOMForm>& form, VmDict* given, bool withPaintProc,
                    VmDict** out);

// --- Node lists made into forms (PDF output) ---------------------------------------------------
class IDOMPathNode;
// Whether a node counts toward a content stream's limit of complex nodes.
bool domIsComplexNode(const IDOMNode* node);
// 1 for a complex node, else the complex nodes below it; counting stops once
// it passes the limit.
uint32_t domCountComplexNodes(const shared_ptr<IDOMNode>& node, uint32_t limit = UINT32_MAX);
// A sibling list holding more than 2047 complex nodes becomes one new group
// of "BigForm" form instances of at most 2047 each: true with first set to
// the group. The siblings move into the forms with detach and a parent,
// else the forms hold deep copies. Raises SDK errors.
bool domSplitBigNodeList(VmContext* ctx, shared_ptr<IDOMNode>& first, bool detach);
// A path marked "ResourcedGeometry" painted as an instance of the job's form
// for its look: 0 when it is not painted this way, 10 when there is nothing
// to paint, else the form instance's answer.
int domPaintResourcedGeometry(VmContext* ctx, const shared_ptr<IDOMPathNode>& node);
// The job's forms of resourced paths, in key order (tests look at them).
shared_ptr<IDOMForm> domResourcedForm(VmContext* ctx, size_t index);
// One brush's part of that key: true for no brush (nothing written) and for
// a solid colour whose space the interpreter already has; false otherwise.
bool domGetBrushHashInputs(VmContext* ctx, const shared_ptr<IDOMBrush>& brush, float* components, float* alpha,
                           uint64_t* spaceKey);

// --- Path geometry ------------------------------------------------------------------------------
int domAppendPathGeometryToGS(VmContext* ctx, const shared_ptr<IDOMPathGeometry>& geometry, bool onlyFilled);
int domClipCurrentPath(VmContext* ctx, int32_t fillRule);
int domSetNodeMatrix(VmContext* ctx, const CTransformMatrix<double>& matrix);

// --- Path painting --------------------------------------------------------------------------------
int domPaintPath(VmContext* ctx, const shared_ptr<IDOMPathNode>& node);
bool domCanStrokeNatively(VmContext* ctx, const shared_ptr<IDOMPathNode>& node, bool renderRoad);
// The dash array (an interpreter array of reals) and offset in user units.
bool domGetDashArray(VmContext* ctx, const IDOMPathNode* node, VmValue* array, float* offset);

// --- Brushes and colours ----------------------------------------------------------------------------
int domSetBrush(VmContext* ctx, const shared_ptr<IDOMBrush>& brush, bool asText, const double bounds[4]);
int domSetSolidColourBrush(VmContext* ctx, const shared_ptr<IDOMBrush>& brush, bool asText);
int domSetColour(VmContext* ctx, const shared_ptr<IDOMColor>& colour, bool asText);
int domFetchComponents(VmContext* ctx, const IDOMColor* colour, float* values, int* count);
// The brush may be replaced by an opaque copy; *group tells that a group was begun.
// A brush that needs a group (domBrushNeedsTransparencyGroup) is painted
// opaque inside a group under a mask of its alphas: a step is pushed that
// sets both (2).
int domApplyBrushTransparency(VmContext* ctx, shared_ptr<IDOMBrush>& brush, const double bounds[4], int32_t blendMode,
                              bool* group);
// An opaque form of a gradient (its stops' alphas 1) or of a masked brush
// (its sub-brush) in the reference, the brush passed in unchanged; false for
// other kinds or on an SDK error.
bool domMakeBrushOpaque(VmContext* ctx, shared_ptr<IDOMBrush>& brush);
// True when the brush's own transparency needs a mask and a group: a
// gradient with stops that are not opaque, or, off the PDF output, a masked
// brush whose mask is a gray soft mask.
bool domBrushNeedsTransparencyGroup(VmContext* ctx, const shared_ptr<IDOMBrush>& brush);

// The rendering intent and black-point compensation of a node (system-name
// indexes): 18 when its kind has none or it is not set, 138 out of range.
int domGetNodeRenderingIntent(VmContext* ctx, const IDOMNode* node, int* nameIndex);
int domGetNodeBlackPointCompensation(VmContext* ctx, const IDOMNode* node, int* nameIndex);
// The compensation the job's colour manager sets ("ON", "OFF"), else unchanged.
int domColourManagerCompensation(VmContext* ctx, int* nameIndex);
// The intent and compensation for a node painted with the brush; sent only
// when they change.
int domSetRenderingIntentForNode(VmContext* ctx, const IDOMNode* node, const shared_ptr<IDOMBrush>& brush);

// --- Colour spaces -------------------------------------------------------------------------------------
// The CSA when it needs no building, VM_EMPTY when it does, or an error code.
VmValue domGetSimpleOrCachedCSA(VmContext* ctx, const shared_ptr<IDOMColorSpace>& space);
int domSetColourSpace(VmContext* ctx, const shared_ptr<IDOMColorSpace>& space, bool force);
// The space's CSA onto the stack: 0, 2 with a build step pushed, or an error.
int domPushCSA(VmContext* ctx, const shared_ptr<IDOMColorSpace>& space);
// The builders of the CSAs that need building (each leaves the CSA on the
// stack: 0, or 2 through a step).
int domMakeIndexedCSA(VmContext* ctx, const shared_ptr<IDOMColorSpace>& space);
int domMakeLABCSA(VmContext* ctx, const shared_ptr<IDOMColorSpace>& space);
int domMakeDeviceNCSA(VmContext* ctx, const shared_ptr<IDOMColorSpace>& space);
int domMakeICCCSA(VmContext* ctx, const shared_ptr<IDOMColorSpace>& space);
// sRGB or scRGB through an ICC-based space over the colour manager's profile.
int domMakeStandardRGBCSA(VmContext* ctx, bool scRGB);
// The space's ICC profile as an interpreter string.
int getICCProfileAsStr(VmContext* ctx, const shared_ptr<IDOMColorSpace>& space, VmValue* out);
// The lookup of an Indexed space (a byte string or a procedure) onto the stack.
int makeIndexedLookupForFunction(VmContext* ctx, const shared_ptr<IDOMFunction>& fn,
                                 const shared_ptr<IDOMColorSpace>& base);
// The procedure of a tint transform or dot-gain function onto the stack.
int makeTintTransformForFunction(VmContext* ctx, const shared_ptr<IDOMFunction>& fn);
// The name to use for a colorant: process names on the job's spot list get
// the suffix "_ORVOSpot".
KPLSysString renameSpotColorant(VmContext* ctx, const KPLSysString& name);
// A tint transform whose target is an ICC Lab space, rescaled to the
// normalised components the interpreter's form of the space takes; the
// function itself when no rescaling is needed. Raises SDK errors.
shared_ptr<IDOMFunction> domScaleDeviceNTintForLab(VmContext* ctx, const shared_ptr<IDOMColorSpace>& alternate,
                                                   const shared_ptr<IDOMFunction>& fn);

// --- Functions --------------------------------------------------------------------------------------
// Leaves the function's dictionary (an array of them for a grouping
// function) on the stack: 0 from the function map in userdict, 2 with a build
// step pushed, or an error.
int domPushDictForFunction(VmContext* ctx, const shared_ptr<IDOMFunction>& fn);
// Leaves { dictionary execfunction }: 2, or an error (138 for a grouping function).
int domPushEquivalentProcForFunction(VmContext* ctx, const shared_ptr<IDOMFunction>& fn);
// A one-input 8-bit sampled function as a table-lookup procedure.
int domPushEquivalentProcForSampledFunctionNoInterpolation(VmContext* ctx, const shared_ptr<IDOMFunction>& fn);
// The map key of a function, or VM_EMPTY when it cannot be hashed.
VmValue domMakeFunctionKey(VmContext* ctx, const shared_ptr<IDOMFunction>& fn);
int domDefineCommonFunctionStuff(VmContext* ctx, VmDict* dict, const shared_ptr<IDOMFunction>& fn, int type);
int domDefineRealArray(VmContext* ctx, VmDict* dict, int sysName, int count, const float* values);
int domDefineIntArray(VmContext* ctx, VmDict* dict, int sysName, int count, const int32_t* values);
int domPushDictForType0Function(VmContext* ctx, const shared_ptr<IDOMFunction>& fn);
int domPushDictForType2Function(VmContext* ctx, const shared_ptr<IDOMFunction>& fn);
int domPushDictForType3Function(VmContext* ctx, const shared_ptr<IDOMFunction>& fn);
int domPushDictForType4Function(VmContext* ctx, const shared_ptr<IDOMFunction>& fn);
int domPushArrayForGroupingFunction(VmContext* ctx, const shared_ptr<IDOMFunction>& fn);
// The whole stream as a string on the stack (executable when asked): 0, 114
// when it cannot be read, 226, 146.
int domPushStreamAsString(VmContext* ctx, const shared_ptr<IInputStream>& stream, bool executable);
// The stream's text run as PostScript: opExec's answer.
int domExecStreamAsString(VmContext* ctx, const shared_ptr<IInputStream>& stream);

// A node's alpha-is-shape ("AlphaIsShape") into the wanted transparency
// state, then the state sent: the send's answer (0 or 10), 178 without node.
// Every painter calls it as it starts a node (groups, forms, glyph runs).
int domSetInformalGstateParamsForNode(VmContext* ctx, const shared_ptr<IDOMNode>& node);
// A node's transfer, undercolour-removal and black-generation functions
// (through a step, under a real save) and its flatness and smoothness: 0, 2
// or an error.
int domSetComplexGstateParamsForNode(VmContext* ctx, const shared_ptr<IDOMNode>& node);

// --- Shadings and gradients ------------------------------------------------------------------------
class IDOMShadingPatternBrush;
// The shading's cache key (a name), or an error code (210 for an unknown type).
VmValue domHashShadingPatternBrush(VmContext* ctx, const shared_ptr<IDOMShadingPatternBrush>& brush);
// Sets the shading brush as a shading pattern (built once per key): 2 or an error.
int domSetShadingPatternBrush(VmContext* ctx, const shared_ptr<IDOMBrush>& brush);
int domSetRadialGradientBrush(VmContext* ctx, const shared_ptr<IDOMBrush>& brush, const double bounds[4]);
int domSetLinearGradientBrush(VmContext* ctx, const shared_ptr<IDOMBrush>& brush);
// A copy whose function or mesh decode targets the normalised components of
// an ICC Lab space; the brush itself otherwise. Raises SDK errors.
shared_ptr<IDOMShadingPatternBrush> domRescaleShadingToUnitRanges(VmContext* ctx,
                                                                  const shared_ptr<IDOMShadingPatternBrush>& brush);
// Whether the job's paint flags have any of the bits.
bool outputRoadFlags(VmContext* ctx, uint32_t bits);
// Whether a gradient's stops are all in one DeviceN space, so that it keeps
// that space (its inks run between their tints) on every road.
bool domStopsShareAnInkSpace(const IDOMGradientBrush& g);

// --- Tiling patterns and visual brushes --------------------------------------------------------
// A tiling brush as the current pattern (made once per brush and device
// transformation): 10 for an empty cell, 2 with the step pushed, or an error.
int domSetTilingPatternBrush(VmContext* ctx, const shared_ptr<IDOMBrush>& brush, bool asText);
// A visual brush: untiled as one pattern cell that never repeats on the page,
// tiled through its equivalent tiling brush. 0, 2, 10 or an error.
int domSetVisualBrush(VmContext* ctx, const shared_ptr<IDOMBrush>& brush);
// An image or masked brush as a colour: tiled through its tiling brush, else
// one cell of a visual pattern holding a rectangle filled with it.
int domSetImageBrush(VmContext* ctx, const shared_ptr<IDOMBrush>& brush);
// A reflected or repeated linear gradient through the tiling pattern of one period.
int domSetPatternGradientBrush(VmContext* ctx, const shared_ptr<IDOMBrush>& brush);
// The step of a pattern under the matrix that carries a second cell off the page.
void domGetOneCellPatternStep(VmContext* ctx, float out[2], const CTransformMatrix<double>& matrix);

// --- Soft masks ----------------------------------------------------------------------------------
// The opacity mask as the graphics state's soft mask before masked content
// is painted: 0 (nothing to do, or the PostScript output), 2 or an error.
int domSetOpacityMask(VmContext* ctx, const double bounds[4], const shared_ptr<IDOMBrush>& brush);
int domSetSoftMaskRenderer(VmContext* ctx, const shared_ptr<IDOMBrush>& brush);
// PDF output: the mask content captured as a form the distiller turns into a
// soft-mask dictionary under a new soft-mask number, which the transparency
// state then carries. 2 or an error.
int domSetSoftMaskPdfOut(VmContext* ctx, const shared_ptr<IDOMBrush>& brush);
// An opacity mask of any brush as a soft-mask brush over the bounds (x, y,
// width, height): a luminosity mask of gray levels for solid, gradient and
// image brushes, an alpha mask of the brush itself for the others.
bool domMakePDFSoftMaskForXPSOpacityMask(VmContext* ctx, IKPLClassFactory* factory, const shared_ptr<IDOMBrush>& brush,
                                         shared_ptr<IDOMBrush>& result, const double bounds[4]);
// The gray brushes of those masks: true with the result set.
bool domMakeAlphaSolidBrush(VmContext* ctx, IKPLClassFactory* factory, const shared_ptr<IDOMBrush>& brush,
                            shared_ptr<IDOMBrush>& result);
bool domMakeAlphaGradientBrush(VmContext* ctx, IKPLClassFactory* factory, const shared_ptr<IDOMBrush>& brush,
                               shared_ptr<IDOMBrush>& result);
bool domMakeAlphaImageBrush(VmContext* ctx, IKPLClassFactory* factory, const shared_ptr<IDOMBrush>& brush,
                            shared_ptr<IDOMBrush>& result);

// Painters of later parts reached through the tables: unimplemented (210)
// with a warning naming what the page needs.
int domNotBuilt(const char* function, const char* what);

}  // namespace KPL
