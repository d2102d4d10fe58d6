// Helpers of the transform tests: a root object, builders of small DOM
// content, a page double whose loading is counted, abort and tick doubles,
// and a transform on the common walk that records the hooks it reaches and
// lets a test replace what a hook gives.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "customtransform.h"
#include "domcatalog.h"
#include "domclassids.h"
#include "domfonttype3.h"
#include "domform.h"
#include "domglyphs.h"
#include "domgroup.h"
#include "dompage.h"
#include "dompath.h"
#include "domstructure.h"
#include "kplerror.h"
#include "transformspriv.h"
#include "tulnorvo.h"
#include "tulnio.h"
#include "tulnpage.h"

namespace TulnOrvo::test {

using KPL::CTransformMatrix;
using KPL::RectTmpl;
using KPL::shared_ptr;

// One root object for the whole test program.
const shared_ptr<ITulnOrvo>& root();
// The caller does not own the factory and must not release it.
KPL::IKPLClassFactory* f();

// What an SDK error said.
struct CCaught {
    // Stays 0 when nothing was thrown.
    int code = 0;
    std::string text;   // parameter 0
    std::string place;  // as raised
};
// Runs fn at once on the calling thread. Use it when a test wants to compare several parts of an
// error, where a plain throw check would show only its type.
CCaught caught(const std::function<void()>& fn);

// --- Content ------------------------------------------------------------------------
shared_ptr<KPL::IDOMColorSpace> rgb();
// Components are DeviceRGB, in the order red, green, blue.
shared_ptr<KPL::IDOMColor> colour(std::initializer_list<float> values, float alpha = 1.0f);
shared_ptr<KPL::IDOMBrush> solid(std::initializer_list<float> values);
shared_ptr<KPL::IDOMBrush> nullBrush();
shared_ptr<KPL::IDOMPathGeometry> rect(double x, double y, double w, double h);
// A null fill is passed on as it is, while a null stroke or mask is left unset. The rectangle
// doubles as position and size, so paths can be told apart by their bounds.
shared_ptr<KPL::IDOMPathNode> path(const shared_ptr<KPL::IDOMBrush>& fill, const RectTmpl<double>& r = {0, 0, 10, 10},
                                   const shared_ptr<KPL::IDOMBrush>& stroke = nullptr,
                                   const shared_ptr<KPL::IDOMBrush>& mask = nullptr);
shared_ptr<KPL::IDOMGroup> group(std::initializer_list<shared_ptr<KPL::IDOMNode>> children = {},
                                 const CTransformMatrix<double>& m = {});
// The default size matches the 100 x 100 that CTestPage reports, so a page built without arguments
// can serve as its source.
shared_ptr<KPL::IDOMFixedPage> page(std::initializer_list<shared_ptr<KPL::IDOMNode>> children = {},
                                    double w = 100, double h = 100);
shared_ptr<KPL::IDOMVisualRoot> visualRoot(std::initializer_list<shared_ptr<KPL::IDOMNode>> children = {});
shared_ptr<KPL::IDOMForm> form(std::initializer_list<shared_ptr<KPL::IDOMNode>> children = {});
// The text is a single letter at size 12.
shared_ptr<KPL::IDOMGlyphs> glyphs(const shared_ptr<KPL::IDOMBrush>& fill, const shared_ptr<KPL::IDOMFont>& font = nullptr);
shared_ptr<KPL::IDOMLinearGradientBrush> linear(std::initializer_list<shared_ptr<KPL::IDOMColor>> stops);
shared_ptr<KPL::IDOMRadialGradientBrush> radial(std::initializer_list<shared_ptr<KPL::IDOMColor>> stops);
shared_ptr<KPL::IDOMVisualBrush> visualBrush(const shared_ptr<KPL::IDOMNode>& visual);
// For paint type 2 a colour should be passed too.
shared_ptr<KPL::IDOMTilingPatternBrush> tiling(const shared_ptr<KPL::IDOMNode>& visual, uint8_t paintType = 1,
                                               const shared_ptr<KPL::IDOMColor>& colour = nullptr);
// A Type 3 font of glyph procedures named "g1", "g2", ... each holding the node given.
shared_ptr<KPL::IDOMType3Font> type3Font(std::initializer_list<shared_ptr<KPL::IDOMNode>> procedures);
// A 2 x 2 DeviceGray image of 8 bits.
shared_ptr<KPL::IDOMImage> image();
// A raw image of the given rows, each row's bytes as stored.
shared_ptr<KPL::IDOMImage> rawImage(const shared_ptr<KPL::IDOMColorSpace>& space, uint32_t width, uint32_t height,
                                    uint8_t bpc, const std::vector<std::vector<uint8_t>>& rows, int32_t extra = 0,
                                    double res = 96);
// A square annotation over (10, 10, 50, 50) of a 200 x 200 page box, held
// in a store of its own as the given object, without appearances.
shared_ptr<IAnnotation> squareAnnotation(int32_t object);
// Children of a node, in order.
std::vector<shared_ptr<KPL::IDOMNode>> kids(const shared_ptr<KPL::IDOMNode>& node);

// --- Doubles ------------------------------------------------------------------------

// Answers true from the nth question on (0: never).
class CTestAbort : public IAbort {
public:
    explicit CTestAbort(int after = 0) : m_after(after) {}
    // With m_after = 3 the answers are false, false, true and then true for good. With 0 the first
    // test already fails, so the question is not even counted and m_asked stays 0.
    bool isAborted() override { return m_after > 0 && ++m_asked >= m_after; }
    int m_after;
    // Also useful after a run, to see how often the code looked for an abort; it counts only while
    // m_after is positive.
    int m_asked = 0;
};

// Records "t" per tick and "P" per page tick.
class CTestTick : public IProgressTick {
public:
    // The announced total is dropped, so a test sees only the ticks that really came.
    void setTotal(uint64_t) override {}
    void tick() override { record += 't'; }
    void tickPage() override { record += 'P'; }
    // Keeps both kinds in one string so that their order can be checked: two ticks followed by a
    // page tick read "ttP".
    std::string record;
};

// Either double can be used alone: a test of ticks leaves out the abort, and a test of aborting
// may pass a null tick.
shared_ptr<IProgressMonitor> monitor(const shared_ptr<IProgressTick>& tick, const shared_ptr<IAbort>& abort = nullptr);

// A page over a source content whose loads and releases are counted.
class CTestPage : public IPage {
public:
    // An edited page starts with its content in place, so it counts as loaded and its first
    // getContent() adds nothing to loads. An unedited one starts empty and loads on demand.
    CTestPage(shared_ptr<KPL::IDOMFixedPage> source, bool edited) : m_source(std::move(source)) {
        if (edited) {
            m_content = m_source;
            m_edited = true;
        }
    }
    // Fixed values, whatever size the source page has. The crop box below agrees with them, and
    // the bleed, trim and art boxes all follow the crop box.
    double getWidth() override { return 100; }
    double getHeight() override { return 100; }
    RectTmpl<double> getCropBox() override { return {0, 0, 100, 100}; }
    RectTmpl<double> getBleedBox() override { return getCropBox(); }
    RectTmpl<double> getTrimBox() override { return getCropBox(); }
    RectTmpl<double> getArtBox() override { return getCropBox(); }
    int32_t getRotate() override { return 0; }
    void setRotate(int32_t) override {}
    // Counts a load only when there is no content. Repeated calls give the same page and loads
    // stays at 1; after a release that dropped the content the next call makes it 2.
    shared_ptr<KPL::IDOMFixedPage> getContent() override {
        if (!m_content) {
            m_content = m_source;
            ++loads;
        }
        return m_content;
    }
    // The flag is set before the content is fetched, and from then on releaseContent() keeps the
    // content. Editing a page that is not loaded still counts as one load.
    shared_ptr<KPL::IDOMFixedPage> edit() override {
        m_edited = true;
        return getContent();
    }
    // Does nothing here: an edited page stays edited and keeps its content.
    void revert() override {}
    bool isLoaded() override { return bool(m_content); }
    bool isEdited() override { return m_edited; }
    void invalidateMetadata() override {}
    // Replaces the content but not m_source, and marks the page as edited, so the new content
    // survives a release. This does not count as a load.
    void setContent(const shared_ptr<KPL::IDOMFixedPage>& content) override {
        m_content = content;
        m_edited = true;
        ++sets;
    }
    // Every call is counted, even when there is nothing to drop. Edited content is kept, because
    // loading again from the source would lose the changes. So get, release, get gives loads = 2
    // on an unedited page and loads = 1 on an edited one.
    void releaseContent() override {
        ++releases;
        if (!m_edited) m_content = nullptr;
    }
    // Copying is not supported by this double; code under test that clones a page gets null.
    shared_ptr<IPage> clone() override { return nullptr; }
    PDFBox getMediaBox() override { return {}; }
    void setMediaBox(const PDFBox&) override {}
    float getUserUnit(bool) override { return 1.0f; }
    void flushContent() override {}
    // Returns the public field, which a test fills directly. The add and remove methods below are
    // empty, so the list changes only by the test's own hand.
    KPL::CKPLVector<shared_ptr<IAnnotation>, 1> getAnnotations() override { return annotations; }
    void addAnnotation(const shared_ptr<IAnnotation>&) override {}
    shared_ptr<IAnnotation> getAnnotation(const shared_ptr<IAnnotationReference>&) override { return nullptr; }
    void removeAnnotation(const shared_ptr<IAnnotation>&) override {}
    void removeAnnotationAt(uint32_t) override {}
    void removeAllAnnotations() override {}
    // Clears the caller's list, so runs left over from another page cannot pass for this one's.
    void getTextRuns(TextRuns& runs) override { runs.clear(); }
    shared_ptr<KPL::IDOMCatalog> getCatalog() override { return nullptr; }
    uint64_t getPageId() override { return 0; }
    KPL::CKPLVector<shared_ptr<IOutputIntent>, 1> getOutputIntents() override { return {}; }
    shared_ptr<KPL::IDOMJobTk> getJobTicket() override { return nullptr; }
    void setJobTicket(const shared_ptr<KPL::IDOMJobTk>&) override {}
    shared_ptr<IPageLabel> getPageLabel() override { return nullptr; }
    void setPageLabel(const shared_ptr<IPageLabel>&) override {}
    shared_ptr<IPDFObjectStore> getObjectStore() override { return nullptr; }
    // Resolves everything to null and leaves the store argument as it was.
    void resolveObject(shared_ptr<IPDFObject>& out, const shared_ptr<IPDFObject>&, shared_ptr<IPDFObjectStore>&,
                       const shared_ptr<IDocument>&) override {
        out = nullptr;
    }
    shared_ptr<IPageRaster> getRaster() override { return nullptr; }

