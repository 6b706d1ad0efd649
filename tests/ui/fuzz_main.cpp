// Mutation fuzzer for the parsers that read skin bytes: the ZIP reader, the
// markup reader, the image decoders (raster and SVG) and the layout builder
// (markup to a control tree, laid out and painted); and for what reads the
// texts inside a skin: the attribute value and image-attribute parsers, the
// skin-file reader over a package in memory, and markup from a string.
//
//   ui_fuzz --target zip|markup|image|builder|value|skinfile|markupstring
//           [--iterations N] [--seconds S] [--seed X]
//   ui_fuzz --target T --replay <file>
//
// --replay runs the one input in the file through the target, once in each of
// the target's variants (the ones a fuzzing run alternates between), in the
// same guarded buffer, and ends with code 0 when none of them failed.
//
// Inputs are mutations of a built-in seed corpus, drawn from a fixed-seed
// generator, so a run is reproducible. Every input sits at the very end of a
// readable page followed by an inaccessible one, and so does every output
// buffer of the ZIP reader: a read or write past the end faults at once. A
// fault or an input that takes longer than the hang limit writes the input to
// "ui_fuzz_<target>_failure.bin" and ends the run with a non-zero code.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "archive/qvrzip.h"
#include "nqpublic/nqbase/nqhandle.h"
#include "tests/common/ziputil.h"
#include "ui/builder/uibuilder.h"
#include "ui/control/uicontrol.h"
#include "ui/core/uimarkup.h"
#include "ui/core/uiskinfile.h"
#include "ui/core/uivalue.h"
#include "ui/manager/uimanager.h"
#include "ui/render/uidecoders.h"
#include "ui/render/uiimage.h"

