/*
 * Implements the ITextHost side of windowless text services for CRichEditUI. Create builds a host,
 * and Init loads the first library in the configured list that exports CreateTextServices, creates
 * the services with this object as their host and activates them in place. The host keeps the
 * character and paragraph formats, property bits, limits and client rectangle, which the services
 * read through the Tx getters; each setter stores the value and then signals the services through
 * OnTxPropertyBitsChange. Invalidation, timers, capture, focus, caret and notification callbacks
 * go to the owning control and its manager's paint window. PreloadTextServices can load the
 * library early on a worker thread, and Init waits for it before loading.
 */
#include "ui/controls/uitxthost.h"
#include "nqpublic/nqbase/nqsecurity.h"
#include "nqpublic/nqbase/nqstack.h"

#include <imm.h>

#include <cstring>

#include "ui/controls/uirichedit.h"
#include "ui/manager/uimanager.h"

namespace SkinUI {
namespace {

// The interface ids of the text services and their host (not in every SDK's
// import libraries).
const IID kIidTextServices = {0x8d33f740, 0xcf58, 0x11ce, {0xa8, 0x9d, 0x00, 0xaa, 0x00, 0x6c, 0xad, 0xc5}};
const IID kIidTextHost = {0xc5bdd8d0, 0xd26e, 0x11ce, {0xa8, 0x9e, 0x00, 0xaa, 0x00, 0x6c, 0xad, 0xc5}};

using CreateTextServicesFn = HRESULT(WINAPI*)(IUnknown*, ITextHost*, IUnknown**);

// Msftedit first; older systems keep the windowless services in RichEd20 only.
std::vector<std::wstring>& Libraries() {
    // The default order. SetTextServicesLibraries replaces the list, and an empty list restores
    // this one.
    static std::vector<std::wstring> names = {L"Msftedit.dll", L"riched20.dll"};
    return names;
}

// The first library of `names` that offers CreateTextServices, loaded (a
// bare name from the system folder only); empty when none does.
nq::unique_hmodule LoadTextServices(const std::vector<std::wstring>& names, CreateTextServicesFn* create) {
    *create = nullptr;
    // Candidates are tried in order. One that loads but lacks the export is freed when module
    // leaves scope, and the next is tried.
    for (const std::wstring& dll : names) {
        nq::unique_hmodule module(nq::LoadLibraryChecked(dll));
        if (!module) continue;
        *create = reinterpret_cast<CreateTextServicesFn>(::GetProcAddress(module.get(), "CreateTextServices"));
        if (*create) return module;
    }
    // create stays null when nothing matched, which Init treats as failure.
    return nq::unique_hmodule();
}

// The worker's load: its thread, the list it was given and the module it
// loaded (a reference of its own, kept until the process ends: the boxes
// take theirs).
struct Preload {
    // A preload no box waited for is done before its state goes.
    ~Preload() {
        if (thread) ::WaitForSingleObject(thread.get(), INFINITE);
    }
    nq::unique_handle thread;
    std::vector<std::wstring> names;
    nq::unique_hmodule module;
};

// A function-local static: one preload per process. Its destructor at exit waits for a worker that
// was never waited for.
Preload& ThePreload() {
    static Preload preload;
    return preload;
}

DWORD WINAPI PreloadThread(void* data) {
    Preload& preload = *static_cast<Preload*>(data);
    CreateTextServicesFn create = nullptr;
    // The create pointer is not kept; only the module reference matters, since it keeps the
    // library loaded for Init.
    preload.module = LoadTextServices(preload.names, &create);
    // Wine keeps an ended thread's stack (about 1 MB written at its start)
    // until another thread ends: what this one wrote goes back now.
    nq::ReleaseUnusedStack();
    return 0;
}

}  // namespace

// Defaults the services see until SetFont and SetParaAlignment run. Example: 9 * 20 = 180 twips, a
// 9-point size, and one default tab stop.
CTxtWinHost::CTxtWinHost(CRichEditUI* owner) : owner_(owner) {
    cf_.cbSize = sizeof(cf_);
    cf_.dwMask = CFM_SIZE | CFM_OFFSET | CFM_FACE | CFM_CHARSET | CFM_COLOR | CFM_BOLD | CFM_ITALIC | CFM_UNDERLINE;
    cf_.yHeight = 9 * 20;  // twips until a font is set
    cf_.crTextColor = RGB(0, 0, 0);
    cf_.bCharSet = DEFAULT_CHARSET;
    std::wcscpy(cf_.szFaceName, L"Tahoma");
    pf_.cbSize = sizeof(pf_);
    pf_.dwMask = PFM_ALL;
    pf_.wAlignment = PFA_LEFT;
    pf_.cTabCount = 1;
    pf_.rgxTabs[0] = lDefaultTab;
}

// Shutdown may already have run from DestroyHost; a second run finds services_ empty and only
// clears the caret state.
CTxtWinHost::~CTxtWinHost() { Shutdown(); }

// A host whose Init fails is released rather than returned, so callers get either running services
// or null.
CTxtWinHost* CTxtWinHost::Create(CRichEditUI* owner) {
    CTxtWinHost* host = new CTxtWinHost(owner);
    if (!host->Init()) {
        host->Release();
        return nullptr;
    }
    return host;
}

void CTxtWinHost::SetTextServicesLibraries(const std::vector<std::wstring>& names) {
    Libraries() = names.empty() ? std::vector<std::wstring>{L"Msftedit.dll", L"riched20.dll"} : names;
}

// One preload at a time: a thread handle still held means a load was started and not yet waited
// for. The name list is copied for the worker, whose stack is a 64 KB reservation.
void CTxtWinHost::PreloadTextServices() {
    Preload& preload = ThePreload();
    if (preload.thread) return;  // one is running
    preload.names = Libraries();
    preload.thread.reset(::CreateThread(nullptr, 64 * 1024, &PreloadThread, &preload,
                                        STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
    // No thread: the first box loads the library itself.
}

// Blocks until the worker ends, then drops the handle so a later PreloadTextServices can start
// again. Returns whether the worker loaded a module; Init ignores this and loads for itself.
bool CTxtWinHost::WaitForPreload() {
    Preload& preload = ThePreload();
    if (preload.thread) {
        ::WaitForSingleObject(preload.thread.get(), INFINITE);
        preload.thread.reset();
    }
    return static_cast<bool>(preload.module);
}

bool CTxtWinHost::Init() {
    // A preload still running holds the loader: its result is waited for
    // rather than raced. The library is then loaded already, and the load
    // below only takes a reference for this host.
    WaitForPreload();
    CreateTextServicesFn create = nullptr;
    module_ = LoadTextServices(Libraries(), &create);
    if (!create) return false;
    nq::com_ptr<IUnknown> unknown;
    // The services are created with no outer object and this host as their ITextHost.
    if (FAILED(create(nullptr, this, unknown.put())) || !unknown) return false;
    if (FAILED(unknown->QueryInterface(kIidTextServices, services_.put_void())) || !services_) return false;
    // Activated in place with no rectangle; Shutdown deactivates before releasing them.
    services_->OnTxInPlaceActivate(nullptr);
    return true;
}

void CTxtWinHost::DestroyCaret() {
    if (caretCreated_) ::DestroyCaret();
    caretCreated_ = false;
    caretBitmap_.reset();
}

// owner_ is cleared first, so callbacks that arrive during or after deactivation no longer reach
// the control.
void CTxtWinHost::Shutdown() {
    DestroyCaret();
    owner_ = nullptr;
    if (services_) {
        services_->OnTxInPlaceDeactivate();
        services_.reset();
    }
}

// Without services, or when they leave it unchanged, the result is 1. hr receives E_FAIL when
// there are no services.
LRESULT CTxtWinHost::TxSend(UINT msg, WPARAM wParam, LPARAM lParam, HRESULT* hr) {
    LRESULT result = 1;
    const HRESULT h = services_ ? services_->TxSendMessage(msg, wParam, lParam, &result) : E_FAIL;
    if (hr) *hr = h;
    return services_ ? result : 1;
}

HWND CTxtWinHost::Window() const {
    return owner_ && owner_->GetManager() ? owner_->GetManager()->GetPaintWindow() : nullptr;
}

void CTxtWinHost::SetClientRect(const RECT& rc) {
    rcClient_ = rc;
    if (services_) services_->OnTxPropertyBitsChange(TXTBIT_CLIENTRECTCHANGE, TRUE);
}

void CTxtWinHost::SetFont(HFONT font, COLORREF color) {
    LOGFONTW lf = {};
    // A null or unreadable font leaves the whole character format unchanged.
    if (!font || !::GetObjectW(font, sizeof(lf), &lf)) return;
    // Heights in twips at the screen's logical pixels per inch.
    const nq::scoped_getdc screen(nullptr);
    const int ppi = screen.get() ? ::GetDeviceCaps(screen.get(), LOGPIXELSY) : 96;
    const LONG height = lf.lfHeight < 0 ? -lf.lfHeight : lf.lfHeight;
    // Example: lfHeight -16 at 96 ppi gives 16 * 1440 / 96 = 240 twips (12 pt). At 144 ppi, a -24
    // font gives the same 240. A ppi of 0 is read as 96.
    cf_.yHeight = height * 1440 / (ppi ? ppi : 96);
    cf_.yOffset = 0;
    cf_.crTextColor = color;
    cf_.dwEffects = 0;
    if (lf.lfWeight >= FW_BOLD) cf_.dwEffects |= CFE_BOLD;
    if (lf.lfItalic) cf_.dwEffects |= CFE_ITALIC;
    if (lf.lfUnderline) cf_.dwEffects |= CFE_UNDERLINE;
    cf_.bCharSet = lf.lfCharSet;
    cf_.bPitchAndFamily = lf.lfPitchAndFamily;
    // At most LF_FACESIZE - 1 characters are copied and the last slot is zeroed, so the face name
    // always ends.
    std::wcsncpy(cf_.szFaceName, lf.lfFaceName, LF_FACESIZE - 1);
    cf_.szFaceName[LF_FACESIZE - 1] = 0;
    if (services_) services_->OnTxPropertyBitsChange(TXTBIT_CHARFORMATCHANGE, TXTBIT_CHARFORMATCHANGE);
}

void CTxtWinHost::ReapplyCharFormat() {
    if (!services_) return;
    // A copy is sent with SCF_ALL, so the existing text is reformatted as well; the property-bit
    // change only tells the services of the new default.
    CHARFORMAT2W cf = cf_;
    TxSend(EM_SETCHARFORMAT, SCF_ALL, reinterpret_cast<LPARAM>(&cf));
}

void CTxtWinHost::SetTextColor(COLORREF color) {
    cf_.crTextColor = color;
    if (services_) services_->OnTxPropertyBitsChange(TXTBIT_CHARFORMATCHANGE, TXTBIT_CHARFORMATCHANGE);
}

void CTxtWinHost::SetParaAlignment(WORD alignment) {
    pf_.wAlignment = alignment;
    if (services_) services_->OnTxPropertyBitsChange(TXTBIT_PARAFORMATCHANGE, TXTBIT_PARAFORMATCHANGE);
}

void CTxtWinHost::SetPropertyBit(DWORD bit, bool on) {
    // propertyBits_ is what TxGetPropertyBits returns, masked by the services' request.
    propertyBits_ = on ? (propertyBits_ | bit) : (propertyBits_ & ~bit);
    if (services_) services_->OnTxPropertyBitsChange(bit, on ? bit : 0);
}

void CTxtWinHost::SetMaxLength(DWORD length) {
    maxLength_ = length;
    if (services_) services_->OnTxPropertyBitsChange(TXTBIT_MAXLENGTHCHANGE, TXTBIT_MAXLENGTHCHANGE);
}

void CTxtWinHost::SetPasswordChar(WCHAR ch) {
    passwordChar_ = ch;
    if (services_) services_->OnTxPropertyBitsChange(TXTBIT_USEPASSWORD, (propertyBits_ & TXTBIT_USEPASSWORD));
}

void CTxtWinHost::SetScrollBars(DWORD style) {
    scrollBars_ = style;
    if (services_) services_->OnTxPropertyBitsChange(TXTBIT_SCROLLBARCHANGE, TXTBIT_SCROLLBARCHANGE);
}

// --- IUnknown -------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE CTxtWinHost::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    // Only IUnknown and the text-host id are answered, both with the ITextHost pointer.
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, kIidTextHost)) {
        *ppv = static_cast<ITextHost*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CTxtWinHost::AddRef() { return static_cast<ULONG>(::InterlockedIncrement(&refs_)); }

// Deletes the object when the count reaches zero; Create's failure path and DestroyHost end a host
// this way.
ULONG STDMETHODCALLTYPE CTxtWinHost::Release() {
    const LONG refs = ::InterlockedDecrement(&refs_);
    if (refs == 0) delete this;
    return static_cast<ULONG>(refs);
}

// --- ITextHost ------------------------------------------------------------------

HDC CTxtWinHost::TxGetDC() { return ::GetDC(Window()); }
INT CTxtWinHost::TxReleaseDC(HDC hdc) { return ::ReleaseDC(Window(), hdc); }

// A windowless box draws no system scroll bars; the services scroll the text themselves.
WINBOOL CTxtWinHost::TxShowScrollBar(INT, WINBOOL) { return FALSE; }
WINBOOL CTxtWinHost::TxEnableScrollBar(INT, INT) { return FALSE; }
WINBOOL CTxtWinHost::TxSetScrollRange(INT, LONG, INT, WINBOOL) { return FALSE; }
WINBOOL CTxtWinHost::TxSetScrollPos(INT, INT, WINBOOL) { return FALSE; }

// The whole control is invalidated; the rectangle passed in is ignored.
void CTxtWinHost::TxInvalidateRect(LPCRECT, WINBOOL) {
    if (owner_) owner_->Invalidate();
}
void CTxtWinHost::TxViewChange(WINBOOL) {
    if (owner_) owner_->Invalidate();
}

WINBOOL CTxtWinHost::TxCreateCaret(HBITMAP hbmp, INT xWidth, INT yHeight) {
    // caretHeight_ is recorded even when there is no window to make a caret for.
    caretHeight_ = yHeight;
    HWND hwnd = Window();
    if (!hwnd) return FALSE;
    // A caret in the text colour: the system XORs the caret bitmap onto the
    // window, so the bitmap holds the colour's inverse (text colour on white).
    nq::unique_hbitmap coloured;
    // Only for a solid caret (no bitmap supplied) with caretfollowtextcolor on. Example: red text
    // RGB(255,0,0) fills every pixel with 0x0000FFFF, which XORed onto a white background shows
    // red.
    if (!hbmp && owner_ && owner_->IsCaretFollowTextColor() && xWidth > 0 && yHeight > 0) {
        BITMAPINFO bi = {};
        bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
        bi.bmiHeader.biWidth = xWidth;
        // A negative height makes the DIB top-down.
        bi.bmiHeader.biHeight = -yHeight;
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = 32;
        void* bits = nullptr;
        coloured.reset(::CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0));
        if (coloured && bits) {
            const COLORREF c = cf_.crTextColor;
            const DWORD inverse = (static_cast<DWORD>(255 - GetRValue(c)) << 16) |
                                  (static_cast<DWORD>(255 - GetGValue(c)) << 8) | (255 - GetBValue(c));
            DWORD* px = static_cast<DWORD*>(bits);
            for (int i = 0; i < xWidth * yHeight; ++i) px[i] = inverse;
            hbmp = coloured.get();
        }
    }
    caretCreated_ = ::CreateCaret(hwnd, hbmp, xWidth, yHeight) != FALSE;
    // The previous bitmap is free once the new caret replaced it.
    caretBitmap_ = std::move(coloured);
    return caretCreated_;
}

WINBOOL CTxtWinHost::TxShowCaret(WINBOOL fShow) {
    HWND hwnd = Window();
    // Without a window or a caret this fails rather than touching another window's caret.
    if (!hwnd || !caretCreated_) return FALSE;
    return fShow ? ::ShowCaret(hwnd) : ::HideCaret(hwnd);
}

WINBOOL CTxtWinHost::TxSetCaretPos(INT x, INT y) {
    // caretPos_ is kept even when no caret exists.
    caretPos_ = {x, y};
    return caretCreated_ ? ::SetCaretPos(x, y) : FALSE;
}

WINBOOL CTxtWinHost::TxSetTimer(UINT idTimer, UINT uTimeout) {
    if (!owner_ || !owner_->GetManager()) return FALSE;
    // Timers belong to the control in the manager. An existing timer with this id is killed first,
    // so the new interval takes effect. Its ticks come back through DoEvent as WM_TIMER.
    owner_->GetManager()->KillControlTimer(owner_, idTimer);
    return owner_->GetManager()->SetControlTimer(owner_, idTimer, uTimeout);
}

void CTxtWinHost::TxKillTimer(UINT idTimer) {
    if (owner_ && owner_->GetManager()) owner_->GetManager()->KillControlTimer(owner_, idTimer);
}

void CTxtWinHost::TxScrollWindowEx(INT, INT, LPCRECT, LPCRECT, HRGN, LPRECT, UINT) {
    if (owner_) owner_->Invalidate();
}

void CTxtWinHost::TxSetCapture(WINBOOL fCapture) {
    // Capture is the manager's, which lets MessageHandler keep routing mouse messages to the
    // pushed box during a drag.
    if (!owner_ || !owner_->GetManager()) return;
    if (fCapture)
        owner_->GetManager()->SetCapture();
    else
        owner_->GetManager()->ReleaseCapture();
}

void CTxtWinHost::TxSetFocus() {
    if (owner_) owner_->SetFocus();
}

void CTxtWinHost::TxSetCursor(HCURSOR hcur, WINBOOL) { ::SetCursor(hcur); }

WINBOOL CTxtWinHost::TxScreenToClient(LPPOINT lppt) {
    // Without a window the point is left as it is and success is reported.
    HWND hwnd = Window();
    return hwnd ? ::ScreenToClient(hwnd, lppt) : TRUE;
}
WINBOOL CTxtWinHost::TxClientToScreen(LPPOINT lppt) {
    HWND hwnd = Window();
    return hwnd ? ::ClientToScreen(hwnd, lppt) : TRUE;
}

HRESULT CTxtWinHost::TxActivate(LONG* plOldState) {
    if (plOldState) *plOldState = 0;
    return S_OK;
}
HRESULT CTxtWinHost::TxDeactivate(LONG) { return S_OK; }

HRESULT CTxtWinHost::TxGetClientRect(LPRECT prc) {
    if (!prc) return E_INVALIDARG;
    *prc = rcClient_;
    return S_OK;
}

HRESULT CTxtWinHost::TxGetViewInset(LPRECT prc) {
    if (!prc) return E_INVALIDARG;
    *prc = RECT{};
    return S_OK;
}

HRESULT CTxtWinHost::TxGetCharFormat(const CHARFORMATW** ppCF) {
    if (!ppCF) return E_INVALIDARG;
    *ppCF = reinterpret_cast<const CHARFORMATW*>(&cf_);
    return S_OK;
}

HRESULT CTxtWinHost::TxGetParaFormat(const PARAFORMAT** ppPF) {
    if (!ppPF) return E_INVALIDARG;
    *ppPF = reinterpret_cast<const PARAFORMAT*>(&pf_);
    return S_OK;
}

COLORREF CTxtWinHost::TxGetSysColor(int nIndex) {
    // The window-text colour the services ask for follows the current text colour, not the
    // system's.
    if (nIndex == COLOR_WINDOWTEXT) return cf_.crTextColor;
    return ::GetSysColor(nIndex);
}

HRESULT CTxtWinHost::TxGetBackStyle(TXTBACKSTYLE* pstyle) {
    if (!pstyle) return E_INVALIDARG;
    *pstyle = transparent_ ? TXTBACK_TRANSPARENT : TXTBACK_OPAQUE;
    return S_OK;
}

HRESULT CTxtWinHost::TxGetMaxLength(DWORD* plength) {
    if (!plength) return E_INVALIDARG;
    *plength = maxLength_;
    return S_OK;
}

HRESULT CTxtWinHost::TxGetScrollBars(DWORD* pdwScrollBar) {
    if (!pdwScrollBar) return E_INVALIDARG;
    *pdwScrollBar = scrollBars_;
    return S_OK;
}

HRESULT CTxtWinHost::TxGetPasswordChar(TCHAR* pch) {
    if (!pch) return E_INVALIDARG;
    *pch = passwordChar_;
    // S_FALSE tells the services password mode is off, although the character is still filled in.
    return (propertyBits_ & TXTBIT_USEPASSWORD) ? S_OK : S_FALSE;
}

HRESULT CTxtWinHost::TxGetAcceleratorPos(LONG* pcp) {
    if (pcp) *pcp = -1;
    return S_OK;
}

HRESULT CTxtWinHost::TxGetExtent(LPSIZEL) { return E_NOTIMPL; }
HRESULT CTxtWinHost::OnTxCharFormatChange(const CHARFORMATW*) { return S_OK; }
HRESULT CTxtWinHost::OnTxParaFormatChange(const PARAFORMAT*) { return S_OK; }

HRESULT CTxtWinHost::TxGetPropertyBits(DWORD dwMask, DWORD* pdwBits) {
    if (!pdwBits) return E_INVALIDARG;
    *pdwBits = propertyBits_ & dwMask;
    return S_OK;
}

HRESULT CTxtWinHost::TxNotify(DWORD iNotify, void* pv) {
    // Notifications go to the owner until Shutdown clears owner_; after that they are dropped.
    if (owner_) owner_->OnTxNotify(iNotify, pv);
    return S_OK;
}

HIMC CTxtWinHost::TxImmGetContext() {
    HWND hwnd = Window();
    return hwnd ? ::ImmGetContext(hwnd) : nullptr;
}

void CTxtWinHost::TxImmReleaseContext(HIMC himc) {
    HWND hwnd = Window();
    if (hwnd && himc) ::ImmReleaseContext(hwnd, himc);
}

HRESULT CTxtWinHost::TxGetSelectionBarWidth(LONG* lSelBarWidth) {
    // A zero width means the services reserve no selection bar at the left of the text.
    if (lSelBarWidth) *lSelBarWidth = 0;
    return S_OK;
}

}  // namespace SkinUI