    // Kept for the whole life of the page, so that content can be loaded again after a release.
    shared_ptr<KPL::IDOMFixedPage> m_source;
    // Null means not loaded; isLoaded() tests nothing else.
    shared_ptr<KPL::IDOMFixedPage> m_content;
    KPL::CKPLVector<shared_ptr<IAnnotation>, 1> annotations;
    // Set by the constructor, edit() and setContent(), and never cleared.
    bool m_edited = false;
    // Counts of getContent() calls that had to load, of setContent() calls and of releaseContent()
    // calls.
    int loads = 0, sets = 0, releases = 0;
};

// --- A transform on the common walk ---------------------------------------------

class ITestTransform : public ITransform {};

// The using lines make the listed members of the common class public here, so a test can set the
// flags and call the helpers directly. A test sets flags and callbacks, initialises, walks some
// content and then reads the recorded calls and states. The records are never cleared by this
// class, so a second walk adds to the first.
class CTestTransform : public CTransformCommon<ITestTransform> {
public:
    using Base = CTransformCommon<ITestTransform>;
    using Base::changesColors;
    using Base::changesColorSpaces;
    using Base::changesImageBrushes;
    using Base::changesImages;
    using Base::changesLinearGradients;
    using Base::changesOpenTypeFonts;
    using Base::changesRadialGradients;
    using Base::changesShadings;
    using Base::changesType3Fonts;
    using Base::dependsOnBrushUsage;
    using Base::dependsOnClip;
    using Base::dependsOnEdgeMode;
    using Base::dependsOnGroupColorSpace;
    using Base::dependsOnRenderingIntent;
    using Base::dependsOnScale;
    using Base::dependsOnTranslation;
    using Base::dependsOnUncolouredPattern;
    using Base::identitySeed;
    using Base::makeCacheKey;
    using Base::stateInCacheKey;
    using Base::transformAppearanceForm;
    using Base::updateIdentityHash;
    using Base::useResultCache;

