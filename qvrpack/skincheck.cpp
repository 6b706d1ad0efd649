/*
 * Checks a skin package, a ZIP of layout markup and images, against what the installer window can
 * load and build. It returns warnings, and throws PackError with kExitInput where the window could
 * not load the layout at all. ZipFiles unpacks every file entry. SkinChecker keys the files by a
 * case-folded, slash-normalized name, reads the main layout with LayoutReader into an Element
 * tree, and walks it, reading each Include in place so that levels, counts and names add up across
 * documents. After the walk, the first element recorded for each needed name is checked for its
 * kind and enclosing page. Element, include, control and warning counts are all capped, so the
 * check stays bounded in time and memory.
 */
#include "skincheck.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <set>

#include "lebytes.h"
#include "packerror.h"
#include "qvrpack_engine_names.h"
#include "skinzip.h"

namespace qvrpack {

using namespace le;

namespace {

// ---------------------------------------------------------------------------
// Package

std::string Lower(std::string s) {
    // Lowers one byte at a time; the unsigned cast keeps tolower defined for bytes above 127.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Names as the window looks them up: '\' as '/', letter case ignored.
std::string Key(std::string name) {
    // Key("Image\\Bg.PNG") gives "image/bg.png".
    std::replace(name.begin(), name.end(), '\\', '/');
    return Lower(name);
}

// Deflate turns one byte into at most 258 (a length of 258 in a 1-bit code
// takes at least a quarter byte), so an entry can never unpack to more than
// about 1032 times its packed size: a larger declared size is a damaged entry,
// refused before anything is allocated for it.
constexpr uint64_t kMaxDeflateRatio = 1032;

// Inflates raw deflate data (window bits -15, no zlib header) into a buffer of exactly the
// declared size, in a single inflate call with Z_FINISH. The stream must end exactly at that size.
// For example, 10 packed bytes allow at most 10*1032+64 = 10384 declared bytes.
Bytes Inflate(const uint8_t* data, size_t size, size_t expected, const std::string& what) {
    if (expected > size * kMaxDeflateRatio + 64)
        throw PackError(kExitInput, what + " is damaged: it declares " + std::to_string(expected) +
                                        " bytes unpacked from " + std::to_string(size) + " packed");
    Bytes out;
    try {
        out.resize(expected);
    } catch (const std::exception&) {  // bad_alloc, or length_error past what a vector holds
        throw PackError(kExitInput, what + " is damaged: its declared size of " + std::to_string(expected) +
                                        " bytes cannot be held in memory");
    }
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) throw PackError(kExitInput, what + ": cannot inflate");
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_FINISH);
    inflateEnd(&z);
    // Any mismatch is reported as damage: a stream that stops before its end, one that runs past
    // the buffer, or one that yields fewer bytes than declared.
    if (rc != Z_STREAM_END || z.total_out != expected) throw PackError(kExitInput, what + " is damaged");
    return out;
}

// ---------------------------------------------------------------------------
// Layout markup, read by the rules of the window's own reader.

struct Element {
    std::string name;
    std::map<std::string, std::string> attributes;
    std::vector<std::unique_ptr<Element>> children;
    // A non-owning link upward; each element owns its children, so the whole tree is freed from
    // its root.
    Element* parent = nullptr;
    // The 1-based line of the start tag in `file`, used in warnings.
    int line = 0;
    std::string file;
};

// Every byte from 1 to 32 counts as white space, but NUL does not, so the '\0' that At returns
// past the end is never skipped.
bool IsSpace(char c) { return c != 0 && static_cast<unsigned char>(c) <= 32; }
bool IsNameChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up are accepted, so UTF-8 names pass whole; '-' and '.' are not name
    // characters here.
    return c == '_' || c == ':' || std::isalnum(u) || u >= 0x80;
}

