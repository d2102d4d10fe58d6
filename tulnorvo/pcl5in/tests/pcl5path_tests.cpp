// The PCL5 path as a counted object: handed out through its interface,
// cloned into an independent copy.
#include <gtest/gtest.h>

#include "dompath.h"
#include "kplerror.h"
#include "pcl5path.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

using Matrix = KPL::CTransformMatrix<double>;

class Pcl5PathTest : public RootTest {};

TEST_F(Pcl5PathTest, PathsAreCountedAndClonedWhole) {
    KPL::shared_ptr<IPcl5Path> path = IPcl5Path::create(f());
    ASSERT_TRUE(path);
    EXPECT_EQ(path->getRefCount(), 1);
    {
        KPL::shared_ptr<IPcl5Path> second = path;
        EXPECT_EQ(path->getRefCount(), 2);
    }
    EXPECT_EQ(path->getRefCount(), 1);
    EXPECT_EQ(path->clone()->elements().size(), 0u);
    EXPECT_FALSE(path->clone()->hasCurrentPoint());

    path->moveTo({1, 2}, Matrix(), true);
    path->lineTo({5, 2}, Matrix(), true, true);
    KPL::shared_ptr<IPcl5Path> copy = path->clone();
    ASSERT_TRUE(copy);
    EXPECT_NE(copy.get(), path.get());
    EXPECT_EQ(copy->getRefCount(), 1);
    // The copy has the elements and the current point, and goes on from there on its own.
    ASSERT_EQ(copy->elements().size(), 2u);
    EXPECT_TRUE(copy->hasCurrentPoint());
    EXPECT_EQ(copy->getCurrentPoint(Matrix()).x, 5);
    copy->lineTo({1, 0}, Matrix(), false, true);
    copy->closePath(true);
    EXPECT_EQ(copy->elements().size(), 4u);
    EXPECT_EQ(path->elements().size(), 2u);
    EXPECT_EQ(path->getCurrentPoint(Matrix()).x, 5);
    EXPECT_EQ(copy->getCurrentPoint(Matrix()).x, 1);
    // The copy keeps the factory: it converts to a geometry.
    EXPECT_TRUE(copy->getGeometry(Matrix(), 0, false, false));
    // The close flag is not used.
    path->closePath(false);
    EXPECT_EQ(path->elements().back().type, KPL::eClose);

    EXPECT_EQ(KPL::KPL_ERR_BAD_ARGUMENTS, [] {
        try {
            IPcl5Path::create(nullptr);
        } catch (const KPL::CKPLError& e) {
            return e.getErrorCode();
        }
        return 0;
    }());
}

}  // namespace
}  // namespace TulnOrvo::test
