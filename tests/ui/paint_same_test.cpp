// The renderer's cheap paths (fills written straight into the off-screen DIB,
// opaque images copied instead of blended, parts cut to the paint rectangle)
// against reference drawing (every fill a GDI+ call, every image part blended
// or stretched whole): the same frame drawn both ways in one run must match
// in every byte of every pixel, alpha included (a layered window shows it).
//
// The engine's frames are kept as PNG files under <build>/tests/ui/paint/ to be
// looked at; a frame that differs is kept with its reference and a difference
// image (differing pixels in red).
#include <windows.h>

#include <gtest/gtest.h>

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
#include "tests/common/ziputil.h"
#include "ui/builder/uibuilder.h"
#include "ui/control/uicontrol.h"
#include "ui/control/uilayout.h"
#include "ui/core/uimarkup.h"
#include "ui/core/uiskinfile.h"
#include "ui/manager/uimanager.h"
#include "ui/render/uiimage.h"
#include "ui/render/uirender.h"
#include "ui/render/uisurface.h"

namespace {

using namespace SkinUI;

class GdiplusEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        Gdiplus::GdiplusStartupInput input;
        ASSERT_EQ(Gdiplus::GdiplusStartup(&token_, &input, nullptr), Gdiplus::Ok);
    }
    void TearDown() override {
        CPaintManagerUI::ReleaseSharedResources();
        Gdiplus::GdiplusShutdown(token_);
    }

private:
    ULONG_PTR token_ = 0;
};
::testing::Environment* const g_gdiplus = ::testing::AddGlobalTestEnvironment(new GdiplusEnvironment);

// Reference drawing for one scope.
class ReferenceDrawing {
public:
    explicit ReferenceDrawing(bool on) { RenderEngine::SetReferenceDrawing(on); }
    ~ReferenceDrawing() { RenderEngine::SetReferenceDrawing(false); }
};

std::wstring Widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// <build>/tests/ui/paint as a Windows path (the tests get the build tree in QVR_BUILD_DIR).
std::wstring OutputFolder() {
    wchar_t build[MAX_PATH] = {};
    if (!::GetEnvironmentVariableW(L"QVR_BUILD_DIR", build, MAX_PATH)) return {};
    std::wstring folder = std::wstring(L"Z:") + build + L"/tests/ui/paint";
    std::replace(folder.begin(), folder.end(), L'/', L'\\');
    ::CreateDirectoryW(folder.c_str(), nullptr);
    return folder;
}

// BGRA pixels (0xAARRGGBB words) as an RGBA PNG. With `alpha` it is kept, so
// a layered window's frame shows what the desktop would see through; other
// windows show their colours whatever the alpha (GDI writes alpha 0).
void SavePng(const std::wstring& name, int w, int h, const std::vector<DWORD>& px, bool alpha = true) {
    const std::wstring folder = OutputFolder();
    if (folder.empty()) return;
    std::vector<uint8_t> rgba;
    rgba.reserve(px.size() * 4);
    for (DWORD p : px)
        rgba.insert(rgba.end(), {static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p),
                                 static_cast<uint8_t>(alpha ? p >> 24 : 0xFF)});
    const std::string png = ziputil::EncodePng(w, h, rgba);
    FILE* f = _wfopen((folder + L"\\" + name + L".png").c_str(), L"wb");
    if (!f) return;
    std::fwrite(png.data(), 1, png.size(), f);
    std::fclose(f);
}

// Compares two frames; on a difference keeps both and a difference image.
::testing::AssertionResult SameFrame(const std::wstring& name, int w, int h, const std::vector<DWORD>& engine,
                                     const std::vector<DWORD>& reference) {
    size_t diff = 0, first = 0;
    for (size_t i = 0; i < engine.size(); ++i)
        if (engine[i] != reference[i] && diff++ == 0) first = i;
    if (diff == 0) {
        // What an earlier failing run kept is stale now.
        const std::wstring folder = OutputFolder();
        if (!folder.empty())
            for (const wchar_t* kind : {L"-reference.png", L"-difference.png"})
                ::DeleteFileW((folder + L"\\" + name + kind).c_str());
        return ::testing::AssertionSuccess();
    }
    std::vector<DWORD> marks(engine.size());
    for (size_t i = 0; i < engine.size(); ++i) marks[i] = engine[i] == reference[i] ? 0xFF000000u : 0xFFFF0000u;
    SavePng(name + L"-reference", w, h, reference);
    SavePng(name + L"-difference", w, h, marks);
    char where[160];
    std::snprintf(where, sizeof(where), "first at (%d, %d): engine %08lX, reference %08lX",
                  static_cast<int>(first % w), static_cast<int>(first / w), engine[first], reference[first]);
    return ::testing::AssertionFailure() << diff << " of " << engine.size() << " pixels differ; " << where;
}

