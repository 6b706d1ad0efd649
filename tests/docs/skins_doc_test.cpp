// docs/skins.md against the window and its framework: the elements it calls
// known but not built are exactly those of the control factory, the elements
// it documents are the built ones, every attribute name the framework reads
// is named, and every control name the installer window looks up is in the
// table of controls, whose "needed" rows are the ones qvrpack warns about.
#include <windows.h>

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/common/testutil.h"
#include "ui/builder/uifactory.h"

#ifndef QVR_SOURCE_DIR
#error QVR_SOURCE_DIR names the source tree
#endif

namespace {

// Reads a file of the source tree by its path relative to QVR_SOURCE_DIR. When the read fails it
// records a non-fatal failure and returns an empty string, so a caller sees empty text instead of
// stopping.
std::string SourceFile(const std::string& relative) {
    std::string bytes;
    const std::wstring path = testutil::Utf8ToWide(std::string(QVR_SOURCE_DIR) + "/" + relative);
    if (!testutil::ReadFileBytes(path, bytes)) ADD_FAILURE() << "cannot read " << relative;
    return bytes;
}

// The .cpp files of one source folder (relative names), so a file split along
// its seams is still read whole.
std::vector<std::string> SourcesIn(const std::string& folder) {
    // The names come back in whatever order the file system lists them. Each name is prefixed with
    // `folder` so SourceFile can read it.
    std::vector<std::string> out;
    WIN32_FIND_DATAW found{};
    const std::wstring pattern = testutil::Utf8ToWide(std::string(QVR_SOURCE_DIR) + "/" + folder + "/*.cpp");
    HANDLE find = ::FindFirstFileW(pattern.c_str(), &found);
    // A folder with no .cpp file at all is a failure. The empty list then makes the callers check
    // nothing from that folder.
    if (find == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "no sources in " << folder;
        return out;
    }
    do {
        out.push_back(folder + "/" + testutil::WideToUtf8(found.cFileName));
    } while (::FindNextFileW(find, &found));
    ::FindClose(find);
    return out;
}

// Only capture group 1 is kept, so every regex passed here needs one. Repeated matches collapse
// into one entry of the set.
std::set<std::string> Matches(const std::string& text, const std::regex& re) {
    std::set<std::string> out;
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) out.insert((*it)[1].str());
    return out;
}

// The text between two marker lines.
std::string Between(const std::string& page, const std::string& from, const std::string& to) {
    // The end marker is searched only after the first start marker, and both markers are left out
    // of the result. For example, "a<x>B</x>" with "<x>" and "</x>" gives "B"; a missing marker
    // gives "".
    const size_t a = page.find(from);
    const size_t b = a == std::string::npos ? std::string::npos : page.find(to, a);
    if (a == std::string::npos || b == std::string::npos) return {};
    return page.substr(a + from.size(), b - a - from.size());
}

// Element names (`Name`) in the first column of a markdown table.
std::set<std::string> FirstColumnNames(const std::string& table) {
    // Only the first backticked identifiers of a cell count. For example, "| `Button` | needed |"
    // gives Button.
    static const std::regex cell(R"(`(\w+)`)");
    std::set<std::string> out;
    size_t at = 0;
    while (at < table.size()) {
        const size_t end = table.find('\n', at);
        const std::string line = table.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? table.size() : end + 1;
        // Header and separator rows also start with "| " but hold no backticks, so they add
        // nothing.
        if (line.rfind("| ", 0) != 0) continue;
        // The first cell runs from column 2 to the next bar, or to the end of the line when there
        // is none.
        const size_t bar = line.find('|', 2);
        const std::string first = line.substr(2, bar == std::string::npos ? std::string::npos : bar - 2);
        for (const std::string& name : Matches(first, cell)) out.insert(name);
    }
    return out;
}

std::string Utf8(const std::wstring& w) { return testutil::WideToUtf8(w); }

class SkinsDoc : public testing::Test {
protected:
    void SetUp() override {
        page_ = SourceFile("docs/skins.md");
        ASSERT_FALSE(page_.empty());
    }
    std::string page_;
};

TEST_F(SkinsDoc, KnownButNotBuiltElementsAreTheFactorys) {
    const SkinUI::CControlFactory& factory = SkinUI::CControlFactory::Instance();
    std::set<std::string> notBuilt, built;
    for (const std::wstring& cls : factory.ClassNames()) {
        // Class names must look like "CButtonUI". The length check keeps the element name that
        // follows from being empty.
        ASSERT_TRUE(cls.size() > 3 && cls[0] == L'C' && cls.compare(cls.size() - 2, 2, L"UI") == 0) << Utf8(cls);
        // Dropping the leading C and the trailing UI turns "CButtonUI" into "Button".
        const std::string element = Utf8(cls.substr(1, cls.size() - 3));
        (factory.IsBuilt(cls) ? built : notBuilt).insert(element);
    }
    const std::string table = Between(page_, "<!-- known-not-built -->", "<!-- /known-not-built -->");
    ASSERT_FALSE(table.empty()) << "the known-not-built table is marked in skins.md";
    const std::set<std::string> documented = FirstColumnNames(table);
    // The check runs both ways: every unbuilt element is listed, and every listed one is unbuilt.
    // The second message tells apart a built element from an unknown one.
    for (const std::string& e : notBuilt) EXPECT_TRUE(documented.count(e)) << e << " is known but not built, and not listed";
    for (const std::string& e : documented)
        EXPECT_TRUE(notBuilt.count(e)) << e << " is listed as not built, but " << (built.count(e) ? "it is built" : "unknown");
}

