#include "capture/backends/portal_capture_backend.h"

#include <unistd.h>

namespace brivane {

PortalCaptureBackend::PortalCaptureBackend(ScreenCastSource source, std::filesystem::path state_folder)
    : m_source(source)
    , m_token_file(std::move(state_folder))
{
}

PortalCaptureBackend::~PortalCaptureBackend()
{
    close();
}

void PortalCaptureBackend::_keep_token(const std::string& token)
{
    // A token is good for one session: the portal hands out a new one each time, and none when it
    // will not remember the choice.
    std::string ignored;
    if (token.empty() || !m_token_file.save(token, ignored)) {
        (void)m_token_file.drop(ignored);
    }
}

bool PortalCaptureBackend::open(int /*monitor_index*/, std::string& error)
{
    close();
    const std::string stored = m_token_file.load();
    ScreenCastStart started = m_portal.start({ m_source, stored });
    if (started.outcome == ScreenCastOutcome::failed && !stored.empty()) {
        // The portal may reject an old token outright; asking afresh shows the dialog instead.
        std::string ignored;
        (void)m_token_file.drop(ignored);
        started = m_portal.start({ m_source, {} });
    }
    switch (started.outcome) {
    case ScreenCastOutcome::started:
        _keep_token(started.restore_token);
        if (!m_stream.open(started.pipewire_fd, started.node_id, error)) {
            m_portal.close();
            return false;
        }
        return true;
    case ScreenCastOutcome::refused:
        _keep_token({});
        m_unavailable = CaptureTargetState::share_refused;
        m_unavailable_detail = started.error;
        return true;
    case ScreenCastOutcome::portal_missing:
        m_unavailable = CaptureTargetState::portal_missing;
        m_unavailable_detail = started.error;
        return true;
    case ScreenCastOutcome::interrupted:
        error = "stopped while waiting for the screen-cast portal";
        return false;
    case ScreenCastOutcome::failed:
        break;
    }
    error = started.error;
    return false;
}

GrabResult PortalCaptureBackend::_unavailable() const
{
    return GrabResult { GrabStatus::target_missing, {}, m_unavailable_detail, *m_unavailable };
}

GrabResult PortalCaptureBackend::grab()
{
    if (m_unavailable) {
        return _unavailable();
    }
    std::string ended;
    PipeWireFrameStream::Take take = m_stream.take_newest(m_frame, ended);
    if (take != PipeWireFrameStream::Take::ended && m_portal.session_closed()) {
        take = PipeWireFrameStream::Take::ended;
        ended = "the desktop closed the screen-cast session";
    }
    switch (take) {
    case PipeWireFrameStream::Take::frame:
        return GrabResult { GrabStatus::frame, m_frame.view(), {} };
    case PipeWireFrameStream::Take::no_frame:
        // A still screen sends nothing new: the picture is the last one, as a grab of the screen
        // would give.
        if (m_frame.width > 0) {
            return GrabResult { GrabStatus::frame, m_frame.view(), {} };
        }
        return GrabResult { GrabStatus::no_frame, {}, {} };
    case PipeWireFrameStream::Take::ended:
        break;
    }
    m_stream.close();
    m_portal.close();
    m_unavailable = CaptureTargetState::share_ended;
    m_unavailable_detail = ended;
    return _unavailable();
}

void PortalCaptureBackend::close()
{
    m_stream.close();
    m_portal.close();
    m_unavailable.reset();
    m_unavailable_detail.clear();
}

void PortalCaptureBackend::interrupt()
{
    m_portal.interrupt();
}

} // namespace brivane
