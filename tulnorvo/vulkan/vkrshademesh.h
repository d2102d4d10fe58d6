// Mesh shadings in the scene build: the machinery shared by the triangle and
// patch meshes (preparing a paint, the colour of a vertex, the adaptive
// Gouraud triangle, emitting the shade) and the builders of each type.
#pragma once

#include <cstdint>
#include <vector>

#include "dombrush.h"
#include "domshape.h"
#include "kplcache.h"
#include "kplgeometry.h"
#include "kplvector.h"
#include "vkrcaches.h"
#include "vkrfunctions.h"

namespace TulnOrvo {

class CTransformState;
class CVkRColourScenario;
class CVulkanRenderer;
struct CVkRBuildSceneState;
struct CVkRPaintParams;

// One mesh vertex: device position, the mesh's values (colour components or
// the one parameter t) and the colour in the scene space.
struct CVkRMeshShadeVertex {
    KPL::PointTmpl<double> position;
    KPL::CKPLVector<float> values;
    float colour[4] = {0, 0, 0, 0};
};

// Two-dimensional Sobol points from a start point (30-bit states).
class CSobolSequence {
public:
    CSobolSequence(double p, double q);
    void next(double& u, double& v);

private:
    uint32_t m_x = 0, m_y = 0;
    int32_t m_count = 0;
};

// Shading values to scene colour, cached by the values' hash: cost 1 a
// colour, at most 500, least recently used out first.
class CMeshShadeColours {
public:
    static constexpr uint64_t kCacheLimit = 500;

    void setup(KPL::IKPLClassFactory* factory, const KPL::shared_ptr<KPL::IDOMFunction>& function,
               const KPL::shared_ptr<CVkRColourScenario>& scenario);
    void getColour(const KPL::CKPLVector<float>& values, float* out);
    // Components of the scenario's output space.
    uint32_t getNumComponents() const noexcept { return m_components; }
    uint64_t cachedColours() const { return m_cache.getCount(); }

private:
    KPL::IKPLClassFactory* m_factory = nullptr;
    KPL::shared_ptr<CVkRColourScenario> m_scenario;
    bool m_hasFunction = false;
    CFunctionColours m_function;
    uint32_t m_components = 0;
    KPL::CKPLCache<KPL::CKPLVector<float>> m_cache{kCacheLimit};
};

// The base of the mesh handlers: one handler draws one paint of one mesh
// shading. Handlers are made and destroyed by their concrete type.
class CMeshShadeHandler {
public:
    CMeshShadeHandler(KPL::IKPLClassFactory* factory, CVulkanRenderer& renderer, CVkRBuildSceneState& state);

    virtual void buildMesh(const CTransformState& transform, const KPL::shared_ptr<KPL::IDOMShape>& clip,
                           const KPL::shared_ptr<KPL::IDOMShadingPatternType4567Brush>& brush,
                           const CVkRPaintParams& paint) = 0;

protected:
    ~CMeshShadeHandler() = default;

    bool prepare(const CTransformState& transform, const KPL::shared_ptr<KPL::IDOMShape>& clip,
                 const KPL::shared_ptr<KPL::IDOMShadingPatternType4567Brush>& brush, const CVkRPaintParams& paint);
    void finish();
    void drawGouraudTriangle(const CVkRMeshShadeVertex& p0, const CVkRMeshShadeVertex& p1,
                             const CVkRMeshShadeVertex& p2, uint32_t& depth, bool grow);
    CVkRMeshShadeVertex makeVertex(const KPL::PointTmpl<double>& position, const KPL::CKPLVector<float>& values);
    // The mesh entry's first point (mapped to device space) and values.
    CVkRMeshShadeVertex makeMeshVertex(const KPL::IDOMShadingPatternType4567Brush::CMeshEntry& entry);
    void interpolateVertex(const CVkRMeshShadeVertex* const* vertices, const double* weights, uint32_t count,
                           CVkRMeshShadeVertex& out, bool colour) const;
    static void snapToDiscontinuity(CVkRMeshShadeVertex& vertex, float a, float span);
    // The values of corner i of a triangle to be drawn; a corner exactly at
    // a jump of the function takes them one step of t inside the triangle:
    // at the jump itself the function gives the other side's colour, which
    // would be blended across the whole triangle.
    KPL::CKPLVector<float> valuesOnSide(const CVkRMeshShadeVertex* const* corners, int i) const;
    void growTriangle(KPL::PointTmpl<double>* points) const;
    bool hasFunction() const { return m_hasFunction; }

    KPL::IKPLClassFactory* m_factory;
    CVulkanRenderer& m_renderer;
    CVkRBuildSceneState& m_state;
    uint64_t m_key = 0;
    KPL::shared_ptr<KPL::IDOMShadingPatternType4567Brush> m_brush;
    KPL::shared_ptr<KPL::IDOMColor> m_background;
    KPL::shared_ptr<KPL::IDOMShape> m_clip;
    KPL::CTransformMatrix<double> m_matrix;  // shading space to tile pixels
    KPL::RectTmpl<double> m_bounds{0, 0, -1, -1};
    int32_t m_blendMode = 0;
    bool m_alphaIsShape = false;
    float m_opacity = 1.0f;
    KPL::shared_ptr<CVkRColourScenario> m_scenario;
    CVkRShadeVertices m_vertices;
    CFunctionDiscontinuities m_discontinuities;
    CMeshShadeColours m_colours;
    double m_growth = 0.01;
    bool m_hasFunction = false;
};

// Free-form (4) and lattice (5) triangle meshes.
void addType4Shade(CVulkanRenderer& renderer, CVkRBuildSceneState& state, const CTransformState& transform,
                   const KPL::shared_ptr<KPL::IDOMShape>& clip,
                   const KPL::shared_ptr<KPL::IDOMShadingPatternType4567Brush>& brush, const CVkRPaintParams& paint);
void addType5Shade(CVulkanRenderer& renderer, CVkRBuildSceneState& state, const CTransformState& transform,
                   const KPL::shared_ptr<KPL::IDOMShape>& clip,
                   const KPL::shared_ptr<KPL::IDOMShadingPatternType4567Brush>& brush, const CVkRPaintParams& paint);

// Coons (6) and tensor-product (7) patch meshes.
void addType67Shade(CVulkanRenderer& renderer, CVkRBuildSceneState& state, const CTransformState& transform,
                    const KPL::shared_ptr<KPL::IDOMShape>& clip,
                    const KPL::shared_ptr<KPL::IDOMShadingPatternType4567Brush>& brush, const CVkRPaintParams& paint);

}  // namespace TulnOrvo