// A 32-bit DIB in its own memory DC, top-down or bottom-up.
class Dib {
public:
    Dib(int w, int h, bool topDown = true) : w_(w), h_(h), topDown_(topDown) {
        BITMAPINFO bi = {};
        bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
        bi.bmiHeader.biWidth = w;
        bi.bmiHeader.biHeight = topDown ? -h : h;
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = 32;
        void* bits = nullptr;
        bmp_.reset(::CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0));
        dc_.reset(::CreateCompatibleDC(nullptr));
        bits_ = static_cast<DWORD*>(bits);
        if (bmp_ && dc_) old_ = ::SelectObject(dc_.get(), bmp_.get());
    }
    ~Dib() {
        if (old_) ::SelectObject(dc_.get(), old_);
    }
    bool ok() const { return bits_ && old_; }
    HDC dc() const { return dc_.get(); }
    // Every pixel from `fn(x, y)` (device rows top to bottom).
    void Paint(const std::function<DWORD(int, int)>& fn) {
        ::GdiFlush();
        for (int y = 0; y < h_; ++y)
            for (int x = 0; x < w_; ++x) bits_[Index(x, y)] = fn(x, y);
    }
    // Device rows top to bottom.
    std::vector<DWORD> Pixels() const {
        ::GdiFlush();
        std::vector<DWORD> v(static_cast<size_t>(w_) * h_);
        for (int y = 0; y < h_; ++y)
            for (int x = 0; x < w_; ++x) v[static_cast<size_t>(y) * w_ + x] = bits_[Index(x, y)];
        return v;
    }

private:
    size_t Index(int x, int y) const { return static_cast<size_t>(topDown_ ? y : h_ - 1 - y) * w_ + x; }
    int w_, h_;
    bool topDown_;
    nq::unique_hbitmap bmp_;
    nq::unique_hdc dc_;
    DWORD* bits_ = nullptr;
    HGDIOBJ old_ = nullptr;
};

// Something under the fills: colours and alphas that vary per pixel.
DWORD Underlay(int x, int y) {
    return (static_cast<DWORD>((x * 37 + y * 11) & 0xFF) << 24) | (static_cast<DWORD>(x * 5 & 0xFF) << 16) |
           (static_cast<DWORD>(y * 7 & 0xFF) << 8) | static_cast<DWORD>((x ^ y) & 0xFF);
}

// ---------------------------------------------------------------------------
// Colour fills on every kind of target DC.

struct FillCase {
    const char* name;
    bool topDown;
    bool direct;  // the DIB is written directly (otherwise GDI+ draws, as in the reference)
    std::function<void(HDC)> setup;
};

TEST(SamePixels, ColourFillsOnEveryTarget) {
    const FillCase cases[] = {
        {"top-down DIB", true, true, [](HDC) {}},
        {"bottom-up DIB", false, true, [](HDC) {}},
        {"window origin moved (a child painted at its position)", true, true,
         [](HDC dc) { ::SetWindowOrgEx(dc, -13, -7, nullptr); }},
        {"rectangle clip", true, true,
         [](HDC dc) {
             nq::unique_hrgn r(::CreateRectRgn(10, 5, 50, 33));
             ::SelectClipRgn(dc, r.get());
         }},
        {"rounded clip (a control with borderround)", true, true,
         [](HDC dc) {
             nq::unique_hrgn r(::CreateRoundRectRgn(4, 3, 57, 38, 9, 7));
             ::SelectClipRgn(dc, r.get());
         }},
        {"clip of two separate rectangles, origin moved", false, true,
         [](HDC dc) {
             nq::unique_hrgn a(::CreateRectRgn(0, 0, 20, 40)), b(::CreateRectRgn(30, 10, 64, 20));
             ::CombineRgn(a.get(), a.get(), b.get(), RGN_OR);
             ::SelectClipRgn(dc, a.get());
             ::SetWindowOrgEx(dc, 5, -3, nullptr);
         }},
        {"empty clip", true, true,
         [](HDC dc) {
             nq::unique_hrgn r(::CreateRectRgn(0, 0, 0, 0));
             ::SelectClipRgn(dc, r.get());
         }},
        {"scaled mapping (drawn by GDI+)", true, false,
         [](HDC dc) {
             ::SetMapMode(dc, MM_ANISOTROPIC);
             ::SetWindowExtEx(dc, 1, 1, nullptr);
             ::SetViewportExtEx(dc, 2, 2, nullptr);
         }},
    };
    const RECT rects[] = {{0, 0, 64, 40}, {3, 2, 17, 9}, {-5, -5, 8, 6}, {50, 30, 90, 70}, {20, 12, 44, 36},
                          {70, 0, 80, 10}, {10, 10, 10, 30}};
    const DWORD colours[] = {0xFF3080C0, 0xFF000000, 0xFFFFFFFF, 0x80C04020, 0x01FFFFFF, 0x00123456};
    for (const FillCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<DWORD> frames[2];
        for (bool reference : {true, false}) {
            Dib dib(64, 40, c.topDown);
            ASSERT_TRUE(dib.ok());
            dib.Paint(Underlay);
            c.setup(dib.dc());
            CDibTarget target;
            EXPECT_EQ(target.Open(dib.dc()), c.direct);
            ReferenceDrawing mode(reference);
            for (size_t i = 0; i < std::size(rects); ++i)
                RenderEngine::DrawColor(dib.dc(), rects[i], colours[i % std::size(colours)]);
            frames[reference] = dib.Pixels();
        }
        EXPECT_TRUE(SameFrame(Widen(c.name), 64, 40, frames[false], frames[true]));
    }
}