TEST_F(SkinsDoc, EveryBuiltElementHasItsSection) {
    const SkinUI::CControlFactory& factory = SkinUI::CControlFactory::Instance();
    std::set<std::string> built;
    for (const std::wstring& cls : factory.ClassNames())
        if (factory.IsBuilt(cls)) built.insert(Utf8(cls.substr(1, cls.size() - 3)));
    // A floor on the count, so that an empty or shrunken factory cannot pass both comparisons
    // below trivially.
    EXPECT_GE(built.size(), 13u);
    // "### Label and Text", "### Container, HorizontalLayout, ..." in the controls section.
    const std::string section = Between(page_, "\n## Controls and their attributes", "\n## How controls are placed");
    ASSERT_FALSE(section.empty());
    std::set<std::string> headed;
    static const std::regex heading(R"(\n### ([^\n]+))");
    static const std::regex word(R"(\b([A-Z]\w+)\b)");
    // Each capitalised word of a heading counts as an element name, so "Label and Text" yields
    // Label and Text. Any other capitalised word in a heading would fail the second check.
    for (const std::string& h : Matches(section, heading))
        for (const std::string& w : Matches(h, word)) headed.insert(w);
    for (const std::string& e : built) EXPECT_TRUE(headed.count(e)) << e << " is built but has no section";
    for (const std::string& e : headed) EXPECT_TRUE(built.count(e)) << "a section names " << e << ", which is not built";
}

// Every attribute name a control or the window reads appears in the page.
TEST_F(SkinsDoc, EveryAttributeTheFrameworkReadsIsNamed) {
    // Only comparisons written exactly as `name == L"X"` are found.
    static const std::regex attribute(R"re(name == L"(\w+)")re");
    int total = 0;
    std::vector<std::string> files = SourcesIn("ui/control");
    for (const std::string& f : SourcesIn("ui/controls")) files.push_back(f);
    files.push_back("ui/manager/uimanager.cpp");
    for (const std::string& file : files) {
        // Names are unique per file but summed across files, so a name read in two files counts
        // twice toward the total.
        for (const std::string& name : Matches(SourceFile(file), attribute)) {
            ++total;
            EXPECT_NE(page_.find("`" + name + "`"), std::string::npos) << name << " (" << file << ") is not in skins.md";
        }
    }
    // The lower bound catches the regex silently ceasing to match the framework's code.
    EXPECT_GT(total, 150);
}

// The names the window looks up (qvrinstaller/dlginstall*.cpp) are rows of the
// controls table; its "needed" rows are qvrpack's list of needed controls.
TEST_F(SkinsDoc, ControlsTheWindowLooksUpAreInTheTable) {
    const std::string code = SourceFile("qvrinstaller/dlginstall.cpp") + SourceFile("qvrinstaller/dlginstall_actions.cpp");
    // Takes the first wide literal after Lookup<T>( up to the statement's end, being non-greedy
    // and stopping at a semicolon.
    static const std::regex lookup(R"re(Lookup<\w+>\([^;]*?L"(\w+)")re");
    static const std::regex handler(R"re(SKINUI_ON_\w+_CTRNAME\(L"(\w+)")re");
    std::set<std::string> names = Matches(code, lookup);
    for (const std::string& n : Matches(code, handler)) names.insert(n);
    EXPECT_GE(names.size(), 20u);

    const std::string table = Between(page_, "\n## The controls the installer window uses", "\n## Elements that are known");
    ASSERT_FALSE(table.empty());
    const std::set<std::string> rows = FirstColumnNames(table);
    for (const std::string& n : names) EXPECT_TRUE(rows.count(n)) << n << " is looked up by the window, not in the table";

    std::set<std::string> needed;
    size_t at = 0;
    while (at < table.size()) {
        const size_t end = table.find('\n', at);
        const std::string line = table.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? table.size() : end + 1;
        // A row is needed only when some cell reads exactly "needed" between bars with single
        // spaces.
        if (line.rfind("| `", 0) == 0 && line.find("| needed |") != std::string::npos)
            for (const std::string& n : FirstColumnNames(line)) needed.insert(n);
    }
    // Captures the first quoted string of each brace-initialised entry in kNeededControls.
    static const std::regex neededEntry(R"re(\{\s*"(\w+)",)re");
    std::string pack;
    // Both locations are tried and the last one that reads wins. When neither exists, pack stays
    // empty and the check below fails.
    for (const char* where : {"qvrpack/skincheck.cpp", "qvrinstaller/qvrpack/skincheck.cpp"}) {
        std::string bytes;
        if (testutil::ReadFileBytes(testutil::Utf8ToWide(std::string(QVR_SOURCE_DIR) + "/" + where), bytes)) pack = bytes;
    }
    const std::set<std::string> packed = Matches(Between(pack, "kNeededControls[] = {", "};"), neededEntry);
    EXPECT_FALSE(packed.empty()) << "qvrpack/skincheck.cpp has its kNeededControls table";
    EXPECT_EQ(needed, packed) << "the table's needed rows and qvrpack's needed controls";
}

}  // namespace