    // Not initialised: init is the test's call.
    static shared_ptr<CTestTransform> make(const char* kind = "ITestTransform");
    // Uses the shared root object as the session. Flags that the set-up may read should be set
    // before this call, as testTransform() does with its configure step.
    void initialise(const shared_ptr<IAbort>& abort = nullptr) { init(shared_ptr<KPL::ISession>(root().get()), abort); }
    // For tests that need a session other than the shared root; no abort object is passed.
    void initialiseWith(const shared_ptr<KPL::ISession>& session) { init(session, nullptr); }

    // The hooks reached, by kind name, in order.
    std::vector<std::string> calls;
    // Replacements of what a hook gives (after the default ran).
    std::function<shared_ptr<KPL::IDOMColorSpace>(const shared_ptr<KPL::IDOMColorSpace>&)> onColorSpace;
    // As with the other callbacks, an empty function leaves the default result alone. The callback
    // gets that result and its return value takes the place of it, so returning the argument
    // changes nothing.
    std::function<shared_ptr<KPL::IDOMColor>(const shared_ptr<KPL::IDOMColor>&)> onColor;
    std::function<shared_ptr<KPL::IDOMBrush>(const shared_ptr<KPL::IDOMBrush>&)> onBrush;  // every brush hook
    // Runs inside transformImageUncached, after the common code.
    std::function<shared_ptr<KPL::IDOMImage>(const shared_ptr<KPL::IDOMImage>&)> onImage;
    // By hook name ("PathNode", "Group", ...): what the node hook gives instead.
    std::map<std::string, std::function<shared_ptr<KPL::IDOMNode>(const shared_ptr<KPL::IDOMNode>&, bool*)>> onNode;
    // Gets the caller's index pointer after the default handling and can write through it; the
    // font itself cannot be swapped this way.
    std::function<void(int32_t*)> onType3;
    // The states brush and image hooks saw.
    std::vector<CTransformState> brushStates;
    // Has one entry for each "ImageUncached" in calls, in the same order.
    std::vector<CTransformState> imageStates;
    int flushes = 0;

