#pragma once
// The Linux services that need no connection: known folders from the
// environment, and the answers for what Linux has no counterpart of.

#include "platform/clipboard.hpp"
#include "platform/desktop_session.hpp"
#include "platform/known_folders.hpp"
#include "platform/system_extras.hpp"

namespace brimvale::platform::linux {

// The XDG folders of the current environment; HOME falls back to the
// password database.
class EnvKnownFolders : public KnownFolderProvider {
public:
    KnownFolders folders() override;
};

// The session the environment described when it was built (at start).
class EnvDesktopSession : public DesktopSession {
public:
    EnvDesktopSession();
    SessionFacts facts() const override { return facts_; }

private:
    SessionFacts facts_;
};

// Elevation, scheduled tasks, real-time audio thread registration and the
// microphone consent switch do not exist here: every call answers
// kUnsupported. So does a process-wide priority class: an
// unprivileged Linux process may lower its threads' nice values but never
// raise them back, so a lowering could not be undone. CPU inference lowers
// its own short-lived thread instead (whisper_transcribe.cpp).
class UnsupportedExtras : public SystemExtras {
public:
    Result<bool> is_elevated() override { return unsupported(); }
    Result<void> relaunch_elevated(const std::vector<std::string>&) override { return unsupported(); }
    Result<bool> elevated_autostart_exists() override { return unsupported(); }
    Result<void> set_elevated_autostart(const std::optional<std::filesystem::path>&) override { return unsupported(); }
    Result<void> promote_audio_thread(std::uint32_t) override { return unsupported(); }
    Result<std::uint32_t> process_priority_class() override { return unsupported(); }
    Result<void> set_process_priority_class(std::uint32_t) override { return unsupported(); }
    Result<bool> microphone_access_denied() override { return unsupported(); }
};

// The X11 clipboard needs a window that answers selection requests, which the
// desktop shell owns; until the shell installs its own clipboard in the
// platform, the clipboard answers kUnsupported.
class UnsupportedClipboard : public Clipboard {
public:
    Result<std::optional<std::string>> text() override { return unsupported(); }
    Result<void> set_text(std::string_view, bool) override { return unsupported(); }
    Result<std::uint64_t> change_count() override { return unsupported(); }
    Result<std::optional<std::string>> primary_text() override { return unsupported(); }
    Result<void> set_primary_text(std::string_view) override { return unsupported(); }
    Result<void> release_primary() override { return unsupported(); }
    Result<std::uint64_t> handed_out_count(std::uint64_t) override { return unsupported(); }
};

}  // namespace brimvale::platform::linux
