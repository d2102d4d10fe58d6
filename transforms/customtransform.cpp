// Custom transforms: every operation of the common walk routed to the
// caller's implementation, with the template's bodies as the defaults.
#include "customtransform.h"

#include "transformspriv.h"
#include "tulnorvo.h"

namespace TulnOrvo {

using namespace KPL;

namespace {

// Hands the operations of a transform to an implementation supplied by the caller and lets that
// implementation fall back on the template's behaviour. A call enters an override of
// CCustomTransform, which checks that it is ready and calls the same operation on the
// implementation, passing m_generic. An implementation that does not override the operation lands
// in the IImplementation body, which calls generic, and that leads back to the owner and its Base
// body. setUp links the transform, its generic object and the implementation, so it must run
// before any operation. The implementation is held by raw pointer and must outlive its use here.
constexpr const char* kPlace = "transforms\\customtransform";

// An operation passes through three layers here: the override, which goes out to the
// implementation; the nested generic object, through which the implementation comes back; and the
// default entry, which runs the Base body. A new operation needs all three, plus a body in
// IImplementation, with matching arguments, or the way back has a gap. transformAnnotation has no
// default entry, as its generic method calls Base itself.
class CCustomTransform : public CTransformCommon<ICustomTransform> {
    using Base = CTransformCommon<ICustomTransform>;

public:
    // The defaults handed to every implementation operation: each reaches the
    // transform's default entry of the same operation.
    class CGenericImplementation : public IImplementation {
    public:
        // The generic object is a member of the transform it points to, so a counted pointer would
        // be a cycle that keeps the transform alive for good. The pointer is null until setUp
        // fills it in.
        CCustomTransform* m_owner = nullptr;  // not counted