namespace {

// ---------------------------------------------------------------------------
// Guarded buffers

class GuardedBuffer {
public:
    // Reserves whole pages for the data plus one more page, then makes that last page inaccessible
    // and places the data so that its final byte sits right before it. With a 4096-byte page and
    // size 5000, span is 8192, total is 12288 and data_ starts 3192 bytes into the block, so
    // data_[5000] is the first byte of the guard page. If VirtualAlloc fails, base_ stays null and
    // ok() reports false.
    explicit GuardedBuffer(size_t size) : size_(size) {
        SYSTEM_INFO si;
        ::GetSystemInfo(&si);
        const size_t page = si.dwPageSize;
        // Rounds up to whole pages; a size of 0 gives a span of 0, so callers always pass at least
        // 1.
        const size_t span = (size + page - 1) / page * page;
        total_ = span + page;
        base_ = static_cast<BYTE*>(::VirtualAlloc(nullptr, total_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        if (!base_) return;
        DWORD old;
        ::VirtualProtect(base_ + span, page, PAGE_NOACCESS, &old);
        // Back up from the guard page by exactly size bytes, so the buffer usually does not start
        // on a page boundary.
        data_ = base_ + span - size;
    }
    ~GuardedBuffer() {
        if (base_) ::VirtualFree(base_, 0, MEM_RELEASE);
    }
    // Copying is deleted because two copies would release the same region twice.
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;
    BYTE* data() const { return data_; }
    size_t size() const { return size_; }
    bool ok() const { return base_ != nullptr; }

private:
    BYTE* base_ = nullptr;
    BYTE* data_ = nullptr;
    size_t size_ = 0;
    size_t total_ = 0;
};

// ---------------------------------------------------------------------------
// Seed corpora

std::string Utf16(const std::string& utf8, bool bigEndian) {
    // The first call only measures how many UTF-16 units the text needs; the second fills a string
    // of that length.
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring w(n, L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
    // Writes the byte-order mark first, then each 16-bit unit as two bytes in the chosen order.
    // For example, 'A' (0x0041) becomes 0x41,0x00 in little-endian order and 0x00,0x41 in
    // big-endian order.
    std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (wchar_t c : w) {
        out += static_cast<char>(bigEndian ? c >> 8 : c & 0xff);
        out += static_cast<char>(bigEndian ? c & 0xff : c >> 8);
    }
    return out;
}

std::vector<std::string> ZipSeeds() {
    using ziputil::Entry;
    std::vector<std::string> seeds;
    std::string text;
    // About 300 similar lines give a large text entry, and its first 500 characters are reused
    // below for the descriptor seed.
    for (int i = 0; i < 300; ++i) text += "<Button name=\"b" + std::to_string(i) + "\"/>\n";
    seeds.push_back(ziputil::BuildZip({{"Layout/Layout.xml", text}, {"font.xml", "<Window/>", false}}));
    // These two entries carry the password "pw", the same one that RunZip and the skinfile
    // target's second variant pass when opening.
    Entry enc{"secret.txt", text, true, "pw"};
    Entry encStored{"s2", "stored and encrypted", false, "pw", true};
    seeds.push_back(ziputil::BuildZip({enc, encStored}));
    Entry ut{"times", "t", false};
    // An extra time field plus made-by and external-attribute values, alongside a name containing
    // a drive, backslashes and "..", and an entry with an empty name.
    ut.centralExtra = ziputil::ExtendedTime(7, {1, 2, 3});
    ut.madeBy = 0x031E;
    ut.externalAttr = 0x41ED0010;
    seeds.push_back(ziputil::BuildZip({ut, {"C:\\a\\..\\b", "x", false}, {"", "", false}}, {"prefix", "comment"}));
    std::vector<Entry> many;
    // Twenty entries with lengths 50 to 69, alternating the third Entry argument between even and
    // odd indices.
    for (int i = 0; i < 20; ++i) many.push_back({"Image/i" + std::to_string(i) + ".png", std::string(50 + i, 'a' + i), i % 2 == 0});
    seeds.push_back(ziputil::BuildZip(many));
    Entry desc{"descriptor", text.substr(0, 500), true};
    desc.descriptor = true;
    seeds.push_back(ziputil::BuildZip({desc}));
    return seeds;
}

std::vector<std::string> MarkupSeeds() {
    std::vector<std::string> seeds;
    const std::string layout =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!-- layout -->\n"
        "<Window size=\"600,460\" caption=\"0,0,0,66\" bktrans=\"true\">\n"
        "  <Include source=\"font.xml\" />\n"
        "  <Container><TabLayout name=\"TabMain\">\n"
        "    <VerticalLayout bkimage=\"Image/BkViewInit.png\">\n"
        "      <Button name=\"BtnInstall\" text=\"\xe5\xbf\xab\xe9\x80\x9f &amp; &lt;go&gt;\" "
        "normalimage=\"file='Image/BtnInstall.svg' source='0,0,216,44'\"/>\n"
        "      <Label text=\"a &quot;b&quot; &apos;c&apos;\">  some   text  </Label>\n"
        "    </VerticalLayout>\n  </TabLayout></Container>\n</Window>\n";
    seeds.push_back(layout);
    // The same layout is seeded as plain text, with a UTF-8 byte-order mark, and as UTF-16 in both
    // byte orders, so each encoding path starts from valid input.
    seeds.push_back("\xEF\xBB\xBF" + layout);
    seeds.push_back(Utf16(layout, false));
    seeds.push_back(Utf16(layout, true));
    seeds.push_back("<a><b><c><d x=\"1\" y=\"2\"/></c></b></a>");
    seeds.push_back("<!DOCTYPE x><?pi?><r a = \"v\"\n b=\"w\">t<s/>u</r>");
    return seeds;
}

std::vector<std::string> BuilderSeeds() {
    std::vector<std::string> seeds = MarkupSeeds();
    seeds.push_back(
        "<Window size=\"400,300\" caption=\"0,0,0,30\">"
        "<Font id=\"0\" name=\"Arial\" size=\"12\" default=\"true\"/><Font id=\"1\" name=\"Tahoma\" bold=\"true\"/>"
        "<Default name=\"Control\" value=\"bkcolor=&quot;#FF102030&quot; height=&quot;20&quot;\"/>"
        "<Style name=\"s\" value=\"bordersize=&quot;1&quot; bordercolor=&quot;#FF00FF00&quot; bkimage=&quot;s&quot;\"/>"
        "<Image name=\"Image/none.png\"/><Include source=\"none.xml\" count=\"3\"/>"
        "<VerticalLayout inset=\"4,4,4,4\" childpadding=\"3\" bkcolor=\"#FFFFFFFF\">"
        "<HorizontalLayout height=\"30\" childvalign=\"vcenter\" ExpandBalance=\"true\">"
        "<Control/><Control width=\"40\" padding=\"2,2,2,2\" minwidth=\"50\"/><Control maxwidth=\"10\"/>"
        "<Control float=\"true\" floatalign=\"right,vcenter\" width=\"20\" height=\"10\"/></HorizontalLayout>"
        "<TabLayout selectedid=\"1\"><Container/><VerticalLayout><Control text=\"s\" horzpaddingcenter=\"true\"/>"
        "</VerticalLayout></TabLayout><Container vscrollbar=\"true\"><Control float=\"0.1,0.2,0.5,0.5\" "
        "pos=\"1,2,30,40\" borderround=\"4,4\" bordersize=\"2\" bordercolor=\"#FF000000\"/></Container>"
        "<List><ListElement/></List><Bogus attr=\"1\"/></VerticalLayout></Window>");
    // 400 nested layouts, to exercise deep recursion in the builder.
    std::string deep = "<Window>";
    for (int i = 0; i < 400; ++i) deep += "<HorizontalLayout>";
    for (int i = 0; i < 400; ++i) deep += "</HorizontalLayout>";
    seeds.push_back(deep + "</Window>");
    return seeds;
}

std::vector<std::string> ImageSeeds() {
    std::vector<std::string> seeds;
    std::vector<uint8_t> rgba;
    // An 8x8 image holding four bytes per pixel, so the vector has 256 bytes.
    for (int i = 0; i < 8 * 8; ++i) rgba.insert(rgba.end(), {static_cast<uint8_t>(i * 4), 100, 200, static_cast<uint8_t>(i * 3)});
    seeds.push_back(ziputil::EncodePng(8, 8, rgba));
    seeds.push_back(ziputil::EncodePng(1, 1, {1, 2, 3, 4}));
    seeds.push_back(ziputil::EncodeFlatGrayJpeg({0, 50, 128, 200, 255}));
    // A 5x3 image at three bytes per pixel: 45 bytes, all set to the same value.
    std::vector<uint8_t> rgb(5 * 3 * 3, 77);
    seeds.push_back(ziputil::EncodeBmp24(5, 3, rgb));
    // The length is passed explicitly because the literal contains NUL bytes, where the plain
    // string constructor would stop.
    seeds.push_back(std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\x00\x00\x00\x00\xff,\x00\x00\x00\x00\x01\x00\x01"
                                "\x00\x00\x02\x02\x44\x01\x00;",
                                35));
    seeds.push_back(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"24\" height=\"24\" viewBox=\"0 0 24 24\">"
        "<defs><linearGradient id=\"g\" x1=\"0\" y1=\"0\" x2=\"1\" y2=\"1\"><stop offset=\"0\" stop-color=\"#f00\"/>"
        "<stop offset=\"1\" stop-color=\"#00f\" stop-opacity=\"0.5\"/></linearGradient></defs>"
        "<rect x=\"1\" y=\"1\" width=\"22\" height=\"22\" rx=\"4\" fill=\"url(#g)\" stroke=\"#333\" stroke-width=\"1.5\"/>"
        "<path d=\"M4 12 L10 18 L20 6\" fill=\"none\" stroke=\"white\" stroke-width=\"2\" stroke-linecap=\"round\"/>"
        "<circle cx=\"12\" cy=\"12\" r=\"3\" transform=\"rotate(45 12 12)\" opacity=\"0.7\"/></svg>");
    seeds.push_back("<svg width=\"216\" height=\"44\"><g transform=\"translate(2,2) scale(0.5)\"><polygon points=\"0,0 "
                    "100,0 50,80\" fill=\"#4CAF50\"/><ellipse cx=\"50\" cy=\"40\" rx=\"30\" ry=\"10\" "
                    "style=\"fill:rgb(10,20,30);fill-opacity:0.5\"/></g></svg>");
    return seeds;
}

// Attribute values as skins write them, and image attributes with their keys.
std::vector<std::string> ValueSeeds() {
    // Includes the empty string and several cut-off texts; mutation can only insert into the empty
    // seed, because every other operation needs a non-empty string.
    return {
        "file='Image/BtnInstall.svg' source='0,0,216,44' dest='2,2,30,30' corner='4,4,4,4' mask='#FFFF00FF' "
        "fade='128' hole='true' xtiled='true' ytiled='false' hsl='true'|fade='200' source='0,44,216,88'",
        "res='101' restype='PNG' iconsize='16,16' iconalign='left'|",
        "Image/BkViewInit.png|",
        "file=\"a.png\" source=\"1, 2 ,3,4\" corner='-1,-2,99999999999,4'",
        "#FF00FF00", "0xAARRGGBB", "#zzzzzzzzzzzzzzzzzzzz", "600,460", "-5", "--5", "1,-2,,4,5,6",
        "true", "on", "cancel", "", "'", "file='", "file='x' source='",
    };
}

// ---------------------------------------------------------------------------
// Mutations

class Mutator {
public:
    explicit Mutator(uint32_t seed) : rng_(seed) {}
    // A bound of 0 returns 0 instead of building a distribution over 0..bound-1, which would wrap
    // to the whole 32-bit range.
    uint32_t Next(uint32_t bound) { return bound ? std::uniform_int_distribution<uint32_t>(0, bound - 1)(rng_) : 0; }

    // Starts from a random seed of the corpus and applies 1 to 8 random edits in turn. Each edit
    // reads the current length, so later edits see the effect of earlier ones.
    std::string Mutate(const std::vector<std::string>& corpus) {
        std::string s = corpus[Next(static_cast<uint32_t>(corpus.size()))];
        const int ops = 1 + static_cast<int>(Next(8));
        for (int i = 0; i < ops; ++i) {
            const uint32_t n = static_cast<uint32_t>(s.size());
            switch (Next(9)) {
            case 0:  // flip a bit
                // XOR with one of the eight single-bit masks.
                if (n) s[Next(n)] ^= static_cast<char>(1 << Next(8));
                break;
            case 1:  // a random byte
                if (n) s[Next(n)] = static_cast<char>(Next(256));
                break;
            case 2: {  // an interesting byte
                static const uint8_t interesting[] = {0, 1, 0x7f, 0x80, 0xff, '<', '>', '"', '&', '=', '/', ' '};
                if (n) s[Next(n)] = static_cast<char>(interesting[Next(sizeof interesting)]);
                break;
            }
            case 3: {  // an interesting 16- or 32-bit value
                static const uint32_t values[] = {0, 1, 0x7fff, 0x8000, 0xffff, 0x10000, 0x7fffffff, 0x80000000, 0xffffffff, 12};
                // The value is copied in host byte order, as either its first 2 or all 4 bytes.
                // The start position keeps the whole write inside the string, and strings shorter
                // than the width are left as they are.
                const uint32_t v = values[Next(sizeof values / sizeof values[0])];
                const uint32_t width = Next(2) ? 4 : 2;
                if (n >= width) {
                    const uint32_t at = Next(n - width + 1);
                    std::memcpy(&s[at], &v, width);
                }
                break;
            }
            case 4: {  // insert random bytes
                const uint32_t len = 1 + Next(16);
                std::string ins;
                for (uint32_t k = 0; k < len; ++k) ins += static_cast<char>(Next(256));
                // Insertion position n appends at the end.
                s.insert(Next(n + 1), ins);
                break;
            }
            case 5:  // delete a range
                if (n) {
                    const uint32_t at = Next(n);
                    // The length is 1 up to the smaller of 64 and the bytes left from at, so the
                    // erase never runs past the end.
                    s.erase(at, 1 + Next(std::min<uint32_t>(64, n - at)));
                }
                break;
            case 6:  // duplicate a range
                if (n) {
                    const uint32_t at = Next(n);
                    // The copied piece may be reinserted anywhere, including inside its own source
                    // range.
                    const std::string piece = s.substr(at, 1 + Next(std::min<uint32_t>(256, n - at)));
                    s.insert(Next(n + 1), piece);
                }
                break;
            case 7:  // truncate
                // Truncates to a length below n, possibly to empty.
                if (n) s.resize(Next(n));
                break;
            case 8: {  // splice in a part of another seed
                const std::string& other = corpus[Next(static_cast<uint32_t>(corpus.size()))];
                if (!other.empty() && n) {
                    const uint32_t from = Next(static_cast<uint32_t>(other.size()));
                    // substr clamps the length to what remains in the other seed, and replace
                    // overwrites as many characters as the piece has, clamped to the end of s. A
                    // piece placed near the end therefore lengthens the string.
                    const std::string piece = other.substr(from, 1 + Next(128));
                    s.replace(Next(n), piece.size(), piece);
                }
                break;
            }
            }
        }
        return s;
    }

private:
    // Seeded once per run; every edit draws from it in a fixed order, so the same seed reproduces
    // the same input sequence.
    std::mt19937 rng_;
};

// ---------------------------------------------------------------------------
// Targets. Each returns a small "interesting outcome" count for the report.

int RunZip(const BYTE* data, size_t size) {
    int outcomes = 0;
    ZRESULT r = 0;
    // The handle closes when zip leaves scope, which includes every early return below.
    const nq::unique_any<ZipHandle, &ZipClose> zip(ZipOpenMemory(data, static_cast<DWORD>(size), "pw", &r));
    const ZipHandle h = zip.get();
    if (!h) return 0;
    ++outcomes;
    ZipEntryInfo all;
    ZipGetItem(h, -1, &all);
    // The index field of the item query with -1 is read as the entry count and capped at 64 to
    // keep each input fast.
    const int count = all.index < 64 ? all.index : 64;
    for (int i = 0; i < count; ++i) {
        ZipEntryInfo e;
        if (ZipGetItem(h, i, &e) != ZR_OK) continue;
        int index = -1;
        // Both values of the flag are tried for the name the reader itself reported.
        ZipFindItem(h, e.name, true, &index, nullptr);
        ZipFindItem(h, e.name, false, &index, &e);
        // Output is capped at 256 KiB whatever size the entry claims, so a forged header cannot
        // force a huge buffer.
        const DWORD cap = e.unc_size < 256 * 1024 ? e.unc_size : 256 * 1024;
        GuardedBuffer out(cap ? cap : 1);
        if (!out.ok()) continue;
        // Whole entry in pieces; a small first buffer exercises resumption.
        DWORD piece = cap > 7 ? 7 : cap;
        for (int call = 0; call < 64; ++call) {
            // Each piece is placed at the end of the guarded buffer, so writing even one byte
            // beyond the piece faults. For unc_size 500 the first call writes 7 bytes at offset
            // 493, and later calls get the whole 500.
            const ZRESULT u = ZipUnzipItem(h, i, out.data() + (cap - piece), piece);
            if (u == ZR_OK) ++outcomes;
            // Only ZR_MORE asks for another call; any other result ends this entry after at most
            // 64 calls.
            if (u != ZR_MORE) break;
            piece = cap;
        }
    }
    int index = -1;
    // Fixed names from the seed corpus, looked up whatever the input became.
    ZipFindItem(h, L"Layout/Layout.xml", true, &index, nullptr);
    ZipFindItem(h, L"secret.txt", false, &index, nullptr);
    return outcomes;
}

// The encoding argument is the variant number 0, 1 or 2, so one input reaches each decoding path
// in turn.
int RunMarkup(const BYTE* data, size_t size, int encoding) {
    SkinUI::CMarkup m;
    if (!m.LoadFromMemory(data, size, encoding)) {
        // The volatile store keeps the reads of both error texts.
        volatile size_t n = m.LastErrorMessage().size() + m.LastErrorLocation().size();
        (void)n;
        return 0;
    }
    size_t touched = 0;
    // wcslen walks every returned string to its terminator, so a string left unterminated reads
    // out of bounds. The loop starts at index 1, as in RunMarkupString.
    for (int i = 1; i < m.NodeCount(); ++i) {
        touched += std::wcslen(m.Name(i)) + std::wcslen(m.Value(i));
        for (int a = 0; a < m.AttributeCount(i); ++a)
            touched += std::wcslen(m.AttributeName(i, a)) + std::wcslen(m.AttributeValue(i, a));
        touched += std::wcslen(m.AttributeValue(i, L"name"));
    }
    // Follows the first-child chain from the root until an invalid node.
    for (SkinUI::CMarkupNode n = m.GetRoot(); n.IsValid(); n = n.GetChild()) touched += n.GetAttributeCount();
    return touched > 0 ? 1 : 0;
}

int RunBuilder(const BYTE* data, size_t size, int variant) {
    // A manager without a window: builds, lays out and paints into memory.
    SkinUI::CPaintManagerUI pm;
    // Variant 1 raises the DPI to 144, so sizes are scaled on their way through the builder.
    if (variant == 1) pm.SetDpi(144);
    SkinUI::CLayoutBuilder builder;
    if (!builder.GetMarkup()->LoadFromMemory(data, size, SkinUI::XMLFILE_ENCODING_UTF8)) return 0;
    SkinUI::CControlUI* root = builder.Build(nullptr, &pm, nullptr);
    if (!root) return 0;
    pm.AttachRoot(root);
    // The DC and the 64x48 32-bit bitmap are created once and shared by every builder input.
    static const nq::unique_hdc dc(::CreateCompatibleDC(nullptr));
    static BYTE* bits = nullptr;
    static const nq::unique_hbitmap bmp = SkinUI::CreateDib32(nullptr, 64, 48, &bits);
    {
        // The bitmap stays selected into the DC only for painting and layout, and is restored when
        // selected leaves this block.
        const nq::scoped_select selected(dc.get(), bmp.get());
        pm.PaintTo(dc.get(), RECT{0, 0, 64, 48});
        // Lays out again into a rectangle only 7 pixels wide, after painting at 64x48.
        pm.LayoutTo(RECT{0, 0, 7, 300});
    }
    pm.ProcessQueuedWork();
    return 1;
}

int RunImage(const BYTE* data, size_t size, int variant) {
    int outcomes = 0;
    SkinUI::DecodedPixels pixels;
    if (SkinUI::DecodeRaster(data, size, pixels)) {
        ++outcomes;
        // Conversion is limited to 65536 pixels or fewer.
        if (pixels.width * pixels.height <= 256 * 256)
            SkinUI::MakeImageFromRGBA(pixels.rgba.get(), pixels.width, pixels.height, 0xFF000000u);
    }
    float w = 0, h = 0;
    if (SkinUI::SvgIntrinsicSize(data, size, w, h)) {
        ++outcomes;
        // Rendering is bounded by the decoder's own limits; the fuzzer keeps
        // each render small so that many inputs fit in the time.
        const float scale = variant ? 1.5f : 1.0f;
        // At scale 1.5 the 216x44 seed gives 216*44*2.25 = 21384, well under 262144, so it is
        // rendered; an image claiming 1000x1000 is only measured.
        if (w * h * scale * scale <= 512.0f * 512.0f) {
            if (SkinUI::DecodeSvg(data, size, scale, pixels)) ++outcomes;
        }
    }
    return outcomes;
}

// The input as zero-terminated wide text ending at a guarded page: each byte
// a unit, or each pair of bytes a UTF-16 unit. A read past the terminator faults.
class GuardedText {
public:
    // units_ is declared before buf_, so it is already set when the buffer's size is computed from
    // it. With pairs, each byte pair forms one unit, low byte first: 0x41,0x00 becomes L'A'. An
    // odd final byte is dropped.
    GuardedText(const BYTE* data, size_t size, bool pairs)
        : units_(pairs ? size / 2 : size), buf_((units_ + 1) * sizeof(wchar_t)) {
        if (!buf_.ok()) return;
        wchar_t* text = reinterpret_cast<wchar_t*>(buf_.data());
        for (size_t i = 0; i < units_; ++i)
            text[i] = pairs ? static_cast<wchar_t>(data[2 * i] | (data[2 * i + 1] << 8)) : static_cast<wchar_t>(data[i]);
        // The terminator is the last unit before the guard page.
        text[units_] = L'\0';
    }
    bool ok() const { return buf_.ok(); }
    const wchar_t* c_str() const { return reinterpret_cast<const wchar_t*>(buf_.data()); }

private:
    size_t units_;
    GuardedBuffer buf_;
};

// The value readers and the image-attribute parser on one text; a '|' splits
// it into the image attribute and its modify text.
int RunValue(const BYTE* data, size_t size, int variant) {
    // Variant 0 uses one unit per byte, variant 1 one per byte pair, and variant 2 one per byte
    // again but with the DPI scale below.
    const GuardedText text(data, size, variant == 1);
    if (!text.ok()) return 0;
    const wchar_t* t = text.c_str();
    int list[4] = {};
    SkinUI::ParseIntList(t, list, 4);
    const RECT rc = SkinUI::ParseRect(t);
    const SIZE sz = SkinUI::ParseSize(t);
    const POINT pt = SkinUI::ParsePoint(t);
    // The volatile sink keeps every parse result, so none of the calls is left unused.
    volatile long sink = SkinUI::ParseInt(t) + list[3] + rc.right + sz.cy + pt.y +
                         static_cast<long>(SkinUI::ParseColor(t)) + SkinUI::ParseBoolWord(t);
    (void)sink;

    const std::wstring all = t;
    const size_t bar = all.find(L'|');
    // With no '|', substr(0, npos) takes the whole text and modify stays empty.
    const std::wstring image = all.substr(0, bar);
    const std::wstring modify = bar == std::wstring::npos ? std::wstring() : all.substr(bar + 1);
    const auto keys = SkinUI::SplitImageAttribute(image);
    SkinUI::ImageDrawInfo info;
    // Shared across calls and set to 144 before each use; it is passed only in variant 2.
    static SkinUI::CDpiScale dpi;
    dpi.SetDpi(144);
    SkinUI::ParseImageAttribute(info, image, modify, variant == 2 ? &dpi : nullptr);
    return static_cast<int>(keys.size()) + (info.imageName.empty() ? 0 : 1);
}

// The skin-file reader over a package in memory: lookups by name for each use.
int RunSkinFile(const BYTE* data, size_t size, int variant) {
    static const wchar_t* const kNames[] = {L"Layout/Layout.xml", L"Layout\\Layout.xml", L"LAYOUT/layout.XML",
                                            L"font.xml", L"Image/i3.png", L"secret.txt", L"s2", L"times",
                                            L"..\\font.xml", L"", L"/Layout/Layout.xml", L"descriptor"};
    // Cleared before use, so no package from an earlier input is still in place.
    SkinUI::CSkinPackage::Reset();
    // Variant 1 passes the password "pw" and 2 as the last argument; variant 0 passes null and 0.
    SkinUI::CSkinPackage::SetResourceZipMemory(data, static_cast<DWORD>(size), variant ? L"pw" : nullptr,
                                               variant ? 2 : 0);
    int found = 0;
    for (const wchar_t* name : kNames) {
        found += SkinUI::CSkinPackage::SkinFileExists(name) ? 1 : 0;
        SkinUI::SkinFileBytes bytes;
        std::wstring error;
        if (SkinUI::CSkinPackage::ReadSkinFile(name, SkinUI::SkinFileUse::Markup, bytes, &error)) {
            // Every byte of what was read is readable.
            volatile BYTE last = bytes.size ? bytes.data[bytes.size - 1] : 0;
            (void)last;
            ++found;
        }
    }
    // The block goes away after this input: the package must not outlive it.
    SkinUI::CSkinPackage::Reset();
    return found;
}

// Markup parsed from wide text (the form layouts built in code use).
int RunMarkupString(const BYTE* data, size_t size, int variant) {
    // Variant 1 reads byte pairs as UTF-16 units; variant 0 widens each byte.
    const GuardedText text(data, size, variant == 1);
    if (!text.ok()) return 0;
    SkinUI::CMarkup m;
    if (!m.LoadFromString(text.c_str())) return 0;
    size_t touched = 0;
    for (int i = 1; i < m.NodeCount(); ++i) {
        touched += std::wcslen(m.Name(i)) + std::wcslen(m.Value(i));
        for (int a = 0; a < m.AttributeCount(i); ++a) touched += std::wcslen(m.AttributeValue(i, a));
    }
    return touched > 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Failure reporting

std::string g_target;
// Points at the input being run, for the crash handler and the watchdog to save; it is null before
// the first input.
const std::string* g_current = nullptr;
// Zero means no input is running; otherwise it holds the tick count when the current input
// started.
std::atomic<DWORD> g_iterationStart{0};
std::atomic<bool> g_running{true};
// Defaults to 30 seconds and can be overridden with --hang-ms.
DWORD g_hangLimitMs = 30000;

// Writes the input to the failure file and reports why on stderr. If nothing has started yet, the
// file is empty and the size shown is 0.
void SaveCurrent(const char* why) {
    const std::string name = "ui_fuzz_" + g_target + "_failure.bin";
    if (FILE* f = std::fopen(name.c_str(), "wb")) {
        if (g_current) std::fwrite(g_current->data(), 1, g_current->size(), f);
        std::fclose(f);
    }
    std::fprintf(stderr, "ui_fuzz: %s; input saved to %s (%u bytes)\n", why, name.c_str(),
                 g_current ? static_cast<unsigned>(g_current->size()) : 0u);
    std::fflush(stderr);
}

// Reached for a fault that nothing else handles, such as a read of a guard page. It saves the
// input and ends the process with code 2.
LONG WINAPI OnCrash(EXCEPTION_POINTERS* info) {
    char why[128];
    std::snprintf(why, sizeof why, "exception 0x%08lx at %p", info->ExceptionRecord->ExceptionCode,
                  info->ExceptionRecord->ExceptionAddress);
    SaveCurrent(why);
    ::ExitProcess(2);
}

// Polls every 200 ms. Unsigned subtraction keeps the elapsed time right when GetTickCount wraps,
// and a hang ends the process with code 3.
DWORD WINAPI Watchdog(void*) {
    while (g_running.load()) {
        ::Sleep(200);
        const DWORD start = g_iterationStart.load();
        if (start && ::GetTickCount() - start > g_hangLimitMs) {
            SaveCurrent("input took longer than the hang limit");
            ::ExitProcess(3);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string target = "zip";
    unsigned long iterations = 1000, seconds = 5, seed = 1;
    std::string replay;
    // Arguments are read in key-value pairs: a key without a value is ignored, unknown keys are
    // skipped, and a non-numeric value reads as 0.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--target") target = argv[i + 1];
        else if (key == "--replay") replay = argv[i + 1];
        else if (key == "--iterations") iterations = std::strtoul(argv[i + 1], nullptr, 10);
        else if (key == "--seconds") seconds = std::strtoul(argv[i + 1], nullptr, 10);
        else if (key == "--seed") seed = std::strtoul(argv[i + 1], nullptr, 10);
        else if (key == "--hang-ms") g_hangLimitMs = std::strtoul(argv[i + 1], nullptr, 10);
    }
    std::vector<std::string> corpus;
    // The skinfile target reuses the ZIP seeds, whose entry names match its lookups, and the
    // markupstring target reuses the markup seeds.
    if (target == "zip") corpus = ZipSeeds();
    else if (target == "markup") corpus = MarkupSeeds();
    else if (target == "image") corpus = ImageSeeds();
    else if (target == "builder") corpus = BuilderSeeds();
    else if (target == "value") corpus = ValueSeeds();
    else if (target == "skinfile") corpus = ZipSeeds();
    else if (target == "markupstring") corpus = MarkupSeeds();
    else {
        std::fprintf(stderr, "usage: ui_fuzz --target zip|markup|image|builder|value|skinfile|markupstring "
                             "[--iterations N] [--seconds S] [--seed X] [--replay FILE]\n");
        // An unknown target ends here with code 64 before any handler or thread starts.
        return 64;
    }
    // Set before the handler is installed, so the failure file is named after the target.
    g_target = target;
    ::SetUnhandledExceptionFilter(OnCrash);
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    // The watchdog starts before any input runs and stops when g_running is cleared after the
    // loop.
    const nq::unique_handle watchdog(::CreateThread(nullptr, 0, Watchdog, nullptr, 0, nullptr));

    if (!replay.empty()) {
        std::string input;
        FILE* f = std::fopen(replay.c_str(), "rb");
        if (!f) {
            std::fprintf(stderr, "ui_fuzz: cannot read %s\n", replay.c_str());
            // An unreadable replay file ends the run with code 66.
            return 66;
        }
        char chunk[4096];
        for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) input.append(chunk, n);
        std::fclose(f);
        // One run per variant: the loop below picks the variant from the input's number.
        const unsigned long variants = target == "markup" || target == "value" ? 3 : target == "zip" ? 1 : 2;
        // Every input is a copy of the replay data and the count equals the corpus size, so no
        // mutation happens. For markup, done takes the values 0, 1 and 2, which select each
        // variant once.
        corpus.assign(variants, input);
        iterations = variants;
        // A generous time limit, so the replay is not cut short by the default of 5 seconds.
        seconds = 3600;
    }

    Mutator mutator(static_cast<uint32_t>(seed));
    const DWORD begin = ::GetTickCount();
    unsigned long done = 0, outcomes = 0;
    DWORD slowest = 0;
    for (; done < iterations; ++done) {
        // The time limit is checked before each input, so the run may exceed it by the length of
        // one input.
        if (::GetTickCount() - begin >= seconds * 1000) break;
        // The unmutated seeds first, then mutations.
        const std::string input = done < corpus.size() ? corpus[done] : mutator.Mutate(corpus);
        g_current = &input;
        // An empty input still gets a one-byte buffer, but the target is given size 0.
        GuardedBuffer buf(input.size() ? input.size() : 1);
        if (!buf.ok()) continue;
        if (!input.empty()) std::memcpy(buf.data(), input.data(), input.size());
        const DWORD t0 = ::GetTickCount();
        // A tick count of 0 is stored as 1, so a running input is never mistaken for idle.
        g_iterationStart.store(t0 ? t0 : 1);
        if (target == "zip") outcomes += RunZip(buf.data(), input.size());
        else if (target == "markup") outcomes += RunMarkup(buf.data(), input.size(), static_cast<int>(done % 3));
        else if (target == "builder") outcomes += RunBuilder(buf.data(), input.size(), static_cast<int>(done % 2));
        else if (target == "value") outcomes += RunValue(buf.data(), input.size(), static_cast<int>(done % 3));
        else if (target == "skinfile") outcomes += RunSkinFile(buf.data(), input.size(), static_cast<int>(done % 2));
        else if (target == "markupstring")
            outcomes += RunMarkupString(buf.data(), input.size(), static_cast<int>(done % 2));
        else outcomes += RunImage(buf.data(), input.size(), static_cast<int>(done % 2));
        // Cleared right after the target returns, so time spent between inputs never counts toward
        // the hang limit.
        g_iterationStart.store(0);
        const DWORD took = ::GetTickCount() - t0;
        if (took > slowest) slowest = took;
    }
    g_running.store(false);
    // Waits at most 2 seconds for the watchdog to see g_running cleared and return.
    if (watchdog) ::WaitForSingleObject(watchdog.get(), 2000);
    const DWORD elapsed = ::GetTickCount() - begin;
    // The report line gives the inputs run, the elapsed and slowest times in milliseconds, and the
    // sum of the targets' outcome counts.
    std::printf("ui_fuzz target=%s seed=%lu iterations=%lu elapsed_ms=%lu slowest_ms=%lu outcomes=%lu\n",
                target.c_str(), seed, done, static_cast<unsigned long>(elapsed), static_cast<unsigned long>(slowest),
                outcomes);
    return 0;
}
