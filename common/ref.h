// Owning reference to a Python object.
//
// A Ref releases what it holds when it goes out of scope, so an error path
// can simply return. Borrowed references stay raw PyObject* with a short
// lifetime; converting one into a Ref is explicit (Ref::borrow).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

class Ref {
public:
    Ref() noexcept = default;
    Ref(std::nullptr_t) noexcept {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            PyObject* old = obj_;
            obj_ = other.obj_;
            other.obj_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(obj_); }

    // Takes over a new reference (NULL allowed: an empty Ref).
    static Ref steal(PyObject* obj) noexcept { return Ref(obj); }
    template <class T>
    static Ref steal(T* obj) noexcept { return Ref(reinterpret_cast<PyObject*>(obj)); }
    // Adds a reference to a borrowed object.
    static Ref borrow(PyObject* obj) noexcept {
        Py_XINCREF(obj);
        return Ref(obj);
    }

    PyObject* get() const noexcept { return obj_; }
    template <class T>
    T* as() const noexcept { return reinterpret_cast<T*>(obj_); }
    explicit operator bool() const noexcept { return obj_ != nullptr; }

    // Hands the reference to a caller that steals it.
    PyObject* release() noexcept {
        PyObject* obj = obj_;
        obj_ = nullptr;
        return obj;
    }
    void reset() noexcept {
        PyObject* old = obj_;
        obj_ = nullptr;
        Py_XDECREF(old);
    }

private:
    explicit Ref(PyObject* obj) noexcept : obj_(obj) {}
    PyObject* obj_ = nullptr;
};

// The exception pending on the thread, taken off it and held; restore()
// puts it back. Dropping a held exception releases it.
class HeldError {
public:
    HeldError() = default;
    static HeldError fetch() {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        return take(type, value, tb);
    }
    // Takes over the three references of an exception already fetched.
    static HeldError take(PyObject* type, PyObject* value, PyObject* tb) {
        HeldError e;
        e.type_ = Ref::steal(type);
        e.value_ = Ref::steal(value);
        e.traceback_ = Ref::steal(tb);
        return e;
    }
    void restore() {
        PyErr_Restore(type_.release(), value_.release(), traceback_.release());
    }
    explicit operator bool() const { return bool(type_); }

private:
    Ref type_, value_, traceback_;
};