        // The second parameter is unnamed in all of these methods because the chain ends here:
        // there is nothing further to fall back on. An implementation may therefore pass null or
        // its own generic pointer and get the same result.
        void transformAnnotation(IImplementation*, const shared_ptr<IAnnotation>& annotation) override {
            CCustomTransform* t = owner();
            t->poll(kPlace);
            // The call is qualified with Base to skip the transform's own override. A plain
            // t->transformAnnotation would go back to the implementation, which would call this
            // method again, without end.
            t->Base::transformAnnotation(annotation);
        }
        void transformAppearance(shared_ptr<IAnnotationAppearance>& out, IImplementation*,
                                 const shared_ptr<IAnnotationAppearance>& appearance,
                                 const RectTmpl<double>& rect) override {
            // An appearance comes with a rectangle and no CTransformState, so the default path has
            // no state to hand on for it.
            owner()->defaultTransformAppearance(out, appearance, rect);
        }
        // An implementation that overrides transformColor can still call this to get the
        // template's colour first and then adjust out, or can adjust the colour and pass its own
        // version in.
        void transformColor(shared_ptr<IDOMColor>& out, IImplementation*, const shared_ptr<IDOMColor>& color,
                            const CTransformState& state) override {
            owner()->defaultTransformColor(out, color, state);
        }
        // Separate from transformColor on the whole path, so an implementation that changes one
        // and not the other still gets the template's behaviour for the other.
        void transformColorSpace(shared_ptr<IDOMColorSpace>& out, IImplementation*,
                                 const shared_ptr<IDOMColorSpace>& space, const CTransformState& state) override {
            owner()->defaultTransformColorSpace(out, space, state);
        }
        // Named transformImage on the implementation's side, but the transform's side of the same
        // operation is transformImageUncached, and the default entry leads to that body.
        void transformImage(shared_ptr<IDOMImage>& out, IImplementation*, const shared_ptr<IDOMImage>& image,
                            const CTransformState& state) override {
            owner()->defaultTransformImage(out, image, state);
        }
        // The general node operation. It takes any IDOMNode, while the methods after it take one
        // node type each; all of them return an IDOMNode, so a node may be replaced by one of
        // another type.
        void transform(shared_ptr<IDOMNode>& out, IImplementation*, const shared_ptr<IDOMNode>& node, bool* changed,
                       bool walkChildren, const CTransformState& state) override {
            owner()->defaultTransform(out, node, changed, walkChildren, state);
        }
        // changed and walkChildren are handed on as received. An implementation can call this with
        // walkChildren set to false to ask the template for the page without its children.
        void transformFixedPage(shared_ptr<IDOMNode>& out, IImplementation*, const shared_ptr<IDOMFixedPage>& node,
                                bool* changed, bool walkChildren, const CTransformState& state) override {
            owner()->defaultTransformFixedPage(out, node, changed, walkChildren, state);
        }
        // The state passed here is the one the implementation chooses to hand over, which need not
        // be the one it was given.
        void transformGroup(shared_ptr<IDOMNode>& out, IImplementation*, const shared_ptr<IDOMGroup>& node,
                            bool* changed, bool walkChildren, const CTransformState& state) override {
            owner()->defaultTransformGroup(out, node, changed, walkChildren, state);
        }
        // Has its own entry beside transformGroup, so an implementation that overrides only
        // transformGroup still reaches the template for this node type when this operation is
        // called.
        void transformCharPathGroup(shared_ptr<IDOMNode>& out, IImplementation*,
                                    const shared_ptr<IDOMCharPathGroup>& node, bool* changed, bool walkChildren,
                                    const CTransformState& state) override {
            owner()->defaultTransformCharPathGroup(out, node, changed, walkChildren, state);
        }
        // Like the other node operations, this adds nothing to changed: whatever the Base body or
        // the implementation writes there is what the caller sees.
        void transformTransparencyGroup(shared_ptr<IDOMNode>& out, IImplementation*,
                                        const shared_ptr<IDOMTransparencyGroup>& node, bool* changed, bool walkChildren,
                                        const CTransformState& state) override {
            owner()->defaultTransformTransparencyGroup(out, node, changed, walkChildren, state);
        }
        // Reached with the same m_generic as every other operation, so an implementation may call
        // it from within another operation as well, for example from its own transform.
        void transformCanvas(shared_ptr<IDOMNode>& out, IImplementation*, const shared_ptr<IDOMCanvas>& node,
                             bool* changed, bool walkChildren, const CTransformState& state) override {
            owner()->defaultTransformCanvas(out, node, changed, walkChildren, state);
        }
        // Glyph nodes have no walkChildren argument in any layer, unlike the group-like nodes.
        void transformGlyphs(shared_ptr<IDOMNode>& out, IImplementation*, const shared_ptr<IDOMGlyphs>& node,
                             bool* changed, const CTransformState& state) override {
            owner()->defaultTransformGlyphs(out, node, changed, state);
        }
        // fontIndex is a pointer that goes through all layers unchanged, so a body that replaces
        // the font can also write the index that belongs to it.
        void transformFont(shared_ptr<IDOMFont>& out, IImplementation*, const shared_ptr<IDOMFont>& font,
                           int32_t* fontIndex, const CTransformState& state) override {
            owner()->defaultTransformFont(out, font, fontIndex, state);
        }
        // As with glyphs, the operation has no walkChildren argument, so only out, the node,
        // changed and the state are handed on.
        void transformPathNode(shared_ptr<IDOMNode>& out, IImplementation*, const shared_ptr<IDOMPathNode>& node,
                               bool* changed, const CTransformState& state) override {
            owner()->defaultTransformPathNode(out, node, changed, state);
        }
        // The visual root has an operation of its own and is not folded into the general
        // transform, so it can be handled without testing node types.
        void transformVisualRoot(shared_ptr<IDOMNode>& out, IImplementation*, const shared_ptr<IDOMVisualRoot>& node,
                                 bool* changed, bool walkChildren, const CTransformState& state) override {
            owner()->defaultTransformVisualRoot(out, node, changed, walkChildren, state);
        }
        // A form and an instance of a form are two operations. Overriding this one leaves
        // transformFormInstance on its default path.
        void transformForm(shared_ptr<IDOMNode>& out, IImplementation*, const shared_ptr<IDOMForm>& node, bool* changed,
                           bool walkChildren, const CTransformState& state) override {
            owner()->defaultTransformForm(out, node, changed, walkChildren, state);
        }
        // The counterpart of transformForm for a single use of a form; the instance itself is the
        // argument, not the form behind it.
        void transformFormInstance(shared_ptr<IDOMNode>& out, IImplementation*,
                                   const shared_ptr<IDOMFormInstance>& node, bool* changed, bool walkChildren,
                                   const CTransformState& state) override {
            owner()->defaultTransformFormInstance(out, node, changed, walkChildren, state);
        }
        // The general brush operation, and the one brush operation that receives usage. The
        // methods for single brush types get only the brush and the state.
        void transformBrush(shared_ptr<IDOMBrush>& out, IImplementation*, const shared_ptr<IDOMBrush>& brush,
                            int32_t usage, const CTransformState& state) override {
            owner()->defaultTransformBrush(out, brush, usage, state);
        }
        // Returns an IDOMBrush and not a solid brush, so the result may be a brush of another
        // type; the same holds for the other brush operations.
        void transformSolidColorBrush(shared_ptr<IDOMBrush>& out, IImplementation*,
                                      const shared_ptr<IDOMSolidColorBrush>& brush,
                                      const CTransformState& state) override {
            owner()->defaultTransformSolidColorBrush(out, brush, state);
        }
        // Takes the common gradient type. Linear and radial gradients have their own operations
        // next to it, and overriding this one does not override those.
        void transformGradientBrush(shared_ptr<IDOMBrush>& out, IImplementation*,
                                    const shared_ptr<IDOMGradientBrush>& brush, const CTransformState& state) override {
            owner()->defaultTransformGradientBrush(out, brush, state);
        }
        // Leads to the template's linear body directly and does not pass through
        // transformGradientBrush of this object.
        void transformLinearGradientBrush(shared_ptr<IDOMBrush>& out, IImplementation*,
                                          const shared_ptr<IDOMLinearGradientBrush>& brush,
                                          const CTransformState& state) override {
            owner()->defaultTransformLinearGradientBrush(out, brush, state);
        }
        // Kept parallel to the linear case: same path, with the radial type and the radial Base
        // body.
        void transformRadialGradientBrush(shared_ptr<IDOMBrush>& out, IImplementation*,
                                          const shared_ptr<IDOMRadialGradientBrush>& brush,
                                          const CTransformState& state) override {
            owner()->defaultTransformRadialGradientBrush(out, brush, state);
        }
        // The brush is handed over whole; any work on the visual inside it is left to the Base
        // body or to the implementation.
        void transformVisualBrush(shared_ptr<IDOMBrush>& out, IImplementation*,
                                  const shared_ptr<IDOMVisualBrush>& brush, const CTransformState& state) override {
            owner()->defaultTransformVisualBrush(out, brush, state);
        }
        // Concerns the brush and not the image it paints with; images have transformImage as an
        // operation of their own.
        void transformImageBrush(shared_ptr<IDOMBrush>& out, IImplementation*, const shared_ptr<IDOMImageBrush>& brush,
                                 const CTransformState& state) override {
            owner()->defaultTransformImageBrush(out, brush, state);
        }
        // The state is passed by const reference through every layer, so no layer can alter the
        // caller's copy through it.
        void transformTilingPatternBrush(shared_ptr<IDOMBrush>& out, IImplementation*,
                                         const shared_ptr<IDOMTilingPatternBrush>& brush,
                                         const CTransformState& state) override {
            owner()->defaultTransformTilingPatternBrush(out, brush, state);
        }
        // Falls back on the template's shading body, not on that of any other transform with a
        // shading override of its own.
        void transformShadingPatternBrush(shared_ptr<IDOMBrush>& out, IImplementation*,
                                          const shared_ptr<IDOMShadingPatternBrush>& brush,
                                          const CTransformState& state) override {
            owner()->defaultTransformShadingPatternBrush(out, brush, state);
        }
        // The soft mask and the masked brush are distinct types with distinct operations, so an
        // implementation that treats masks may need to override both.
        void transformSoftMaskBrush(shared_ptr<IDOMBrush>& out, IImplementation*,
                                    const shared_ptr<IDOMSoftMaskBrush>& brush, const CTransformState& state) override {
            owner()->defaultTransformSoftMaskBrush(out, brush, state);
        }
        // Pairs with transformSoftMaskBrush above; neither calls the other on this path.
        void transformMaskedBrush(shared_ptr<IDOMBrush>& out, IImplementation*,
                                  const shared_ptr<IDOMMaskedBrush>& brush, const CTransformState& state) override {
            owner()->defaultTransformMaskedBrush(out, brush, state);
        }
        // A null brush is an object of type IDOMNullBrush and not a null pointer, which is why it
        // has an operation at all.
        void transformNullBrush(shared_ptr<IDOMBrush>& out, IImplementation*, const shared_ptr<IDOMNullBrush>& brush,
                                const CTransformState& state) override {
            owner()->defaultTransformNullBrush(out, brush, state);
        }

    private:
        // The one access to m_owner for the methods above. A generic object that setUp has not
        // linked fails here with KPL_ERR_UNDEFINED instead of following a null pointer.
        CCustomTransform* owner() const {
            if (!m_owner) transformFail(KPL_ERR_UNDEFINED, kPlace, __LINE__);
            return m_owner;
        }
    };

    // Taking the flags as a reference to an array of 8 fixes the length at compile time: an array
    // of 7 or a bare pointer does not compile. The order of the entries is not checked and must
    // match the table in the definition.
    void setUp(const shared_ptr<ITulnOrvo>& sdk, IImplementation* implementation, const shared_ptr<IAbort>& abort,
               const bool (&dependsOn)[8]);

