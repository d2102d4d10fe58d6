// Points, rectangles and 2-D affine matrices. DOM content is measured in units
// of 1/96 inch.
//
// Matrices use the row-vector convention: a point (x, y) maps to
// (x*xx + y*yx + dx, x*xy + y*yy + dy); "A followed by B" means A is applied first.
#pragma once

#include <cmath>
#include <cstdint>

namespace KPL {

namespace detail {
// Error 16 (place "common\\export\\kplgeometry") for a refused argument.
[[noreturn]] void throwGeometryArgumentError(int line);
}  // namespace detail

template <class T>
struct PointTmpl {
    T x{};
    T y{};
    constexpr PointTmpl() = default;
    constexpr PointTmpl(T px, T py) : x(px), y(py) {}
    constexpr bool operator==(const PointTmpl& o) const { return x == o.x && y == o.y; }
};

// {x, y, width, height}; a negative width or height is empty.
template <class T>
struct RectTmpl {
    T x{0};
    T y{0};
    T width{-1};
    T height{-1};

    constexpr RectTmpl() = default;
    constexpr RectTmpl(T px, T py, T w, T h) : x(px), y(py), width(w), height(h) {}
    static constexpr RectTmpl emptyRect() { return RectTmpl(0, 0, -1, -1); }

    constexpr bool isEmpty() const { return width < 0 || height < 0; }
    constexpr T right() const { return x + width; }
    constexpr T bottom() const { return y + height; }
    constexpr bool operator==(const RectTmpl& o) const {
        return x == o.x && y == o.y && width == o.width && height == o.height;
    }

    // In place. Either operand empty: width and height become -1 (x, y kept).
    // Otherwise the overlap, whose size is negative when they do not meet and
    // 0 when they only touch.
    void intersect(const RectTmpl& o) {
        if (isEmpty() || o.isEmpty()) {
            width = height = T(-1);
            return;
        }
        T l = x > o.x ? x : o.x;
        T t = y > o.y ? y : o.y;
        T r = right() < o.right() ? right() : o.right();
        T b = bottom() < o.bottom() ? bottom() : o.bottom();
        x = l;
        y = t;
        width = r - l;
        height = b - t;
    }
    // A copy intersected, normalised to the empty rectangle when they do not overlap.
    RectTmpl intersection(const RectTmpl& o) const {
        RectTmpl r = *this;
        r.intersect(o);
        if (r.isEmpty()) return emptyRect();
        return r;
    }
    // True when neither is empty and they overlap or touch.
    constexpr bool intersects(const RectTmpl& o) const {
        if (isEmpty() || o.isEmpty()) return false;
        T l = x > o.x ? x : o.x;
        T t = y > o.y ? y : o.y;
        T r = right() < o.right() ? right() : o.right();
        T b = bottom() < o.bottom() ? bottom() : o.bottom();
        return r - l >= 0 && b - t >= 0;
    }
    constexpr bool contains(const RectTmpl& o) const {
        if (isEmpty() || o.isEmpty()) return false;
        return o.x >= x && o.y >= y && o.right() <= right() && o.bottom() <= bottom();
    }
    // Grows to the bounding box of both. An empty rectangle takes the other's
    // four values, empty or not; a rectangle that holds the other keeps its own
    // values exactly.
    void unionRect(const RectTmpl& o) {
        if (isEmpty()) {
            *this = o;
            return;
        }
        if (o.isEmpty()) return;
        if (o.x >= x && o.y >= y && o.right() <= right() && o.bottom() <= bottom()) return;
        T l = x < o.x ? x : o.x;
        T t = y < o.y ? y : o.y;
        T r = right() > o.right() ? right() : o.right();
        T b = bottom() > o.bottom() ? bottom() : o.bottom();
        x = l;
        y = t;
        width = r - l;
        height = b - t;
    }
    // Grows to hold the point; an empty rectangle becomes the point with size 0.
    // Answers whether the rectangle changed.
    bool includePoint(const PointTmpl<T>& p) {
        if (isEmpty()) {
            *this = RectTmpl(p.x, p.y, 0, 0);
            return true;
        }
        bool changed = false;
        if (p.x < x) {
            width += x - p.x;
            x = p.x;
            changed = true;
        } else if (p.x > right()) {
            width = p.x - x;
            changed = true;
        }
        if (p.y < y) {
            height += y - p.y;
            y = p.y;
            changed = true;
        } else if (p.y > bottom()) {
            height = p.y - y;
            changed = true;
        }
        return changed;
    }
};

template <class T>
struct CTransformMatrix {
    T xx{1}, xy{0}, yx{0}, yy{1}, dx{0}, dy{0};  // a, b, c, d, tx, ty

    constexpr CTransformMatrix() = default;
    constexpr CTransformMatrix(T a, T b, T c, T d, T tx, T ty) : xx(a), xy(b), yx(c), yy(d), dx(tx), dy(ty) {}

    T& operator[](int i) { return (&xx)[i]; }
    const T& operator[](int i) const { return (&xx)[i]; }
    constexpr bool operator==(const CTransformMatrix& o) const {
        return xx == o.xx && xy == o.xy && yx == o.yx && yy == o.yy && dx == o.dx && dy == o.dy;
    }