// Replaces only the five predefined entities and copies numeric or unknown references unchanged,
// so "a&amp;b&#65;" gives "a&b&#65;".
std::string DecodeEntities(const std::string& s) {
    static const std::pair<const char*, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    for (size_t i = 0; i < s.size();) {
        bool replaced = false;
        if (s[i] == '&') {
            for (const auto& e : kEntities) {
                const size_t n = std::char_traits<char>::length(e.first);
                if (s.compare(i, n, e.first) == 0) {
                    out += e.second;
                    i += n;
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out += s[i++];
    }
    return out;
}

// The installer window's limits on its layouts (ui/core/uiskinfile.h,
// ui/builder/uibuilder.h): a layout file of more than 4 MiB is not read; a
// control nested deeper than 256 levels below the root (the levels of the
// includes it sits in counted) is not built, with everything inside it; at most
// 1000 included documents per layout.
constexpr size_t kMaxLayoutBytes = 4u * 1024u * 1024u;
constexpr int kMaxNesting = 256;
constexpr int kMaxIncludes = 1000;
// The number of controls the walk counts before it warns once and skips the rest.
constexpr int kMaxControls = 100000;
// The packer reads includes until the layouts read hold this many elements
// (the window would read up to kMaxIncludes documents of up to 4 MiB each);
// past it the rest is not checked, with a warning, so that a package of many
// large includes is checked in bounded time and memory.
constexpr size_t kMaxCheckedElements = 500000;
// The number of warnings kept; any further ones are only counted.
constexpr size_t kMaxWarnings = 1000;

// A single forward pass turns the markup into an Element tree under a throwaway document node. It
// tracks the open element through a parent pointer instead of recursion, so deep markup does not
// grow the call stack while reading.
class LayoutReader {
public:
    // `elements` counts the elements read, across readers.
    LayoutReader(const std::string& file, const Bytes& bytes, size_t* elements) : file_(file), elements_(elements) {
        text_.assign(bytes.begin(), bytes.end());
        if (text_.compare(0, 3, "\xEF\xBB\xBF") == 0) text_.erase(0, 3);
    }

    // The document's root element; throws PackError with the reader's message.
    std::unique_ptr<Element> Read() {
        auto document = std::make_unique<Element>();
        Element* parent = document.get();
        int depth = 0;  // of `parent`: 0 the document, 1 the root element
        size_t p = 0;
        for (;;) {
            while (p < text_.size() && IsSpace(text_[p])) ++p;
            // The end of the text is accepted only back at document level; inside an open element
            // it is an error that names that element.
            if (p >= text_.size()) {
                if (parent == document.get()) break;
                Fail("the element <" + parent->name + "> is not closed (\"Expected end-tag start\")", p);
            }
            if (text_[p] != '<') Fail("text outside an element's start (\"Expected start tag\")", p);
            const size_t tag = p;
            // Comments, declarations and processing instructions are skipped unchecked. "<!--"
            // ends at the next "->", other "<!" forms at the next '>', and "<?" at the next "?>".
            // One left unterminated runs to the end of the text.
            if (At(tag + 1) == '!' || At(tag + 1) == '?') {
                const bool comment = At(tag + 1) == '!' && At(tag + 2) == '-';
                const size_t end = At(tag + 1) == '?' ? text_.find("?>", tag + 2)
                                   : comment           ? text_.find("->", tag + 2)
                                                       : text_.find('>', tag + 2);
                const size_t length = (At(tag + 1) == '?' || comment) ? 2 : 1;
                p = end == std::string::npos ? text_.size() : end + length;
                continue;
            }
            // A closing tag must name the open element exactly, followed by optional spaces and
            // '>'. The IsNameChar check stops "</Window>" from matching an open <Win>.
            if (At(tag + 1) == '/') {
                p = tag + 2;
                if (parent == document.get()) Fail("a closing tag without its element (\"Unmatched closing tag\")", p);
                const std::string& name = parent->name;
                if (text_.compare(p, name.size(), name) != 0 || IsNameChar(At(p + name.size())))
                    Fail("expected </" + name + "> (\"Unmatched closing tag\")", p);
                p += name.size();
                while (p < text_.size() && IsSpace(text_[p])) ++p;
                if (At(p) != '>') Fail("expected </" + name + "> (\"Unmatched closing tag\")", p);
                ++p;
                parent = parent->parent;
                --depth;
                continue;
            }
            // The root's children are at level 0; the window builds no control
            // below level kMaxNesting - 1, and the tree here is walked (and
            // freed) recursively, so deeper markup is refused where it starts.
            if (depth > kMaxNesting)
                throw PackError(kExitInput, "skin " + file_ + ":" + std::to_string(LineOf(tag)) +
                                                ": elements nested more than " + std::to_string(kMaxNesting) +
                                                " levels deep; the installer window builds no deeper");
            auto element = std::make_unique<Element>();
            // This counter is shared across readers; SkinChecker reads no more includes once the
            // total reaches kMaxCheckedElements.
            ++*elements_;
            element->parent = parent;
            element->file = file_;
            element->line = LineOf(tag);
            p = tag + 1;
            const size_t nameStart = p;
            while (IsNameChar(At(p))) ++p;
            if (p == nameStart) Fail("an element without a name (\"Error parsing element name\")", p);
            element->name = text_.substr(nameStart, p - nameStart);
            for (;;) {
                while (p < text_.size() && IsSpace(text_[p])) ++p;
                // Attributes continue while a name character follows. A repeated attribute keeps
                // its last value, because the map entry is overwritten.
                if (!IsNameChar(At(p))) break;
                const size_t attrStart = p;
                while (IsNameChar(At(p))) ++p;
                const std::string attr = text_.substr(attrStart, p - attrStart);
                while (p < text_.size() && IsSpace(text_[p])) ++p;
                if (At(p) != '=') Fail("attribute " + attr + " without '=' (\"Error while parsing attributes\")", p);
                ++p;
                while (p < text_.size() && IsSpace(text_[p])) ++p;
                if (At(p) != '"')
                    Fail("the value of " + attr + " must be in double quotes (\"Expected attribute value\")", p);
                // The value runs to the next double quote and its entities are decoded afterwards,
                // so &quot; can carry a quote into it.
                const size_t end = text_.find('"', p + 1);
                if (end == std::string::npos)
                    Fail("the value of " + attr + " is not closed (\"Error while parsing attribute string\")", p);
                element->attributes[attr] = DecodeEntities(text_.substr(p + 1, end - p - 1));
                p = end + 1;
            }
            Element* made = element.get();
            // The element joins its parent before the end of its tag is checked, so a self-closing
            // element needs no further step.
            parent->children.push_back(std::move(element));
            if (At(p) == '/' && At(p + 1) == '>') {
                p += 2;
                continue;
            }
            if (At(p) != '>') Fail("<" + made->name + "> is not closed with '>' (\"Expected start-tag closing\")", p);
            ++p;
            while (p < text_.size() && text_[p] != '<') ++p;  // the element's text
            parent = made;
            ++depth;
        }
        // Only the first top-level element is returned; any later top-level elements are read and
        // checked, then dropped along with the document node.
        if (document->children.empty()) Fail("no root element", 0);
        std::unique_ptr<Element> root = std::move(document->children.front());
        // Cleared because its old parent, the document node, is freed on return.
        root->parent = nullptr;
        return root;
    }

private:
    char At(size_t i) const { return i < text_.size() ? text_[i] : '\0'; }
    // Lines are counted on from the last position asked for (the reader only
    // moves forward), so a layout of many elements is not read again per element.
    int LineOf(size_t at) const {
        at = std::min(at, text_.size());
        if (at < linePos_) {
            linePos_ = 0;
            line_ = 1;
        }
        line_ += static_cast<int>(std::count(text_.begin() + static_cast<std::ptrdiff_t>(linePos_),
                                             text_.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
        linePos_ = at;
        return line_;
    }
    [[noreturn]] void Fail(const std::string& message, size_t at) const {
        throw PackError(kExitInput, "skin " + file_ + ":" + std::to_string(LineOf(at)) + ": " + message +
                                        "; the installer window could not load it");
    }

    std::string file_;
    size_t* elements_;
    std::string text_;
    // Mutable so that LineOf, which is called from the const Fail, can advance the cached
    // position.
    mutable size_t linePos_ = 0;
    mutable int line_ = 1;
};

// ---------------------------------------------------------------------------
// What the window needs

struct NeededControl {
    const char* name;
    const char* element;  // the kind the window takes it as
    const char* inside;   // the page it must be in, or null
    const char* why;
};

// Checked in this order after the walk. Each missing, mistyped or misplaced control adds one
// warning; none of them stops the packing.
const NeededControl kNeededControls[] = {
    {"TabMain", "TabLayout", nullptr, "it switches between the pages"},
    {"VertInitView", "VerticalLayout", nullptr, "the first page"},
    {"VertInstallView", "VerticalLayout", nullptr, "the install page; without it the install button does nothing"},
    {"VertCompleteView", "VerticalLayout", nullptr, "the completion page; without it the installation never ends in the window"},
    {"HorizCaptionBtn", "HorizontalLayout", nullptr, "the caption buttons; without them the install button does nothing"},
    {"BtnInstall", "Button", "VertInitView", "the install button"},
    {"EditInstallPath", "RichEdit", "VertInitView", "the install folder box; without it the install button does nothing"},
    {"ProgressInstall", "Progress", "VertInstallView", "the progress bar; without it the install button does nothing"},
    {"BtnStart", "Button", "VertCompleteView", "the start button; without it the installation never ends in the window"},
};

// Element names that are resources or includes, not controls.
bool IsResourceElement(const std::string& name) {
    // The walk skips these elements: they are not counted as controls and are not searched for
    // names or images.
    return name == "Image" || name == "Font" || name == "Style" || name == "Import" || name == "Default" ||
           name == "Include";
}

// The attributes that name images.
bool IsImageAttribute(const std::string& name) {
    const std::string n = Lower(name);
    // Matches names longer than five letters that end in "image" in any case: "bkImage" and
    // "hotimage" count, "Image" itself does not.
    return n.size() > 5 && n.compare(n.size() - 5, 5, "image") == 0;
}

// The file an image attribute names: file='...' / res='...', or the bare text.
std::string ImageFile(const std::string& value, bool* fromResource) {
    *fromResource = value.find("restype=") != std::string::npos;
    // "file='" is looked for before "res='", and the name runs to the next single quote or to the
    // end. A value with an '=' but neither key names no file. So "file='a.png' corner='2'" gives
    // a.png, "a.png" gives a.png, and "x='1'" gives "". A value containing "restype=" anywhere is
    // marked as a resource.
    for (const char* key : {"file='", "res='"}) {
        const size_t at = value.find(key);
        if (at != std::string::npos) {
            const size_t start = at + std::char_traits<char>::length(key);
            const size_t end = value.find('\'', start);
            return value.substr(start, end == std::string::npos ? std::string::npos : end - start);
        }
    }
    return value.find('=') == std::string::npos ? value : std::string();
}

// Owns the unpacked files and every included tree, and Run holds the main tree, so the Element
// pointers in named_ stay valid until Run returns.
class SkinChecker {
public:
    SkinChecker(const Bytes& zip, const std::string& what) : what_(what) {
        // An entry whose name differs from an earlier one only in case or slash direction replaces
        // it.
        for (ZipFile& f : ZipFiles(zip, what)) files_[Key(f.name)] = std::move(f);
        for (const char* e : kBuiltElements) built_.insert(e);
        for (const char* e : kKnownElements) known_.insert(e);
    }

    std::vector<std::string> Run() {
        const auto layout = files_.find(Key(kSkinLayoutEntry));
        if (layout == files_.end())
            throw PackError(kExitInput, what_ + " has no " + std::string(kSkinLayoutEntry) +
                                            ", the layout of the installer window");
        // Load enforces kMaxLayoutBytes, and reader errors propagate, so a broken main layout
        // stops the check with an error rather than a warning.
        std::unique_ptr<Element> root = Load(kSkinLayoutEntry, 0);
        if (root->name != "Window")
            Warn(Where(*root) + "the root element is <" + root->name + ">; the window reads its settings from <Window>");
        // The main layout is placed on the chain so that an include of it is reported as
        // self-inclusion.
        chain_.push_back(Key(kSkinLayoutEntry));
        Walk(*root, 0, 0, /*topLevel=*/true);

        for (const NeededControl& need : kNeededControls) {
            const auto found = named_.find(need.name);
            if (found == named_.end()) {
                Warn("the layout has no " + std::string(need.element) + " named \"" + need.name + "\": " + need.why);
                continue;
            }
            const Element& e = *found->second;
            if (e.name != need.element) {
                Warn(Where(e) + "\"" + need.name + "\" is a <" + e.name + ">; the window takes it only as a <" +
                     need.element + ">: " + need.why);
                continue;
            }
            if (need.inside && !Inside(e, need.inside))
                Warn(Where(e) + "\"" + need.name + "\" is not inside \"" + need.inside +
                     "\", where the window looks for it: " + need.why);
        }
        // The progress images are required only when some element is named ProgressInstall,
        // whatever its kind or place.
        if (named_.count("ProgressInstall")) {
            for (const char* image : {"Image/ProgressFg.svg", "Image/ProgressFg100.svg"})
                if (!files_.count(Key(image)))
                    Warn("the package has no " + std::string(image) + ", which the window draws the progress bar with");
        }
        // The count of dropped warnings is added after the cap, so the list can hold kMaxWarnings
        // + 1 lines.
        if (unshownWarnings_)
            warnings_.push_back(std::to_string(unshownWarnings_) + " more warnings about the layout are not shown");
        return warnings_;
    }

private:
    // The name is looked up in its Key form, so letter case and slash direction do not matter.
    std::unique_ptr<Element> Load(const std::string& name, int depth) {
        const auto f = files_.find(Key(name));
        if (f == files_.end()) throw PackError(kExitInput, what_ + " has no " + name);
        (void)depth;
        if (f->second.data.size() > kMaxLayoutBytes)
            throw PackError(kExitInput, "skin " + name + " is " + std::to_string(f->second.data.size()) +
                                            " bytes; the installer window reads layout files of at most " +
                                            std::to_string(kMaxLayoutBytes) + " bytes");
        // elements_ is shared with every reader, so the total covers all documents read so far.
        return LayoutReader(name, f->second.data, &elements_).Read();
    }

    static std::string Where(const Element& e) { return e.file + ":" + std::to_string(e.line) + ": "; }
    // A hostile layout can earn a warning per element: the first ones are kept.
    void Warn(const std::string& text) {
        if (warnings_.size() < kMaxWarnings) warnings_.push_back(text);
        else ++unshownWarnings_;
    }

    // Checks every ancestor, not only the direct parent, for a name attribute equal to the page.
    // For included elements the chain runs on through the element that held the Include, because
    // Walk sets holder->parent.
    static bool Inside(const Element& e, const std::string& page) {
        for (const Element* p = e.parent; p; p = p->parent) {
            const auto n = p->attributes.find("name");
            if (n != p->attributes.end() && n->second == page) return true;
        }
        return false;
    }

    // Images given by resource type, or with no file name, are not looked up; all others must
    // exist in the package under their Key form.
    void CheckImages(const Element& e) {
        for (const auto& [attr, value] : e.attributes) {
            if (!IsImageAttribute(attr) || value.empty()) continue;
            bool fromResource = false;
            const std::string file = ImageFile(value, &fromResource);
            if (fromResource || file.empty()) continue;
            if (!files_.count(Key(file)))
                Warn(Where(e) + attr + " names " + file + ", which the package does not have: nothing is drawn");
        }
    }

    // Controls below `e` (the root's children at the top level); includes are
    // read in place, as the window builds them.
    // `level` is that of e's children, counted from the top layout's root
    // through the includes as the window counts it.
    void Walk(Element& e, int includeDepth, int level, bool topLevel) {
        for (auto& child : e.children) {
            Element& c = *child;
            if (c.name == "Include") {
                const auto src = c.attributes.find("source");
                // An Include with no source, or an empty one, is skipped without a warning.
                if (src == c.attributes.end() || src->second.empty()) continue;
                // The main layout's children are at includeDepth 0, so includes are read up to 8
                // documents deep and anything deeper is skipped with a warning.
                if (includeDepth >= 8) {
                    Warn(Where(c) + "includes nested too deep; " + src->second + " is skipped");
                    continue;
                }
                if (!files_.count(Key(src->second))) {
                    Warn(Where(c) + "includes " + src->second + ", which the package does not have");
                    continue;
                }
                // Compared against every document currently open, which catches both A including A
                // and A→B→A. The same file included twice side by side is still allowed.
                if (std::find(chain_.begin(), chain_.end(), Key(src->second)) != chain_.end()) {
                    Warn(Where(c) + "includes " + src->second + " inside itself; the window skips it");
                    continue;
                }
                // The count rises even for refused includes, so only the first include past the
                // cap produces a warning.
                if (++includeCount_ > kMaxIncludes) {
                    if (includeCount_ == kMaxIncludes + 1)
                        Warn(Where(c) + "more than " + std::to_string(kMaxIncludes) +
                         " included documents; the window skips " + src->second + " and the ones after it");
                    continue;
                }
                // The total is checked before reading, so the last include read can push it past
                // kMaxCheckedElements.
                if (elements_ >= kMaxCheckedElements) {
                    if (!includesCut_)
                        Warn(Where(c) + "the layouts read so far hold more than " +
                             std::to_string(kMaxCheckedElements) + " elements; " + src->second +
                             " and the includes after it are not checked");
                    includesCut_ = true;
                    continue;
                }
                std::unique_ptr<Element> included = Load(src->second, includeDepth + 1);
                Element* holder = included.get();
                // The included root hangs under the element that holds the Include, so Inside sees
                // the page around it. Its children are walked at the same level as the Include's
                // siblings; the included root itself is never treated as a control.
                holder->parent = &e;
                chain_.push_back(Key(src->second));
                Walk(*holder, includeDepth + 1, level, false);
                chain_.pop_back();
                // Kept alive so that named_ pointers into the included tree remain valid.
                includes_.push_back(std::move(included));
                continue;
            }
            if (IsResourceElement(c.name)) continue;
            // Levels start at 0 for the root's children, so a control at level 256 ends the whole
            // check with an error instead of a warning.
            if (level >= kMaxNesting)
                throw PackError(kExitInput, "skin " + Where(c) + "<" + c.name + "> is nested more than " +
                                                std::to_string(kMaxNesting) +
                                                " levels deep (includes counted); the installer window builds no deeper");
            if (controls_ >= kMaxControls) {
                if (!controlsCut_)
                    Warn(Where(c) + "more than " + std::to_string(kMaxControls) +
                         " controls; the window skips this one and the rest");
                controlsCut_ = true;
                continue;
            }
            CheckImages(c);
            // An element the window does not build is dropped with its subtree, so names inside it
            // cannot satisfy a needed control.
            if (!built_.count(c.name)) {
                Warn(Where(c) + "<" + c.name + "> " +
                     (known_.count(c.name) ? "is known but not built by the installer window"
                                           : "is no element the installer window knows") +
                     ": it is dropped with everything inside it");
                continue;
            }
            ++controls_;
            const auto n = c.attributes.find("name");
            // Only the first element with a given name is recorded, in walk order; a later
            // duplicate cannot replace it.
            if (n != c.attributes.end() && !named_.count(n->second)) named_[n->second] = &c;
            (void)topLevel;
            Walk(c, includeDepth, level + 1, false);
        }
    }

    std::string what_;
    std::map<std::string, ZipFile> files_;
    std::set<std::string> built_, known_;
    std::map<std::string, const Element*> named_;
    std::vector<std::unique_ptr<Element>> includes_;
    std::vector<std::string> chain_;  // the documents being walked, outermost first
    int includeCount_ = 0;
    size_t elements_ = 0;
    bool includesCut_ = false;
    int controls_ = 0;
    size_t unshownWarnings_ = 0;
    bool controlsCut_ = false;
    std::vector<std::string> warnings_;
};

}  // namespace

// Unpacks each file entry in central-directory order. ZipEntryNames supplies the names and checks
// the directory; the method, sizes and local-header offset of each entry are read again here.
std::vector<ZipFile> ZipFiles(const Bytes& zip, const std::string& what) {
    const std::vector<std::string> names = ZipEntryNames(zip, what);  // checks the directory
    // The directory again, now for the data: offsets are relative to the first
    // local header, which data in front of the package shifts.
    size_t end = 0;
    // Searches backward for the end record's signature, starting from the last position where the
    // 22-byte record fits, and takes the first match from the end.
    for (size_t at = zip.size() - 22 + 1; at-- > 0;)
        if (Get32(zip, at) == 0x06054b50) {
            end = at;
            break;
        }
    const uint32_t dirSize = Get32(zip, end + 12), dirOffset = Get32(zip, end + 16);
    // shift is how far the directory actually sits from where its offset says. For an end record
    // at 1100, a directory size of 100 and an offset of 900, shift is 100, meaning 100 bytes sit
    // in front of the package.
    const size_t shift = end - dirSize - dirOffset;
    std::vector<ZipFile> files;
    size_t at = end - dirSize;
    for (const std::string& name : names) {
        // Fields of the 46-byte central directory record: method at 10, packed size at 20,
        // unpacked size at 24, name, extra and comment lengths at 28, 30 and 32, and the local
        // header offset at 42.
        const uint32_t method = Get16(zip, at + 10);
        const uint32_t packed = Get32(zip, at + 20), size = Get32(zip, at + 24);
        const size_t nameLen = Get16(zip, at + 28), extraLen = Get16(zip, at + 30), commentLen = Get16(zip, at + 32);
        // In 64 bits: a 32-bit size_t would wrap on an offset or size near 4 GiB.
        const uint64_t local = uint64_t{shift} + Get32(zip, at + 42);
        at += 46 + nameLen + extraLen + commentLen;
        if (!name.empty() && name.back() == '/') continue;  // a folder
        // The local header must fit and carry its signature before its name and extra lengths, at
        // 26 and 28, are used to find the data.
        if (local + 30 > zip.size() || Get32(zip, static_cast<size_t>(local)) != 0x04034b50)
            throw PackError(kExitInput, what + ": entry " + name + " is damaged");
        const uint64_t data = local + 30 + Get16(zip, static_cast<size_t>(local + 26)) +
                              Get16(zip, static_cast<size_t>(local + 28));
        if (data + packed > zip.size()) throw PackError(kExitInput, what + ": entry " + name + " is cut short");
        const auto begin = zip.begin() + static_cast<std::ptrdiff_t>(data);
        ZipFile f{name, {}};
        // Method 0 data is copied as stored; any other method is inflated as raw deflate.
        if (method == 0)
            f.data.assign(begin, begin + static_cast<std::ptrdiff_t>(packed));
        else
            f.data = Inflate(zip.data() + data, packed, size, what + ": entry " + name);
        files.push_back(std::move(f));
    }
    return files;
}

// Unpacks the package into a checker and runs it; errors from unpacking or from reading the main
// layout pass through to the caller.
std::vector<std::string> CheckSkin(const Bytes& zip, const std::string& what) { return SkinChecker(zip, what).Run(); }

}  // namespace qvrpack
