// The paint manager's view of the control tree: attaching a root, the name
// index, searches, the lists controls register in, delayed deletion and the
// notifications (direct and queued).
#include <algorithm>
#include <cwchar>

#include "ui/control/uicontrol.h"
#include "ui/manager/uimanager.h"
#include "ui/manager/uimanager_state.h"
#include "ui/manager/uishadow.h"

namespace SkinUI {
namespace {

// Appends item only when it is non-null and not already in the list, and reports whether it did.
// Every Add* list method below goes through here, so each list holds a given pointer at most once.
template <typename T>
bool AddUnique(std::vector<T*>& list, T* item) {
    if (!item || std::find(list.begin(), list.end(), item) != list.end()) return false;
    list.push_back(item);
    return true;
}

// Removes the first match and returns false when item is absent. Since AddUnique keeps entries
// distinct, the first match is the only one.
template <typename T>
bool RemoveItem(std::vector<T*>& list, T* item) {
    const auto it = std::find(list.begin(), list.end(), item);
    if (it == list.end()) return false;
    list.erase(it);
    return true;
}

using NameIndex = std::unordered_map<std::wstring, CControlUI*>;

// Callback for a full-tree walk. It records each named control and returns nullptr so that no
// control ends the walk, and it leaves unnamed controls out of the index.
CControlUI* CALLBACK IndexName(CControlUI* control, LPVOID data) {
    const std::wstring name = control->GetName();
    if (!name.empty()) (*static_cast<NameIndex*>(data))[name] = control;  // a later control replaces the entry
    return nullptr;
}

// Hit-test callback: the walk flags do the filtering, so the first control offered is the answer.
CControlUI* CALLBACK AcceptAny(CControlUI* control, LPVOID) { return control; }

CControlUI* CALLBACK MatchName(CControlUI* control, LPVOID data) {
    return control->GetName() == *static_cast<const std::wstring*>(data) ? control : nullptr;
}

// State for MatchClass. When all is set, every match is collected; otherwise index counts down to
// the match to return.
struct ClassSearch {
    const wchar_t* className;
    int index;
    std::vector<CControlUI*>* all;
};

CControlUI* CALLBACK MatchClass(CControlUI* control, LPVOID data) {
    ClassSearch* s = static_cast<ClassSearch*>(data);
    if (std::wcscmp(control->GetClass(), s->className) != 0) return nullptr;
    if (s->all) {
        s->all->push_back(control);
        return nullptr;
    }
    // Matches are counted from zero. With index 2, the first two matches take it to 1 and then 0,
    // and the third match is returned.
    return s->index-- == 0 ? control : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Root

bool CPaintManagerUI::AttachRoot(CControlUI* root) {
    if (!root) return false;
    // 1. The shadow window, when the skin asked for one.
    if (shadow_ && shadow_->IsShowShadow()) shadow_->Create(this);
    // 2. Input state starts again.
    focusViews_.clear();
    tabList_.clear();
    lastTabIndex_ = -1;
    SetFocus(nullptr);
    keyControl_ = nullptr;
    hover_ = nullptr;
    pushed_ = nullptr;
    lastTooltip_ = nullptr;
    // 3. An old root is deleted at the next queued-work pass.
    if (root_ && root_ != root) {
        CControlUI* old = root_;
        root_ = nullptr;
        // The old root's pointers leave every manager list before it is queued, so nothing still
        // points at it when ProcessQueuedWork deletes it.
        ReapObjects(old);
        AddDelayedCleanup(old);
    }
    // 4. The new root is laid out at the next paint.
    root_ = root;
    firstLayout_ = true;
    updateNeeded_ = true;
    // With autoDpi_ set, the manager takes the process DPI before the new tree is attached and
    // indexed.
    if (autoDpi_) SetDpi(GetProcessDpi());
    // 5. Attach and index the tree.
    InitControls(root_, nullptr);
    root_->NeedUpdate();
    Invalidate();
    return true;
}

bool CPaintManagerUI::InitControls(CControlUI* control, CControlUI* parent) {
    if (!control) return false;
    // Without an explicit parent, the control keeps the parent it already has. The walk then
    // indexes every named control in the subtree.
    control->SetManager(this, parent ? parent : control->GetParent(), true);
    control->FindControl(IndexName, &nameIndex_, UIFIND_ALL);
    return true;
}

// The old entry goes only if it still maps to this control, so renaming one of two same-named
// controls leaves the other's entry alone. The new name is indexed only while a root is attached.
void CPaintManagerUI::RenameControl(CControlUI* control, const std::wstring& oldName, const std::wstring& newName) {
    if (!oldName.empty()) {
        const auto it = nameIndex_.find(oldName);
        if (it != nameIndex_.end() && it->second == control) nameIndex_.erase(it);
    }
    if (!newName.empty() && root_) nameIndex_[newName] = control;
}

// Strips a control from every pointer the manager keeps: input state, timers, name index, lists,
// option groups and queued notifications. After this call none of them can outlive it.
void CPaintManagerUI::ReapObjects(CControlUI* control) {
    if (!control) return;
    if (control == keyControl_) keyControl_ = nullptr;
    if (control == hover_) hover_ = nullptr;
    if (control == pushed_) pushed_ = nullptr;
    if (control == focus_) focus_ = nullptr;
    if (control == lastTooltip_) lastTooltip_ = nullptr;
    KillControlTimers(control);
    const std::wstring name = control->GetName();
    if (!name.empty()) {
        const auto it = nameIndex_.find(name);
        if (it != nameIndex_.end() && it->second == control) nameIndex_.erase(it);
    }
    RemoveItem(postPaint_, control);
    RemoveItem(mouseLeaveNeeded_, control);
    RemoveItem(focusViews_, control);
    const auto tab = std::find(tabList_.begin(), tabList_.end(), control);
    if (tab != tabList_.end()) {
        const int index = static_cast<int>(tab - tabList_.begin());
        tabList_.erase(tab);
        // Keeps lastTabIndex_ on the same place in the list. Take [A,B,C] with lastTabIndex_ 1
        // (B). Removing A gives 0, still B. Removing B gives 0 (A), so the next Tab step lands on
        // C at its new index 1.
        if (lastTabIndex_ >= index) --lastTabIndex_;
    }
    RemoveItem(foundControls_, control);
    nativeWindows_.erase(std::remove_if(nativeWindows_.begin(), nativeWindows_.end(),
                                        [control](const auto& e) { return e.first == control; }),
                         nativeWindows_.end());
    for (auto& group : optionGroups_) RemoveItem(group.second, control);
    // A queued notification of a control that goes would reach freed memory.
    asyncNotify_.erase(std::remove_if(asyncNotify_.begin(), asyncNotify_.end(),
                                      [control](const auto& n) { return n->pSender == control; }),
                       asyncNotify_.end());
}

// A control already queued is skipped, so it is deleted only once. The others get SetManager with
// no parent before deletion is requested.
void CPaintManagerUI::AddDelayedCleanup(CControlUI* control) {
    if (!control) return;
    if (std::find(delayedCleanup_.begin(), delayedCleanup_.end(), control) != delayedCleanup_.end()) return;
    control->SetManager(this, nullptr, false);
    delayedCleanup_.push_back(control);
    PostQueuedWork();
}

void CPaintManagerUI::PostQueuedWork() {
    // asyncNotifyPosted_ keeps at most one WM_UI_QUEUED_WORK in flight. It is set only when the
    // post succeeds, so a failed post is tried again on the next call. Without a window nothing is
    // posted and the work waits in the queues.
    if (asyncNotifyPosted_ || !hwnd_) return;
    if (::PostMessageW(hwnd_, WM_UI_QUEUED_WORK, 0, 0)) asyncNotifyPosted_ = true;
}

void CPaintManagerUI::ProcessQueuedWork() {
    // Deletions first: they never run inside the call that removed the control.
    std::vector<CControlUI*> cleanup;
    // Swapping the list out means controls queued while these are deleted land in a fresh list for
    // a later pass, instead of changing the vector being walked.
    cleanup.swap(delayedCleanup_);
    for (CControlUI* control : cleanup) delete control;
    // The flag is cleared before the notifications run, so work queued from a handler posts a new
    // message.
    asyncNotifyPosted_ = false;
    // Then the queued notifications, oldest first (handlers may queue more).
    while (!asyncNotify_.empty()) {
        std::unique_ptr<NotifyMessage> msg = std::move(asyncNotify_.front());
        asyncNotify_.pop_front();
        if (msg->pSender) msg->pSender->OnNotify(msg.get());
        // Each notifier is called only if it is still registered when its turn comes, as in the
        // direct path of SendNotify.
        const auto notifiers = notifiers_;
        for (INotifyUI* n : notifiers)
            if (std::find(notifiers_.begin(), notifiers_.end(), n) != notifiers_.end()) n->Notify(*msg);
    }
}

// ---------------------------------------------------------------------------
// Notifications

void CPaintManagerUI::SendNotify(CControlUI* control, const wchar_t* type, WPARAM wParam, LPARAM lParam,
                                 bool queued) {
    NotifyMessage msg;
    msg.pSender = control;
    // A null type becomes an empty string.
    msg.sType = type ? type : L"";
    msg.wParam = wParam;
    msg.lParam = lParam;
    SendNotify(msg, queued);
}

void CPaintManagerUI::SendNotify(NotifyMessage& msg, bool queued) {
    // Mouse position, time and virtual window are filled in at send time. A queued message
    // therefore carries the values from when it was sent, not from when ProcessQueuedWork delivers
    // it.
    msg.ptMouse = lastMousePos_;
    msg.dwTimestamp = ::GetTickCount();
    if (usedVirtualWnd_ && msg.pSender) msg.sVirtualWnd = msg.pSender->GetVirtualWnd();
    if (!queued) {
        if (msg.pSender) msg.pSender->OnNotify(&msg);
        // A copy: handlers may add or remove notifiers.
        const auto notifiers = notifiers_;
        for (INotifyUI* n : notifiers)
            if (std::find(notifiers_.begin(), notifiers_.end(), n) != notifiers_.end()) n->Notify(msg);
        return;
    }
    // The queue owns a copy, so the caller's msg may go out of scope. ReapObjects drops entries
    // whose sender is removed.
    asyncNotify_.push_back(std::make_unique<NotifyMessage>(msg));
    PostQueuedWork();
}

// ---------------------------------------------------------------------------
// Searches

CControlUI* CPaintManagerUI::FindControl(POINT pt) const {
    if (!root_) return nullptr;
    // Returns the top-most visible, hit-testable control at pt, or nullptr when no root is
    // attached.
    return root_->FindControl(AcceptAny, &pt, UIFIND_VISIBLE | UIFIND_HITTEST | UIFIND_TOP_FIRST);
}

CControlUI* CPaintManagerUI::FindControl(const std::wstring& name) const {
    // Looks only in the name index, which InitControls and RenameControl fill. An unknown name
    // gives nullptr.
    const auto it = nameIndex_.find(name);
    return it == nameIndex_.end() ? nullptr : it->second;
}

CControlUI* CPaintManagerUI::FindSubControlByPoint(CControlUI* parent, POINT pt) const {
    if (!parent) parent = root_;
    if (!parent) return nullptr;
    return parent->FindControl(AcceptAny, &pt, UIFIND_VISIBLE | UIFIND_HITTEST | UIFIND_TOP_FIRST);
}

// Unlike FindControl(name), this walks the subtree and returns the first control whose name equals
// name, so controls missing from the index are found too.
CControlUI* CPaintManagerUI::FindSubControlByName(CControlUI* parent, const std::wstring& name) const {
    if (!parent) parent = root_;
    if (!parent) return nullptr;
    // The callback data is a non-const pointer, so a local copy is passed rather than the const
    // reference.
    std::wstring key = name;
    return parent->FindControl(MatchName, &key, UIFIND_ALL);
}

CControlUI* CPaintManagerUI::FindSubControlByClass(CControlUI* parent, const wchar_t* className, int index) {
    if (!parent) parent = root_;
    if (!parent || !className) return nullptr;
    ClassSearch s{className, index, nullptr};
    return parent->FindControl(MatchClass, &s, UIFIND_ALL);
}

// The returned reference is foundControls_, which the next call clears and refills. Keep a copy if
// the result must survive another search.
std::vector<CControlUI*>& CPaintManagerUI::FindSubControlsByClass(CControlUI* parent, const wchar_t* className) {
    foundControls_.clear();
    if (!parent) parent = root_;
    if (!parent || !className) return foundControls_;
    ClassSearch s{className, 0, &foundControls_};
    parent->FindControl(MatchClass, &s, UIFIND_ALL);
    return foundControls_;
}

// ---------------------------------------------------------------------------
// Lists

bool CPaintManagerUI::AddNotifier(INotifyUI* notifier) { return AddUnique(notifiers_, notifier); }
bool CPaintManagerUI::RemoveNotifier(INotifyUI* notifier) { return RemoveItem(notifiers_, notifier); }
bool CPaintManagerUI::AddPreMessageFilter(IMessageFilterUI* filter) { return AddUnique(preMessageFilters_, filter); }
bool CPaintManagerUI::RemovePreMessageFilter(IMessageFilterUI* filter) {
    return RemoveItem(preMessageFilters_, filter);
}
bool CPaintManagerUI::AddMessageFilter(IMessageFilterUI* filter) { return AddUnique(messageFilters_, filter); }
bool CPaintManagerUI::RemoveMessageFilter(IMessageFilterUI* filter) { return RemoveItem(messageFilters_, filter); }
bool CPaintManagerUI::AddTranslateAccelerator(ITranslateAccelerator* accelerator) {
    return AddUnique(accelerators_, accelerator);
}
bool CPaintManagerUI::RemoveTranslateAccelerator(ITranslateAccelerator* accelerator) {
    return RemoveItem(accelerators_, accelerator);
}
bool CPaintManagerUI::AddPostPaint(CControlUI* control) { return AddUnique(postPaint_, control); }
bool CPaintManagerUI::RemovePostPaint(CControlUI* control) { return RemoveItem(postPaint_, control); }
bool CPaintManagerUI::AddMouseLeaveNeeded(CControlUI* control) { return AddUnique(mouseLeaveNeeded_, control); }
bool CPaintManagerUI::RemoveMouseLeaveNeeded(CControlUI* control) { return RemoveItem(mouseLeaveNeeded_, control); }
bool CPaintManagerUI::AddFocusView(CControlUI* container) { return AddUnique(focusViews_, container); }
bool CPaintManagerUI::RemoveFocusView(CControlUI* container) { return RemoveItem(focusViews_, container); }

void CPaintManagerUI::AddTabControl(CControlUI* control) { AddUnique(tabList_, control); }

void CPaintManagerUI::RemoveTabControl(CControlUI* control) {
    const auto it = std::find(tabList_.begin(), tabList_.end(), control);
    if (it == tabList_.end()) return;
    const int index = static_cast<int>(it - tabList_.begin());
    tabList_.erase(it);
    if (lastTabIndex_ >= index) --lastTabIndex_;
}

// A null control or window is refused. Each HWND is registered once, but one control may own
// several windows.
bool CPaintManagerUI::AddNativeWindow(CControlUI* control, HWND hwnd) {
    if (!control || !hwnd) return false;
    for (const auto& e : nativeWindows_)
        if (e.second == hwnd) return false;
    nativeWindows_.emplace_back(control, hwnd);
    return true;
}

bool CPaintManagerUI::RemoveNativeWindow(HWND hwnd) {
    for (auto it = nativeWindows_.begin(); it != nativeWindows_.end(); ++it)
        if (it->second == hwnd) {
            nativeWindows_.erase(it);
            return true;
        }
    return false;
}

bool CPaintManagerUI::AddOptionGroup(const std::wstring& group, CControlUI* control) {
    if (group.empty() || !control) return false;
    return AddUnique(optionGroups_[group], control);
}

const std::vector<CControlUI*>* CPaintManagerUI::GetOptionGroup(const std::wstring& group) const {
    const auto it = optionGroups_.find(group);
    return it == optionGroups_.end() ? nullptr : &it->second;
}

// An emptied group is erased, so GetOptionGroup then returns nullptr instead of an empty list.
void CPaintManagerUI::RemoveOptionGroup(const std::wstring& group, CControlUI* control) {
    const auto it = optionGroups_.find(group);
    if (it == optionGroups_.end()) return;
    RemoveItem(it->second, control);
    if (it->second.empty()) optionGroups_.erase(it);
}

void CPaintManagerUI::RemoveAllOptionGroups() { optionGroups_.clear(); }

}  // namespace SkinUI
