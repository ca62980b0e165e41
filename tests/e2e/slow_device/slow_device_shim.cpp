// A sound device that is slow to wake, as a Bluetooth headset is: loaded into the program with
// LD_PRELOAD, it holds every PortAudio stream start until the test lets it go. When
// BRIVANE_SLOW_DEVICE_RELEASE names a file, a start first creates the file named by
// BRIVANE_SLOW_DEVICE_HELD (so that the test knows a start is being held) and then waits until
// the release file exists (at most a minute, so that a test that fails never leaves the program
// hanging), and then starts the stream.

#include <portaudio.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace {

bool exists(const char* path)
{
    struct stat status { };
    return ::stat(path, &status) == 0;
}

void hold_until_released()
{
    const char* release = std::getenv("BRIVANE_SLOW_DEVICE_RELEASE");
    if (release == nullptr || exists(release)) {
        return;
    }
    if (const char* held = std::getenv("BRIVANE_SLOW_DEVICE_HELD")) {
        const int descriptor = ::open(held, O_CREAT | O_WRONLY, 0600);
        if (descriptor >= 0) {
            ::close(descriptor);
        }
    }
    for (int waited_ms = 0; waited_ms < 60000 && !exists(release); waited_ms += 10) {
        ::usleep(10000);
    }
}

} // namespace

extern "C" PaError Pa_StartStream(PaStream* stream)
{
    using Start = PaError (*)(PaStream*);
    static const auto real_start = reinterpret_cast<Start>(::dlsym(RTLD_NEXT, "Pa_StartStream"));
    hold_until_released();
    return real_start != nullptr ? real_start(stream) : paInternalError;
}
