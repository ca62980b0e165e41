#pragma once
// The Wayland desktop's screen through its screen-cast portal: open asks the portal for a session
// (the desktop may show its share dialog; a stored restore token lets it skip the dialog), grab
// hands over the newest frame of the PipeWire stream. A refusal, a missing portal or a share that
// ends is not a failure of the backend: from then on each grab reports target_missing with the
// reason, and the session goes on without images.
//
// The restore token is read from and written to the stack's folder (ScreenCastTokenFile).

#include "capture/backends/pipewire_frame_stream.h"
#include "capture/backends/portal_screencast.h"
#include "capture/capture_backend.h"
#include "capture/screencast_token_file.h"

#include <optional>

namespace brivane {

class PortalCaptureBackend final : public CaptureBackend {
public:
    PortalCaptureBackend(ScreenCastSource source, std::filesystem::path state_folder);
    ~PortalCaptureBackend() override;
    PortalCaptureBackend(const PortalCaptureBackend&) = delete;
    PortalCaptureBackend& operator=(const PortalCaptureBackend&) = delete;

    // The monitor index plays no part: the desktop chooses what is shared.
    [[nodiscard]] bool open(int monitor_index, std::string& error) override;
    [[nodiscard]] GrabResult grab() override;
    void close() override;
    // Ends a wait for the portal (the share dialog included) at once.
    void interrupt() override;

private:
    [[nodiscard]] GrabResult _unavailable() const;
    void _keep_token(const std::string& token);

    ScreenCastSource m_source;
    ScreenCastTokenFile m_token_file;
    PortalScreenCast m_portal;
    PipeWireFrameStream m_stream;
    std::optional<CaptureTargetState> m_unavailable;
    std::string m_unavailable_detail; // English, for the log
    BgrFrame m_frame;
};

} // namespace brivane
