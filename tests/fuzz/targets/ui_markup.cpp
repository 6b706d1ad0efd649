// The window's markup reader, as the layout builder uses it: the bytes read
// as UTF-8, UTF-16 or ANSI (chosen by the first byte), every node and
// attribute walked, and every attribute value read by the attribute-value and
// attribute-list readers.
#include <cstdint>
#include <string>

#include "fuzzutil.h"
#include "ui/core/uiattrlist.h"
#include "ui/core/uimarkup.h"
#include "ui/core/uivalue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int encoding = data[0] % 3;
    SkinUI::CMarkup markup;
    markup.SetPreserveWhitespace((data[0] & 4) != 0);
    if (!markup.LoadFromMemory(data + 1, size - 1, encoding)) {
        if (markup.LastErrorMessage().empty()) qvrfuzz::Broken("a failed load without a message");
        return 0;
    }
    // Every record once, parents before children; a link that leaves the
    // table or points back would loop or read outside it.
    const int count = markup.NodeCount();
    long visited = 0;
    for (SkinUI::CMarkupNode n = markup.GetRoot(); n.IsValid();) {
        if (++visited > count) qvrfuzz::Broken("the node links loop");
        for (int i = 0; i < n.GetAttributeCount(); i++) {
            const wchar_t* value = n.GetAttributeValue(i);
            RECT r = SkinUI::ParseRect(value);
            (void)r;
            SkinUI::ParseColor(value);
            SkinUI::ParseBoolWord(value);
            int list[4];
            SkinUI::ParseIntList(value, list, 4);
            SkinUI::ParseAttributeList(value);
            if (!n.HasAttribute(n.GetAttributeName(i))) qvrfuzz::Broken("an attribute not found by its name");
        }
        if (n.HasChildren()) {
            n = n.GetChild();
            continue;
        }
        while (n.IsValid() && !n.HasSiblings()) n = n.GetParent();
        if (n.IsValid()) n = n.GetSibling();
    }
    return 0;
}