TEST(SamePixels, OtherBitmapsAreDrawnByGdiplus) {
    // A device-dependent bitmap and a 24-bit DIB: not written directly.
    const nq::scoped_getdc screen(nullptr);
    nq::unique_hdc dc(::CreateCompatibleDC(screen.get()));
    nq::unique_hbitmap ddb(::CreateCompatibleBitmap(screen.get(), 16, 16));
    ASSERT_TRUE(dc && ddb);
    {
        nq::scoped_select selected(dc.get(), ddb.get());
        CDibTarget target;
        EXPECT_FALSE(target.Open(dc.get()));
    }
    BITMAPINFO bi = {};
    bi.bmiHeader = {sizeof(BITMAPINFOHEADER), 16, -16, 1, 24, BI_RGB};
    void* bits = nullptr;
    nq::unique_hbitmap dib24(::CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0));
    ASSERT_TRUE(dib24);
    nq::scoped_select selected(dc.get(), dib24.get());
    CDibTarget target;
    EXPECT_FALSE(target.Open(dc.get()));
    RenderEngine::DrawColor(dc.get(), RECT{2, 2, 6, 6}, 0xFF102030);
    ::GdiFlush();
    const BYTE* p = static_cast<const BYTE*>(bits) + 3 * 48 + 3 * 3;  // (3, 3), rows of 48 bytes
    EXPECT_EQ(p[0], 0x30);
    EXPECT_EQ(p[1], 0x20);
    EXPECT_EQ(p[2], 0x10);
    // A window DC is no memory DC either.
    CDibTarget window;
    EXPECT_FALSE(window.Open(screen.get()));
}

// ---------------------------------------------------------------------------
// Whole frames of control trees.

// A tree painted by a window-less paint manager into a DIB of the client size,
// from clear (alpha 0) pixels, as the layered window's off-screen bitmap starts.
std::vector<DWORD> PaintFrame(CPaintManagerUI& pm, const RECT& client, const RECT& paint, bool reference) {
    Dib dib(client.right, client.bottom);
    if (!dib.ok()) return {};
    dib.Paint([](int, int) { return 0u; });
    pm.LayoutTo(client);
    {
        ReferenceDrawing mode(reference);
        pm.PaintTo(dib.dc(), paint);
    }
    return dib.Pixels();
}

// The builder gives the Window element's attributes to a manager with a
// window only; the ones that decide how the frame is drawn (layered, text
// through GDI+, its rendering hint, default colours) are given here, so the
// frame is drawn as the window draws it.
void ApplyDrawingAttributes(CLayoutBuilder& builder, CPaintManagerUI& pm) {
    static const wchar_t* const kDrawing[] = {L"bktrans", L"layered", L"gdiplustext", L"textrenderinghint",
                                              L"textrenderdouble", L"defaultfontcolor", L"disabledfontcolor",
                                              L"linkfontcolor", L"linkhoverfontcolor", L"selectedcolor"};
    CMarkupNode root = builder.GetMarkup()->GetRoot();
    if (!root.IsValid() || std::wcscmp(root.GetName(), L"Window") != 0) return;
    for (int i = 0; i < root.GetAttributeCount(); ++i)
        for (const wchar_t* name : kDrawing)
            if (std::wcscmp(root.GetAttributeName(i), name) == 0)
                pm.SetWindowAttribute(root.GetAttributeName(i), root.GetAttributeValue(i));
}

