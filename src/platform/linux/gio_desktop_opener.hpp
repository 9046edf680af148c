#pragma once
// Opens paths and links through GIO's default-application lookup (the
// desktop's MIME associations), the same lookup the file manager uses.

#include "platform/desktop_opener.hpp"

namespace brimvale::platform::linux {

class GioDesktopOpener : public DesktopOpener {
public:
    int open(const std::string& target) override;
};

}  // namespace brimvale::platform::linux
