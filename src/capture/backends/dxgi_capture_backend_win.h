#pragma once
// Grabs one monitor with DXGI Desktop Duplication on a Direct3D 11 device: the compositor hands
// over the desktop image whenever it changed, so an unchanged screen costs one short wait and no
// copy. Each new image is copied to a CPU-readable texture and turned into packed blue, green, red
// rows, upright even on a rotated monitor.
//
// A grab that finds no new image within a short wait reports "no frame". When the duplication is
// lost (a mode change, a full-screen switch, the secure desktop), it is re-opened; while that
// fails, grabs fail, and the worker falls back to the GDI grabber.

#include "capture/capture_backend.h"
#include "common/windows_api.h"

#include <d3d11.h>
#include <dxgi1_2.h>
#include <wrl/client.h>

#include <atomic>
#include <cstdint>
#include <vector>

namespace brivane {

class DxgiCaptureBackend final : public CaptureBackend {
public:
    // How long a grab waits for a new desktop image before reporting "no frame".
    static constexpr unsigned ACQUIRE_TIMEOUT_MS = 100;

    DxgiCaptureBackend() = default;
    ~DxgiCaptureBackend() override;
    DxgiCaptureBackend(const DxgiCaptureBackend&) = delete;
    DxgiCaptureBackend& operator=(const DxgiCaptureBackend&) = delete;

    [[nodiscard]] bool open(int monitor_index, std::string& error) override;
    [[nodiscard]] GrabResult grab() override;
    void close() override;
    void interrupt() override;

private:
    // Finds the output that shows monitor m_monitor_index, makes a device on its adapter and
    // starts duplicating it.
    bool _open_output(std::string& error);
    void _release();
    bool _copy_picture(ID3D11Texture2D* texture, std::string& error);
    [[nodiscard]] GrabResult _picture() const;

    int m_monitor_index = 0;
    std::atomic<bool> m_interrupted { false };

    Microsoft::WRL::ComPtr<ID3D11Device> m_device;
    Microsoft::WRL::ComPtr<ID3D11DeviceContext> m_context;
    Microsoft::WRL::ComPtr<IDXGIOutput1> m_output;
    Microsoft::WRL::ComPtr<IDXGIOutputDuplication> m_duplication;
    Microsoft::WRL::ComPtr<ID3D11Texture2D> m_staging;
    UINT m_staging_width = 0;
    UINT m_staging_height = 0;
    DXGI_MODE_ROTATION m_rotation = DXGI_MODE_ROTATION_IDENTITY;

    // The last picture, packed B, G, R.
    std::vector<std::uint8_t> m_pixels;
    int m_width = 0;
    int m_height = 0;
};

// Copies a 4-byte-per-pixel B, G, R, A image (`source_width` × `source_height`, rows
// `source_pitch_bytes` apart) into packed B, G, R rows, turning it upright for a monitor shown
// with `rotation`. Sets `width` and `height` to the upright size.
void convert_bgra_to_bgr(const std::uint8_t* source, int source_width, int source_height,
    std::size_t source_pitch_bytes, DXGI_MODE_ROTATION rotation, std::vector<std::uint8_t>& pixels, int& width,
    int& height);

} // namespace brivane
