#include "capture/backends/dxgi_capture_backend_win.h"

#include "capture/backends/windows_screen_win.h"
#include "common/windows_text.h"

#include <string>

using Microsoft::WRL::ComPtr;

namespace brivane {

namespace {

std::string failure(const char* what, HRESULT result)
{
    return std::string(what) + ": " + windows_error_text(static_cast<unsigned long>(result));
}

GrabResult failed_grab(std::string error)
{
    GrabResult result;
    result.status = GrabStatus::failed;
    result.error = std::move(error);
    return result;
}

} // namespace

void convert_bgra_to_bgr(const std::uint8_t* source, int source_width, int source_height,
    std::size_t source_pitch_bytes, DXGI_MODE_ROTATION rotation, std::vector<std::uint8_t>& pixels, int& width,
    int& height)
{
    const bool sideways = rotation == DXGI_MODE_ROTATION_ROTATE90 || rotation == DXGI_MODE_ROTATION_ROTATE270;
    width = sideways ? source_height : source_width;
    height = sideways ? source_width : source_height;
    pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);

    const auto at = [&](int x, int y) {
        return source + static_cast<std::size_t>(y) * source_pitch_bytes + static_cast<std::size_t>(x) * 4;
    };
    std::uint8_t* out = pixels.data();
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            // The duplicated image is the monitor's unrotated scan-out; find the source pixel that
            // appears at (column, row) on the upright screen.
            const std::uint8_t* in = nullptr;
            switch (rotation) {
            case DXGI_MODE_ROTATION_ROTATE90:
                in = at(row, source_height - 1 - column);
                break;
            case DXGI_MODE_ROTATION_ROTATE180:
                in = at(source_width - 1 - column, source_height - 1 - row);
                break;
            case DXGI_MODE_ROTATION_ROTATE270:
                in = at(source_width - 1 - row, column);
                break;
            default:
                in = at(column, row);
                break;
            }
            out[0] = in[0];
            out[1] = in[1];
            out[2] = in[2];
            out += 3;
        }
    }
}

DxgiCaptureBackend::~DxgiCaptureBackend()
{
    close();
}

bool DxgiCaptureBackend::open(int monitor_index, std::string& error)
{
    close();
    m_monitor_index = monitor_index;
    m_interrupted = false;
    return _open_output(error);
}

bool DxgiCaptureBackend::_open_output(std::string& error)
{
    _release();
    std::vector<WindowsMonitor> monitors;
    if (!enumerate_windows_monitors(monitors, error)) {
        return false;
    }
    if (m_monitor_index < 0 || static_cast<std::size_t>(m_monitor_index) >= monitors.size()) {
        error = "no monitor " + std::to_string(m_monitor_index + 1) + " (" + std::to_string(monitors.size())
            + " connected)";
        return false;
    }
    const HMONITOR wanted = monitors[static_cast<std::size_t>(m_monitor_index)].handle;

    ComPtr<IDXGIFactory1> factory;
    HRESULT result = CreateDXGIFactory1(IID_PPV_ARGS(&factory));
    if (FAILED(result)) {
        error = failure("CreateDXGIFactory1 failed", result);
        return false;
    }
    // The output must be duplicated on the adapter that drives it.
    ComPtr<IDXGIAdapter1> adapter;
    ComPtr<IDXGIOutput> output;
    DXGI_OUTPUT_DESC output_desc {};
    for (UINT a = 0; !output && factory->EnumAdapters1(a, &adapter) != DXGI_ERROR_NOT_FOUND; ++a) {
        ComPtr<IDXGIOutput> candidate;
        for (UINT o = 0; adapter->EnumOutputs(o, &candidate) != DXGI_ERROR_NOT_FOUND; ++o) {
            DXGI_OUTPUT_DESC desc {};
            if (SUCCEEDED(candidate->GetDesc(&desc)) && desc.Monitor == wanted) {
                output = candidate;
                output_desc = desc;
                break;
            }
        }
        if (!output) {
            adapter.Reset();
        }
    }
    if (!output) {
        error = "no DXGI output shows monitor " + std::to_string(m_monitor_index + 1);
        return false;
    }

    result = D3D11CreateDevice(adapter.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT,
        nullptr, 0, D3D11_SDK_VERSION, &m_device, nullptr, &m_context);
    if (FAILED(result)) {
        error = failure("D3D11CreateDevice failed", result);
        _release();
        return false;
    }
    result = output.As(&m_output);
    if (FAILED(result)) {
        error = failure("the output does not support desktop duplication", result);
        _release();
        return false;
    }
    m_rotation = output_desc.Rotation;
    {
        const PhysicalPixelScope physical;
        result = m_output->DuplicateOutput(m_device.Get(), &m_duplication);
    }
    if (FAILED(result)) {
        error = failure("DuplicateOutput failed", result);
        _release();
        return false;
    }
    return true;
}