struct Page {
    std::wstring name;
    std::function<void(CPaintManagerUI&)> show;  // picks what the frame shows
};

// Each page at 100 and 150 %: the full frame and a small repaint (a button's
// hover) over the full frame, both ways; the engine's frames are kept.
void CompareFrames(const std::wstring& skin, const std::wstring& layout, SIZE size, const std::vector<Page>& pages,
                   RECT hover) {
    for (int dpi : {96, 144}) {
        for (const Page& page : pages) {
            const std::wstring name = skin + L"-" + page.name + L"-" + std::to_wstring(dpi * 100 / 96);
            SCOPED_TRACE(std::string(name.begin(), name.end()));
            CPaintManagerUI pm;
            if (dpi != 96) pm.SetDpi(dpi);
            CLayoutBuilder builder;
            CControlUI* root = builder.BuildFrom(layout.c_str(), nullptr, nullptr, &pm);
            ASSERT_NE(root, nullptr) << std::string(builder.GetBuildError().begin(), builder.GetBuildError().end());
            ApplyDrawingAttributes(builder, pm);
            pm.AttachRoot(root);
            page.show(pm);
            const RECT client = {0, 0, MulDiv(size.cx, dpi, 96), MulDiv(size.cy, dpi, 96)};
            const RECT part = {MulDiv(hover.left, dpi, 96), MulDiv(hover.top, dpi, 96), MulDiv(hover.right, dpi, 96),
                               MulDiv(hover.bottom, dpi, 96)};
            const std::vector<DWORD> reference = PaintFrame(pm, client, client, true);
            const std::vector<DWORD> engine = PaintFrame(pm, client, client, false);
            ASSERT_EQ(engine.size(), static_cast<size_t>(client.right) * client.bottom);
            SavePng(name, client.right, client.bottom, engine, pm.IsLayered());
            EXPECT_TRUE(SameFrame(name, client.right, client.bottom, engine, reference));
            // Something was drawn at all.
            EXPECT_GT(std::count_if(engine.begin(), engine.end(), [](DWORD p) { return p != 0; }),
                      static_cast<long>(engine.size() / 4));
            // A small repaint over the full frame.
            const std::vector<DWORD> partReference = PaintFrame(pm, client, part, true);
            const std::vector<DWORD> partEngine = PaintFrame(pm, client, part, false);
            EXPECT_TRUE(SameFrame(name + L"-repaint", client.right, client.bottom, partEngine, partReference));
        }
    }
}

// Pictures for the synthetic skin: an opaque one and one with every alpha.
std::string Picture(int w, int h, bool alpha) {
    std::vector<uint8_t> rgba;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            rgba.insert(rgba.end(), {static_cast<uint8_t>(x * 255 / w), static_cast<uint8_t>(y * 255 / h),
                                     static_cast<uint8_t>((x * y) & 0xFF),
                                     static_cast<uint8_t>(alpha ? (x * 16 + y * 3) & 0xFF : 255)});
    return ziputil::EncodePng(w, h, rgba);
}

