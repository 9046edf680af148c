#pragma once
// Opening a file, folder or link with the desktop's default handler: a folder
// in the file manager, a document in its program, a link in the browser.

#include <string>

namespace brimvale::platform {

// Failure codes of an open, the same small numbers callers already show in
// their messages (a code of 32 or less is a failure).
inline constexpr int kOpenFileNotFound = 2;
inline constexpr int kOpenAccessDenied = 5;
inline constexpr int kOpenNoAssociation = 31;
// What a successful open answers.
inline constexpr int kOpenSucceeded = 42;

class DesktopOpener {
public:
    virtual ~DesktopOpener() = default;

    // Asks the desktop to open `target`, an absolute path or a link with a
    // scheme; a scheme alone ("https:") starts that scheme's default handler
    // without a page. Answers kOpenSucceeded once a handler was started, else one of
    // the failure codes above. Nothing is run through a command interpreter.
    virtual int open(const std::string& target) = 0;
};

}  // namespace brimvale::platform
