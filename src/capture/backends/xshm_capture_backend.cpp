#include "capture/backends/xshm_capture_backend.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

namespace brivane {

XshmCaptureBackend::~XshmCaptureBackend()
{
    close();
}

bool XshmCaptureBackend::open(int monitor_index, std::string& error)
{
    close();
    if (!m_screen.connect(error)) {
        return false;
    }
    xcb_connection_t* connection = m_screen.connection();
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_shm_id);
    if (extension == nullptr || extension->present == 0) {
        error = "the X server has no MIT-SHM extension";
        close();
        return false;
    }
    std::vector<ScreenArea> areas;
    if (!m_screen.read_areas(areas, error)) {
        close();
        return false;
    }
    m_area = choose_screen_area(areas, monitor_index);
    if (m_area.width <= 0 || m_area.height <= 0) {
        error = "empty monitor area";
        close();
        return false;
    }
    const std::size_t bytes = static_cast<std::size_t>(m_area.width) * static_cast<std::size_t>(m_area.height) * 4;
    m_shm_id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (m_shm_id < 0) {
        error = std::string("shmget: ") + std::strerror(errno);
        close();
        return false;
    }
    m_pixels = shmat(m_shm_id, nullptr, 0);
    if (m_pixels == reinterpret_cast<void*>(-1)) {
        m_pixels = nullptr;
        error = std::string("shmat: ") + std::strerror(errno);
        close();
        return false;
    }
    m_segment = xcb_generate_id(connection);
    xcb_generic_error_t* attach_error = xcb_request_check(
        connection, xcb_shm_attach_checked(connection, m_segment, static_cast<std::uint32_t>(m_shm_id), 0));
    if (attach_error != nullptr) {
        // A remote display cannot map our memory.
        error = "MIT-SHM attach failed (" + describe_x_error(attach_error->error_code) + ")";
        std::free(attach_error);
        close();
        return false;
    }
    m_attached = true;
    // Both sides are attached: the segment disappears by itself when both let go, even on a crash.
    shmctl(m_shm_id, IPC_RMID, nullptr);
    return true;
}

GrabResult XshmCaptureBackend::grab()
{
    GrabResult result;
    if (!m_attached) {
        result.status = GrabStatus::failed;
        result.error = "xshm backend is not open";
        return result;
    }
    xcb_connection_t* connection = m_screen.connection();
    xcb_generic_error_t* error = nullptr;
    std::unique_ptr<xcb_shm_get_image_reply_t, decltype(&std::free)> reply(
        xcb_shm_get_image_reply(connection,
            xcb_shm_get_image(connection, m_screen.root(), static_cast<std::int16_t>(m_area.x),
                static_cast<std::int16_t>(m_area.y), static_cast<std::uint16_t>(m_area.width),
                static_cast<std::uint16_t>(m_area.height), ~0U, XCB_IMAGE_FORMAT_Z_PIXMAP, m_segment, 0),
            &error),
        &std::free);
    if (!reply) {
        result.status = GrabStatus::failed;
        if (error != nullptr) {
            result.error = describe_x_error(error->error_code);
            std::free(error);
        } else if (!m_screen.check_connection(result.error)) {
            // result.error says so
        } else {
            result.error = "no reply to the MIT-SHM grab";
        }
        return result;
    }
    result.status = GrabStatus::frame;
    result.frame = BgrFrameView { static_cast<const std::uint8_t*>(m_pixels), m_area.width, m_area.height, 4,
        static_cast<std::size_t>(m_area.width) * 4 };
    return result;
}

void XshmCaptureBackend::close()
{
    if (m_attached && m_screen.connection() != nullptr) {
        xcb_shm_detach(m_screen.connection(), m_segment);
        xcb_flush(m_screen.connection());
    }
    m_attached = false;
    if (m_pixels != nullptr) {
        shmdt(m_pixels);
        m_pixels = nullptr;
    }
    if (m_shm_id >= 0) {
        shmctl(m_shm_id, IPC_RMID, nullptr);
        m_shm_id = -1;
    }
    m_screen.disconnect();
}

} // namespace brivane
