#pragma once
// Small COM helpers for the shell: an owning pointer, handler objects made from
// lambdas, and CoTaskMem strings.
#include <atomic>
#include <functional>
#include <string>
#include <utility>

#include "shell/win32/webview2_api.h"

namespace zelnor::win32 {

template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(const ComPtr& o) : p_(o.p_) { if (p_) p_->AddRef(); }
    ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    ~ComPtr() { reset(); }
    ComPtr& operator=(ComPtr o) noexcept { std::swap(p_, o.p_); return *this; }

    // Keeps p with a reference of its own.
    static ComPtr retain(T* p) { ComPtr r; r.p_ = p; if (p) p->AddRef(); return r; }

    void reset() { if (auto* p = std::exchange(p_, nullptr)) p->Release(); }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T** put() { reset(); return &p_; }

    template <class U>
    ComPtr<U> query(const GUID& iid) const {
        ComPtr<U> r;
        if (p_) p_->QueryInterface(iid, reinterpret_cast<void**>(r.put()));
        return r;
    }

private:
    T* p_ = nullptr;
};

template <class I> const GUID& iidOf();
#define ZELNOR_IID_OF(I, G) template <> inline const GUID& iidOf<wv2::I>() { return wv2::G; }
ZELNOR_IID_OF(EnvironmentCompletedHandler, kIID_EnvironmentCompletedHandler)
ZELNOR_IID_OF(ControllerCompletedHandler, kIID_ControllerCompletedHandler)
ZELNOR_IID_OF(ScriptAddedHandler, kIID_ScriptAddedHandler)
ZELNOR_IID_OF(WebMessageReceivedHandler, kIID_WebMessageReceivedHandler)
ZELNOR_IID_OF(NavigationCompletedHandler, kIID_NavigationCompletedHandler)
ZELNOR_IID_OF(NavigationStartingHandler, kIID_NavigationStartingHandler)
ZELNOR_IID_OF(NewWindowRequestedHandler, kIID_NewWindowRequestedHandler)
ZELNOR_IID_OF(WebResourceRequestedHandler, kIID_WebResourceRequestedHandler)
ZELNOR_IID_OF(ProcessFailedHandler, kIID_ProcessFailedHandler)
#undef ZELNOR_IID_OF

template <class I, class Sig>
class Callback;

// A handler object whose Invoke runs fn; reference counted, answers QueryInterface for
// IUnknown and its own interface only.
template <class I, class... A>
class Callback<I, HRESULT (__stdcall I::*)(A...)> final : public I {
public:
    template <class F>
    explicit Callback(F&& fn) : fn_(std::forward<F>(fn)) {}

    HRESULT __stdcall QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iidOf<I>())) {
            *out = static_cast<I*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG __stdcall AddRef() override { return ++refs_; }
    ULONG __stdcall Release() override {
        const ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    HRESULT __stdcall Invoke(A... a) override { return fn_(a...); }

private:
    std::atomic<ULONG> refs_{1};
    std::function<HRESULT(A...)> fn_;
};

// A new handler holding one reference, which the returned pointer owns.
template <class I, class F>
ComPtr<I> callback(F&& fn) {
    ComPtr<I> r;
    *r.put() = new Callback<I, decltype(&I::Invoke)>(std::forward<F>(fn));
    return r;
}

// Takes a string the callee allocated with CoTaskMemAlloc.
inline std::wstring takeCoString(LPWSTR s) {
    std::wstring r = s ? s : L"";
    if (s) CoTaskMemFree(s);
    return r;
}

// A CoTaskMemAlloc copy, for getters that hand out strings.
inline LPWSTR coStringCopy(const std::wstring& s) {
    auto* p = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
    if (p) std::copy(s.c_str(), s.c_str() + s.size() + 1, p);
    return p;
}

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// "0x8007000E"
std::string hex32(unsigned long value);
inline std::string hresultText(HRESULT hr) { return "HRESULT " + hex32(static_cast<unsigned long>(hr)); }

}  // namespace zelnor::win32
