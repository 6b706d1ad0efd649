// The layout builder: resource registration, defaults and styles, Include,
// the control factory, and hostile layouts that must fail clearly.
#include "ui/builder/uibuilder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nqpublic/nqbase/log/nqbaselog.h"
#include "tests/common/testutil.h"
#include "tests/ui/uitree.h"
#include "ui/builder/uifactory.h"
#include "ui/control/uilayout.h"
#include "ui/core/uiskinfile.h"

namespace {

using namespace SkinUI;
using uitest::Tree;

// Every debug line reported during the current test, gathered by Capture; SetUp clears it, so
// Logged never sees lines left over from an earlier test.
std::vector<std::wstring> g_lines;
// The sink handed to nqlog::SetDebugSink; it copies each line into a std::wstring, so the caller's
// buffer need not outlive the call.
void Capture(const wchar_t* line) { g_lines.push_back(line); }

// Substring match: tests look for a fragment such as a file name or a tag rather than a whole
// message, and the first line holding it answers true.
bool Logged(const std::wstring& part) {
    for (const auto& l : g_lines)
        if (l.find(part) != std::wstring::npos) return true;
    return false;
}

// Layout files in a temporary resource folder; debug lines captured.
class BuilderTest : public ::testing::Test {
protected:
    // Shared resources and the package are reset before the resource path moves to a fresh folder,
    // so fonts and styles marked shared by one test cannot show up in the next. The previous sink
    // is kept for TearDown.
    void SetUp() override {
        CSkinPackage::Reset();
        CPaintManagerUI::ReleaseSharedResources();
        dir_ = testutil::MakeTempDir(L"builder");
        CSkinPackage::SetResourcePath(dir_);
        g_lines.clear();
        old_ = nqlog::SetDebugSink(&Capture);
    }
    // The reverse order of SetUp: the old sink comes back first, so nothing logged while resources
    // are released lands in g_lines. The folder is removed last, after nothing points at it.
    void TearDown() override {
        nqlog::SetDebugSink(old_);
        CPaintManagerUI::ReleaseSharedResources();
        CSkinPackage::Reset();
        testutil::RemoveTree(dir_);
    }
    // Puts a file into this test's resource folder, where BuildFrom finds it by bare name. A
    // failed ASSERT inside this helper returns only from the helper, not from the test.
    void Write(const std::wstring& name, const std::string& text) {
        ASSERT_TRUE(testutil::WriteFileBytes(dir_ + L"\\" + name, text));
    }
    // -1 for a null control or one without the IContainer interface, so it differs from an empty
    // container, which gives 0.
    int ChildCount(CControlUI* c) {
        auto* container = static_cast<IContainerUI*>(c ? c->GetInterface(L"IContainer") : nullptr);
        return container ? container->GetCount() : -1;
    }