    // Counts the call and still passes it on, so the caches of the common class are really emptied
    // and results after a flush are not stale.
    void flushCaches() override {
        ++flushes;
        Base::flushCaches();
    }

    // The colour space and colour hooks leave no trace in calls; a test that wants to see them
    // sets the callback and records there.
    void transformColorSpace(shared_ptr<KPL::IDOMColorSpace>& out, const shared_ptr<KPL::IDOMColorSpace>& space,
                             const CTransformState& state) override;
    void transformColor(shared_ptr<KPL::IDOMColor>& out, const shared_ptr<KPL::IDOMColor>& color,
                        const CTransformState& state) override;
    // The state is copied into imageStates before the default runs, so it shows what the image was
    // reached with.
    void transformImageUncached(shared_ptr<KPL::IDOMImage>& out, const shared_ptr<KPL::IDOMImage>& image,
                                const CTransformState& state) override;
    // Node hooks report in two ways: the node to use goes to out, and *changed tells the caller
    // whether it differs. A callback in onNode is given both and has to keep them in step.
    void transformFixedPage(shared_ptr<KPL::IDOMNode>& out, const shared_ptr<KPL::IDOMFixedPage>& n, bool* changed,
                            bool walk, const CTransformState& state) override;
    void transformGroup(shared_ptr<KPL::IDOMNode>& out, const shared_ptr<KPL::IDOMGroup>& n, bool* changed, bool walk,
                        const CTransformState& state) override;
    void transformCharPathGroup(shared_ptr<KPL::IDOMNode>& out, const shared_ptr<KPL::IDOMCharPathGroup>& n,
                                bool* changed, bool walk, const CTransformState& state) override;
    void transformTransparencyGroup(shared_ptr<KPL::IDOMNode>& out, const shared_ptr<KPL::IDOMTransparencyGroup>& n,
                                    bool* changed, bool walk, const CTransformState& state) override;
    void transformCanvas(shared_ptr<KPL::IDOMNode>& out, const shared_ptr<KPL::IDOMCanvas>& n, bool* changed,
                         bool walk, const CTransformState& state) override;
    // Has no walk flag, unlike the container hooks above.
    void transformGlyphs(shared_ptr<KPL::IDOMNode>& out, const shared_ptr<KPL::IDOMGlyphs>& n, bool* changed,
                         const CTransformState& state) override;
    // The result is a font and not a node, so there is no changed flag and onNode is not
    // consulted.
    void transformType3Font(shared_ptr<KPL::IDOMFont>& out, const shared_ptr<KPL::IDOMType3Font>& font,
                            int32_t* fontIndex, const CTransformState& state) override;
    void transformGlyph(shared_ptr<KPL::IDOMNode>& out, const shared_ptr<KPL::IDOMGlyph>& n, bool* changed,
                        const CTransformState& state) override;
    void transformPathNode(shared_ptr<KPL::IDOMNode>& out, const shared_ptr<KPL::IDOMPathNode>& n, bool* changed,
                           const CTransformState& state) override;
    void transformVisualRoot(shared_ptr<KPL::IDOMNode>& out, const shared_ptr<KPL::IDOMVisualRoot>& n, bool* changed,
                             bool walk, const CTransformState& state) override;
    void transformForm(shared_ptr<KPL::IDOMNode>& out, const shared_ptr<KPL::IDOMForm>& n, bool* changed, bool walk,
                       const CTransformState& state) override;
    void transformFormInstance(shared_ptr<KPL::IDOMNode>& out, const shared_ptr<KPL::IDOMFormInstance>& n,
                               bool* changed, bool walk, const CTransformState& state) override;
    // Brush hooks have no changed flag; a replacement shows only as another object in out.
    void transformSolidColorBrush(shared_ptr<KPL::IDOMBrush>& out, const shared_ptr<KPL::IDOMSolidColorBrush>& b,
                                  const CTransformState& state) override;
    // The shared step of the gradient kinds. It is recorded but does not consult onBrush, so a
    // replacement is applied once, in the hook of the concrete kind.
    void transformGradientBrush(shared_ptr<KPL::IDOMBrush>& out, const shared_ptr<KPL::IDOMGradientBrush>& b,
                                const CTransformState& state) override;
    void transformLinearGradientBrush(shared_ptr<KPL::IDOMBrush>& out,
                                      const shared_ptr<KPL::IDOMLinearGradientBrush>& b,
                                      const CTransformState& state) override;
    void transformRadialGradientBrush(shared_ptr<KPL::IDOMBrush>& out,
                                      const shared_ptr<KPL::IDOMRadialGradientBrush>& b,
                                      const CTransformState& state) override;
    void transformVisualBrush(shared_ptr<KPL::IDOMBrush>& out, const shared_ptr<KPL::IDOMVisualBrush>& b,
                              const CTransformState& state) override;
    void transformImageBrush(shared_ptr<KPL::IDOMBrush>& out, const shared_ptr<KPL::IDOMImageBrush>& b,
                             const CTransformState& state) override;
    void transformTilingPatternBrush(shared_ptr<KPL::IDOMBrush>& out, const shared_ptr<KPL::IDOMTilingPatternBrush>& b,
                                     const CTransformState& state) override;
    void transformShadingPatternBrush(shared_ptr<KPL::IDOMBrush>& out,
                                      const shared_ptr<KPL::IDOMShadingPatternBrush>& b,
                                      const CTransformState& state) override;
    void transformSoftMaskBrush(shared_ptr<KPL::IDOMBrush>& out, const shared_ptr<KPL::IDOMSoftMaskBrush>& b,
                                const CTransformState& state) override;
    void transformMaskedBrush(shared_ptr<KPL::IDOMBrush>& out, const shared_ptr<KPL::IDOMMaskedBrush>& b,
                              const CTransformState& state) override;
    void transformNullBrush(shared_ptr<KPL::IDOMBrush>& out, const shared_ptr<KPL::IDOMNullBrush>& b,
                            const CTransformState& state) override;

private:
    // Called at the end of each node hook; name must be the string that the hook put into calls,
    // since tests use it as the key in onNode.
    void replaced(const char* name, shared_ptr<KPL::IDOMNode>& out, bool* changed);
    // The brush counterpart. It also does the recording, which the node hooks do for themselves
    // before the default runs.
    void brushDone(const char* name, shared_ptr<KPL::IDOMBrush>& out, const CTransformState& state);
};

// The transform, initialised; `configure` sets its flags first.
shared_ptr<CTestTransform> testTransform(const std::function<void(CTestTransform&)>& configure = {});

// transform() over a node from a fresh state, walking children.
struct CWalked {
    // What the walk gave for the node. When nothing was replaced, compare it with the node passed
    // in to see whether the original was kept.
    shared_ptr<KPL::IDOMNode> result;
    bool changed = false;
};
// Pass a state of your own when the test needs a clip, a brush usage or another setting that a
// fresh state does not have. The transform should be initialised by then, since nothing here does
// it.
CWalked walk(ITransform& t, const shared_ptr<KPL::IDOMNode>& node, bool walkChildren = true,
             const CTransformState& state = CTransformState());

}  // namespace TulnOrvo::test