    // The pattern of all the overrides that follow: ready first, then the same operation on the
    // implementation with &m_generic as the way back. Nothing is returned, so the implementation
    // works on the annotation itself.
    void transformAnnotation(const shared_ptr<IAnnotation>& annotation) override {
        ready();
        m_implementation->transformAnnotation(&m_generic, annotation);
    }

    // out comes before the generic pointer in the implementation's argument list, in contrast to
    // transformAnnotation, which has no out and starts with the generic pointer.
    void transformAppearance(shared_ptr<IAnnotationAppearance>& out,
                             const shared_ptr<IAnnotationAppearance>& appearance,
                             const RectTmpl<double>& rect) override {
        ready();
        m_implementation->transformAppearance(out, &m_generic, appearance, rect);
    }

    // The override does not set out itself. An implementation that answers without calling generic
    // has to assign it, or the caller sees whatever out held before.
    void transformColor(shared_ptr<IDOMColor>& out, const shared_ptr<IDOMColor>& color,
                        const CTransformState& state) override {
        ready();
        m_implementation->transformColor(out, &m_generic, color, state);
    }

    // Called with the state as received; which parts of it the implementation may let its result
    // depend on is what it declared through the flags given to create.
    void transformColorSpace(shared_ptr<IDOMColorSpace>& out, const shared_ptr<IDOMColorSpace>& space,
                             const CTransformState& state) override {
        ready();
        m_implementation->transformColorSpace(out, &m_generic, space, state);
    }

    // The uncached form is the one overridden, and it is matched with transformImage on the
    // implementation. The default entry must call transformImageUncached too, so that both ends of
    // the path meet at the same operation.
    void transformImageUncached(shared_ptr<IDOMImage>& out, const shared_ptr<IDOMImage>& image,
                                const CTransformState& state) override {
        ready();
        m_implementation->transformImage(out, &m_generic, image, state);
    }

    // Overrides the general entry, so the implementation gets control before the template looks at
    // the node. An implementation that handles the node here and does not call generic also skips
    // the template's handling of it.
    void transform(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMNode>& node, bool* changed, bool walkChildren,
                   const CTransformState& state) override {
        ready();
        m_implementation->transform(out, &m_generic, node, changed, walkChildren, state);
    }

    // walkChildren is a request to the implementation, not something enforced here: one that
    // answers by itself must decide what to do about children.
    void transformFixedPage(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMFixedPage>& node, bool* changed,
                            bool walkChildren, const CTransformState& state) override {
        ready();
        m_implementation->transformFixedPage(out, &m_generic, node, changed, walkChildren, state);
    }

    // changed is neither set nor cleared here. An implementation that replaces the node without
    // calling generic must write the flag itself if the caller is to learn of it.
    void transformGroup(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMGroup>& node, bool* changed, bool walkChildren,
                        const CTransformState& state) override {
        ready();
        m_implementation->transformGroup(out, &m_generic, node, changed, walkChildren, state);
    }

    // The node keeps its static type IDOMCharPathGroup on the way out, so the implementation needs
    // no cast to use it.
    void transformCharPathGroup(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMCharPathGroup>& node, bool* changed,
                                bool walkChildren, const CTransformState& state) override {
        ready();
        m_implementation->transformCharPathGroup(out, &m_generic, node, changed, walkChildren, state);
    }

    // &m_generic stays valid for the whole life of the transform, since it is a member, but an
    // implementation must not keep the pointer for longer than that.
    void transformTransparencyGroup(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMTransparencyGroup>& node,
                                    bool* changed, bool walkChildren, const CTransformState& state) override {
        ready();
        m_implementation->transformTransparencyGroup(out, &m_generic, node, changed, walkChildren, state);
    }

    // If the implementation does not override this, the call comes back through generic to
    // defaultTransformCanvas, having polled twice: once in ready and once in the default entry.
    void transformCanvas(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMCanvas>& node, bool* changed,
                         bool walkChildren, const CTransformState& state) override {
        ready();
        m_implementation->transformCanvas(out, &m_generic, node, changed, walkChildren, state);
    }

    // An exception thrown by the implementation passes straight through, as none of the overrides
    // catches anything.
    void transformGlyphs(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMGlyphs>& node, bool* changed,
                         const CTransformState& state) override {
        ready();
        m_implementation->transformGlyphs(out, &m_generic, node, changed, state);
    }

    // Both the font and fontIndex are in play: the implementation can change either, and the
    // override neither checks nor copies the index.
    void transformFont(shared_ptr<IDOMFont>& out, const shared_ptr<IDOMFont>& font, int32_t* fontIndex,
                       const CTransformState& state) override {
        ready();
        m_implementation->transformFont(out, &m_generic, font, fontIndex, state);
    }

    // The path node goes out whole, without its brushes being taken out first; those are the
    // concern of the brush operations.
    void transformPathNode(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMPathNode>& node, bool* changed,
                           const CTransformState& state) override {
        ready();
        m_implementation->transformPathNode(out, &m_generic, node, changed, state);
    }

    // Follows the group pattern, with walkChildren placed after changed. The two are easy to
    // confuse, as a pointer converts silently to bool.
    void transformVisualRoot(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMVisualRoot>& node, bool* changed,
                             bool walkChildren, const CTransformState& state) override {
        ready();
        m_implementation->transformVisualRoot(out, &m_generic, node, changed, walkChildren, state);
    }

    // A result for a form is whatever the implementation leaves in out; no check is made here that
    // it is again a form.
    void transformForm(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMForm>& node, bool* changed, bool walkChildren,
                       const CTransformState& state) override {
        ready();
        m_implementation->transformForm(out, &m_generic, node, changed, walkChildren, state);
    }

    // Independent of transformForm: the override makes one call for the instance and leaves the
    // form alone.
    void transformFormInstance(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMFormInstance>& node, bool* changed,
                               bool walkChildren, const CTransformState& state) override {
        ready();
        m_implementation->transformFormInstance(out, &m_generic, node, changed, walkChildren, state);
    }

    // Carries usage, which the brush overrides below lack. An implementation whose result depends
    // on it should say so through dependsOnBrushUsage in create.
    void transformBrush(shared_ptr<IDOMBrush>& out, const shared_ptr<IDOMBrush>& brush, int32_t usage,
                        const CTransformState& state) override {
        ready();
        m_implementation->transformBrush(out, &m_generic, brush, usage, state);
    }

    // Here the implementation sees the brush, not only its colour, so it can replace a solid brush
    // with something that is not a solid brush.
    void transformSolidColorBrush(shared_ptr<IDOMBrush>& out, const shared_ptr<IDOMSolidColorBrush>& brush,
                                  const CTransformState& state) override {
        ready();
        m_implementation->transformSolidColorBrush(out, &m_generic, brush, state);
    }