    constexpr bool isIdentity(bool ignoreTranslation = false) const {
        return xx == 1 && xy == 0 && yx == 0 && yy == 1 && (ignoreTranslation || (dx == 0 && dy == 0));
    }
    constexpr T determinant() const { return xx * yy - xy * yx; }

    PointTmpl<T> transform(const PointTmpl<T>& p) const {
        return PointTmpl<T>(p.x * xx + p.y * yx + dx, p.x * xy + p.y * yy + dy);
    }
    PointTmpl<T> transformVector(const PointTmpl<T>& p) const {
        return PointTmpl<T>(p.x * xx + p.y * yx, p.x * xy + p.y * yy);
    }

    // this := other followed by this (the other applied first).
    void preMultiply(const CTransformMatrix& o) { *this = product(o, *this); }
    // this := this followed by other (this applied first).
    void postMultiply(const CTransformMatrix& o) { *this = product(*this, o); }

    // First applied, then second.
    static CTransformMatrix product(const CTransformMatrix& first, const CTransformMatrix& second) {
        const CTransformMatrix& O = first;
        const CTransformMatrix& M = second;
        return CTransformMatrix(M.xx * O.xx + M.yx * O.xy, M.xy * O.xx + M.yy * O.xy, M.xx * O.yx + M.yx * O.yy,
                                M.xy * O.yx + M.yy * O.yy, O.dx * M.xx + O.dy * M.yx + M.dx,
                                O.dx * M.xy + O.dy * M.yy + M.dy);
    }

    // In place; false (matrix unchanged) when the determinant is exactly 0.
    bool invert() {
        T det = determinant();
        if (det == 0) return false;
        T a = yy / det, b = -xy / det, c = -yx / det, d = xx / det;
        T tx = -(dx * a + dy * c);
        T ty = -(dx * b + dy * d);
        *this = CTransformMatrix(a, b, c, d, tx, ty);
        return true;
    }

    // Replaces the rectangle by the bounding box of its four mapped corners
    // (without the translation when asked); an empty rectangle is left unchanged.
    void transformRect(RectTmpl<T>& r, bool leaveOutTranslation = false) const {
        if (r.isEmpty()) return;
        const T px[4] = {r.x, r.x + r.width, r.x, r.x + r.width};
        const T py[4] = {r.y, r.y, r.y + r.height, r.y + r.height};
        T tx = leaveOutTranslation ? T(0) : dx;
        T ty = leaveOutTranslation ? T(0) : dy;
        T minX = 0, maxX = 0, minY = 0, maxY = 0;
        for (int i = 0; i < 4; ++i) {
            T X = px[i] * xx + py[i] * yx + tx;
            T Y = px[i] * xy + py[i] * yy + ty;
            if (i == 0 || X < minX) minX = X;
            if (i == 0 || X > maxX) maxX = X;
            if (i == 0 || Y < minY) minY = Y;
            if (i == 0 || Y > maxY) maxY = Y;
        }
        r = RectTmpl<T>(minX, minY, maxX - minX, maxY - minY);
    }

    // Puts a rotation (radians) in front: this := R followed by this. Quarter
    // turns within 1e-6 are exact. NaN and infinities are error 16.
    void rotate(double angle) {
        const double twoPi = 2 * M_PI;
        if (!std::isfinite(angle)) detail::throwGeometryArgumentError(__LINE__);
        angle = std::fmod(angle, twoPi);
        if (angle < 0) angle += twoPi;
        if (angle >= twoPi) angle = 0;  // a tiny negative rest rounds up to 2 pi
        T c, s;
        if (std::fabs(angle) < 1e-6 || std::fabs(angle - twoPi) < 1e-6) {
            c = 1, s = 0;
        } else if (std::fabs(angle - M_PI / 2) < 1e-6) {
            c = 0, s = 1;
        } else if (std::fabs(angle - M_PI) < 1e-6) {
            c = -1, s = 0;
        } else if (std::fabs(angle - 3 * M_PI / 2) < 1e-6) {
            c = 0, s = -1;
        } else {
            c = T(std::cos(angle)), s = T(std::sin(angle));
        }
        preMultiply(CTransformMatrix(c, s, -s, c, 0, 0));
    }
    void scale(T sx, T sy) { preMultiply(CTransformMatrix(sx, 0, 0, sy, 0, 0)); }
    void translate(T tx, T ty) { preMultiply(CTransformMatrix(1, 0, 0, 1, tx, ty)); }

    // The matrix that maps rectangle a onto rectangle b; identity when either
    // has a width or height not above 0.
    static CTransformMatrix fromRects(const RectTmpl<T>& a, const RectTmpl<T>& b) {
        if (a.width <= 0 || a.height <= 0 || b.width <= 0 || b.height <= 0) return CTransformMatrix();
        T sx = b.width / a.width, sy = b.height / a.height;
        return CTransformMatrix(sx, 0, 0, sy, b.x - sx * a.x, b.y - sy * a.y);
    }
};

using CPointD = PointTmpl<double>;
using CRectD = RectTmpl<double>;
using CRectI = RectTmpl<int32_t>;
using CMatrixD = CTransformMatrix<double>;

}  // namespace KPL
