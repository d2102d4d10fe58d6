// Intrusive reference counting: the base of nearly every SDK object.
//
// A new object starts with a count of 0; the first KPL::shared_ptr that takes it
// adds the first reference, and the last release destroys it on the releasing
// thread. Make new objects with KPL::makeObject<C>(...) and take an extra
// reference to an object you already hold with KPL::shared_ptr<T>(rawPointer).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>

namespace KPL {

class IRCObject {
public:
    virtual void addRef() const noexcept = 0;
    // Drops one reference; the object is destroyed when it was the last. Returns true.
    virtual bool release() const noexcept = 0;
    virtual int32_t getRefCount() const noexcept = 0;
    virtual ~IRCObject() = default;
};

// Makes a concrete class T reference counted with a 32-bit interlocked count.
// Every interface derives from IRCObject virtually, so one count serves them all.
template <class T>
class CRCObjectSingle final : public T {
public:
    template <class... Args>
    explicit CRCObjectSingle(Args&&... args) : T(std::forward<Args>(args)...) {}

    void addRef() const noexcept override { m_refCount.fetch_add(1, std::memory_order_relaxed); }
    bool release() const noexcept override {
        if (m_refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete this;
        }
        return true;
    }
    int32_t getRefCount() const noexcept override { return m_refCount.load(std::memory_order_relaxed); }

private:
    mutable std::atomic<int32_t> m_refCount{0};
};

template <class T>
class shared_ptr {
public:
    using element_type = T;

    shared_ptr() noexcept = default;
    shared_ptr(std::nullptr_t) noexcept {}
    // Takes a new reference to p (which the caller may or may not hold itself).
    explicit shared_ptr(T* p) noexcept : m_p(p) {
        if (m_p) m_p->addRef();
    }
    shared_ptr(const shared_ptr& o) noexcept : m_p(o.m_p) {
        if (m_p) m_p->addRef();
    }
    shared_ptr(shared_ptr&& o) noexcept : m_p(o.m_p) { o.m_p = nullptr; }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    shared_ptr(const shared_ptr<U>& o) noexcept : m_p(o.get()) {
        if (m_p) m_p->addRef();
    }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    shared_ptr(shared_ptr<U>&& o) noexcept : m_p(o.detach()) {}
    ~shared_ptr() {
        if (m_p) m_p->release();
    }

    // Assignment adds the new reference before releasing the old one.
    shared_ptr& operator=(const shared_ptr& o) noexcept {
        T* old = m_p;
        m_p = o.m_p;
        if (m_p) m_p->addRef();
        if (old) old->release();
        return *this;
    }
    shared_ptr& operator=(shared_ptr&& o) noexcept {
        if (this != &o) {
            T* old = m_p;
            m_p = o.m_p;
            o.m_p = nullptr;
            if (old) old->release();
        }
        return *this;
    }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    shared_ptr& operator=(const shared_ptr<U>& o) noexcept {
        return *this = shared_ptr(o);
    }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    shared_ptr& operator=(shared_ptr<U>&& o) noexcept {
        return *this = shared_ptr(std::move(o));
    }
    shared_ptr& operator=(std::nullptr_t) noexcept {
        reset();
        return *this;
    }

    void reset() noexcept {
        T* old = m_p;
        m_p = nullptr;
        if (old) old->release();
    }
    void reset(T* p) noexcept { *this = shared_ptr(p); }

    // Hands over the held reference without releasing it; the pointer becomes empty.
    [[nodiscard]] T* detach() noexcept {
        T* p = m_p;
        m_p = nullptr;
        return p;
    }
    // Takes over a reference the caller already owns, without adding one.
    static shared_ptr attach(T* p) noexcept {
        shared_ptr s;
        s.m_p = p;
        return s;
    }

    T* get() const noexcept { return m_p; }
    T* operator->() const noexcept { return m_p; }
    T& operator*() const noexcept { return *m_p; }
    explicit operator bool() const noexcept { return m_p != nullptr; }
    void swap(shared_ptr& o) noexcept { std::swap(m_p, o.m_p); }

private:
    T* m_p = nullptr;
};

template <class T>
using shared_constptr = shared_ptr<const T>;

template <class T, class U>
bool operator==(const shared_ptr<T>& a, const shared_ptr<U>& b) noexcept {
    return static_cast<const volatile void*>(a.get()) == static_cast<const volatile void*>(b.get());
}
template <class T>
bool operator==(const shared_ptr<T>& a, std::nullptr_t) noexcept {
    return a.get() == nullptr;
}
template <class T, class U>
bool operator<(const shared_ptr<T>& a, const shared_ptr<U>& b) noexcept {
    return std::less<const volatile void*>()(a.get(), b.get());
}

// Makes a new reference-counted object of class C and hands out its first reference.
template <class C, class... Args>
shared_ptr<C> makeObject(Args&&... args) {
    return shared_ptr<C>(new CRCObjectSingle<C>(std::forward<Args>(args)...));
}

// Run-time casts. objectCast consumes its source; both give empty when the
// object does not implement T.
template <class T, class U>
shared_ptr<T> objectCast(shared_ptr<U>&& src) noexcept {
    T* p = dynamic_cast<T*>(src.get());
    if (!p) {
        src.reset();
        return shared_ptr<T>();
    }
    (void)src.detach();
    return shared_ptr<T>::attach(p);
}
template <class T, class U>
shared_ptr<T> objectCast(const shared_ptr<U>& src) noexcept {
    return shared_ptr<T>(dynamic_cast<T*>(src.get()));
}
template <class T, class U>
shared_ptr<T> dynamicCast(const shared_ptr<U>& src) noexcept {
    return shared_ptr<T>(dynamic_cast<T*>(src.get()));
}

}  // namespace KPL

template <class T>
struct std::hash<KPL::shared_ptr<T>> {
    size_t operator()(const KPL::shared_ptr<T>& p) const noexcept { return std::hash<const void*>()(p.get()); }
};
