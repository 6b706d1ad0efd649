// The installer's command line as a table of "/key value" tokens.
#pragma once

#include <map>
#include <string>
#include <vector>

// Tokens are the runs between '/' characters; a token's key is its text up to
// the first space, its value the rest, trimmed, without the double quotes
// around it. An argument quoted as a whole by its launcher ("/key value")
// counts as if it were not quoted.
class CCommandLine {
public:
    explicit CCommandLine(const std::wstring& commandLine);

    // Clears `value`; false when the key is absent, else copies its value
    // (possibly "") and returns true. Keys compare case-sensitively.
    bool GetValue(const std::wstring& key, std::wstring& value) const;
    bool HasKey(const std::wstring& key) const { return values_.count(key) != 0; }

    // The value of a switch written "/name=value", "/name:value" or
    // "/name value" (the name compared case-insensitively; the value trimmed
    // and without the double quotes around it, spaces inside kept), for the
    // switches deployment tools write in these forms (/LOG="C:\A B\x.log").
    // False when the switch is absent.
    bool GetAssigned(const std::wstring& name, std::wstring& value) const;

    const std::wstring& Text() const { return text_; }
    const std::map<std::wstring, std::wstring>& Values() const { return values_; }

private:
    std::wstring text_;
    std::map<std::wstring, std::wstring> values_;
    std::vector<std::wstring> tokens_;  // every token as written, in order
};

// Decimal number with leading blanks and an optional sign; parsing stops at
// the first non-digit; no digits gives 0. Used for "InstallListenWnd".
unsigned long ParseListenerHandle(const std::wstring& text);
