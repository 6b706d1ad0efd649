// Layout and paint timings of a control tree of about 2,000 controls on a
// paint manager without a window (a 1280x800 memory DIB stands for the
// window's off-screen bitmap):
//
//   1. building the tree from markup (parse, factory, attributes) and attaching it;
//   2. one full layout pass (every control placed again);
//   3. one full frame painted (backgrounds, borders, rounded fills);
//   4. one small repaint (a 100x30 rectangle, as a button's hover does);
//   5. the same at 150 %;
//   6. what one drawing call costs, each kind over the same 2,000 rectangles
//      (the parts a frame is made of: fills, borders, clips, text, images).
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <functional>
#include <string>
#include <vector>

#include <objidl.h>
namespace Gdiplus {
using std::max;
using std::min;
}  // namespace Gdiplus
#include <gdiplus.h>

#include "nqpublic/nqbase/nqhandle.h"
#include "ui/builder/uibuilder.h"
#include "ui/control/uicontrol.h"
#include "ui/manager/uimanager.h"
#include "ui/render/uiimage.h"
#include "ui/render/uirender.h"

namespace {

// Returns seconds from the performance counter, for callers to subtract and scale to ms or µs; the
// counter frequency is read once, on the first call, into the static and reused after that.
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

// Takes the samples by copy, so sorting leaves the caller's order alone, and returns the element
// at size/2. With the odd counts used here (5 or 9 samples, index 2 or 4) this is the true median;
// with an even count it would be the upper of the two middle values.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// 100 rows of 19 controls: fixed and stretched widths, padding, centring, a
// floating badge per row, borders and rounded corners.
// `plain`: the same tree without fills and borders (the tree walk and clipping alone).
std::wstring Layout(int& controls, bool plain) {
    // The root vertical layout counts as the first control, each row adds one and each of its 19
    // children one, so `controls` ends at 1 + 100 + 1900 = 2001.
    std::wstring xml = L"<Window><VerticalLayout bkcolor=\"#FFF0F0F0\" inset=\"8,8,8,8\" childpadding=\"2\">";
    controls = 1;
    for (int r = 0; r < 100; ++r) {
        xml += L"<HorizontalLayout height=\"6\" childpadding=\"3\" childvalign=\"vcenter\">";
        ++controls;
        for (int c = 0; c < 19; ++c) {
            xml += L"<Control name=\"c" + std::to_wstring(r) + L"_" + std::to_wstring(c) + L"\" ";
            // c % 4 picks the kind. Over c = 0..18, five children each get the stretched fill, the
            // bordered 48-wide box and the rounded 30-wide box, and four (c = 3, 7, 11, 15) get
            // the floating right-aligned box.
            if (c % 4 == 0)
                xml += L"bkcolor=\"#FF3080C0\" ";
            else if (c % 4 == 1)
                xml += L"width=\"48\" height=\"5\" bkcolor=\"#FFFFFFFF\" bordercolor=\"#FF808080\" bordersize=\"1\" ";
            else if (c % 4 == 2)
                xml += L"width=\"30\" padding=\"2,0,2,0\" bkcolor=\"#FF40A040\" borderround=\"3,3\" ";
            else
                xml += L"float=\"true\" floatalign=\"right,vcenter\" width=\"8\" height=\"4\" bkcolor=\"#FFC04040\" ";
            xml += L"/>";
            ++controls;
        }
        xml += L"</HorizontalLayout>";
    }
    xml += L"</VerticalLayout></Window>";
    if (plain) {
        for (const wchar_t* attr : {L"bkcolor=", L"bordercolor="}) {
            // Overwriting the first two characters turns "bkcolor=" into "xcolor=" and
            // "bordercolor=" into "xrdercolor=", so neither attribute name is left. Searching
            // again from the same position moves on, because the rewritten text no longer matches.
            for (size_t at = xml.find(attr); at != std::wstring::npos; at = xml.find(attr, at))
                xml.replace(at, 2, L"x");
        }
    }
    return xml;
}

void Run(int dpi, bool plain) {
    // Scale in percent from the DPI: 96 gives 100 and 144 gives 150, so the client area is
    // 1280x800 or 1920x1200.
    const int percent = dpi * 100 / 96;
    const RECT client = {0, 0, 1280 * percent / 100, 800 * percent / 100};
    int controls = 0;
    // The markup is made once and reused by the five timed builds and by the tree that is laid out
    // and painted.
    const std::wstring xml = Layout(controls, plain);

    std::vector<double> build;
    // Five separate builds, each on its own paint manager. The clock starts after SetDpi, so only
    // building from markup and attaching the root are timed.
    for (int i = 0; i < 5; ++i) {
        SkinUI::CPaintManagerUI pm;
        if (dpi != 96) pm.SetDpi(dpi);
        const double t0 = Now();
        SkinUI::CLayoutBuilder builder;
        SkinUI::CControlUI* root = builder.BuildFrom(xml, nullptr, nullptr, &pm);
        pm.AttachRoot(root);
        build.push_back((Now() - t0) * 1000.0);
    }

    // A fresh manager and tree for the layout and paint timings. They paint into a 32-bit DIB the
    // size of the client area, selected into a memory DC.
    SkinUI::CPaintManagerUI pm;
    if (dpi != 96) pm.SetDpi(dpi);
    SkinUI::CLayoutBuilder builder;
    pm.AttachRoot(builder.BuildFrom(xml, nullptr, nullptr, &pm));
    const nq::scoped_getdc screen(nullptr);
    const nq::unique_hdc dc(::CreateCompatibleDC(screen.get()));
    BYTE* bits = nullptr;
    const nq::unique_hbitmap bmp = SkinUI::CreateDib32(screen.get(), client.right, client.bottom, &bits);
    const nq::scoped_select selected(dc.get(), bmp.get());

    // Each frame is painted twice, once by the reference drawing (every fill a
    // GDI+ call) and once as the engine draws, alternately, so both see the
    // same load.
    std::vector<double> layout, frame, small, frameRef, smallRef;
    // Nine rounds. Each one lays out the whole tree again, then paints the full frame and the
    // 100x30 hover rectangle, first with the reference drawing and then with the engine's own.
    for (int i = 0; i < 9; ++i) {
        double t0 = Now();
        pm.LayoutTo(client);
        layout.push_back((Now() - t0) * 1000.0);
        const RECT hover = {200, 200, 300, 230};
        for (bool reference : {true, false}) {
            SkinUI::RenderEngine::SetReferenceDrawing(reference);
            t0 = Now();
            pm.PaintTo(dc.get(), client);
            (reference ? frameRef : frame).push_back((Now() - t0) * 1000.0);
            t0 = Now();
            pm.PaintTo(dc.get(), hover);
            (reference ? smallRef : small).push_back((Now() - t0) * 1000.0);
        }
        // Switches the engine's own drawing back on after each round, so later runs and Primitives
        // start from it.
        SkinUI::RenderEngine::SetReferenceDrawing(false);
    }
    // The ratio printed is the reference frame time over the engine frame time, so a value above 1
    // means the engine draws the frame faster.
    std::printf("%d %%%s: %d controls; build+attach %.1f ms; layout pass %.2f ms; full frame %.2f ms "
                "(reference drawing %.2f ms, %.1fx); 100x30 repaint %.3f ms (reference %.3f ms) (medians)\n",
                percent, plain ? " (no fills)" : "", controls, Median(build), Median(layout), Median(frame),
                Median(frameRef), Median(frameRef) / Median(frame), Median(small), Median(smallRef));
}

// Per-call cost of each kind of drawing, in microseconds (median of 5 rounds
// of 2,000 calls at the frame's rectangles).
void Primitives() {
    using SkinUI::RenderEngine;
    const nq::scoped_getdc screen(nullptr);
    const nq::unique_hdc dc(::CreateCompatibleDC(screen.get()));
    BYTE* bits = nullptr;
    const nq::unique_hbitmap bmp = SkinUI::CreateDib32(screen.get(), 1280, 800, &bits);
    const nq::scoped_select selected(dc.get(), bmp.get());
    std::vector<RECT> rects;
    // A grid of 20 columns 60 px apart, with rows 8 px apart. Rectangle 1999 spans (1140, 792) to
    // (1188, 798), so all 2,000 lie inside the 1280x800 bitmap.
    for (int i = 0; i < 2000; ++i) {
        const LONG x = (i % 20) * 60, y = (i / 20) * 8;
        rects.push_back(RECT{x, y, x + 48, y + 6});
    }
    // Builds a w x h RGBA block with a byte pattern in the first two channels, 90 in the third and
    // the same alpha in every pixel, then turns it into an image.
    auto image = [](int w, int h, BYTE alpha) {
        std::vector<BYTE> rgba(static_cast<size_t>(w) * h * 4);
        for (size_t i = 0; i < rgba.size(); i += 4) {
            rgba[i] = static_cast<BYTE>(i * 7);
            rgba[i + 1] = static_cast<BYTE>(i / 3);
            rgba[i + 2] = 90;
            rgba[i + 3] = alpha;
        }
        return SkinUI::MakeImageFromRGBA(rgba.data(), w, h, 0);
    };
    // The 48x6 images match the rectangles' size, so they are drawn 1:1. The 600x460 one matches
    // the installer window's size.
    const auto small = image(48, 6, 255), smallAlpha = image(48, 6, 200), big = image(600, 460, 255);
    SkinUI::CRenderHost host;
    host.SetUseGdiplusText(true);
    host.SetGdiplusTextRenderingHint(5);
    LOGFONTW lf = {};
    lf.lfHeight = -12;
    std::wcscpy(lf.lfFaceName, L"Tahoma");
    const nq::unique_hfont font(::CreateFontIndirectW(&lf));
    host.SetFont(0, font.get());
    const RECT all = {0, 0, 1280, 800};

    struct Kind {
        const char* name;
        std::function<void(const RECT&)> draw;
        int calls;
    };
    // The last field is the number of calls per round. Kinds with fewer than 2000 calls draw only
    // into the first rectangles of the grid; for example, 500 calls cover the first 25 rows.
    const Kind kinds[] = {
        {"opaque fill", [&](const RECT& r) { RenderEngine::DrawColor(dc.get(), r, 0xFF3080C0); }, 500},
        {"translucent fill", [&](const RECT& r) { RenderEngine::DrawColor(dc.get(), r, 0x803080C0); }, 200},
        {"rounded fill (3,3)", [&](const RECT& r) { RenderEngine::DrawColor(dc.get(), r, 0xFF3080C0, 3, 3); }, 200},
        {"round clip + opaque fill", [&](const RECT& r) {
             // The clip object lives for one call only, so making and discarding it is part of
             // every measured call.
             SkinUI::CRenderClip clip;
             RenderEngine::GenerateRoundClip(dc.get(), r, r, 3, 3, clip);
             RenderEngine::DrawColor(dc.get(), r, 0xFF3080C0);
         }, 500},
        {"gradient", [&](const RECT& r) { RenderEngine::DrawGradient(dc.get(), r, 0xFF3080C0, 0xFFC08030, true, 16); }, 2000},
        {"border (DrawRect 1 px)", [&](const RECT& r) { RenderEngine::DrawRect(dc.get(), r, 1, 0xFF808080); }, 2000},
        {"border line (DrawLine 1 px)", [&](const RECT& r) { RenderEngine::DrawLine(dc.get(), RECT{r.left, r.top, r.right, r.top}, 1, 0xFF808080); }, 2000},
        {"round border (DrawRoundRect)", [&](const RECT& r) { RenderEngine::DrawRoundRect(dc.get(), r, 1, 3, 3, 0xFF808080); }, 2000},
        {"text (GDI+, 5 characters)", [&](const RECT& r) {
             RECT t = r;
             t.bottom = t.top + 16;
             RenderEngine::RenderText(dc.get(), &host, t, L"Hello", 5, 0xFF333333, 0, DT_SINGLELINE | DT_VCENTER);
         }, 200},
        {"image 48x6 opaque, 1:1", [&](const RECT& r) {
             RenderEngine::DrawImage(dc.get(), small->hBitmap(), r, all, RECT{0, 0, 48, 6}, RECT{}, false);
         }, 2000},
        {"image 48x6 opaque, blended (layered)", [&](const RECT& r) {
             RenderEngine::DrawImage(dc.get(), small->hBitmap(), r, all, RECT{0, 0, 48, 6}, RECT{}, true);
         }, 2000},
        {"image 48x6 with alpha, blended", [&](const RECT& r) {
             RenderEngine::DrawImage(dc.get(), smallAlpha->hBitmap(), r, all, RECT{0, 0, 48, 6}, RECT{}, true);
         }, 2000},
        {"image 600x460 opaque, blended (page background)", [&](const RECT&) {
             RenderEngine::DrawImage(dc.get(), big->hBitmap(), RECT{0, 0, 600, 460}, all, RECT{0, 0, 600, 460}, RECT{}, true);
         }, 20},
        {"image 600x460 blended, 100x30 paint rectangle", [&](const RECT&) {
             RenderEngine::DrawImage(dc.get(), big->hBitmap(), RECT{0, 0, 600, 460}, RECT{200, 200, 300, 230},
                                     RECT{0, 0, 600, 460}, RECT{}, true);
         }, 200},
    };
    std::printf("drawing calls into a 32-bit DIB, us per call (median of 5 rounds): engine, reference drawing\n");
    for (const Kind& k : kinds) {
        std::vector<double> rounds[2];
        // In each of the 5 rounds the reference drawing runs first and the engine second, so both
        // see the same warm-up and load.
        for (int round = 0; round < 5; ++round) {
            for (bool reference : {true, false}) {
                RenderEngine::SetReferenceDrawing(reference);
                const double t0 = Now();
                // After the calls, GdiFlush runs before the clock is read, so GDI work still
                // batched on this thread is counted in the time.
                for (int i = 0; i < k.calls; ++i) k.draw(rects[static_cast<size_t>(i) % rects.size()]);
                ::GdiFlush();
                // Engine times go to rounds[false] and reference times to rounds[true], printed in
                // that order, as microseconds per call.
                rounds[reference].push_back((Now() - t0) * 1e6 / k.calls);
            }
        }
        RenderEngine::SetReferenceDrawing(false);
        std::printf("  %-50s %9.2f %9.2f\n", k.name, Median(rounds[0]), Median(rounds[1]));
    }
}

}  // namespace

int main() {
    // Drawing goes through GDI+, which the installer starts at start-up.
    ULONG_PTR token = 0;
    Gdiplus::GdiplusStartupInput input;
    // GDI+ is started before any drawing or image is made and shut down only after all three
    // layout runs and the drawing-call timings.
    if (Gdiplus::GdiplusStartup(&token, &input, nullptr) != Gdiplus::Ok) return 1;
    // Runs at 100 % and at 150 %, then at 100 % with the fill and border colour attributes renamed
    // away.
    Run(96, false);
    Run(144, false);
    Run(96, true);
    Primitives();
    Gdiplus::GdiplusShutdown(token);
    return 0;
}