    // Calls the gradient operation alone; the linear and radial overrides go to the implementation
    // by themselves when they are called.
    void transformGradientBrush(shared_ptr<IDOMBrush>& out, const shared_ptr<IDOMGradientBrush>& brush,
                                const CTransformState& state) override {
        ready();
        m_implementation->transformGradientBrush(out, &m_generic, brush, state);
    }

    // An implementation with no linear override falls back to the template's linear body, even
    // when it overrides transformGradientBrush, unless that body leads there.
    void transformLinearGradientBrush(shared_ptr<IDOMBrush>& out, const shared_ptr<IDOMLinearGradientBrush>& brush,
                                      const CTransformState& state) override {
        ready();
        m_implementation->transformLinearGradientBrush(out, &m_generic, brush, state);
    }

    // The same rule as for linear gradients applies, and an implementation that handles one kind
    // does not handle the other by that.
    void transformRadialGradientBrush(shared_ptr<IDOMBrush>& out, const shared_ptr<IDOMRadialGradientBrush>& brush,
                                      const CTransformState& state) override {
        ready();
        m_implementation->transformRadialGradientBrush(out, &m_generic, brush, state);
    }

    // As with every override, ready is checked on each call and not just once, since an object on
    // which setUp has not run has no implementation to call.
    void transformVisualBrush(shared_ptr<IDOMBrush>& out, const shared_ptr<IDOMVisualBrush>& brush,
                              const CTransformState& state) override {
        ready();
        m_implementation->transformVisualBrush(out, &m_generic, brush, state);
    }

    // Gives the implementation the brush as a whole, before and apart from any call of
    // transformImageUncached for its image.
    void transformImageBrush(shared_ptr<IDOMBrush>& out, const shared_ptr<IDOMImageBrush>& brush,
                             const CTransformState& state) override {
        ready();
        m_implementation->transformImageBrush(out, &m_generic, brush, state);
    }

    // The generic pointer passed is of the interface type, so the implementation sees the default
    // operations and none of the transform's own members.
    void transformTilingPatternBrush(shared_ptr<IDOMBrush>& out, const shared_ptr<IDOMTilingPatternBrush>& brush,
                                     const CTransformState& state) override {
        ready();
        m_implementation->transformTilingPatternBrush(out, &m_generic, brush, state);
    }

    // changesShadings is set in setUp because this operation can hand shadings to code that may
    // replace them.
    void transformShadingPatternBrush(shared_ptr<IDOMBrush>& out, const shared_ptr<IDOMShadingPatternBrush>& brush,
                                      const CTransformState& state) override {
        ready();
        m_implementation->transformShadingPatternBrush(out, &m_generic, brush, state);
    }

    // The state is handed over by reference for the length of the call; an implementation that
    // wants it later has to copy it.
    void transformSoftMaskBrush(shared_ptr<IDOMBrush>& out, const shared_ptr<IDOMSoftMaskBrush>& brush,
                                const CTransformState& state) override {
        ready();
        m_implementation->transformSoftMaskBrush(out, &m_generic, brush, state);
    }

    // The override makes no attempt to split the brush from its mask; the implementation gets them
    // together as one object.
    void transformMaskedBrush(shared_ptr<IDOMBrush>& out, const shared_ptr<IDOMMaskedBrush>& brush,
                              const CTransformState& state) override {
        ready();
        m_implementation->transformMaskedBrush(out, &m_generic, brush, state);
    }

    // Even a brush that paints nothing is offered to the implementation, which can put a real
    // brush in its place.
    void transformNullBrush(shared_ptr<IDOMBrush>& out, const shared_ptr<IDOMNullBrush>& brush,
                            const CTransformState& state) override {
        ready();
        m_implementation->transformNullBrush(out, &m_generic, brush, state);
    }

    // The default entry points: the template's bodies, called directly so
    // that they do not come back to the implementation.
    virtual void defaultTransformAppearance(shared_ptr<IAnnotationAppearance>& out,
                                            const shared_ptr<IAnnotationAppearance>& appearance,
                                            const RectTmpl<double>& rect) {
        // poll is repeated here although ready has polled already, because an implementation can
        // call the default as often as it likes within one operation, and each of those calls then
        // passes through a poll.
        poll(kPlace);
        Base::transformAppearance(out, appearance, rect);
    }

    virtual void defaultTransformColor(shared_ptr<IDOMColor>& out, const shared_ptr<IDOMColor>& color,
                                       const CTransformState& state) {
        poll(kPlace);
        // The Base qualifier turns off virtual dispatch for this call. Without it, transformColor
        // would go through ready to the implementation, on to generic and back to this method, and
        // the recursion would not stop. The same holds for the Base call in each default entry
        // below.
        Base::transformColor(out, color, state);
    }

    // Reached from CGenericImplementation::transformColorSpace. It polls and does not call ready,
    // as it needs no implementation in order to run.
    virtual void defaultTransformColorSpace(shared_ptr<IDOMColorSpace>& out, const shared_ptr<IDOMColorSpace>& space,
                                            const CTransformState& state) {
        poll(kPlace);
        Base::transformColorSpace(out, space, state);
    }

    virtual void defaultTransformImage(shared_ptr<IDOMImage>& out, const shared_ptr<IDOMImage>& image,
                                       const CTransformState& state) {
        poll(kPlace);
        // The Base body called is that of the uncached operation, the one the class overrides, and
        // so the exact counterpart of that override.
        Base::transformImageUncached(out, image, state);
    }

    // Only this one call bypasses the override. Virtual calls that the Base body makes in turn are
    // still dispatched to this class and so reach the implementation.
    virtual void defaultTransform(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMNode>& node, bool* changed,
                                  bool walkChildren, const CTransformState& state) {
        poll(kPlace);
        Base::transform(out, node, changed, walkChildren, state);
    }

    // Both arguments that steer the walk, changed and walkChildren, reach the Base body exactly as
    // the implementation passed them to generic.
    virtual void defaultTransformFixedPage(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMFixedPage>& node,
                                           bool* changed, bool walkChildren, const CTransformState& state) {
        poll(kPlace);
        Base::transformFixedPage(out, node, changed, walkChildren, state);
    }

    // The node may differ from the one first offered to the implementation, since an
    // implementation can alter or replace it before it asks for the default.
    virtual void defaultTransformGroup(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMGroup>& node, bool* changed,
                                       bool walkChildren, const CTransformState& state) {
        poll(kPlace);
        Base::transformGroup(out, node, changed, walkChildren, state);
    }

    // One default entry per node type keeps the call typed; the Base body is picked by name here
    // and not by looking at the node.
    virtual void defaultTransformCharPathGroup(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMCharPathGroup>& node,
                                               bool* changed, bool walkChildren, const CTransformState& state) {
        poll(kPlace);
        Base::transformCharPathGroup(out, node, changed, walkChildren, state);
    }