// A window with every kind of fill and image the engine has a cheap path for,
// next to the ones it has not: plain and rounded controls, borders, a
// gradient, translucent fills, images copied, stretched, nine-gridded, tiled,
// faded and with holes, opaque and with alpha.
std::wstring SyntheticLayout(bool layered) {
    std::wstring x = L"<Window size=\"320,200\"";
    x += layered ? L" bktrans=\"true\">" : L">";
    x += LR"(<VerticalLayout bkcolor="#FFF0F0F0" inset="4,4,4,4" childpadding="3">
  <HorizontalLayout height="30" childpadding="3">
    <Control width="40" bkcolor="#FF3080C0" />
    <Control width="40" bkcolor="#FF000000" />
    <Control width="40" bkcolor="#FFFFFFFF" bordercolor="#FF808080" bordersize="1" />
    <Control width="40" bkcolor="#FF40A040" borderround="6,6" />
    <Control width="40" bkcolor="#FFC04040" bordercolor="#FF202020" bordersize="2" borderround="8,8" />
    <Control width="40" bkcolor="#80FF0000" />
    <Control width="40" bkcolor="#FF2B5797" bkcolor2="#FFE3EBF7" />
    <Control bkcolor="#FFFFF3B0" bordercolor="#FF333333" leftbordersize="3" topbordersize="1" />
  </HorizontalLayout>
  <HorizontalLayout height="50" childpadding="3" bkcolor="#FF102030" borderround="10,10">
    <Control width="40" bkimage="file='Image/opaque.png' dest='0,0,40,30'" />
    <Control width="60" bkimage="Image/opaque.png" />
    <Control width="70" bkimage="file='Image/opaque.png' corner='6,6,6,6'" />
    <Control width="70" bkimage="file='Image/opaque.png' corner='6,6,6,6' hole='true'" />
    <Control bkimage="file='Image/opaque.png' source='4,4,20,16' xtiled='true' ytiled='true'" />
  </HorizontalLayout>
  <HorizontalLayout height="50" childpadding="3">
    <Control width="40" bkimage="file='Image/alpha.png' dest='0,0,40,30'" />
    <Control width="60" bkimage="Image/alpha.png" />
    <Control width="40" bkimage="file='Image/opaque.png' fade='128'" />
    <Control width="70" bkimage="file='Image/alpha.png' corner='6,6,6,6'" />
    <Control width="40" bkcolor="#FFFFFFFF" bkimage="file='Image/opaque.png' dest='5,5,35,25'" />
    <Control bkcolor="#FFD8DCE3" />
  </HorizontalLayout>
  <Control bkcolor="#FFCC3333" padding="20,0,20,0" />
  <Control float="true" pos="300,180,340,220" bkcolor="#FF27AE60" />
</VerticalLayout></Window>)";
    return x;
}

TEST(SamePixels, SyntheticWindowFrames) {
    static const std::string pkg = ziputil::BuildZip(
        {{"Image/opaque.png", Picture(40, 30, false)}, {"Image/alpha.png", Picture(40, 30, true)}});
    CPaintManagerUI::SetResourceZipMemory(pkg.data(), static_cast<DWORD>(pkg.size()));
    const std::vector<Page> page = {{L"frame", [](CPaintManagerUI&) {}}};
    CompareFrames(L"synthetic", SyntheticLayout(false), SIZE{320, 200}, page, RECT{40, 30, 140, 60});
    CompareFrames(L"synthetic-layered", SyntheticLayout(true), SIZE{320, 200}, page, RECT{40, 30, 140, 60});
    CPaintManagerUI::ReleaseSharedResources();
    CSkinPackage::Reset();
}

// The installer's shipped skin: its three pages.
TEST(SamePixels, ShippedSkinPages) {
    wchar_t build[MAX_PATH] = {};
    ASSERT_TRUE(::GetEnvironmentVariableW(L"QVR_BUILD_DIR", build, MAX_PATH));
    const std::wstring path = std::wstring(L"Z:") + build + L"/resources/skin/skin.zip";
    std::string zip;
    if (FILE* f = _wfopen(path.c_str(), L"rb")) {
        char buf[65536];
        for (size_t n; (n = std::fread(buf, 1, sizeof(buf), f)) > 0;) zip.append(buf, n);
        std::fclose(f);
    }
    ASSERT_FALSE(zip.empty()) << "no skin package at " << std::string(path.begin(), path.end());
    CPaintManagerUI::SetResourceZipMemory(zip.data(), static_cast<DWORD>(zip.size()));
    auto tab = [](int index) {
        return [index](CPaintManagerUI& pm) {
            auto* tabs = dynamic_cast<CTabLayoutUI*>(pm.FindControlByName(L"TabMain"));
            ASSERT_NE(tabs, nullptr);
            tabs->SelectItem(index, false);
        };
    };
    // The repaint: the install button's hover on the first page.
    CompareFrames(L"shipped", L"Layout/Layout.xml", SIZE{600, 460},
                  {{L"first", tab(0)}, {L"install", tab(1)}, {L"complete", tab(2)}}, RECT{192, 180, 408, 224});
    CPaintManagerUI::ReleaseSharedResources();
    CSkinPackage::Reset();
}

// The test skin's window (tests/uiwindow/skin): fills, borders, images.
TEST(SamePixels, TestSkinWindow) {
    CPaintManagerUI::SetResourcePath(QVR_TEST_SKIN_DIR);
    CompareFrames(L"testskin", L"test.xml", SIZE{480, 360}, {{L"frame", [](CPaintManagerUI&) {}}},
                  RECT{20, 60, 120, 90});
    CPaintManagerUI::SetResourcePath(L"");
    CPaintManagerUI::ReleaseSharedResources();
}

}  // namespace
