#include "controller/service_factories.h"

#include "capture/screen_capture_worker.h"

namespace brivane {

namespace {

class RealScreenCapture final : public SessionScreenCapture {
public:
    RealScreenCapture(const ScreenCaptureOptions& options, ScreenCaptureCallbacks callbacks)
        : m_worker(options, std::move(callbacks))
    {
    }

    void start() override { m_worker.start(); }
    void stop() override { m_worker.stop(); }
    bool is_running() const override { return m_worker.is_running(); }
    void request_snapshot() override { m_worker.request_snapshot(); }

private:
    ScreenCaptureWorker m_worker;
};

} // namespace

ScreenCaptureFactory real_screen_capture_factory()
{
    return [](const ScreenCaptureOptions& options,
               ScreenCaptureCallbacks callbacks) -> std::shared_ptr<SessionScreenCapture> {
        return std::make_shared<RealScreenCapture>(options, std::move(callbacks));
    };
}

} // namespace brivane