    // Separate from defaultTransformGroup, so that a transparency group asked for by its own type
    // gets its own Base body.
    virtual void defaultTransformTransparencyGroup(shared_ptr<IDOMNode>& out,
                                                   const shared_ptr<IDOMTransparencyGroup>& node, bool* changed,
                                                   bool walkChildren, const CTransformState& state) {
        poll(kPlace);
        Base::transformTransparencyGroup(out, node, changed, walkChildren, state);
    }

    // out is passed by reference right down to the Base body, so a result is written directly into
    // the variable the implementation supplied.
    virtual void defaultTransformCanvas(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMCanvas>& node, bool* changed,
                                        bool walkChildren, const CTransformState& state) {
        poll(kPlace);
        Base::transformCanvas(out, node, changed, walkChildren, state);
    }

    // Takes no walkChildren, matching the Base signature it calls.
    virtual void defaultTransformGlyphs(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMGlyphs>& node, bool* changed,
                                        const CTransformState& state) {
        poll(kPlace);
        Base::transformGlyphs(out, node, changed, state);
    }

    // fontIndex may be written by the Base body, so an implementation that needs the old index
    // should read it before it asks for the default.
    virtual void defaultTransformFont(shared_ptr<IDOMFont>& out, const shared_ptr<IDOMFont>& font, int32_t* fontIndex,
                                      const CTransformState& state) {
        poll(kPlace);
        Base::transformFont(out, font, fontIndex, state);
    }

    // Mirrors the glyph entry: changed is handed on, and there is no flag for children.
    virtual void defaultTransformPathNode(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMPathNode>& node,
                                          bool* changed, const CTransformState& state) {
        poll(kPlace);
        Base::transformPathNode(out, node, changed, state);
    }

    // Runs when the implementation leaves the visual root alone or asks for the default
    // explicitly; the two cases cannot be told apart here.
    virtual void defaultTransformVisualRoot(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMVisualRoot>& node,
                                            bool* changed, bool walkChildren, const CTransformState& state) {
        poll(kPlace);
        Base::transformVisualRoot(out, node, changed, walkChildren, state);
    }

    // Does the form only. An implementation that wants the default for an instance must ask for it
    // through transformFormInstance.
    virtual void defaultTransformForm(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMForm>& node, bool* changed,
                                      bool walkChildren, const CTransformState& state) {
        poll(kPlace);
        Base::transformForm(out, node, changed, walkChildren, state);
    }

    // Kept apart from the form entry all the way down, so each of the two can be overridden while
    // the other stays with the template.
    virtual void defaultTransformFormInstance(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMFormInstance>& node,
                                              bool* changed, bool walkChildren, const CTransformState& state) {
        poll(kPlace);
        Base::transformFormInstance(out, node, changed, walkChildren, state);
    }

    // usage goes on to the Base body as given, so an implementation may ask for the default under
    // another usage than the one it received.
    virtual void defaultTransformBrush(shared_ptr<IDOMBrush>& out, const shared_ptr<IDOMBrush>& brush, int32_t usage,
                                       const CTransformState& state) {
        poll(kPlace);
        Base::transformBrush(out, brush, usage, state);
    }

    virtual void defaultTransformSolidColorBrush(shared_ptr<IDOMBrush>& out,
                                                 const shared_ptr<IDOMSolidColorBrush>& brush,
                                                 const CTransformState& state) {
        // From here on the entries differ in brush type alone: each polls and then calls the Base
        // body for the type in its name.
        poll(kPlace);
        Base::transformSolidColorBrush(out, brush, state);
    }

    // The common gradient body is called by name even if the brush is in fact linear or radial,
    // because the choice was made by the caller of generic.
    virtual void defaultTransformGradientBrush(shared_ptr<IDOMBrush>& out, const shared_ptr<IDOMGradientBrush>& brush,
                                               const CTransformState& state) {
        poll(kPlace);
        Base::transformGradientBrush(out, brush, state);
    }

    virtual void defaultTransformLinearGradientBrush(shared_ptr<IDOMBrush>& out,
                                                     const shared_ptr<IDOMLinearGradientBrush>& brush,
                                                     const CTransformState& state) {
        // The implementation may have spent any amount of time before it asks for the default,
        // hence the fresh poll.
        poll(kPlace);
        Base::transformLinearGradientBrush(out, brush, state);
    }

    virtual void defaultTransformRadialGradientBrush(shared_ptr<IDOMBrush>& out,
                                                     const shared_ptr<IDOMRadialGradientBrush>& brush,
                                                     const CTransformState& state) {
        // The poll comes before the Base call, so out is not yet touched if the poll throws.
        poll(kPlace);
        Base::transformRadialGradientBrush(out, brush, state);
    }

    // Any nested operation the Base body starts through a virtual call goes out to the
    // implementation again, which must therefore cope with being re-entered.
    virtual void defaultTransformVisualBrush(shared_ptr<IDOMBrush>& out, const shared_ptr<IDOMVisualBrush>& brush,
                                             const CTransformState& state) {
        poll(kPlace);
        Base::transformVisualBrush(out, brush, state);
    }

    // Handles the brush by the template's rules; an implementation that only wants to change
    // images can override transformImage and leave this in place.
    virtual void defaultTransformImageBrush(shared_ptr<IDOMBrush>& out, const shared_ptr<IDOMImageBrush>& brush,
                                            const CTransformState& state) {
        poll(kPlace);
        Base::transformImageBrush(out, brush, state);
    }

    virtual void defaultTransformTilingPatternBrush(shared_ptr<IDOMBrush>& out,
                                                    const shared_ptr<IDOMTilingPatternBrush>& brush,
                                                    const CTransformState& state) {
        // The poll uses the file's kPlace, so it carries the same place name whichever entry was
        // reached.
        poll(kPlace);
        Base::transformTilingPatternBrush(out, brush, state);
    }

    virtual void defaultTransformShadingPatternBrush(shared_ptr<IDOMBrush>& out,
                                                     const shared_ptr<IDOMShadingPatternBrush>& brush,
                                                     const CTransformState& state) {
        // This is where shadings end up when the implementation has no opinion on them, and the
        // template's body alone decides the result.
        poll(kPlace);
        Base::transformShadingPatternBrush(out, brush, state);
    }

    // Called with the brush already typed, so no cast or type test is needed before the Base call.
    virtual void defaultTransformSoftMaskBrush(shared_ptr<IDOMBrush>& out, const shared_ptr<IDOMSoftMaskBrush>& brush,
                                               const CTransformState& state) {
        poll(kPlace);
        Base::transformSoftMaskBrush(out, brush, state);
    }

    // Counterpart of the soft mask entry, for the masked brush type and its own Base body.
    virtual void defaultTransformMaskedBrush(shared_ptr<IDOMBrush>& out, const shared_ptr<IDOMMaskedBrush>& brush,
                                             const CTransformState& state) {
        poll(kPlace);
        Base::transformMaskedBrush(out, brush, state);
    }

