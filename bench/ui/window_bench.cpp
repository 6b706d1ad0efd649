// Build-and-first-paint of a skinned window: the time from Create (class
// registration, layout parse, control tree, fonts) to the end of the first
// WM_PAINT (layout pass, SVG images rendered, off-screen paint), at 100 % and
// 150 %, then a repaint of the whole window (the median of several).
//
//   window_bench <skin folder> [runs]       the test skin's window (test.xml)
//   window_bench <skin.zip> [runs]          the installer's shipped skin
//                                           (Layout/Layout.xml, a layered window)
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <objidl.h>
namespace Gdiplus {
using std::max;
using std::min;
}  // namespace Gdiplus
#include <gdiplus.h>

#include "ui/manager/uimanager.h"
#include "nqpublic/nqbase/nqhandle.h"
#include "ui/render/uiimage.h"
#include "ui/render/uirender.h"
#include "ui/window/uiwindowimpl.h"

namespace {

using namespace SkinUI;

double Now() {
    static LARGE_INTEGER freq = [] {
        LARGE_INTEGER f;
        ::QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER t;
    ::QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) / static_cast<double>(freq.QuadPart);
}

std::wstring g_layout = L"test.xml";

class BenchWindow : public WindowImplBase {
public:
    std::wstring_view WindowClassName() const override { return L"SkinBenchWindow"; }
    std::wstring_view SkinFile() const override { return g_layout; }
};

void Pump() {
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Times {
    double build, firstPaint, repaint, repaintReference, treeOnly;
};

Times OneWindow(int dpi) {
    BenchWindow w;
    const double t0 = Now();
    w.Create(nullptr, L"bench", WS_POPUP, 0);
    if (dpi) w.GetPaintManager().SetDpi(dpi);
    const double t1 = Now();
    ::ShowWindow(w.GetHWND(), SW_SHOWNOACTIVATE);
    ::UpdateWindow(w.GetHWND());
    const double t2 = Now();
    Pump();  // what the first paint queued
    // Full repaints, alternately with reference drawing (every fill a GDI+
    // call, every image part blended whole) and as the engine draws.
    std::vector<double> repaints[2];
    for (int i = 0; i < 9; ++i) {
        for (bool reference : {true, false}) {
            RenderEngine::SetReferenceDrawing(reference);
            const double t3 = Now();
            w.GetPaintManager().Invalidate();
            ::UpdateWindow(w.GetHWND());
            repaints[reference].push_back(Now() - t3);
        }
    }
    RenderEngine::SetReferenceDrawing(false);
    // The control tree alone painted into a DIB of the client size: the rest
    // of a repaint is the window's output (alpha fix-up, layered update).
    RECT client;
    ::GetClientRect(w.GetHWND(), &client);
    const nq::unique_hdc dc(::CreateCompatibleDC(nullptr));
    BYTE* bits = nullptr;
    const nq::unique_hbitmap dib = CreateDib32(nullptr, client.right, client.bottom, &bits);
    std::vector<double> tree;
    if (dc && dib) {
        const nq::scoped_select selected(dc.get(), dib.get());
        for (int i = 0; i < 9; ++i) {
            const double t4 = Now();
            w.GetPaintManager().PaintTo(dc.get(), client);
            tree.push_back(Now() - t4);
        }
    }
    ::DestroyWindow(w.GetHWND());
    Pump();
    return Times{t1 - t0, t2 - t1, Median(repaints[0]), Median(repaints[1]), tree.empty() ? 0.0 : Median(tree)};
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: window_bench <skin folder> [runs]\n");
        return 2;
    }
    const int runs = argc > 2 ? std::max(1, _wtoi(argv[2])) : 7;
    // Text and rounded fills go through GDI+, which the installer starts at start-up.
    ULONG_PTR token = 0;
    Gdiplus::GdiplusStartupInput input;
    if (Gdiplus::GdiplusStartup(&token, &input, nullptr) != Gdiplus::Ok) return 1;
    CPaintManagerUI::SetResourceInstance(::GetModuleHandleW(nullptr));
    const std::wstring skin = argv[1];
    std::string zip;
    const char* name = "test skin window";
    if (skin.size() > 4 && _wcsicmp(skin.c_str() + skin.size() - 4, L".zip") == 0) {
        FILE* f = _wfopen(skin.c_str(), L"rb");
        if (!f) {
            std::fprintf(stderr, "cannot read %ls\n", skin.c_str());
            return 1;
        }
        char buf[65536];
        for (size_t n; (n = std::fread(buf, 1, sizeof(buf), f)) > 0;) zip.append(buf, n);
        std::fclose(f);
        CPaintManagerUI::SetResourceZipMemory(zip.data(), static_cast<DWORD>(zip.size()));
        g_layout = L"Layout/Layout.xml";
        name = "shipped skin window";
    } else {
        CPaintManagerUI::SetResourcePath(argv[1]);
    }
    OneWindow(0);  // process-wide set-up (classes, common controls, text services) is not counted
    for (int dpi : {96, 144}) {
        std::vector<double> build, paint, repaint, repaintReference, treeOnly;
        for (int i = 0; i < runs; ++i) {
            const Times t = OneWindow(dpi == 96 ? 0 : dpi);
            build.push_back(t.build * 1000);
            paint.push_back(t.firstPaint * 1000);
            repaint.push_back(t.repaint * 1000);
            repaintReference.push_back(t.repaintReference * 1000);
            treeOnly.push_back(t.treeOnly * 1000);
        }
        std::printf("%s at %3d %%: build %7.1f ms, first paint %7.1f ms, build+first paint %7.1f ms, "
                    "full repaint %6.2f ms (reference drawing %6.2f ms; the tree alone %6.2f ms) (median of %d)\n",
                    name, dpi * 100 / 96, Median(build), Median(paint), Median(build) + Median(paint), Median(repaint),
                    Median(repaintReference), Median(treeOnly), runs);
    }
    CPaintManagerUI::ReleaseSharedResources();
    Gdiplus::GdiplusShutdown(token);
    return 0;
}