    // The temporary resource folder, made in SetUp and removed in TearDown.
    std::wstring dir_;
    // The sink in place before SetUp, put back in TearDown.
    nqlog::DebugSink old_ = nullptr;
};

TEST_F(BuilderTest, FontsImagesDefaultsAndStylesAreRegistered) {
    // A second manager that never sees the markup: what it finds shows which registrations are
    // shared. It outlives the tree, so it also shows what ReleaseSharedResources takes away.
    CPaintManagerUI other;
    {
        // The &quot; entities make each Default and Style value an attribute list. "red" and
        // "wide" reach controls only through attribute values that name them.
        Tree t(LR"(<Window>
            <Font id="0" name="Tahoma" size="12" default="true"/>
            <Font id="3" name="Arial" size="16" bold="true" underline="true" italic="true"/>
            <Font id="1000" name="Arial" size="14" shared="true"/>
            <Font name="NoId" size="30"/>
            <Image name="Image/missing.png"/>
            <Default name="Control" value="bkcolor=&quot;#FF112233&quot; width=&quot;30&quot;"/>
            <Style name="red" value="bkcolor=&quot;#FFFF0000&quot; height=&quot;7&quot;"/>
            <Style name="wide" value="width='55'" shared="true"/>
            <HorizontalLayout name="row">
              <Control name="d"/>
              <Control name="o" width="40"/>
              <Control name="s" bkimage="red"/>
              <Control name="w" minwidth="wide"/>
              <Control name="x" unknownattribute="kept"/>
            </HorizontalLayout></Window>)");
        ASSERT_NE(t.root, nullptr);

        // Fonts: own, shared and the default; id-less fonts are not registered.
        EXPECT_TRUE(t.pm.FindFont(0));
        EXPECT_EQ(t.pm.GetFontInfo(0)->faceName, L"Tahoma");
        const TFontInfo* f3 = t.pm.GetFontInfo(3);
        EXPECT_EQ(f3->size, 16);
        EXPECT_TRUE(f3->bold && f3->underline && f3->italic);
        LOGFONTW lf = {};
        ASSERT_TRUE(::GetObjectW(f3->font.get(), sizeof(lf), &lf));
        // A negative height asks for the character height, so size 16 reads back as -16. The bold
        // attribute gives FW_BOLD.
        EXPECT_EQ(lf.lfHeight, -16);
        EXPECT_EQ(lf.lfWeight, FW_BOLD);
        EXPECT_EQ(t.pm.GetDefaultFontInfo()->faceName, L"Tahoma");
        // Font 1000 is marked shared, so a manager that never parsed it finds it; font 0 is not
        // shared.
        EXPECT_TRUE(other.FindFont(1000));  // shared with every manager
        EXPECT_FALSE(other.FindFont(0));
        EXPECT_FALSE(t.pm.FindFont(-1));
        // An id that was never registered gives the default font's handle, not null.
        EXPECT_EQ(t.pm.GetFont(99), t.pm.GetDefaultFontInfo()->font.get());  // unknown ids: the default font

        // A missing image is reported, not fatal.
        EXPECT_TRUE(Logged(L"Image/missing.png"));

        // The default list first, then the element's own attributes.
        EXPECT_EQ(t.Find(L"d")->GetBkColor(), 0xFF112233u);
        // "d" sets nothing itself, so both values come from the Control default list.
        EXPECT_EQ(t.Find(L"d")->GetFixedWidth(), 30);
        // "o" sets its own width of 40, which overrides the default 30, while the default colour
        // stays.
        EXPECT_EQ(t.Find(L"o")->GetFixedWidth(), 40);
        EXPECT_EQ(t.Find(L"o")->GetBkColor(), 0xFF112233u);
        // A value naming a style applies the style instead of the attribute.
        EXPECT_EQ(t.Find(L"s")->GetBkColor(), 0xFFFF0000u);
        EXPECT_EQ(t.Find(L"s")->GetFixedHeight(), 7);
        EXPECT_TRUE(t.Find(L"s")->GetBkImage().empty());
        // minwidth="wide" applies the style, whose single-quoted width is 55; minwidth itself
        // stays 0.
        EXPECT_EQ(t.Find(L"w")->GetFixedWidth(), 55);  // shared style, single-quoted list value
        EXPECT_EQ(t.Find(L"w")->GetMinWidth(), 0);
        // Names the class does not know are kept as custom attributes.
        EXPECT_EQ(t.Find(L"x")->GetCustomAttribute(L"unknownattribute"), L"kept");
        // The shared style is visible to the other manager; the unshared "red" is not.
        EXPECT_TRUE(other.GetStyle(L"wide") != nullptr);
        EXPECT_TRUE(other.GetStyle(L"red") == nullptr);
    }
    // After the release the other manager loses the shared font and the shared style, though it
    // still exists.
    CPaintManagerUI::ReleaseSharedResources();
    EXPECT_FALSE(other.FindFont(1000));
    EXPECT_TRUE(other.GetStyle(L"wide") == nullptr);
}

TEST_F(BuilderTest, FontsFollowTheDpi) {
    Tree t(LR"(<Window><Font id="1" name="Arial" size="12"/><Control/></Window>)", 144);
    LOGFONTW lf = {};
    ASSERT_TRUE(::GetObjectW(t.pm.GetFont(1), sizeof(lf), &lf));
    EXPECT_EQ(lf.lfHeight, -18);
    t.pm.SetDpi(192);
    ASSERT_TRUE(::GetObjectW(t.pm.GetFont(1), sizeof(lf), &lf));
    EXPECT_EQ(lf.lfHeight, -24);
}

// main.xml includes a file that holds only fonts, then row.xml three times, then row.xml zero
// times, then an empty source twice. Each row includes cell.xml twice.
TEST_F(BuilderTest, IncludeRepeatsNestsAndRegisters) {
    Write(L"font.xml",
          R"(<Window><Font id="0" name="Tahoma" size="12" default="true"/><Font id="7" name="Arial" size="9"/>)"
          R"(<Font id="1001" name="Arial" size="20" shared="true"/></Window>)");
    Write(L"cell.xml", R"(<Window><Control name="cell"/></Window>)");
    Write(L"row.xml", R"(<Window><HorizontalLayout><Include source="cell.xml" count="2"/></HorizontalLayout></Window>)");
    Write(L"main.xml", R"(<Window><Include source="font.xml"/><VerticalLayout name="v">)"
                       R"(<Include source="row.xml" count="3"/><Include source="row.xml" count="0"/>)"
                       R"(<Include source="" count="2"/></VerticalLayout></Window>)");
    CPaintManagerUI pm;
    CLayoutBuilder builder;
    // Arguments: the source, no resource type, no callback, and the manager that receives fonts
    // and styles. The root is attached to the manager afterwards.
    CControlUI* root = builder.BuildFrom(L"main.xml", nullptr, nullptr, &pm);
    ASSERT_NE(root, nullptr);
    pm.AttachRoot(root);
    // The font file made no control: the root is the layout after it.
    EXPECT_EQ(root->GetName(), L"v");
    EXPECT_TRUE(pm.FindFont(0) && pm.FindFont(7) && pm.FindFont(1001));
    EXPECT_EQ(pm.GetDefaultFontInfo()->faceName, L"Tahoma");
    // Three rows from count="3"; count="0" and the empty source add nothing.
    ASSERT_EQ(ChildCount(root), 3);
    for (int i = 0; i < 3; ++i) {
        CControlUI* row = static_cast<IContainerUI*>(root->GetInterface(L"IContainer"))->GetItemAt(i);
        EXPECT_STREQ(row->GetClass(), L"HorizontalLayoutUI");
        EXPECT_EQ(ChildCount(row), 2);
        EXPECT_EQ(row->GetParent(), root);
    }
    // 3 rows of 2 cells each give 6 ControlUI controls.
    EXPECT_EQ(pm.FindSubControlsByClass(root, L"ControlUI").size(), 6u);
    // Neither count="0" nor an empty source counts as a build error.
    EXPECT_TRUE(builder.GetBuildError().empty()) << testutil::WideToUtf8(builder.GetBuildError());
}

// self.xml includes itself under a name that differs only in case, so the comparison ignores case.
// a.xml and b.xml include each other, a two-file cycle that count="1000" does not multiply.
TEST_F(BuilderTest, IncludeOfItselfFailsClearlyAndKeepsTheRest) {
    Write(L"self.xml", R"(<Window><VerticalLayout name="top"><Control name="before"/>)"
                       R"(<Include source="Self.XML"/><Control name="after"/></VerticalLayout></Window>)");
    Write(L"a.xml", R"(<Window><VerticalLayout name="a"><Include source="b.xml"/></VerticalLayout></Window>)");
    Write(L"b.xml", R"(<Window><VerticalLayout name="b"><Include source="a.xml" count="1000"/></VerticalLayout></Window>)");
    for (const wchar_t* file : {L"self.xml", L"a.xml"}) {
        SCOPED_TRACE(testutil::WideToUtf8(file));
        CPaintManagerUI pm;
        CLayoutBuilder builder;
        CControlUI* root = builder.BuildFrom(file, nullptr, nullptr, &pm);
        ASSERT_NE(root, nullptr);
        pm.AttachRoot(root);
        // The cycle is reported both in the build error and in the debug log.
        EXPECT_NE(builder.GetBuildError().find(L"Include of itself"), std::wstring::npos)
            << testutil::WideToUtf8(builder.GetBuildError());
        EXPECT_TRUE(Logged(L"Include of itself"));
    }
    // What the self include kept.
    CPaintManagerUI pm;
    CLayoutBuilder builder;
    CControlUI* root = builder.BuildFrom(L"self.xml", nullptr, nullptr, &pm);
    ASSERT_NE(root, nullptr);
    pm.AttachRoot(root);
    // "before" and "after" stay; only the self include adds nothing.
    EXPECT_EQ(ChildCount(root), 2);
    EXPECT_NE(pm.FindControl(std::wstring(L"after")), nullptr);
}

// count="2000000000" asks for two billion copies; the builder stops adding them at the budget.
TEST_F(BuilderTest, AHugeIncludeCountStopsAtTheBudget) {
    Write(L"cell.xml", R"(<Window><Control/></Window>)");
    Write(L"many.xml", R"(<Window><VerticalLayout><Include source="cell.xml" count="2000000000"/></VerticalLayout></Window>)");
    CPaintManagerUI pm;
    CLayoutBuilder builder;
    CControlUI* root = builder.BuildFrom(L"many.xml", nullptr, nullptr, &pm);
    ASSERT_NE(root, nullptr);
    pm.AttachRoot(root);
    // Exactly kMaxIncludes cells are built before the builder gives up.
    EXPECT_EQ(ChildCount(root), CLayoutBuilder::kMaxIncludes);
    EXPECT_NE(builder.GetBuildError().find(L"Too many included documents"), std::wstring::npos);
}

TEST_F(BuilderTest, LayoutsFromModuleResources) {
    CPaintManagerUI pm;
    CLayoutBuilder builder;
    // A numeric id with the resource type "XML" is loaded from the module's resources, not from a
    // file.
    CControlUI* root = builder.BuildFrom(STRINGorID(401u), L"XML", nullptr, &pm);
    ASSERT_NE(root, nullptr);
    pm.AttachRoot(root);
    EXPECT_EQ(root->GetName(), L"res401");
    EXPECT_NE(pm.FindControl(std::wstring(L"res401child")), nullptr);

    // Numeric sources of a typed builder are resource ids, includes too; 402
    // includes itself, which stops.
    CPaintManagerUI pm2;
    CLayoutBuilder b2;
    // With a resource type given, the text "402" is read as a resource id, and so is each of its
    // includes.
    CControlUI* root2 = b2.BuildFrom(L"402", L"XML", nullptr, &pm2);
    ASSERT_NE(root2, nullptr);
    pm2.AttachRoot(root2);
    // One child remains after the self include is cut off.
    EXPECT_EQ(ChildCount(root2), 1);
    EXPECT_NE(b2.GetBuildError().find(L"Include of itself"), std::wstring::npos);

    CLayoutBuilder missing;
    // A resource id that does not exist gives no root and a non-empty build error.
    EXPECT_EQ(missing.BuildFrom(STRINGorID(499u), L"XML", nullptr, &pm2), nullptr);
    EXPECT_FALSE(missing.GetBuildError().empty());
}

TEST_F(BuilderTest, StylesThatNameThemselvesAreCutOff) {
    Tree t(LR"(<Window>
        <Style name="loop" value="bkimage=&quot;loop&quot; bkcolor=&quot;#FF00FF00&quot;"/>
        <Style name="ping" value="text=&quot;pong&quot; width=&quot;11&quot;"/>
        <Style name="pong" value="text=&quot;ping&quot; height=&quot;12&quot;"/>
        <Style name="s1" value="a=&quot;s2&quot; b=&quot;s2&quot; c=&quot;s2&quot; d=&quot;s2&quot;"/>
        <Style name="s2" value="a=&quot;s3&quot; b=&quot;s3&quot; c=&quot;s3&quot; d=&quot;s3&quot;"/>
        <Style name="s3" value="a=&quot;s4&quot; b=&quot;s4&quot; c=&quot;s4&quot; d=&quot;s4&quot;"/>
        <Style name="s4" value="a=&quot;s5&quot; b=&quot;s5&quot; c=&quot;s5&quot; d=&quot;s5&quot;"/>
        <Style name="s5" value="a=&quot;s6&quot; b=&quot;s6&quot; c=&quot;s6&quot; d=&quot;s6&quot;"/>
        <Style name="s6" value="a=&quot;s7&quot; b=&quot;s7&quot; c=&quot;s7&quot; d=&quot;s7&quot;"/>
        <Style name="s7" value="a=&quot;s8&quot; b=&quot;s8&quot; c=&quot;s8&quot; d=&quot;s8&quot;"/>
        <Style name="s8" value="a=&quot;s9&quot; b=&quot;s9&quot; c=&quot;s9&quot; d=&quot;s9&quot;"/>
        <Style name="s9" value="a=&quot;1&quot;"/>
        <HorizontalLayout><Control name="c" bkimage="loop"/><Control name="p" text="ping"/>
        <Control name="e" x="s1" width="5"/></HorizontalLayout></Window>)");
    ASSERT_NE(t.root, nullptr);
    // Only the self-naming attribute is dropped; the style's colour still applies.
    EXPECT_EQ(t.Find(L"c")->GetBkColor(), 0xFF00FF00u);  // the rest of the style still applies
    EXPECT_TRUE(t.Find(L"c")->GetBkImage().empty());
    // "ping" applies a style whose text names "pong", and "pong" names "ping". Each style is
    // applied once and then the cycle is cut, so "p" gets the width from one and the height from
    // the other.
    EXPECT_EQ(t.Find(L"p")->GetFixedWidth(), 11);
    EXPECT_EQ(t.Find(L"p")->GetFixedHeight(), 12);
    EXPECT_TRUE(Logged(L"names itself"));
    // Four-fold fan-out over eight levels (65,536 expansions) stops at the budget.
    EXPECT_EQ(t.Find(L"e")->GetFixedWidth(), 5);
    EXPECT_TRUE(Logged(L"expand too often"));
}

TEST_F(BuilderTest, UnspecifiedAndUnknownElementsAreSkipped) {
    Tree t(LR"(<Window><VerticalLayout name="v">
        <List name="l"><ListHeader/></List>
        <TreeView><TreeNode name="n"/></TreeView>
        <Menu/><WebBrowser/><Combo/><Edit/><ActiveX/>
        <Bogus name="b"><Control name="inside"/></Bogus>
        <Control name="kept"/>
        </VerticalLayout></Window>)");
    ASSERT_NE(t.root, nullptr);
    // Of all the elements in the layout, only "kept" becomes a child.
    EXPECT_EQ(ChildCount(t.root), 1);
    EXPECT_NE(t.Find(L"kept"), nullptr);
    EXPECT_EQ(t.Find(L"l"), nullptr);
    EXPECT_EQ(t.Find(L"inside"), nullptr);  // the skipped element's subtree goes with it
    // Each skipped tag is named in the log.
    for (const wchar_t* name : {L"<List>", L"<TreeView>", L"<Menu>", L"<WebBrowser>", L"<Bogus>"})
        EXPECT_TRUE(Logged(name)) << testutil::WideToUtf8(name);
}

// A control may enter the manager's state while its attributes are applied (a
// tab layout focuses the page it selects). Until the tree is attached the
// manager holds nothing of it: a subtree the builder drops is freed at once,
// and the manager must not send it the kill-focus of the next attach.
TEST_F(BuilderTest, DroppedSubtreesLeaveNothingInTheManager) {
    // Each case builds markup whose second part is dropped: a second top-level element after
    // "first", or a child that a Label refuses. The dropped part holds a TabLayout whose selected
    // page may take focus while its attributes are applied.
    struct Case {
        const char* what;
        const wchar_t* xml;
    };
    for (const Case& c : {
             Case{"a second top-level element",
                  LR"(<Window><Label name="first"/><VerticalLayout><TabLayout selectedid="1"><Container/>
                      <VerticalLayout name="page"><Button name="b" TabSuppot="true"/></VerticalLayout>
                      </TabLayout></VerticalLayout></Window>)"},
             Case{"a child its parent refuses",
                  LR"(<Window><VerticalLayout name="first"><Label><TabLayout selectedid="0">
                      <VerticalLayout name="page"/></TabLayout></Label></VerticalLayout></Window>)"},
         }) {
        SCOPED_TRACE(c.what);
        CPaintManagerUI pm;
        CLayoutBuilder builder;
        CControlUI* root = builder.BuildFrom(c.xml, nullptr, nullptr, &pm);
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(root->GetName(), L"first");
        // Checked before AttachRoot: a dropped subtree has already been freed, so any focus
        // pointer left in the manager would dangle.
        EXPECT_EQ(pm.GetFocus(), nullptr) << "the manager points at a freed control";
        pm.AttachRoot(root);
        // After the attach, nothing of the dropped subtree can be found by name.
        EXPECT_EQ(pm.FindControl(std::wstring(L"page")), nullptr);
        EXPECT_EQ(pm.FindControl(std::wstring(L"b")), nullptr);
    }
}

TEST_F(BuilderTest, TheFactoryKnowsEveryClassAndBuildsItsOwn) {
    CControlFactory& f = CControlFactory::Instance();
    // The number of class names the factory knows, fixed by this test; adding or removing a class
    // changes it.
    EXPECT_EQ(f.ClassNames().size(), 47u);
    for (const wchar_t* built : {L"CControlUI", L"CContainerUI", L"CHorizontalLayoutUI", L"CVerticalLayoutUI",
                                 L"CTabLayoutUI"}) {
        CControlUI* c = f.CreateControl(built);
        ASSERT_NE(c, nullptr) << testutil::WideToUtf8(built);
        // GetClass answers without the leading "C", so one is added before comparing.
        EXPECT_EQ(std::wstring(L"C") + c->GetClass(), built);
        delete c;
    }
    for (const wchar_t* named : {L"CListUI", L"CTreeViewUI", L"CMenuUI", L"CWebBrowserUI", L"CRingUI"}) {
        EXPECT_TRUE(f.IsKnown(named));
        // Known names that have no builder in the factory give null.
        EXPECT_EQ(f.CreateControl(named), nullptr);
    }
    EXPECT_FALSE(f.IsKnown(L"CBogusUI"));
}

// Records every name the builder asks for and makes a container only for "Custom", so the builder
// must go on to add children to it.
class Callback : public IDialogBuilderCallback {
public:
    CControlUI* CreateControlFor(const wchar_t* name) override {
        asked.push_back(name);
        return std::wstring(name) == L"Custom" ? new CContainerUI : nullptr;
    }
    std::vector<std::wstring> asked;
};

TEST_F(BuilderTest, TheCallbackMakesWhatTheFactoryCannot) {
    Callback cb;
    CPaintManagerUI pm;
    CLayoutBuilder builder;
    CControlUI* root = builder.BuildFrom(L"<Window><Custom name=\"c\"><Control name=\"in\"/></Custom></Window>",
                                         nullptr, &cb, &pm);
    ASSERT_NE(root, nullptr);
    pm.AttachRoot(root);
    EXPECT_EQ(root->GetName(), L"c");
    EXPECT_NE(pm.FindControl(std::wstring(L"in")), nullptr);
    // Window and Control are made by the factory, so the callback is asked only for "Custom".
    EXPECT_EQ(cb.asked, std::vector<std::wstring>{L"Custom"});  // factory classes never reach the callback
}

// Each source fails at a different step: parsing, file loading, or finding no control, and each
// has its own message text.
TEST_F(BuilderTest, LoadAndParseFailuresReturnNothing) {
    CPaintManagerUI pm;
    struct Case {
        const wchar_t* source;
        const wchar_t* message;
    } cases[] = {
        {L"<Window><Control name='x'/></Window>", L"Expected attribute value"},
        {L"<Window><Control></Window>", L"Unmatched closing tag"},
        {L"missing.xml", L"Error opening file"},
        {L"<Window/>", L""},  // parses, but holds no control
    };
    for (const Case& c : cases) {
        CLayoutBuilder b;
        EXPECT_EQ(b.BuildFrom(c.source, nullptr, nullptr, &pm), nullptr);
        std::wstring message, location;
        b.GetLastErrorMessage(message, location);
        EXPECT_EQ(message, c.message) << testutil::WideToUtf8(c.source);
    }
}

// 200,000 nested elements: the file fits the markup limit, the parser reads it
// without recursion, and the builder follows only kMaxNesting levels.
TEST_F(BuilderTest, DeepNestingIsBoundedNotFatal) {
    // "<Container>" plus "</Container>" is 23 characters, so 200,000 levels come to about 4.6
    // million characters, over the markup limit. The reserve matches that size.
    const int depth = 200000;
    std::string text = "<Window>";
    text.reserve(static_cast<size_t>(depth) * 23 + 32);
    for (int i = 0; i < depth; ++i) text += "<Container>";
    for (int i = 0; i < depth; ++i) text += "</Container>";
    text += "</Window>";
    ASSERT_GT(text.size(), kMaxMarkupFileSize);
    // The control class with the shortest name keeps the file under 4 MiB.
    std::string controls = "<Window>";
    // "<Control>" plus "</Control>" is 19 characters: 200,000 levels make about 3.8 million, which
    // stays under the limit.
    for (int i = 0; i < depth; ++i) controls += "<Control>";
    for (int i = 0; i < depth; ++i) controls += "</Control>";
    controls += "</Window>";
    ASSERT_LE(controls.size(), kMaxMarkupFileSize);
    Write(L"deep.xml", controls);
    {
        CPaintManagerUI pm;
        CLayoutBuilder b;
        CControlUI* root = b.BuildFrom(L"deep.xml", nullptr, nullptr, &pm);
        ASSERT_NE(root, nullptr);
        pm.AttachRoot(root);
        // The file is accepted, but the build reports that it stopped at the nesting bound.
        EXPECT_NE(b.GetBuildError().find(L"nested deeper"), std::wstring::npos);
    }
    // Containers (from text, no size limit): the tree stops at the bound.
    CPaintManagerUI pm;
    CLayoutBuilder b;
    // Given as text, not as a file, so the size limit does not apply and only the nesting bound
    // stops the tree.
    CControlUI* root = b.BuildFrom(testutil::Utf8ToWide(text), nullptr, nullptr, &pm);
    ASSERT_NE(root, nullptr);
    pm.AttachRoot(root);
    int levels = 0;
    // Walks the first child at each level and counts the root too, so a tree cut at the bound
    // gives exactly kMaxNesting.
    for (CControlUI* c = root; c; ++levels) {
        auto* container = static_cast<IContainerUI*>(c->GetInterface(L"IContainer"));
        c = container && container->GetCount() ? container->GetItemAt(0) : nullptr;
    }
    EXPECT_EQ(levels, CLayoutBuilder::kMaxNesting);
    // Laying out a tree at the full depth must finish; the test asserts nothing beyond that.
    pm.LayoutTo(RECT{0, 0, 100, 100});
}

// The Window element's attributes reach a manager with a window.
TEST_F(BuilderTest, WindowAttributesApplyToAManagerWithAWindow) {
    // A 50x50 popup window; the size attribute must resize it to 300x200.
    const nq::unique_hwnd wnd(::CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 50, 50, nullptr, nullptr,
                                                ::GetModuleHandleW(nullptr), nullptr));
    ASSERT_TRUE(wnd);
    CPaintManagerUI pm;
    // The manager needs a window before it is handed the Window element's attributes.
    pm.Init(wnd.get(), L"test");
    CLayoutBuilder b;
    CControlUI* root = b.BuildFrom(
        L"<Window size=\"300,200\" caption=\"0,0,0,66\" sizebox=\"4,5,6,7\" roundcorner=\"5,6\" mininfo=\"200,100\" "
        L"maxinfo=\"900,800\" sizeboxinset=\"1,2,3,4\" defaultfontcolor=\"#FF123456\" tooltiphovertime=\"250\" "
        L"KillFocusSendButtonUp=\"false\" normaltab=\"false\" outlinetext=\"true\" textrenderinghint=\"5\" "
        L"gdiplustext=\"true\"><Control/></Window>",
        nullptr, nullptr, &pm);
    ASSERT_NE(root, nullptr);
    pm.AttachRoot(root);
    RECT rc;
    ::GetWindowRect(wnd.get(), &rc);
    EXPECT_EQ(rc.right - rc.left, 300);
    EXPECT_EQ(rc.bottom - rc.top, 200);
    EXPECT_EQ(pm.GetCaptionRect().bottom, 66);
    EXPECT_EQ(pm.GetSizeBox().top, 5);
    EXPECT_EQ(pm.GetSizeBoxInset().right, 3);
    EXPECT_EQ(pm.GetRoundCorner().cy, 6);
    EXPECT_EQ(pm.GetMinInfo().cx, 200);
    EXPECT_EQ(pm.GetMaxInfo().cy, 800);
    EXPECT_EQ(pm.GetDefaultFontColor(), 0xFF123456u);
    EXPECT_EQ(pm.GetHoverTime(), 250u);
    EXPECT_FALSE(pm.IsKillFocusSendButtonUp());
    EXPECT_FALSE(pm.IsNormalTab());
    EXPECT_EQ(pm.GetGdiplusTextRenderingHint(), 5);
    EXPECT_TRUE(pm.IsUseGdiplusText());
    // outlinetext="true" is accepted, but text designer use stays off.
    EXPECT_FALSE(pm.IsUseTextDesigner());  // outlinetext has no effect
}

}  // namespace