    // The last of the default entries. A brush type added to the walk would need one here, a
    // method in the generic object and an override above.
    virtual void defaultTransformNullBrush(shared_ptr<IDOMBrush>& out, const shared_ptr<IDOMNullBrush>& brush,
                                           const CTransformState& state) {
        poll(kPlace);
        Base::transformNullBrush(out, brush, state);
    }

private:
    // The guard at the head of every override. It polls first, so an operation passes through the
    // poll before the implementation gets control, and then refuses to go on without an
    // implementation, which is the case until setUp has run.
    void ready() const {
        poll(kPlace);
        if (!m_implementation) transformFail(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    }

    // A counted pointer to the root object, kept beside the session passed to init, so the
    // transform holds its own reference for as long as it lives.
    shared_ptr<ITulnOrvo> m_sdk;
    // Held by value, so it needs no allocation and its address is fixed for the life of the
    // transform. That address is what the implementations receive as generic.
    CGenericImplementation m_generic;
    // The caller must keep the implementation alive until the last operation has finished, because
    // nothing here extends its life or notices its end.
    IImplementation* m_implementation = nullptr;  // the caller's, not counted
    // Zero until setUp draws an id; afterwards it is part of the identity seed.
    uint64_t m_uniqueId = 0;
};

// Order matters in two places: the links must be in place before any operation is called, and the
// identity steps at the end build on each other. Nothing here checks the implementation for null,
// as create has already done so.
void CCustomTransform::setUp(const shared_ptr<ITulnOrvo>& sdk, IImplementation* implementation,
                             const shared_ptr<IAbort>& abort, const bool (&dependsOn)[8]) {
    init(shared_ptr<ISession>(sdk.get()), abort);
    m_sdk = sdk;
    m_implementation = implementation;
    m_uniqueId = generateUniqueID();
    // Closes the loop from the generic object back to the transform; until then owner() fails.
    m_generic.m_owner = this;
    // Any state part the results depend on keys them.
    bool* const flags[8] = {&dependsOnClip,     &dependsOnGroupColorSpace,  &dependsOnRenderingIntent,
                            &dependsOnScale,    &dependsOnTranslation,      &dependsOnBrushUsage,
                            &dependsOnEdgeMode, &dependsOnUncolouredPattern};
    stateInCacheKey = false;
    for (int i = 0; i < 7; ++i) stateInCacheKey = stateInCacheKey || dependsOn[i];
    // The copy goes by position, so the table above and the array built in create must list the
    // flags in the same order. Entry 3, for example, is dependsOnScale in both, and entry 7 is
    // dependsOnUncolouredPattern.
    for (int i = 0; i < 8; ++i) *flags[i] = dependsOn[i];
    // What the implementation will change cannot be known from here, so every kind of content
    // listed is declared as possibly changed. Leaving one false would claim that the
    // implementation never touches it.
    changesColors = changesColorSpaces = changesImages = changesOpenTypeFonts = true;
    changesLinearGradients = changesRadialGradients = changesImageBrushes = changesShadings = true;
    // Its own identity: no two custom transforms share a cached result.
    identitySeed = transformIdentitySeed("ICustomTransform");
    // Mixes the 8 bytes of the id into the seed common to all custom transforms. Two transforms
    // made with the same implementation and the same flags thus still get different ids mixed in,
    // and neither is taken for the other.
    hashData64(&m_uniqueId, 8, &identitySeed);
    // Must come last: the seed is changed by the two statements before it, and a hash taken
    // earlier would lack the id.
    updateIdentityHash();
}

}  // namespace

// Defined outside the unnamed namespace because the class belongs to the public interface. The
// transform never deletes an implementation, so destroying it is up to the caller.
ICustomTransform::IImplementation::~IImplementation() = default;

// The bodies from here on are what an implementation inherits for each operation it does not
// override. They hand the call to generic with the same arguments, so a class that overrides
// transformColor alone behaves like the template everywhere else.
void ICustomTransform::IImplementation::transformAnnotation(IImplementation* generic,
                                                            const shared_ptr<IAnnotation>& annotation) {
    // A null generic means there is no default to fall back on, as when an operation is called
    // directly without one. That is an error and not a silent no-op, since out would otherwise be
    // left unset with no sign of it.
    if (!generic) throwKPLError(KPL_ERR_BAD_ARGUMENTS);
    // Null is passed as the next generic because the object called is meant to be the end of the
    // chain. If it lacked an override of its own, it would land in this body again and throw
    // instead of looping.
    generic->transformAnnotation(nullptr, annotation);
}

void ICustomTransform::IImplementation::transformAppearance(shared_ptr<IAnnotationAppearance>& out,
                                                            IImplementation* generic,
                                                            const shared_ptr<IAnnotationAppearance>& appearance,
                                                            const RectTmpl<double>& rect) {
    // The check comes before anything is written, so out still holds its earlier value when this
    // throws. That is true of the bodies below as well.
    if (!generic) throwKPLError(KPL_ERR_BAD_ARGUMENTS);
    generic->transformAppearance(out, nullptr, appearance, rect);
}

// Colour example of the full path: transformColor of the transform, this body, transformColor of
// the generic object, defaultTransformColor, and last Base::transformColor.
void ICustomTransform::IImplementation::transformColor(shared_ptr<IDOMColor>& out, IImplementation* generic,
                                                       const shared_ptr<IDOMColor>& color,
                                                       const CTransformState& state) {
    if (!generic) throwKPLError(KPL_ERR_BAD_ARGUMENTS);
    generic->transformColor(out, nullptr, color, state);
}

void ICustomTransform::IImplementation::transformColorSpace(shared_ptr<IDOMColorSpace>& out, IImplementation* generic,
                                                            const shared_ptr<IDOMColorSpace>& space,
                                                            const CTransformState& state) {
    // The throw carries the error code alone, whereas failures inside the transform also give
    // kPlace and a line.
    if (!generic) throwKPLError(KPL_ERR_BAD_ARGUMENTS);
    generic->transformColorSpace(out, nullptr, space, state);
}

// Despite the name, the path continues to the uncached image body of the template, through
// defaultTransformImage.
void ICustomTransform::IImplementation::transformImage(shared_ptr<IDOMImage>& out, IImplementation* generic,
                                                       const shared_ptr<IDOMImage>& image,
                                                       const CTransformState& state) {
    if (!generic) throwKPLError(KPL_ERR_BAD_ARGUMENTS);
    generic->transformImage(out, nullptr, image, state);
}

// An implementation that wants to act before or after the default overrides this and calls
// generic->transform itself; calling this inherited body with its generic pointer does the same.
void ICustomTransform::IImplementation::transform(shared_ptr<IDOMNode>& out, IImplementation* generic,
                                                  const shared_ptr<IDOMNode>& node, bool* changed, bool walkChildren,
                                                  const CTransformState& state) {
    if (!generic) throwKPLError(KPL_ERR_BAD_ARGUMENTS);
    generic->transform(out, nullptr, node, changed, walkChildren, state);
}

// walkChildren and changed go on unaltered, so the inherited behaviour for a page is just what the
// template does when asked directly.
void ICustomTransform::IImplementation::transformFixedPage(shared_ptr<IDOMNode>& out, IImplementation* generic,
                                                           const shared_ptr<IDOMFixedPage>& node, bool* changed,
                                                           bool walkChildren, const CTransformState& state) {
    if (!generic) throwKPLError(KPL_ERR_BAD_ARGUMENTS);
    generic->transformFixedPage(out, nullptr, node, changed, walkChildren, state);
}

void ICustomTransform::IImplementation::transformGroup(shared_ptr<IDOMNode>& out, IImplementation* generic,
                                                       const shared_ptr<IDOMGroup>& node, bool* changed,
                                                       bool walkChildren, const CTransformState& state) {
    // generic is checked in each body and not once for all, because each operation is entered on
    // its own.
    if (!generic) throwKPLError(KPL_ERR_BAD_ARGUMENTS);
    generic->transformGroup(out, nullptr, node, changed, walkChildren, state);
}

// Does not fall back on transformGroup of the same implementation: an override there has no effect
// on this operation.
void ICustomTransform::IImplementation::transformCharPathGroup(shared_ptr<IDOMNode>& out, IImplementation* generic,
                                                               const shared_ptr<IDOMCharPathGroup>& node, bool* changed,
                                                               bool walkChildren, const CTransformState& state) {
    if (!generic) throwKPLError(KPL_ERR_BAD_ARGUMENTS);
    generic->transformCharPathGroup(out, nullptr, node, changed, walkChildren, state);
}

// Passes through its own generic method too, so a derived class has to override this one to treat
// transparency groups in its own way.
void ICustomTransform::IImplementation::transformTransparencyGroup(shared_ptr<IDOMNode>& out, IImplementation* generic,
                                                                   const shared_ptr<IDOMTransparencyGroup>& node,
                                                                   bool* changed, bool walkChildren,
                                                                   const CTransformState& state) {
    if (!generic) throwKPLError(KPL_ERR_BAD_ARGUMENTS);
    generic->transformTransparencyGroup(out, nullptr, node, changed, walkChildren, state);
}

void ICustomTransform::IImplementation::transformCanvas(shared_ptr<IDOMNode>& out, IImplementation* generic,
                                                        const shared_ptr<IDOMCanvas>& node, bool* changed,
                                                        bool walkChildren, const CTransformState& state) {
    // Dereferencing generic comes next, so this check is what turns a missing default into a
    // reported error.
    if (!generic) throwKPLError(KPL_ERR_BAD_ARGUMENTS);
    generic->transformCanvas(out, nullptr, node, changed, walkChildren, state);
}

void ICustomTransform::IImplementation::transformGlyphs(shared_ptr<IDOMNode>& out, IImplementation* generic,
                                                        const shared_ptr<IDOMGlyphs>& node, bool* changed,
                                                        const CTransformState& state) {
    if (!generic) throwKPLError(KPL_ERR_BAD_ARGUMENTS);
    // The argument order changes between the layers: generic stands second here, but the default
    // entry it leads to has no such argument.
    generic->transformGlyphs(out, nullptr, node, changed, state);
}

// fontIndex is not looked at; whether null is acceptable is up to the body that finally uses it.
void ICustomTransform::IImplementation::transformFont(shared_ptr<IDOMFont>& out, IImplementation* generic,
                                                      const shared_ptr<IDOMFont>& font, int32_t* fontIndex,
                                                      const CTransformState& state) {
    if (!generic) throwKPLError(KPL_ERR_BAD_ARGUMENTS);
    generic->transformFont(out, nullptr, font, fontIndex, state);
}

// The call is virtual, so a caller may pass any IImplementation as generic, for example another
// implementation to which this one should defer.
void ICustomTransform::IImplementation::transformPathNode(shared_ptr<IDOMNode>& out, IImplementation* generic,
                                                          const shared_ptr<IDOMPathNode>& node, bool* changed,
                                                          const CTransformState& state) {
    if (!generic) throwKPLError(KPL_ERR_BAD_ARGUMENTS);
    generic->transformPathNode(out, nullptr, node, changed, state);
}

void ICustomTransform::IImplementation::transformVisualRoot(shared_ptr<IDOMNode>& out, IImplementation* generic,
                                                            const shared_ptr<IDOMVisualRoot>& node, bool* changed,
                                                            bool walkChildren, const CTransformState& state) {
    if (!generic) throwKPLError(KPL_ERR_BAD_ARGUMENTS);
    // Should generic be another implementation with an override of its own, that override receives
    // null as its generic and can no longer ask for a default.
    generic->transformVisualRoot(out, nullptr, node, changed, walkChildren, state);
}

// Forms fall back separately from their instances, matching the two entries of the transform.
void ICustomTransform::IImplementation::transformForm(shared_ptr<IDOMNode>& out, IImplementation* generic,
                                                      const shared_ptr<IDOMForm>& node, bool* changed,
                                                      bool walkChildren, const CTransformState& state) {
    if (!generic) throwKPLError(KPL_ERR_BAD_ARGUMENTS);
    generic->transformForm(out, nullptr, node, changed, walkChildren, state);
}

void ICustomTransform::IImplementation::transformFormInstance(shared_ptr<IDOMNode>& out, IImplementation* generic,
                                                              const shared_ptr<IDOMFormInstance>& node, bool* changed,
                                                              bool walkChildren, const CTransformState& state) {
    if (!generic) throwKPLError(KPL_ERR_BAD_ARGUMENTS);
    // The instance is passed on as it is, so the fall-back starts from the same object the
    // implementation was offered.
    generic->transformFormInstance(out, nullptr, node, changed, walkChildren, state);
}

// The only brush body here that passes usage on; dropping or replacing it would change what the
// default sees.
void ICustomTransform::IImplementation::transformBrush(shared_ptr<IDOMBrush>& out, IImplementation* generic,
                                                       const shared_ptr<IDOMBrush>& brush, int32_t usage,
                                                       const CTransformState& state) {
    if (!generic) throwKPLError(KPL_ERR_BAD_ARGUMENTS);
    generic->transformBrush(out, nullptr, brush, usage, state);
}

// The implementation's own transformColor is not called from here. Whether the colour in the brush
// is offered to it depends on the Base body.
void ICustomTransform::IImplementation::transformSolidColorBrush(shared_ptr<IDOMBrush>& out, IImplementation* generic,
                                                                 const shared_ptr<IDOMSolidColorBrush>& brush,
                                                                 const CTransformState& state) {
    if (!generic) throwKPLError(KPL_ERR_BAD_ARGUMENTS);
    generic->transformSolidColorBrush(out, nullptr, brush, state);
}

// Overriding this alone covers the common gradient operation and leaves the next two bodies as
// they are.
void ICustomTransform::IImplementation::transformGradientBrush(shared_ptr<IDOMBrush>& out, IImplementation* generic,
                                                               const shared_ptr<IDOMGradientBrush>& brush,
                                                               const CTransformState& state) {
    if (!generic) throwKPLError(KPL_ERR_BAD_ARGUMENTS);
    generic->transformGradientBrush(out, nullptr, brush, state);
}

void ICustomTransform::IImplementation::transformLinearGradientBrush(shared_ptr<IDOMBrush>& out,
                                                                     IImplementation* generic,
                                                                     const shared_ptr<IDOMLinearGradientBrush>& brush,
                                                                     const CTransformState& state) {
    // As elsewhere, the check guards the inherited path only; an override that never uses generic
    // does not need it.
    if (!generic) throwKPLError(KPL_ERR_BAD_ARGUMENTS);
    generic->transformLinearGradientBrush(out, nullptr, brush, state);
}

// The linear and radial bodies do not share code, so a change to how one falls back has to be made
// in the other as well.
void ICustomTransform::IImplementation::transformRadialGradientBrush(shared_ptr<IDOMBrush>& out,
                                                                     IImplementation* generic,
                                                                     const shared_ptr<IDOMRadialGradientBrush>& brush,
                                                                     const CTransformState& state) {
    if (!generic) throwKPLError(KPL_ERR_BAD_ARGUMENTS);
    generic->transformRadialGradientBrush(out, nullptr, brush, state);
}

// Content inside the visual is not examined here, and the fall-back treats the brush as one
// argument.
void ICustomTransform::IImplementation::transformVisualBrush(shared_ptr<IDOMBrush>& out, IImplementation* generic,
                                                             const shared_ptr<IDOMVisualBrush>& brush,
                                                             const CTransformState& state) {
    if (!generic) throwKPLError(KPL_ERR_BAD_ARGUMENTS);
    generic->transformVisualBrush(out, nullptr, brush, state);
}

// An implementation that overrides transformImage and not this keeps the template's treatment of
// the brush around the image.
void ICustomTransform::IImplementation::transformImageBrush(shared_ptr<IDOMBrush>& out, IImplementation* generic,
                                                            const shared_ptr<IDOMImageBrush>& brush,
                                                            const CTransformState& state) {
    if (!generic) throwKPLError(KPL_ERR_BAD_ARGUMENTS);
    generic->transformImageBrush(out, nullptr, brush, state);
}

void ICustomTransform::IImplementation::transformTilingPatternBrush(shared_ptr<IDOMBrush>& out,
                                                                    IImplementation* generic,
                                                                    const shared_ptr<IDOMTilingPatternBrush>& brush,
                                                                    const CTransformState& state) {
    // Fails in the same way as every other body, so a caller can rely on one error code for a
    // missing generic.
    if (!generic) throwKPLError(KPL_ERR_BAD_ARGUMENTS);
    generic->transformTilingPatternBrush(out, nullptr, brush, state);
}

// Reaches Base::transformShadingPatternBrush through the generic object when generic is the
// transform's own.
void ICustomTransform::IImplementation::transformShadingPatternBrush(shared_ptr<IDOMBrush>& out,
                                                                     IImplementation* generic,
                                                                     const shared_ptr<IDOMShadingPatternBrush>& brush,
                                                                     const CTransformState& state) {
    if (!generic) throwKPLError(KPL_ERR_BAD_ARGUMENTS);
    generic->transformShadingPatternBrush(out, nullptr, brush, state);
}

// Brush operations take no changed flag, so the value put in out is the only report of a
// replacement.
void ICustomTransform::IImplementation::transformSoftMaskBrush(shared_ptr<IDOMBrush>& out, IImplementation* generic,
                                                               const shared_ptr<IDOMSoftMaskBrush>& brush,
                                                               const CTransformState& state) {
    if (!generic) throwKPLError(KPL_ERR_BAD_ARGUMENTS);
    generic->transformSoftMaskBrush(out, nullptr, brush, state);
}

// The soft mask body above is not involved, even though both types deal with masks.
void ICustomTransform::IImplementation::transformMaskedBrush(shared_ptr<IDOMBrush>& out, IImplementation* generic,
                                                             const shared_ptr<IDOMMaskedBrush>& brush,
                                                             const CTransformState& state) {
    if (!generic) throwKPLError(KPL_ERR_BAD_ARGUMENTS);
    generic->transformMaskedBrush(out, nullptr, brush, state);
}

// Replacing the result for null brushes is possible only by overriding this operation; the
// inherited body leaves the decision to the default.
void ICustomTransform::IImplementation::transformNullBrush(shared_ptr<IDOMBrush>& out, IImplementation* generic,
                                                           const shared_ptr<IDOMNullBrush>& brush,
                                                           const CTransformState& state) {
    if (!generic) throwKPLError(KPL_ERR_BAD_ARGUMENTS);
    generic->transformNullBrush(out, nullptr, brush, state);
}

// The flags describe the implementation: each says whether its results depend on that part of the
// state. The caller has to answer truthfully, because the transform has no means of finding out
// for itself.
shared_ptr<ICustomTransform> ICustomTransform::create(const shared_ptr<ITulnOrvo>& sdk, IImplementation* implementation,
                                                      const shared_ptr<IAbort>& abort, bool dependsOnClip,
                                                      bool dependsOnGroupColorSpace, bool dependsOnRenderingIntent,
                                                      bool dependsOnScale, bool dependsOnTranslation,
                                                      bool dependsOnBrushUsage, bool dependsOnEdgeMode,
                                                      bool dependsOnUncolouredPattern) {
    // Checked before the object is made, so a transform that create returns has an implementation
    // from the start, and ready() fails only for one that was never set up.
    if (!implementation) transformFail(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    shared_ptr<CCustomTransform> t = makeObject<CCustomTransform>();
    // Turns the eight separate arguments into the positional array that setUp expects. All are of
    // type bool, so a swapped pair would compile without complaint and set the wrong flags.
    const bool dependsOn[8] = {dependsOnClip,     dependsOnGroupColorSpace,  dependsOnRenderingIntent,
                               dependsOnScale,    dependsOnTranslation,      dependsOnBrushUsage,
                               dependsOnEdgeMode, dependsOnUncolouredPattern};
    // Setup is a separate step after makeObject, and t is returned only once it has finished; if
    // it throws, the caller gets no half-built transform.
    t->setUp(sdk, implementation, abort, dependsOn);
    return t;
}

}  // namespace TulnOrvo