GrabResult DxgiCaptureBackend::grab()
{
    GrabResult result;
    if (m_interrupted) {
        return result; // no frame: the worker is stopping
    }
    if (!m_duplication) {
        // An earlier failure dropped the duplication; each grab tries to get it back.
        std::string error;
        if (!_open_output(error)) {
            return failed_grab("desktop duplication unavailable: " + error);
        }
    }

    DXGI_OUTDUPL_FRAME_INFO info {};
    ComPtr<IDXGIResource> resource;
    const HRESULT acquired = m_duplication->AcquireNextFrame(ACQUIRE_TIMEOUT_MS, &info, &resource);
    if (acquired == DXGI_ERROR_WAIT_TIMEOUT) {
        return result; // the desktop did not change
    }
    if (acquired == DXGI_ERROR_ACCESS_LOST) {
        // Mode change, full-screen switch or desktop switch: start over on the new desktop; its
        // first image arrives with the next grab.
        std::string error;
        if (_open_output(error)) {
            return result;
        }
        return failed_grab("desktop duplication lost and cannot be re-opened: " + error);
    }
    if (FAILED(acquired)) {
        _release();
        return failed_grab(failure("AcquireNextFrame failed", acquired));
    }

    // Only the mouse pointer moved: the desktop image is the one copied last time. Before any
    // image was presented the surface may still be blank, so that counts as no frame.
    if (info.LastPresentTime.QuadPart == 0) {
        m_duplication->ReleaseFrame();
        return m_pixels.empty() ? result : _picture();
    }

    std::string error;
    ComPtr<ID3D11Texture2D> texture;
    HRESULT converted = resource.As(&texture);
    bool copied = false;
    if (FAILED(converted)) {
        error = failure("the desktop image is not a texture", converted);
    } else {
        copied = _copy_picture(texture.Get(), error);
    }
    if (m_duplication) {
        m_duplication->ReleaseFrame();
    }
    if (!copied) {
        return failed_grab(std::move(error));
    }
    return _picture();
}

bool DxgiCaptureBackend::_copy_picture(ID3D11Texture2D* texture, std::string& error)
{
    D3D11_TEXTURE2D_DESC desc {};
    texture->GetDesc(&desc);
    if (desc.Format != DXGI_FORMAT_B8G8R8A8_UNORM) {
        error = "unexpected desktop image format " + std::to_string(static_cast<int>(desc.Format));
        return false;
    }
    if (!m_staging || m_staging_width != desc.Width || m_staging_height != desc.Height) {
        m_staging.Reset();
        D3D11_TEXTURE2D_DESC staging = desc;
        staging.MipLevels = 1;
        staging.ArraySize = 1;
        staging.SampleDesc.Count = 1;
        staging.SampleDesc.Quality = 0;
        staging.Usage = D3D11_USAGE_STAGING;
        staging.BindFlags = 0;
        staging.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
        staging.MiscFlags = 0;
        const HRESULT created = m_device->CreateTexture2D(&staging, nullptr, &m_staging);
        if (FAILED(created)) {
            error = failure("cannot create the copy texture", created);
            return false;
        }
        m_staging_width = desc.Width;
        m_staging_height = desc.Height;
    }
    m_context->CopyResource(m_staging.Get(), texture);

    D3D11_MAPPED_SUBRESOURCE mapped {};
    const HRESULT mapped_result = m_context->Map(m_staging.Get(), 0, D3D11_MAP_READ, 0, &mapped);
    if (FAILED(mapped_result)) {
        error = failure("cannot read the desktop image", mapped_result);
        return false;
    }
    convert_bgra_to_bgr(static_cast<const std::uint8_t*>(mapped.pData), static_cast<int>(desc.Width),
        static_cast<int>(desc.Height), mapped.RowPitch, m_rotation, m_pixels, m_width, m_height);
    m_context->Unmap(m_staging.Get(), 0);
    return true;
}

GrabResult DxgiCaptureBackend::_picture() const
{
    GrabResult result;
    result.status = GrabStatus::frame;
    result.frame = BgrFrameView { m_pixels.data(), m_width, m_height, 3, static_cast<std::size_t>(m_width) * 3 };
    return result;
}

void DxgiCaptureBackend::_release()
{
    m_duplication.Reset();
    m_staging.Reset();
    m_staging_width = 0;
    m_staging_height = 0;
    m_output.Reset();
    m_context.Reset();
    m_device.Reset();
}

void DxgiCaptureBackend::close()
{
    _release();
    m_pixels.clear();
    m_width = 0;
    m_height = 0;
}

void DxgiCaptureBackend::interrupt()
{
    m_interrupted = true;
}

} // namespace brivane
